'use strict';
// The local realtime database server on its own, with a short idle bound: a connection that
// says nothing for the bound is ended and its on-disconnect removal carried out (a frozen
// device lets its branch go), while connections that keep themselves alive stay.
const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const path = require('node:path');

const backendDir = path.resolve(__dirname, '..', '..', 'tools', 'backend');
const WebSocket = require(path.join(backendDir, 'node_modules', 'ws'));

const IDLE_MS = 400;

let server;
let port;
const clients = [];  // every client made, so that a failed test still ends them

function startServer() {
  server = spawn(process.execPath, [path.join(backendDir, 'realtime-server.js'), '0'], {
    env: {...process.env, TEVANO_REALTIME_IDLE_MS: String(IDLE_MS)},
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let output = '';
    server.stdout.on('data', (chunk) => {
      output += chunk;
      const found = /listening (\d+)/.exec(output);
      if (found) resolve(Number(found[1]));
    });
    server.on('exit', (code) => reject(new Error(`the server ended with ${code}: ${output}`)));
  });
}

// One client of the wire protocol: requests by number, answers by promise.
class Client {
  constructor() {
    clients.push(this);
    this.socket = new WebSocket(`ws://127.0.0.1:${port}/.ws?v=5&ns=test`);
    this.nextId = 1;
    this.waiting = new Map();
    this.closed = new Promise((resolve) => this.socket.on('close', resolve));
    this.open = new Promise((resolve, reject) => {
      this.socket.on('open', resolve);
      this.socket.on('error', reject);
    });
    this.socket.on('message', (raw) => {
      let message;
      try {
        message = JSON.parse(raw.toString());
      } catch (e) {
        return;  // a frame count
      }
      if (message.t !== 'd' || message.d.r === undefined) return;
      const done = this.waiting.get(message.d.r);
      this.waiting.delete(message.d.r);
      if (done) done(message.d.b);
    });
  }

  request(a, b) {
    const r = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(r, resolve);
      this.socket.send(JSON.stringify({t: 'd', d: {r, a, b}}));
    });
  }

  isOpen() {
    return this.socket.readyState === WebSocket.OPEN;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('local realtime server', () => {
  before(async () => {
    port = await startServer();
  });

  after(() => {
    for (const client of clients) {
      clearInterval(client.timer);
      client.socket.terminate();
    }
    if (server && server.exitCode === null) server.kill('SIGTERM');
  });

  it('ends a connection that says nothing for the idle bound and carries out its removal',
     {timeout: 10000}, async () => {
       const record = {connected: true, deviceId: 'frozen', deviceName: '', since: 1};
       const frozen = new Client();
       await frozen.open;
       assert.equal((await frozen.request('p', {p: '/presence/b', d: record})).s, 'ok');
       assert.equal((await frozen.request('o', {p: '/presence/b', d: null})).s, 'ok');
       // From here on the holder says nothing, its socket open: as a stopped process.

       const keepAlives = [
         ['the keep-alive "0"', (client) => client.socket.send('0')],
         ['pings', (client) => client.socket.ping()],
       ];
       const alive = [];
       for (const [name, keepAlive] of keepAlives) {
         const client = new Client();
         await client.open;
         client.timer = setInterval(() => keepAlive(client), IDLE_MS / 4);
         alive.push([name, client]);
       }
       const read = alive[0][1];
       assert.deepEqual((await read.request('g', {p: '/presence/b', q: {}})).d, record);

       await frozen.closed;
       // The removal lands a moment after the connection has ended.
       let left = record;
       while (left !== null) {
         left = (await read.request('g', {p: '/presence/b', q: {}})).d;
         if (left !== null) await sleep(20);
       }

       await sleep(IDLE_MS * 3);
       for (const [name, client] of alive) {
         assert.ok(client.isOpen(), `a client that sends ${name} stays connected`);
       }
     });
});
