'use strict';
// The addon and the library module it loads, found once per process on first use.
const fs = require('node:fs');
const path = require('node:path');

const MODULE_FILE = process.platform === 'win32' ? 'belmarun-audioextract.dll' : 'belmarun-audioextract.so';
const root = path.join(__dirname, '..');
let version = null;

// A part that cannot load fails with a code of its own, so a host can tell it from a failed copy.
function loadFailure(e, what) {
  if (what) e.message = `${what}: ${e.message}`;
  e.code = 'ERR_AE_LOAD';
  return e;
}

let addon;
try {
  addon = require('node-gyp-build')(root);
} catch (e) {
  throw loadFailure(e, 'the audioextract addon cannot load');
}

// Inside an Electron app's asar archive the package's files are seen through Electron's own fs, but the
// system's loader needs a real file: the module is loaded from the archive's unpacked copy beside it.
function unpacked(p) {
  return p.replace(/([\\/])app\.asar([\\/])/, '$1app.asar.unpacked$2');
}

// The module: $AUDIOEXTRACT_MODULE, else the one the package carries for this platform, else the loader's
// own search (a system-wide install).
function modulePath() {
  if (process.env.AUDIOEXTRACT_MODULE) return process.env.AUDIOEXTRACT_MODULE;
  const carried = path.join(root, 'native', `${process.platform}-${process.arch}`, MODULE_FILE);
  return fs.existsSync(carried) ? unpacked(carried) : MODULE_FILE;
}

/** The addon, with the library loaded into the process. */
function library() {
  if (version === null) {
    try {
      version = addon.load(modulePath());
    } catch (e) {
      throw loadFailure(e);  // the addon's message names the file and the system's reason
    }
  }
  return addon;
}

module.exports = { addon, library, unpacked, libraryVersion: () => (library(), version), constants: addon.constants,
  texts: addon.texts, inputTexts: addon.inputTexts };
