// A TCP proxy on 127.0.0.1 between app instances and the realtime database server that reads
// the WebSocket frames going both ways. It names itself in the server's handshake, so a
// client's later connections come through it too. Armed with cutAtClaimAcknowledgement, it
// holds back the server's answer to the next claim of a presence record (a transaction's write
// of a live record), calls the given action (which kills the device) and drops the connection
// on both sides, so the server sees the device go right after it committed the claim.
import net from 'node:net';

const MAX_FRAME = 1 << 20;

// Splits one direction of a WebSocket connection into its HTTP head and its frames.
class FrameReader {
  constructor(onHead, onFrame) {
    this.onHead = onHead;
    this.onFrame = onFrame;
    this.buffer = Buffer.alloc(0);
    this.headDone = false;
  }

  push(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    if (!this.headDone) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      this.onHead(this.buffer.subarray(0, end + 4));
      this.buffer = this.buffer.subarray(end + 4);
      this.headDone = true;
    }
    for (;;) {
      const frame = this.#next();
      if (!frame) return;
      this.onFrame(frame);
    }
  }

  #next() {
    const b = this.buffer;
    if (b.length < 2) return null;
    const opcode = b[0] & 0x0f;
    const masked = (b[1] & 0x80) !== 0;
    let length = b[1] & 0x7f;
    let at = 2;
    if (length === 126) {
      if (b.length < 4) return null;
      length = b.readUInt16BE(2);
      at = 4;
    } else if (length === 127) {
      if (b.length < 10) return null;
      length = Number(b.readBigUInt64BE(2));
      at = 10;
    }
    if (length > MAX_FRAME) throw new Error(`realtime proxy: a frame of ${length} bytes`);
    const mask = masked ? b.subarray(at, at + 4) : null;
    if (masked) at += 4;
    if (b.length < at + length) return null;
    const payload = Buffer.from(b.subarray(at, at + length));
    if (mask) for (let i = 0; i < payload.length; ++i) payload[i] ^= mask[i & 3];
    const raw = b.subarray(0, at + length);
    this.buffer = b.subarray(at + length);
    return { opcode, fin: (b[0] & 0x80) !== 0, payload, raw };
  }
}

// An unmasked text frame, as a server sends it.
function textFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

function parsed(frame) {
  if (frame.opcode !== 1 || !frame.fin) return null;
  try {
    return JSON.parse(frame.payload.toString('utf8'));
  } catch {
    return null;  // a frame count, or a part of a longer message
  }
}

const isClaim = (m) => m?.t === 'd' && m.d?.a === 'p' && typeof m.d.b?.p === 'string' &&
  m.d.b.p.startsWith('/presence/') && 'h' in m.d.b && m.d.b.d?.connected === true;

export class RealtimeProxy {
  // target: "127.0.0.1:PORT" of the realtime database server.
  constructor(target) {
    const [host, port] = target.split(':');
    this.target = { host, port: Number(port) };
    this.sockets = new Set();
    this.cut = null;
    this.claims = 0;  // claims the server acknowledged through this proxy
  }

  async start() {
    this.server = net.createServer((client) => this.#connection(client));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.host = `127.0.0.1:${this.server.address().port}`;
    return this;
  }

  // The database URL of this proxy for the namespace of `databaseUrl`.
  url(databaseUrl) {
    const original = new URL(databaseUrl);
    original.host = this.host;
    return original.toString();
  }

  // The next claim's acknowledgement never reaches its client: `action` runs, then both sides
  // of that connection are dropped. Resolves once that has happened.
  cutAtClaimAcknowledgement(action) {
    return new Promise((resolve, reject) => {
      this.cut = { action, resolve, reject };
    });
  }

  #connection(client) {
    const server = net.connect(this.target.port, this.target.host);
    const pair = { client, server, claims: new Set(), dropped: false };
    this.sockets.add(client);
    this.sockets.add(server);
    const drop = () => {
      pair.dropped = true;
      client.destroy();
      server.destroy();
      this.sockets.delete(client);
      this.sockets.delete(server);
    };
    client.on('error', drop);
    server.on('error', drop);
    client.on('close', drop);
    server.on('close', drop);

    const upstream = new FrameReader(
      (head) => server.write(head),
      (frame) => {
        if (pair.dropped) return;
        const message = parsed(frame);
        if (isClaim(message)) pair.claims.add(message.d.r);
        server.write(frame.raw);
      },
    );
    const downstream = new FrameReader(
      (head) => client.write(head),
      (frame) => {
        if (pair.dropped) return;
        const message = parsed(frame);
        if (message?.t === 'c' && message.d?.t === 'h' && message.d.d?.h) {
          message.d.d.h = this.host;
          client.write(textFrame(JSON.stringify(message)));
          return;
        }
        if (message?.t === 'd' && pair.claims.has(message.d?.r) && message.d.b?.s === 'ok') {
          pair.claims.delete(message.d.r);
          ++this.claims;
          if (this.cut) {
            const cut = this.cut;
            this.cut = null;
            pair.dropped = true;  // nothing more goes either way
            Promise.resolve()
              .then(cut.action)
              .then(() => {
                drop();
                cut.resolve();
              }, (error) => {
                drop();
                cut.reject(error);
              });
            return;
          }
        }
        client.write(frame.raw);
      },
    );
    client.on('data', (chunk) => {
      try {
        upstream.push(chunk);
      } catch (error) {
        drop();
      }
    });
    server.on('data', (chunk) => {
      try {
        downstream.push(chunk);
      } catch (error) {
        drop();
      }
    });
  }

  async stop() {
    for (const socket of this.sockets) socket.destroy();
    this.sockets.clear();
    if (this.server) await new Promise((resolve) => this.server.close(resolve));
  }
}
