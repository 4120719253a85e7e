'use strict';
// The hosts the package really runs in: worker threads that share the process's four sessions, workers and
// pages that go away mid-copy, and a process that exits while copies run.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');
const ae = require('..');
const { media, scratch } = require('./support');

const PACKAGE = path.join(__dirname, '..');

// Code that runs with its own copy of the package's JavaScript (in a worker thread or a child process): `body`
// is an async function's text, given `ae`, `media`, `data` and `post` (a message to whoever waits).
function program(body, post) {
  return `const ae = require(${JSON.stringify(PACKAGE)});
    const media = (n) => require('node:path').join(${JSON.stringify(media(''))}, n);
    ${post}
    (async () => { ${body} })().then((r) => post({ done: r }), (e) => post({ error: String((e && e.stack) || e) }));`;
}

function worker(body, data) {
  return new Worker(program(body, `const { workerData: data, parentPort } = require('node:worker_threads');
    const post = (m) => parentPort.postMessage(m);`), { eval: true, workerData: data });
}

// Runs the code in a child process of its own; resolves with its exit status, signal and output.
function child(body, data) {
  const r = spawnSync(process.execPath, ['-e', program(body, `const data = ${JSON.stringify(data)};
    const post = (m) => { if (m.error) { console.error(m.error); process.exitCode = 1; } };`)],
  { encoding: 'utf8', timeout: 120000 });
  return { status: r.status, signal: r.signal, output: r.stdout + r.stderr };
}

function untilMessage(w, want) {
  return new Promise((resolve, reject) => {
    w.on('message', (m) => { if (m.error) reject(new Error(m.error)); else if (want(m)) resolve(m); });
    w.on('error', reject);
  });
}

const leftovers = (dir) => fs.readdirSync(dir).filter((n) => n.endsWith('.part'));

// Thirty copies at once from one copy of the package; run by the main thread and by workers alike.
async function batch(ae, media, data) {
  const jobs = [];
  for (let i = 0; i < 30; i++) {
    jobs.push(ae.extract(media(data.names[i % 3]), require('node:path').join(data.dir, `${data.who}-${i}.mka`)));
  }
  return (await Promise.all(jobs)).length;
}

test('a batch across the main thread and two workers shares the four sessions', async () => {
  const dir = scratch();
  const names = ['mp4_aac.mp4', 'flac.flac', 'webm_opus.webm'];
  const workers = ['w1', 'w2'].map((who) => worker(`return (${batch})(ae, media, data);`, { dir, names, who }));
  const results = await Promise.all([
    ...workers.map((w) => untilMessage(w, (m) => 'done' in m).then((m) => m.done)),
    batch(ae, media, { dir, names, who: 'main' }),
  ]);
  await Promise.all(workers.map((w) => w.terminate()));
  assert.deepEqual(results, [30, 30, 30]);
  assert.equal(fs.readdirSync(dir).length, 90);
  fs.rmSync(dir, { recursive: true });
});

test('a worker that goes away mid-copy leaves no session and no file', async () => {
  const dir = scratch();
  // More terminations than there are sessions: each must give its session back.
  for (let i = 0; i < 6; i++) {
    const w = worker(`await ae.extract(media('long.mkv'), require('node:path').join(data.dir, 'o.mka'),
      { onProgress: () => post({ copying: true }) });`, { dir });
    await untilMessage(w, (m) => m.copying);
    await w.terminate();
    assert.deepEqual(fs.readdirSync(dir), [], `termination ${i}`);
  }
  const four = Array.from({ length: 4 }, (_, i) => ae.extract(media('flac.flac'), path.join(dir, `${i}.mka`)));
  assert.equal((await Promise.all(four)).length, 4);
  fs.rmSync(dir, { recursive: true });
});

test('a worker ended just after its copy, or a process that exits mid-copy, ends cleanly', () => {
  const dir = scratch();
  const terminated = child(`const { Worker } = require('node:worker_threads');
    for (let i = 0; i < 10; i++) {
      const w = new Worker(\`const ae = require(\${JSON.stringify(data.pkg)});
        ae.extract(\${JSON.stringify(data.input)}, \${JSON.stringify(data.dir)} + '/' + \${i} + '.mka')
          .then(() => require('node:worker_threads').parentPort.postMessage('done'));\`, { eval: true });
      await new Promise((r) => w.once('message', r));
      await w.terminate();
    }`, { pkg: PACKAGE, input: media('flac.flac'), dir });
  assert.equal(terminated.signal, null, terminated.output);
  assert.equal(terminated.status, 0, terminated.output);
  assert.deepEqual(leftovers(dir), []);

  const exited = child(`await ae.extract(media('long.mkv'), data.dir + '/exit.mka', { onProgress: () => process.exit(0) });`,
    { dir });
  assert.equal(exited.signal, null, exited.output);
  assert.equal(exited.status, 0, exited.output);
  assert.deepEqual(leftovers(dir), []);
  assert.ok(!fs.existsSync(path.join(dir, 'exit.mka')));
  fs.rmSync(dir, { recursive: true });
});

test('inside an Electron app\'s asar archive the module is loaded from the unpacked copy', () => {
  const { unpacked } = require('../lib/binding');
  const cases = [
    ['C:\\App\\resources\\app.asar\\node_modules\\p\\native\\m.dll',
      'C:\\App\\resources\\app.asar.unpacked\\node_modules\\p\\native\\m.dll'],
    ['/opt/App/resources/app.asar/node_modules/p/native/m.so', '/opt/App/resources/app.asar.unpacked/node_modules/p/native/m.so'],
    ['/opt/App/resources/app.asar.unpacked/node_modules/p/native/m.so', null],  // already a real file
    ['/home/u/my.app.asar/native/m.so', null],
    ['/home/u/project/node_modules/p/native/m.so', null],
  ];
  for (const [given, want] of cases) assert.equal(unpacked(given), want ?? given, given);
});
