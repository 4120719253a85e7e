'use strict';
// belmarun-audioextract for Node: look inside media files and copy one audio stream into a file of its own,
// without re-encoding, in this process. Every call returns a promise; the event loop never waits on the library.
const fs = require('node:fs');
const binding = require('./lib/binding');
const { AudioExtractError, ProbeError, ExtractionError, AbortError, error, aboutInput, argError } = require('./lib/errors');
const { defaultOutput, numberedOutput } = require('./lib/naming');
const { encode, text, localPath, checkStream, checkSignal, folderOf } = require('./lib/paths');
const log = require('./lib/log');
const { pool } = require('./lib/pool');
const { cheapestTwin, namesAPlaylist, parse, probeOf, resultOf } = require('./lib/reports');

const C = binding.constants;
const T = binding.texts;

// Probes run one at a time (the library's rule), so a slow source holds one thread of libuv's pool, not all.
let probes = Promise.resolve();

function abortError(signal) {
  return new AbortError(undefined, { cause: signal.reason });
}

// A promise that rejects with an AbortError once signal aborts; settles as work does otherwise.
function abortable(work, signal) {
  if (!signal) return work;
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(abortError(signal));
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

function probeRaw(raw, shown, signal) {
  const lib = binding.library();
  if (signal?.aborted) return Promise.reject(abortError(signal));
  // A probe aborted while it waits its turn is never run; one already running goes on to its end (the library
  // cannot stop it), but its caller stops waiting.
  const run = probes.then(() => {
    if (signal?.aborted) throw abortError(signal);
    return lib.probe(raw);
  });
  probes = run.catch(() => {});
  return abortable(run.then((bytes) => {
    log.drain(); // what FFmpeg said of the file reaches the log handler before the outcome
    const r = parse(bytes);
    if (!r.ok) throw error(ProbeError, r.error || 'probe failed', shown);
    return probeOf(r);
  }), signal);
}

/**
 * Describe a media file: format, duration, every stream, and each audio stream's details. Options: signal (an
 * AbortSignal: aborting rejects with an AbortError at once).
 * @param {{ signal?: AbortSignal }} [options]
 */
async function probe(input, options = {}) {
  const raw = encode(input, 'input');
  return probeRaw(raw, text(input), checkSignal(options.signal));
}

// A name made by the package, of the kind the caller gave: a Buffer when the input was one.
function like(template, raw) {
  return Buffer.isBuffer(template) ? raw : raw.toString('utf8');
}

function noStream(input, p, stream, Kind) {
  if (stream < 0) return error(Kind, T.NO_AUDIO_STREAM, input);
  const have = p.audioStreams.map((a) => a.index).join(', ') || 'none';
  return error(Kind, T.NO_AUDIO_STREAM, input, { detail: `stream ${stream} is not one; audio streams: ${have}` });
}

/**
 * The output name extract gives when none is named: the input's name with the stream's extension, in dir.
 * @param {{ stream?: number, dir?: string }} [options]
 */
async function outputFor(input, options = {}) {
  const { stream, dir = '.' } = options;
  const raw = encode(input, 'input');
  const s = checkStream(stream);
  const p = await probeRaw(raw, text(input));
  const audio = s < 0 ? p.audioStreams[0] && cheapestTwin(p, p.audioStreams[0]) : p.audioStreams.find((a) => a.index === s);
  if (!audio) throw noStream(text(input), p, s, ProbeError);
  return like(Buffer.isBuffer(dir) ? dir : input, defaultOutput(raw, p, audio, encode(dir, 'dir')));
}

function exists(local) {
  return fs.promises.lstat(local).then(() => true, (e) => e.code !== 'ENOENT' && e.code !== 'ENOTDIR');
}

// Which of the usual reasons a refused output has.
async function outputFailure(textOut, shown, local) {
  const stat = (p) => fs.promises.stat(p).catch(() => null);
  const here = await stat(local);
  if (here && here.isDirectory()) return error(ExtractionError, textOut, shown, { detail: 'a directory', code: 'EISDIR' });
  const dir = folderOf(local);
  const parent = await stat(dir);
  if (!parent || !parent.isDirectory()) {
    return error(ExtractionError, textOut, shown, { detail: 'no such directory', code: 'ENOENT' });
  }
  const writable = await fs.promises.access(dir, fs.constants.W_OK | fs.constants.X_OK).then(() => true, () => false);
  if (!writable) return error(ExtractionError, textOut, shown, { detail: 'permission denied', code: 'EACCES' });
  return error(ExtractionError, textOut, shown);
}

/**
 * Copy one audio stream of input into output (a name is made when output is omitted). Options: stream (an
 * index among all streams; the first audio stream when omitted, of the same audio in several variants of a
 * presentation the cheapest), overwrite (replace an existing output),
 * signal (an AbortSignal: aborting cancels the copy, which leaves no file, and rejects with an AbortError),
 * onProgress (called with {state, percent, processedMs, totalMs, packets} as the copy goes).
 * More than four extractions at once wait for a free session.
 */
async function extract(input, output, options = {}) {
  if (output !== undefined && output !== null && typeof output === 'object' && !Buffer.isBuffer(output) &&
      !(output instanceof URL)) {
    options = output;
    output = undefined;
  }
  const { stream, overwrite = false, onProgress } = options;
  const src = encode(input, 'input');
  const s = checkStream(stream);
  const signal = checkSignal(options.signal);
  if (onProgress !== undefined && typeof onProgress !== 'function') {
    throw argError(TypeError, 'ERR_INVALID_ARG_TYPE', 'onProgress must be a function');
  }
  if (signal?.aborted) throw abortError(signal);
  // The first audio stream, of the same audio in several variants of a presentation the cheapest: the
  // library's own rule takes the lowest-numbered.
  let chosen = s;
  if (s < 0 && (output === undefined || output === null || namesAPlaylist(text(input)))) {
    const p = await probeRaw(src, text(input), signal);
    if (p.audioStreams.length) chosen = cheapestTwin(p, p.audioStreams[0]).index;
  }
  if (output === undefined || output === null) output = await outputFor(input, { stream: chosen });
  const dst = encode(output, 'output');
  const shownIn = text(input);
  const shownOut = text(output);
  const local = localPath(dst);
  if (local === null) throw error(ExtractionError, 'an output must be a local file', shownOut);
  const here = await fs.promises.stat(local).catch(() => null);
  if (here && here.isDirectory()) {
    throw error(ExtractionError, T.OPEN_OUTPUT, shownOut, { detail: 'a directory', code: 'EISDIR' });
  }
  if (!overwrite && (await exists(local))) {
    throw error(ExtractionError, 'output exists', shownOut, { detail: 'pass overwrite: true to replace it' });
  }
  if (signal?.aborted) throw abortError(signal);

  const job = {
    src, dst, stream: chosen, onProgress,
    refuse: (code) => (code === C.ERR_BAD_PATH ? new TypeError(`a path the library refuses: ${shownOut}`)
      : error(ExtractionError, 'the worker thread could not be created', shownOut, { code: 'ERR_AE_THREAD' })),
  };
  const { done, cancel } = pool().run(job);
  const onAbort = () => cancel();
  signal?.addEventListener('abort', onAbort, { once: true });
  let end;
  try {
    end = await done;
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
  if (job.callbackError) throw job.callbackError;
  if (end.state === C.STATE_DONE) return resultOf(end.report, output, chosen >= 0 ? chosen : undefined);
  if (end.state === C.STATE_CANCELLED) throw signal?.aborted ? abortError(signal) : new AbortError();
  const t = end.report.error || 'failed';
  if (t === T.NO_AUDIO_STREAM && s >= 0) {
    const p = await probeRaw(src, shownIn).catch(() => null);
    if (p) throw noStream(shownIn, p, s, ExtractionError);
  }
  if (aboutInput(t)) throw error(ExtractionError, t, shownIn);
  if (t === T.OPEN_OUTPUT || t.startsWith(`${T.OPEN_OUTPUT}: `)) throw await outputFailure(t, shownOut, local);
  throw error(ExtractionError, t, shownOut);
}

/**
 * Copy every audio stream of input into outDir (made when missing), each under a name of its own (input name,
 * stream index, language); the same audio in several variants of a presentation once, from the cheapest.
 * Resolves with a result per stream, in stream order; when any fails, rejects with the
 * first failure, whose `results` (not enumerable) holds every stream's outcome ({status, value|reason}).
 * @param {{ overwrite?: boolean, signal?: AbortSignal, onProgress?: Function }} [options]
 */
async function extractAll(input, outDir = '.', options = {}) {
  const { onProgress, ...rest } = options;
  const raw = encode(input, 'input');
  const dir = encode(outDir, 'outDir');
  const signal = checkSignal(rest.signal);
  const p = await probeRaw(raw, text(input), signal);
  if (!p.audioStreams.length) throw error(ProbeError, T.NO_AUDIO_STREAM, text(input));
  const localDir = localPath(dir);
  if (localDir === null) throw error(ExtractionError, 'an output must be a local file', text(outDir));
  await fs.promises.mkdir(localDir, { recursive: true });
  // The same audio in several variants of a presentation is extracted once, from the cheapest.
  const distinct = p.audioStreams.filter((a) => cheapestTwin(p, a) === a);
  const settled = await Promise.allSettled(distinct.map((a) => extract(input,
    like(Buffer.isBuffer(outDir) ? outDir : input, numberedOutput(raw, a, dir)),
    { ...rest, stream: a.index, onProgress: onProgress && ((progress) => onProgress(progress, a.index)) })));
  const failed = settled.find((x) => x.status === 'rejected');
  if (failed) {
    // Not enumerable: the failure is one of the results, and printing it would print it again inside.
    Object.defineProperty(failed.reason, 'results', { value: settled, enumerable: false, writable: true, configurable: true });
    throw failed.reason;
  }
  return settled.map((x) => /** @type {PromiseFulfilledResult<any>} */ (x).value);
}

/** The largest single allocation FFmpeg may make in this process (64 MiB when the library loads). */
function setMaxAlloc(bytes) {
  binding.library().setMaxAlloc(bytes);
}

module.exports = {
  probe, extract, extractAll, outputFor, setLogLevel: log.setLogLevel, setMaxAlloc,
  version: () => binding.libraryVersion(),
  MAX_SESSIONS: C.MAX_SESSIONS,
  MAX_PATH_BYTES: C.MAX_PATH_BYTES,
  AudioExtractError, ProbeError, ExtractionError, AbortError,
};
