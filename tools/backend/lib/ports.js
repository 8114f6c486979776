'use strict';
// Free ports of 127.0.0.1 for peers that bind them a moment later.
const fs = require('fs');
const net = require('net');

// The ports the kernel hands out by itself (to a listen on port 0, to an outgoing connection):
// a port chosen here is handed to a peer that binds it a moment later, and one of those could
// take it meanwhile (seen: the Auth emulator's port, while other suites ran beside it).
function ephemeralLow() {
  try {
    const range = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8');
    const low = Number(range.trim().split(/\s+/)[0]);
    if (low > 0) return low;
  } catch {}
  return 32768;
}

function canListen(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// A port of 127.0.0.1 that nothing listens on now, outside the kernel's own range where it can.
async function freePort() {
  const low = ephemeralLow();
  const from = 10000;
  if (low - from > 1000) {
    for (let attempt = 0; attempt < 50; ++attempt) {
      const port = from + Math.floor(Math.random() * (low - from));
      if (await canListen(port)) return port;
    }
  }
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

module.exports = {freePort};
