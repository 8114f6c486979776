#!/usr/bin/env node
// A realtime database wire server for the tests: firebase-server, plus what it lacks and the
// presence record needs: on-disconnect actions ("o", "om", "oc"), one-time reads ("g") and
// unlisten ("n"). Listens on 127.0.0.1:PORT (argument 1; 0 picks a free port) and prints
// "listening PORT" once ready. Ends on SIGTERM or SIGINT.
'use strict';
const http = require('http');
const FirebaseServer = require('firebase-server');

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
