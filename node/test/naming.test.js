'use strict';
// The output names the package makes, from the table the command-line host's tests read too.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { defaultOutput, numberedOutput } = require('../lib/naming');
const { localPath } = require('../lib/paths');
const { scratch } = require('./support');

// The table lives in the project's tests; a run from an installed package names it with AE_NAMING_CASES.
const table = JSON.parse(fs.readFileSync(process.env.AE_NAMING_CASES || path.join(__dirname, '../../tests/naming_cases.json'), 'utf8'));

// The table is written with "/": a folder and a name are joined on Windows with its own separator.
const joined = (p) => (process.platform === 'win32' ? p.replace(/\\/g, '/') : p);

test('output names', () => {
  for (const c of table.cases) {
    const dir = scratch();
    process.chdir(dir);
    for (const f of c.files || []) fs.writeFileSync(f, '');
    const probe = { audioStreams: c.audio.map(([index, suggestedExt, language]) => ({ index, suggestedExt, language })) };
    const audio = c.stream < 0 ? probe.audioStreams[0] : probe.audioStreams.find((a) => a.index === c.stream);
    const input = Buffer.from(c.input);
    const out = Buffer.from(c.dir);
    assert.equal(joined(defaultOutput(input, probe, audio, out).toString()), c.default, c.why);
    assert.equal(joined(numberedOutput(input, audio, out).toString()), c.numbered, c.why);
    process.chdir('/');
    fs.rmSync(dir, { recursive: true });
  }
});

test('the local file a path names, as the library reads it', () => {
  for (const c of table.local_paths) {
    const got = localPath(Buffer.from(c.path));
    assert.equal(got === null ? null : got.toString(), c.local, c.path);
  }
});
