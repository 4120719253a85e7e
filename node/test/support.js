'use strict';
// What the tests share: the generated media, ffprobe as the oracle, scratch folders, loopback servers.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const MEDIA = path.resolve(process.env.AE_MEDIA_DIR || path.join(__dirname, '../../build/tests/media'));
const media = (name) => path.join(MEDIA, name);

// ffprobe of the same FFmpeg as the library's, where it is not the one on PATH (Windows: ffprobe.exe).
const FFPROBE = process.env.AE_FFPROBE || 'ffprobe';

function ffprobe(args) {
  return execFileSync(FFPROBE, ['-v', 'error', ...args], { encoding: 'utf8', maxBuffer: 64 << 20 });
}

/** ffprobe's view of a file: its streams and format. */
function streams(file) {
  return JSON.parse(ffprobe(['-show_streams', '-show_format', '-of', 'json', file]));
}

/** The MD5 of every packet of one stream, in order. */
function packetHashes(file, stream) {
  return ffprobe(['-select_streams', String(stream), '-show_data_hash', 'md5', '-show_entries', 'packet=data_hash',
    '-of', 'csv=p=0', file]).match(/MD5:[0-9a-f]+/g) || [];
}

function scratch() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'ae-node-'));
}

// The Windows FFmpeg has no network: there a named pipe stands in for a server, its reads blocking in the
// system as a stalled connection's do. A cancel does not interrupt a pipe read on Windows (the library says
// so), so release() hangs up on the reader, as a server going away would; over HTTP it does nothing, the
// library's cancel ends the read itself.
const PIPES = process.platform === 'win32';
let pipes = 0;

async function listen(server) {
  const where = PIPES ? `\\\\.\\pipe\\ae-node-test-${process.pid}-${pipes++}` : 0;
  await new Promise((r) => (PIPES ? server.listen(where, r) : server.listen(where, '127.0.0.1', r)));
  return PIPES ? where : `http://127.0.0.1:${server.address().port}`;
}

function tracked(server) {
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  return { hangUp: () => { for (const s of sockets) s.destroy(); } };
}

/** A server that sends the first `bytes` of file and then holds the connection open. */
async function stallingServer(file, bytes) {
  const head = fs.readFileSync(file).subarray(0, bytes);
  const size = fs.statSync(file).size;
  const server = PIPES ? net.createServer((s) => s.write(head)) : http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size });
    res.write(head);
  });
  const { hangUp } = tracked(server);
  const where = await listen(server);
  return { url: PIPES ? where : `${where}/${path.basename(file)}`, release: PIPES ? hangUp : () => {},
    close: () => { hangUp(); server.close(); } };
}

/** A server that accepts and says nothing; it hangs up after ms. */
async function silentServer(ms) {
  const server = net.createServer((s) => setTimeout(() => s.destroy(), ms));
  const { hangUp } = tracked(server);
  const where = await listen(server);
  return { url: PIPES ? where : `${where}/silent.mp4`, close: () => { hangUp(); server.close(); } };
}

module.exports = { media, streams, packetHashes, scratch, stallingServer, silentServer };
