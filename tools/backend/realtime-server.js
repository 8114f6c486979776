#!/usr/bin/env node
// A realtime database wire server for the tests: firebase-server, plus what it lacks and the
// presence record needs: on-disconnect actions ("o", "om", "oc"), one-time reads ("g") and
// unlisten ("n"). Listens on 127.0.0.1:PORT (argument 1; 0 picks a free port) and prints
// "listening PORT" once ready. Ends on SIGTERM or SIGINT.
//
// As the hosted database lets a client go that stops answering, a connection that has said
// nothing (no message, no keep-alive "0", no ping or pong) for the idle bound is ended, and its
// on-disconnect actions are carried out: a frozen device does not hold its branch for ever.
// The bound is TEVANO_REALTIME_IDLE_MS (milliseconds), 90 s unless set; healthy clients send
// their keep-alive every 45 s.
'use strict';
const http = require('http');
const FirebaseServer = require('firebase-server');

const IDLE_MS = (() => {
  const text = process.env.TEVANO_REALTIME_IDLE_MS;
  if (text === undefined || text === '') return 90000;
  const value = Number(text);
  if (!Number.isInteger(value) || value <= 0) {
    console.error(`TEVANO_REALTIME_IDLE_MS: not a positive whole number of milliseconds: ${text}`);
    process.exit(2);
  }
  return value;
})();

const TIMESTAMP = JSON.stringify({ '.sv': 'timestamp' });

function resolveTimestamps(value, now) {
  if (value !== null && typeof value === 'object') {
    if (JSON.stringify(value) === TIMESTAMP) return now;
    const out = {};
    for (const key of Object.keys(value)) out[key] = resolveTimestamps(value[key], now);
    return out;
  }
  return value;
}

function child(base, path) {
  const trimmed = String(path || '').replace(/^\/+|\/+$/g, '');
  return trimmed ? base.child(trimmed) : base;
}

function send(ws, message) {
  const payload = JSON.stringify(message);
  try {
    ws.send('1');
    ws.send(payload);
  } catch (e) {
    // the connection is gone; nothing to answer
  }
}

const httpServer = http.createServer();
httpServer.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  const port = httpServer.address().port;
  const server = new FirebaseServer({ server: httpServer }, `127.0.0.1:${port}`, null);
  const base = server.baseRef;

  server.wss.on('connection', (ws) => {
    const onDisconnect = new Map(); // path -> { update, data }
    let buffer = '';
    // Ended without a closing handshake: a frozen peer would not answer one. 'close' follows.
    let idle = null;
    const heard = () => {
      clearTimeout(idle);
      idle = setTimeout(() => ws.terminate(), IDLE_MS);
    };
    heard();
    ws.on('ping', heard);
    ws.on('pong', heard);
    ws.on('message', heard);
    ws.on('message', (raw) => {
      const text = raw.toString();
      if (text === '0') return;
      let parsed;
      try {
        parsed = JSON.parse(buffer + text);
        buffer = '';
      } catch (e) {
        buffer += text;
        return;
      }
      if (!parsed || parsed.t !== 'd' || !parsed.d || !parsed.d.b) return;
      const { r, a, b } = parsed.d;
      const ok = (d) => send(ws, { t: 'd', d: { r, b: { s: 'ok', d: d === undefined ? {} : d } } });
      const path = String(b.p || '').replace(/^\/+|\/+$/g, '');
      if (a === 'g') {
        server.exportData(child(base, path)).then((value) => ok(value === undefined ? null : value));
      } else if (a === 'o' || a === 'om') {
        onDisconnect.set(path, { update: a === 'om', data: b.d });
        ok();
      } else if (a === 'oc') {
        for (const armed of [...onDisconnect.keys()]) {
          if (armed === path || armed.startsWith(path + '/') || path === '') onDisconnect.delete(armed);
        }
        ok();
      } else if (a === 'n') {
        ok();
      }
    });
    ws.on('close', () => {
      clearTimeout(idle);
      const now = Date.now();
      for (const [path, action] of onDisconnect) {
        const data = resolveTimestamps(action.data, now);
        if (action.update) child(base, path).update(data);
        else child(base, path).set(data);
      }
      onDisconnect.clear();
    });
  });
  console.log(`listening ${port}`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => process.exit(0));
}
