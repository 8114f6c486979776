#!/usr/bin/env node
// An SNTP responder (RFC 4330 server mode) on 127.0.0.1 that answers with this machine's clock
// as a stratum-1 server, so the app's schedule clock can be pointed at a local peer.
//   sntp-server.js PORT     (0 picks a free port; prints "listening PORT" once ready)
// SIGUSR1 makes it silent (requests get no answer, as behind a firewall), SIGUSR2 answering.
'use strict';
const dgram = require('dgram');
const {performance} = require('perf_hooks');

const SECONDS_1900_TO_1970 = 2208988800n;

function nowMicros() {
  return BigInt(Math.round((performance.timeOrigin + performance.now()) * 1000));
}

function writeTimestamp(buffer, offset, micros) {
  const seconds = micros / 1000000n + SECONDS_1900_TO_1970;
  const fraction = ((micros % 1000000n) << 32n) / 1000000n;
  buffer.writeUInt32BE(Number(seconds & 0xffffffffn), offset);
  buffer.writeUInt32BE(Number(fraction), offset + 4);
}

let silent = false;
process.on('SIGUSR1', () => {
  silent = true;
});
process.on('SIGUSR2', () => {
  silent = false;
});

const socket = dgram.createSocket('udp4');
socket.on('message', (request, peer) => {
  const received = nowMicros();
  if (silent || request.length < 48) return;
  const version = (request[0] >> 3) & 0x07;
  const mode = request[0] & 0x07;
  if (mode !== 3) return;  // only client requests get an answer
  const reply = Buffer.alloc(48);
  reply[0] = (0 << 6) | ((version || 4) << 3) | 4;  // no leap warning, the client's version, server
  reply[1] = 1;                                     // stratum 1: a primary reference
  reply[2] = request[2];                            // poll
  reply[3] = 0xec;                                  // precision about 2^-20 s
  reply.write('LOCL', 12, 'ascii');                 // reference id
  writeTimestamp(reply, 16, received);              // reference timestamp
  request.copy(reply, 24, 40, 48);                  // originate = the client's transmit timestamp
  writeTimestamp(reply, 32, received);
  writeTimestamp(reply, 40, nowMicros());
  socket.send(reply, peer.port, peer.address);
});
socket.bind(Number(process.argv[2] || 0), '127.0.0.1', () => {
  console.log(`listening ${socket.address().port}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
