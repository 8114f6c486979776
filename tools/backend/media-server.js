#!/usr/bin/env node
// The local media server: serves the files of a media folder only under signed, unexpired URLs
// (lib/media-url.js), with Range requests, so the app's player and cache see what a storage
// bucket's signed links give them.
//   media-server.js PORT MEDIA_DIR SECRET_FILE
// PORT 0 picks a free port; prints "listening PORT" once ready. GET /health answers 200.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const {check} = require('./lib/media-url');

const [portArg, mediaDir, secretFile] = process.argv.slice(2);
if (!mediaDir || !secretFile) {
  console.error('usage: media-server.js PORT MEDIA_DIR SECRET_FILE');
  process.exit(2);
}
const secret = fs.readFileSync(secretFile, 'utf8').trim();

const TYPES = {
  '.ogg': 'audio/ogg',
  '.mp3': 'audio/mpeg',
  '.wav': 'audio/wav'
};
// One folder level and plain names only: nothing outside the media folder can be named.
const FILE = /^\/media\/([a-z0-9_-]+\/[a-z0-9_-]+\.(?:ogg|mp3|wav))$/;

function refuse(res, status, text) {
  res.writeHead(status, {'Content-Type': 'text/plain; charset=utf-8'});
  res.end(`${text}\n`);
}

// [start, end] of a single "bytes=" range within size, null when the header is no single
// range we serve, or 'unsatisfiable'.
function parseRange(header, size) {
  const match = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!match || (match[1] === '' && match[2] === '')) return null;
  let start;
  let end;
  if (match[1] === '') {
    const suffix = Number(match[2]);
    if (suffix === 0) return 'unsatisfiable';
    start = Math.max(0, size - suffix);
    end = size - 1;
  } else {
    start = Number(match[1]);
    end = match[2] === '' ? size - 1 : Math.min(Number(match[2]), size - 1);
    if (start >= size || end < start) return 'unsatisfiable';
  }
  return [start, end];
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname === '/health') return refuse(res, 200, 'ok');
  if (req.method !== 'GET' && req.method !== 'HEAD') return refuse(res, 405, 'method not allowed');
  const name = FILE.exec(url.pathname);
  if (!name) return refuse(res, 404, 'not found');
  const verdict = check(secret, url.pathname, url.searchParams, Math.floor(Date.now() / 1000));
  if (verdict !== 'ok')
    return refuse(res, 403, verdict === 'expired' ? 'link expired' : 'bad signature');
  const file = path.join(mediaDir, name[1]);
  fs.stat(file, (error, stat) => {
    if (error || !stat.isFile()) return refuse(res, 404, 'not found');
    const headers = {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Accept-Ranges': 'bytes',
      'Cache-Control': 'private, max-age=0',
    };
    let status = 200;
    let start = 0;
    let end = stat.size - 1;
    if (req.headers.range) {
      const range = parseRange(req.headers.range, stat.size);
      if (range === 'unsatisfiable') {
        res.writeHead(416, {'Content-Range': `bytes */${stat.size}`});
        return res.end();
      }
      if (range) {
        [start, end] = range;
        status = 206;
        headers['Content-Range'] = `bytes ${start}-${end}/${stat.size}`;
      }
    }
    headers['Content-Length'] = stat.size === 0 ? 0 : end - start + 1;
    res.writeHead(status, headers);
    if (req.method === 'HEAD' || stat.size === 0) return res.end();
    const stream = fs.createReadStream(file, {start, end});
    stream.on('error', () => res.destroy());
    stream.pipe(res);
  });
});

server.listen(Number(portArg || 0), '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
