'use strict';
// The addon's sources, listed once for every build of it: node-gyp's (binding.gyp) and the prebuilt addons'
// (linux.sh, windows.sh). The hosts' kit is in host/ of the npm package, and beside node/ in the checkout.
const fs = require('node:fs');
const path = require('node:path');

const host = fs.existsSync(path.join(__dirname, 'host')) ? 'host' : '../host';
module.exports = ['src/addon.cc', 'src/library.cc', `${host}/module.cpp`, `${host}/log_bridge.cpp`];
