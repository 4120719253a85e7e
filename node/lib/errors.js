'use strict';
// The package's errors: each carries the library's text and a code in Node's manner, so a missing input is
// ENOENT whether probe or an extraction met it.
const { texts, inputTexts } = require('./binding');

class AudioExtractError extends Error {
  constructor(text, path, code, detail) {
    super((path ? `${path}: ${text}` : text) + (detail ? ` (${detail})` : ''));
    this.name = this.constructor.name;
    this.code = code;
    this.text = text;
    if (path !== undefined) this.path = path;
    if (detail) this.detail = detail;
  }
}
/** The probe failed ("cannot open input: <reason>", "no stream info", ...). */
class ProbeError extends AudioExtractError {}
/** The extraction failed: the library's text, or the package's refusal before starting ("output exists"). */
class ExtractionError extends AudioExtractError {}

/** Rejected when an AbortSignal stops an extraction, as Node's own APIs reject: it left no file. */
class AbortError extends Error {
  constructor(message = 'The operation was aborted', options = undefined) {
    super(message, options);
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

// The reasons the library gives after "cannot open input: " (the library's own words, listed in its header)
// and after "cannot open output file: " (the system's), each with Node's code for the fault.
const REASONS = [
  [texts.REASON_NOT_FOUND, 'ENOENT'], [texts.REASON_PERMISSION, 'EACCES'], [texts.REASON_IS_FOLDER, 'EISDIR'],
  [texts.REASON_REFUSED, 'ECONNREFUSED'], [texts.REASON_RESET, 'ECONNRESET'],
  [texts.REASON_UNREACHABLE, 'EHOSTUNREACH'], [texts.REASON_NAME, 'ENOTFOUND'],
  [texts.REASON_TLS, 'CERT_UNTRUSTED'], [texts.REASON_TIMED_OUT, 'ETIMEDOUT'],
];
const OWN = { 'output exists': 'EEXIST', 'an output must be a local file': 'ERR_AE_OUTPUT_NOT_LOCAL' };
const BY_TEXT = new Map(Object.entries(texts).map(([key, t]) =>
  [t, key === 'NO_AUDIO_STREAM' ? 'ERR_AE_NO_AUDIO' : `ERR_AE_${key}`]));

/** The probe says "open: <reason>" where an extraction says "cannot open input: <reason>": one text. */
function normalize(text) {
  return text.startsWith('open: ') ? `${texts.OPEN_INPUT}: ${text.slice(6)}` : text;
}

function codeOf(text) {
  if (OWN[text]) return OWN[text];
  const head = [texts.OPEN_INPUT, texts.OPEN_OUTPUT].find((t) => text.startsWith(`${t}: `));
  if (head) {
    const why = text.slice(head.length + 2);
    const known = REASONS.find(([reason]) => why.startsWith(reason));
    if (known) return known[1];
  }
  // A fixed text may be followed by ": " and its cause ("write frame failed: No space left on device").
  const fixed = head || [...BY_TEXT.keys()].find((t) => text === t || text.startsWith(`${t}: `));
  return BY_TEXT.get(fixed) || 'ERR_AE_FAILED';
}

/** Whether a failure text of the library is about the input (otherwise it is about the output). */
function aboutInput(text) {
  return inputTexts.some((t) => text === t || text.startsWith(`${t}: `));
}

/** A bad argument as Node's own APIs report one: a TypeError or RangeError carrying Node's code. */
function argError(Kind, code, message) {
  const e = new Kind(message);
  e.code = code;
  return e;
}

/**
 * The error for a failure text; code overrides the one the text gives.
 * @param {{ detail?: string, code?: string }} [extra]
 */
function error(Kind, text, path, extra = {}) {
  const { detail, code } = extra;
  const t = normalize(text);
  return new Kind(t, path, code || codeOf(t), detail);
}

module.exports = { AudioExtractError, ProbeError, ExtractionError, AbortError, error, aboutInput, argError };
