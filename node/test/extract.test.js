'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const ae = require('..');
const { media, streams, packetHashes, scratch, stallingServer, silentServer } = require('./support');

const { STATE_PENDING, STATE_RUNNING, STATE_DONE } = require('../lib/binding').constants;
const FIXTURES = ['mp4_aac.mp4', 'three_audio.mkv', 'webm_opus.webm', 'flac.flac', 'mp4_two.mp4'];

test('probe reports what ffprobe sees', async () => {
  for (const name of [...FIXTURES, 'tracks.mkv']) {
    const p = await ae.probe(media(name));
    const want = streams(media(name));
    assert.equal(p.streams.length, want.streams.length, name);
    assert.equal(p.format, want.format.format_name, name);
    for (const s of want.streams) {
      assert.equal(p.streams[s.index].codec, s.codec_name, `${name} stream ${s.index}`);
      if (s.codec_type !== 'audio') continue;
      const a = p.audioStreams.find((x) => x.index === s.index);
      assert.ok(a, `${name}: audio stream ${s.index} missing`);
      assert.equal(a.channels, s.channels);
      assert.equal(a.sampleRate, Number(s.sample_rate));
      assert.equal(a.title, (s.tags && s.tags.title) || '');
      assert.deepEqual(a.disposition, {
        default: s.disposition.default === 1, forced: s.disposition.forced === 1,
        commentary: s.disposition.comment === 1, hearingImpaired: s.disposition.hearing_impaired === 1,
        visualImpaired: s.disposition.visual_impaired === 1,
      });
    }
    assert.equal(p.audioStreams.length, want.streams.filter((s) => s.codec_type === 'audio').length, name);
  }
});

test('every audio stream extracted holds the input stream\'s packets', async () => {
  const dir = scratch();
  for (const name of FIXTURES) {
    const p = await ae.probe(media(name));
    for (const a of p.audioStreams) {
      const out = path.join(dir, `${name}.${a.index}.${a.suggestedExt}`);
      const r = await ae.extract(media(name), out, { stream: a.index });
      const want = packetHashes(media(name), a.index);
      assert.equal(r.codec, a.codec);
      assert.equal(r.packetsWritten, want.length, out);
      assert.deepEqual(packetHashes(out, 0), want, out);
    }
  }
  fs.rmSync(dir, { recursive: true });
});

test('extractAll writes each audio stream under a name of its own', async () => {
  const top = scratch();
  const dir = path.join(top, 'new', 'folder');  // made as the batch needs it
  const seen = new Set();
  const results = await ae.extractAll(media('three_audio.mkv'), dir, { onProgress: (_, stream) => seen.add(stream) });
  assert.deepEqual(results.map((r) => r.stream), [1, 2, 3]);
  assert.deepEqual(fs.readdirSync(dir).sort(), results.map((r) => path.basename(r.outPath)).sort());
  assert.deepEqual([...seen].sort(), [1, 2, 3]);  // the final report at least, for every stream

  // Again: every output exists. The first failure rejects and holds every outcome, and prints plainly.
  await assert.rejects(ae.extractAll(media('three_audio.mkv'), dir), (e) => {
    assert.equal(e.code, 'EEXIST');
    assert.deepEqual(e.results.map((r) => r.status), ['rejected', 'rejected', 'rejected']);
    assert.ok(!Object.keys(e).includes('results'));
    assert.ok(!require('node:util').inspect(e).includes('Circular'));
    return true;
  });
  fs.rmSync(top, { recursive: true });
});

test('twelve extractions at once go through the four sessions', async () => {
  const dir = scratch();
  const inputs = Array.from({ length: 12 }, (_, i) => FIXTURES[i % 3]);
  const results = await Promise.all(inputs.map((name, i) => ae.extract(media(name), path.join(dir, `${i}.mka`))));
  for (const [i, r] of results.entries()) {
    const first = streams(media(inputs[i])).streams.find((s) => s.codec_type === 'audio').index;
    assert.equal(r.packetsWritten, packetHashes(media(inputs[i]), first).length);
    assert.ok(fs.statSync(path.join(dir, `${i}.mka`)).size > 0);
  }
  fs.rmSync(dir, { recursive: true });
});

test('abort', async (t) => {
  const server = await stallingServer(media('long.mkv'), 2 << 20);
  t.after(() => server.close());
  const dir = scratch();
  t.after(() => fs.rmSync(dir, { recursive: true }));

  await t.test('mid-copy: the promise rejects with an AbortError and no file is left', async () => {
    const ac = new AbortController();
    const out = path.join(dir, 'mid.mka');
    let packets = 0;
    const onProgress = (p) => {
      packets = p.packets;
      if (p.packets > 0) { ac.abort(new Error('enough')); server.release(); }
    };
    await assert.rejects(ae.extract(server.url, out, { signal: ac.signal, onProgress }),
      (e) => e.name === 'AbortError' && e.code === 'ABORT_ERR' && e.cause.message === 'enough');
    assert.ok(packets > 0, 'the copy had begun');
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  await t.test('a probe stops waiting when aborted', async () => {
    const silent = await silentServer(3000);
    const ac = new AbortController();
    const t0 = Date.now();
    setTimeout(() => ac.abort(), 100);
    await assert.rejects(ae.probe(silent.url, { signal: ac.signal }), { name: 'AbortError' });
    assert.ok(Date.now() - t0 < 2000, `waited ${Date.now() - t0} ms`);
    await assert.rejects(ae.probe(media('mp4_aac.mp4'), { signal: AbortSignal.abort() }), { name: 'AbortError' });
    silent.close();
  });

  await t.test('while waiting for a session, and before starting', async () => {
    const stuck = Array.from({ length: 4 }, () => new AbortController());
    const started = stuck.map(() => { let go; const p = new Promise((r) => { go = r; }); return { p, go }; });
    const running = stuck.map((ac, i) => ae.extract(server.url, path.join(dir, `s${i}.mka`),
      { signal: ac.signal, onProgress: () => started[i].go() }));
    await Promise.all(started.map((s) => s.p));  // all four sessions are held
    const queued = new AbortController();
    const waiting = ae.extract(media('mp4_aac.mp4'), path.join(dir, 'q.m4a'), { signal: queued.signal });
    await new Promise((r) => setTimeout(r, 100));
    queued.abort();
    await assert.rejects(waiting, { name: 'AbortError' });
    await assert.rejects(ae.extract(media('mp4_aac.mp4'), path.join(dir, 'b.m4a'), { signal: AbortSignal.abort() }),
      { name: 'AbortError' });
    for (const ac of stuck) ac.abort();
    server.release();
    for (const r of await Promise.allSettled(running)) assert.equal(r.reason.name, 'AbortError');
    assert.deepEqual(fs.readdirSync(dir), []);
  });
});

test('the event loop runs on while a probe waits on a silent server', async () => {
  const server = await silentServer(1500);
  const dir = scratch();
  let lag = 0;
  let last = Date.now();
  const timer = setInterval(() => { const now = Date.now(); lag = Math.max(lag, now - last - 10); last = now; }, 10);
  const probing = ae.probe(server.url).then(() => 'probed', (e) => e);
  // Session calls are not held up by the probe: an extraction starts and ends meanwhile.
  const copied = await ae.extract(media('mp4_aac.mp4'), path.join(dir, 'a.m4a')).then(() => 'copied');
  const probe = await probing;
  clearInterval(timer);
  server.close();
  assert.equal(copied, 'copied');
  assert.ok(probe instanceof ae.ProbeError, String(probe));
  assert.ok(lag < 250, `timer lag ${lag} ms`);
  fs.rmSync(dir, { recursive: true });
});

// The Windows build's FFmpeg reads no network addresses.
test('an address that cannot be opened fails with Node\'s code for the fault', { skip: process.platform === 'win32' }, async () => {
  const http = require('node:http');
  const net = require('node:net');
  const server = http.createServer((req, res) => {
    if (req.url === '/reset') { req.socket.resetAndDestroy(); return; }
    res.writeHead(req.url === '/forbidden' ? 403 : 404, { 'Content-Length': 0 });
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const spare = net.createServer();
  await new Promise((resolve) => spare.listen(0, '127.0.0.1', resolve));
  const closed = `http://127.0.0.1:${spare.address().port}/a.wav`;
  await new Promise((resolve) => spare.close(resolve));
  const dir = scratch();
  const cases = [
    [`${base}/missing.wav`, 'ENOENT'], [`${base}/forbidden`, 'EACCES'], [closed, 'ECONNREFUSED'],
    [`${base}/reset`, 'ECONNRESET'], ['http://no-such-host.invalid/a.wav', 'ENOTFOUND'],
  ];
  try {
    for (const [url, code] of cases) {
      await assert.rejects(ae.probe(url), (e) => e instanceof ae.ProbeError && e.code === code || assert.fail(`${url}: ${e.code} ${e}`));
      await assert.rejects(ae.extract(url, path.join(dir, 'o.mka')),
        (e) => e instanceof ae.ExtractionError && e.code === code || assert.fail(`${url}: ${e.code} ${e}`));
    }
  } finally {
    server.close();
  }
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('errors carry the library\'s text and a code', async () => {
  const dir = scratch();
  fs.writeFileSync(path.join(dir, 'exists.m4a'), 'x');
  fs.writeFileSync(path.join(dir, 'junk.mp4'), Buffer.alloc(4096, 7));
  fs.mkdirSync(path.join(dir, 'folder.m4a'));
  const input = media('mp4_aac.mp4');
  const cases = [
    ['probe a missing file', () => ae.probe(path.join(dir, 'none.mp4')), ae.ProbeError, 'ENOENT'],
    ['probe a directory', () => ae.probe(dir), ae.ProbeError, 'EISDIR'],
    ['probe what is not media', () => ae.probe(path.join(dir, 'junk.mp4')), ae.ProbeError, 'ERR_AE_OPEN_INPUT'],
    ['extract a missing file', () => ae.extract(path.join(dir, 'none.mp4'), path.join(dir, 'o.m4a')), ae.ExtractionError, 'ENOENT'],
    ['an output that exists', () => ae.extract(input, path.join(dir, 'exists.m4a')), ae.ExtractionError, 'EEXIST'],
    ['a file without audio', () => ae.extract(media('video_only.mp4'), path.join(dir, 'o.m4a')), ae.ExtractionError, 'ERR_AE_NO_AUDIO'],
    ['a stream that is not audio', () => ae.extract(input, path.join(dir, 'o.m4a'), { stream: 0 }), ae.ExtractionError, 'ERR_AE_NO_AUDIO'],
    ['an extension no container has', () => ae.extract(input, path.join(dir, 'o.xyz')), ae.ExtractionError, 'ERR_AE_BAD_EXTENSION'],
    ['a codec the container cannot hold', () => ae.extract(media('vorbis.ogg'), path.join(dir, 'o.mp3')), ae.ExtractionError, 'ERR_AE_WRITE_HEADER'],
    ['an output that is a folder', () => ae.extract(input, path.join(dir, 'folder.m4a'), { overwrite: true }), ae.ExtractionError, 'EISDIR'],
    ['an output that is a folder, not to be replaced', () => ae.extract(input, path.join(dir, 'folder.m4a')), ae.ExtractionError, 'EISDIR'],
    ['an output that is a folder without an extension', () => ae.extract(input, dir), ae.ExtractionError, 'EISDIR'],
    ['an output folder that is not there', () => ae.extract(input, path.join(dir, 'no/o.m4a')), ae.ExtractionError, 'ENOENT'],
    ['an output that is an address', () => ae.extract(input, 'http://127.0.0.1:9/o.m4a'), ae.ExtractionError, 'ERR_AE_OUTPUT_NOT_LOCAL'],
    ['extractAll of a file without audio', () => ae.extractAll(media('video_only.mkv'), dir), ae.ProbeError, 'ERR_AE_NO_AUDIO'],
  ];
  for (const [why, call, Kind, code] of cases) {
    await assert.rejects(call(), (e) => {
      assert.ok(e instanceof Kind && e instanceof ae.AudioExtractError, `${why}: ${e}`);
      assert.equal(e.code, code, `${why}: ${e.message}`);
      assert.ok(e.message.includes(e.text), why);
      return true;
    });
  }
  // A fixed text followed by its cause keeps its code.
  const { error } = require('../lib/errors');
  for (const [text, code] of [['write frame failed: No space left on device', 'ERR_AE_WRITE_FRAME'],
    ['write trailer failed: File too large', 'ERR_AE_WRITE_TRAILER'], ['write frame failed', 'ERR_AE_WRITE_FRAME']]) {
    assert.equal(error(ae.ExtractionError, text, 'o.m4a').code, code, text);
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), ['exists.m4a', 'folder.m4a', 'junk.mp4']);  // nothing written by a failure
  // Bad arguments fail as Node's own APIs fail, before anything starts.
  const out = path.join(dir, 'o.m4a');
  const badArguments = [
    [() => ae.probe(42), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => ae.probe(''), TypeError, 'ERR_INVALID_ARG_VALUE'],
    [() => ae.probe('a\0b'), TypeError, 'ERR_INVALID_ARG_VALUE'],
    [() => ae.probe('x'.repeat(ae.MAX_PATH_BYTES + 1)), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => ae.probe(input, { signal: {} }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => ae.extract(input, out, { stream: 1.5 }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => ae.extract(input, out, { signal: {} }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => ae.extract(input, out, { onProgress: 5 }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => ae.extractAll(input, dir, { signal: 'stop' }), TypeError, 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [call, Kind, code] of badArguments) {
    await assert.rejects(call(), (e) => e instanceof Kind && e.code === code, String(call));
  }
  assert.ok(!fs.existsSync(out));
  fs.rmSync(dir, { recursive: true });
});

test('a name that is not ASCII, in and out', async () => {
  const dir = scratch();
  const input = path.join(dir, 'Bücher – Hörspiel 日本.mp4');
  fs.copyFileSync(media('mp4_aac.mp4'), input);
  assert.equal((await ae.probe(input)).audioStreams[0].codec, 'aac');
  const out = path.join(dir, 'Übung ü.mka');
  const r = await ae.extract(input, out);
  assert.equal(r.outPath, out);
  assert.equal(fs.statSync(out).size, r.outSizeBytes);
  assert.deepEqual(streams(out).streams.map((s) => s.codec_name), ['aac']);
  fs.rmSync(dir, { recursive: true });
});

// Windows names are UTF-16: bytes that are not UTF-8 name no file there.
test('a Buffer path that is not UTF-8 keeps its bytes', { skip: process.platform === 'win32' }, async () => {
  const dir = Buffer.from(scratch());
  const input = Buffer.concat([dir, Buffer.from('/caf'), Buffer.from([0xe9]), Buffer.from('.mp4')]);
  fs.copyFileSync(media('mp4_aac.mp4'), input);
  const p = await ae.probe(input);
  assert.equal(p.audioStreams[0].codec, 'aac');
  const out = await ae.outputFor(input, { dir });
  assert.ok(Buffer.isBuffer(out));
  assert.deepEqual(out, Buffer.concat([dir, Buffer.from('/caf'), Buffer.from([0xe9]), Buffer.from('.m4a')]));
  const r = await ae.extract(input, out);
  assert.ok(Buffer.isBuffer(r.outPath) && r.outPath.equals(out));
  assert.equal(fs.statSync(out).size, r.outSizeBytes);
  fs.rmSync(dir, { recursive: true });
});

test('progress starts at 0 and reports done once, a small file\'s too', async () => {
  const dir = scratch();
  for (const [name, ext] of [['wav.wav', 'wav'], ['three_audio.mkv', 'm4a']]) {
    const seen = [];
    await ae.extract(media(name), path.join(dir, `${name}.${ext}`), { onProgress: (p) => seen.push(p) });
    assert.deepEqual([seen[0].percent, seen[0].packets, seen[0].processedMs], [0, 0, 0], name);
    assert.ok(seen[0].state === STATE_PENDING || seen[0].state === STATE_RUNNING, name);
    assert.deepEqual([seen.at(-1).state, seen.at(-1).percent], [STATE_DONE, 100], name);
    assert.equal(seen.filter((p) => p.state === STATE_DONE).length, 1, name);
  }
  fs.rmSync(dir, { recursive: true });
});

test('FFmpeg\'s log reaches a handler before the outcome, and stops when quiet', async () => {
  const dir = scratch();
  // An MP4 with samples and no index: FFmpeg says why it gives up.
  const damaged = path.join(dir, 'no_index.mp4');
  const box = (size, type, rest) => Buffer.concat([Buffer.from([0, 0, size >> 8, size & 255]), Buffer.from(type), rest]);
  fs.writeFileSync(damaged, Buffer.concat([box(20, 'ftyp', Buffer.from('isom\x00\x00\x02\x00isom', 'latin1')), box(4008, 'mdat', Buffer.alloc(4000))]));
  const said = [];
  assert.throws(() => ae.setLogLevel('warning', 'not a function'), TypeError);
  ae.setLogLevel('warning', (level, message) => said.push([level, message]));
  try {
    for (const call of [() => ae.probe(damaged), () => ae.extract(damaged, path.join(dir, 'o.m4a'))]) {
      said.length = 0;
      await assert.rejects(call());
      assert.ok(said.some(([level, m]) => level === 'error' && m.includes('moov atom not found')), JSON.stringify(said));
      assert.ok(said.every(([level]) => level === 'error' || level === 'warning' || level === 'fatal'));
    }
    ae.setLogLevel('quiet');
    said.length = 0;
    await assert.rejects(ae.probe(damaged));
    await new Promise((resolve) => setTimeout(resolve, 300)); // longer than the handler's turn
    assert.deepEqual(said, []);
  } finally {
    ae.setLogLevel('quiet');
    fs.rmSync(dir, { recursive: true });
  }
});

test("a presentation's audio comes from its cheapest variant", async () => {
  // hls_muxed with its dearer variant named first: the same audio muxed into both, at different bit rates.
  const dir = scratch();
  for (const f of fs.readdirSync(media('hls_muxed'))) fs.copyFileSync(path.join(media('hls_muxed'), f), path.join(dir, f));
  const lines = fs.readFileSync(path.join(dir, 'master.m3u8'), 'utf8').split('\n');
  const variants = lines.flatMap((l, i) => (l.startsWith('#EXT-X-STREAM-INF') ? [[l, lines[i + 1]]] : []));
  const master = path.join(dir, 'dear_first.m3u8');
  fs.writeFileSync(master, ['#EXTM3U', ...variants[1], ...variants[0], ''].join('\n'));
  const p = await ae.probe(master);
  const [dear, cheap] = p.audioStreams;
  assert.deepEqual([dear.index, dear.sameAudioAs, cheap.index, cheap.sameAudioAs], [1, [3], 3, [1]]);
  assert.ok(dear.variantBandwidth > cheap.variantBandwidth && cheap.variantBandwidth > 0);

  const r = await ae.extract(master, path.join(dir, 'a.aac'));
  assert.equal(r.stream, 3);
  assert.deepEqual(packetHashes(path.join(dir, 'a.aac'), 0), packetHashes(path.join(dir, 'v0.m3u8'), 1));
  const all = await ae.extractAll(master, path.join(dir, 'all'));
  assert.deepEqual(all.map((x) => path.basename(x.outPath)), ['dear_first.3.m4a']);
});
