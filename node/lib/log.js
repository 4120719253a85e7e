'use strict';
// FFmpeg's log lines for a handler of the host's: the addon queues them on the threads that log them (a
// copy's worker among them) and this takes them on the JS thread, every DRAIN_EVERY_MS and before a copy's
// or a probe's outcome is given, so a copy never waits for the event loop.
const { library } = require('./binding');

const DRAIN_EVERY_MS = 100;
const LEVELS = { quiet: -8, panic: 0, fatal: 8, error: 16, warning: 24, info: 32, verbose: 40, debug: 48, trace: 56 };

let handler = null;
let timer = null;

// FFmpeg's number as the name of the level it falls in ("error" for 16, "warning" for 24, ...).
function levelName(n) {
  let name = 'panic';
  for (const [k, v] of Object.entries(LEVELS)) if (v >= 0 && v <= n) name = k;
  return name;
}

function drain() {
  if (!handler) return;
  const { lines, dropped } = library().takeLog();
  for (const [level, text] of lines) deliver(levelName(level), text.toString('utf8'));
  if (dropped) deliver('warning', `${dropped} of FFmpeg's log lines were dropped: they came faster than they were taken`);
}

function deliver(level, message) {
  try {
    handler(level, message);
  } catch (e) {
    // A handler that throws must not end the copy it reports on: its error is the process's, as an
    // uncaught exception in a timer would be.
    process.nextTick(() => { throw e; });
  }
}

/**
 * FFmpeg's own log lines from this level up ("error", "warning", ... or FFmpeg's number; "quiet", the default,
 * silences them): to onLog(level, message) on the JS thread when given, else to stderr. Process-wide, as
 * FFmpeg's log is.
 */
function setLogLevel(level, onLog) {
  const n = typeof level === 'string' ? LEVELS[level] : level;
  if (!Number.isInteger(n)) throw new RangeError(`unknown log level ${level}: one of ${Object.keys(LEVELS).join(', ')}`);
  if (onLog !== undefined && onLog !== null && typeof onLog !== 'function') {
    throw new TypeError('onLog must be a function');
  }
  drain(); // what the last handler was owed
  if (onLog) {
    if (!library().routeLog(n)) throw new Error("the library's FFmpeg cannot be reached to take its log");
    handler = onLog;
    if (!timer) {
      timer = setInterval(drain, DRAIN_EVERY_MS);
      timer.unref(); // a handler never keeps the process alive
    }
  } else {
    library().setLogLevel(n);
    handler = null;
    if (timer) clearInterval(timer);
    timer = null;
  }
}

module.exports = { setLogLevel, drain };
