// The package as an ES module: every name the types promise, the same objects as require() gives; and a library
// that cannot load fails with a code of its own.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import * as esm from 'belmarun-audioextract';
import ae, { AbortError, AudioExtractError, ExtractionError, ProbeError, version, MAX_SESSIONS } from 'belmarun-audioextract';

const cjs = createRequire(import.meta.url)('belmarun-audioextract');

test('named imports are the package\'s own objects', () => {
  assert.equal(ae, cjs);
  for (const name of Object.keys(cjs)) assert.equal(esm[name], cjs[name], name);
  assert.deepEqual(Object.keys(esm).filter((n) => n !== 'default').sort(), Object.keys(cjs).sort());
  assert.ok(new ExtractionError('x') instanceof AudioExtractError);
  assert.equal(ProbeError, cjs.ProbeError);
  assert.equal(new AbortError().code, 'ABORT_ERR');
  assert.equal(MAX_SESSIONS, 4);
  assert.match(version(), /^\d+\.\d+\.\d+ \(libavformat \d+/);
});

test('a library that cannot load is an error with a code', () => {
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', `
    import * as ae from 'belmarun-audioextract';
    try { await ae.probe('x.mp4'); } catch (e) { console.log(e.code); }`],
  { cwd: new URL('..', import.meta.url), env: { ...process.env, AUDIOEXTRACT_MODULE: '/nonexistent/module.so' }, encoding: 'utf8' });
  assert.equal(r.stdout.trim(), 'ERR_AE_LOAD', r.stderr);
});
