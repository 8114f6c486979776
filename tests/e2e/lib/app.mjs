// One app instance for the end-to-end tests: the runner `tevano` started offscreen with its own
// home folder (so its own key-value store and media cache), driven through the runner's
// automation socket as a user would, its debug log kept line by line.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  copyFileSync, createWriteStream, existsSync, mkdirSync, renameSync, rmSync, statSync, utimesSync,
  writeFileSync,
} from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import ports from '../../../tools/backend/lib/ports.js';

// libfaketime of Debian's faketime package.
const FAKETIME_LIBRARY = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The path under Wine's drive Z:, which is the root of this machine's file system.
export function windowsPath(file) {
  return 'Z:' + path.resolve(file).replaceAll('/', '\\');
}

export class AppInstance {
  // runner: path of build/<preset>/bin/tevano; dir: a folder of this instance's own;
  // env: the backend's settings (TEVANO_* overrides); clockOffset: e.g. "+2.5s" of
  // error on the PC's wall clock only (libfaketime), or null. wine: a Windows program started
  // through Wine instead of the runner ({command, args, env}); it listens for the automation on
  // a loopback port behind a token, since a Windows pipe cannot be reached from here.
  constructor({ name, runner, dir, env = {}, clockOffset = null, wine = null }) {
    this.name = name;
    this.runner = runner;
    this.dir = dir;
    this.env = env;
    this.clockOffset = clockOffset;
    this.wine = wine;
    this.lines = [];
    this.waiters = [];
    this.exitCode = undefined;
  }

  async start() {
    rmSync(this.dir, { recursive: true, force: true });
    for (const sub of ['home', 'runtime', 'data', 'cache', 'config', 'grabs']) {
      mkdirSync(path.join(this.dir, sub), { recursive: true, mode: 0o700 });
    }
    this.socketPath = path.join(this.dir, 'automation.sock');
    // The runner's output as it comes, kept for a failed run.
    this.logFile = path.join(this.dir, 'runner.log');
    this.log = createWriteStream(this.logFile);
    const env = {
      ...process.env,
      HOME: path.join(this.dir, 'home'),
      XDG_RUNTIME_DIR: path.join(this.dir, 'runtime'),
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      XDG_CACHE_HOME: path.join(this.dir, 'cache'),
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      QT_QPA_PLATFORM: process.env.TEVANO_E2E_PLATFORM || 'offscreen',
      QT_QUICK_BACKEND: 'software',
      // No sound server: GStreamer plays into its null sink at the real pace.
      PULSE_SERVER: 'unix:/nonexistent/tevano-e2e-pulse',
      TEVANO_AUTOMATION_SOCKET: this.socketPath,
      // The runner writes grabs only into this folder; grab() copies them where asked.
      TEVANO_AUTOMATION_GRAB_DIR: path.join(this.dir, 'grabs'),
      TEVANO_SYNC_TRACE: '1',
      ...this.env,
    };
    if (this.clockOffset) {
      // Only the wall clock is wrong; timers and the monotonic clock stay true. The library is
      // preloaded into the runner itself (the faketime command would fork, and a killed
      // instance would leave its runner behind).
      env.LD_PRELOAD = FAKETIME_LIBRARY;
      env.FAKETIME = this.clockOffset;
      env.FAKETIME_DONT_FAKE_MONOTONIC = '1';
    }
    if (this.wine) {
      this.port = await ports.freePort();
      this.token = randomBytes(16).toString('hex');
      env.TEVANO_AUTOMATION_SOCKET = `tcp:${this.port}`;
      env.TEVANO_AUTOMATION_TOKEN = this.token;
      env.TEVANO_AUTOMATION_GRAB_DIR = windowsPath(path.join(this.dir, 'grabs'));
      Object.assign(env, this.wine.env);
      this.child = spawn(this.wine.command, this.wine.args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    } else {
      this.child = spawn(this.runner, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    }
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitCode = code ?? signal;
        this.log.write(`${new Date().toISOString()} (the runner ended: ${this.exitCode})\n`);
        resolve(this.exitCode);
      });
    });
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let rest = '';
      stream.on('data', (chunk) => {
        rest += chunk.toString('utf8');
        let k;
        while ((k = rest.indexOf('\n')) >= 0) {
          this.#line(rest.slice(0, k));
          rest = rest.slice(k + 1);
        }
      });
    }
    await this.#connect();
  }

  #line(text) {
    const entry = { at: Date.now(), text };
    this.lines.push(entry);
    this.log.write(`${new Date(entry.at).toISOString()} ${text}\n`);
    if (process.env.TEVANO_E2E_VERBOSE) console.log(`[${this.name}] ${text}`);
    for (const waiter of [...this.waiters]) {
      if (waiter.pattern.test(text)) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        clearTimeout(waiter.timer);
        waiter.resolve(text);
      }
    }
  }

  async #connect() {
    const deadline = Date.now() + 30000;
    for (;;) {
      if (this.exitCode !== undefined) throw new Error(`${this.name} ended with ${this.exitCode}`);
      try {
        this.socket = await new Promise((resolve, reject) => {
          const socket = this.wine
            ? net.createConnection({ host: '127.0.0.1', port: this.port })
            : net.createConnection(this.socketPath);
          socket.once('connect', () => resolve(socket));
          socket.once('error', reject);
        });
        break;
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`${this.name}: no automation socket`);
        await sleep(100);
      }
    }
    this.pending = [];
    let rest = '';
    this.socket.on('data', (chunk) => {
      rest += chunk.toString('utf8');
      let k;
      while ((k = rest.indexOf('\n')) >= 0) {
        const reply = JSON.parse(rest.slice(0, k));
        rest = rest.slice(k + 1);
        this.pending.shift()?.(reply);
      }
    });
    this.socket.on('error', () => {});
    this.socket.on('close', () => {
      for (const resolve of this.pending.splice(0)) resolve({ ok: false, error: 'closed' });
    });
    if (this.wine) await this.must({ token: this.token });
  }

  request(message) {
    return new Promise((resolve) => {
      this.pending.push(resolve);
      // The token goes as the bare line the automation compares.
      this.socket.write((message.token ?? JSON.stringify(message)) + '\n');
    });
  }

  async must(message) {
    const reply = await this.request(message);
    if (!reply.ok) throw new Error(`${this.name}: ${JSON.stringify(message)}: ${reply.error}`);
    return reply;
  }

  find(name) {
    return this.request({ op: 'find', name });
  }
  async get(name, property) {
    const reply = await this.request({ op: 'get', name, property });
    return reply.ok ? reply.value : undefined;
  }
  click(name) {
    return this.must({ op: 'click', name });
  }
  type(name, text, enter = false) {
    return this.must({ op: 'type', name, text, enter });
  }
  async grab(file) {
    const name = path.basename(file);
    const reply = await this.must({ op: 'grab', path: name });
    copyFileSync(path.join(this.dir, 'grabs', name), file);
    return reply;
  }

  // Polls until check() gives a truthy value; that value is the result.
  async until(what, check, timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const value = await check();
      if (value) return value;
      if (this.exitCode !== undefined) throw new Error(`${this.name} ended while waiting for ${what}`);
      if (Date.now() > deadline) {
        const tail = this.lines.slice(-30).map((l) => l.text).join('\n');
        throw new Error(`${this.name}: timed out waiting for ${what}\n${tail}`);
      }
      await sleep(100);
    }
  }

  async visible(name, timeoutMs) {
    return this.until(`${name} visible`, async () => {
      const reply = await this.find(name);
      return reply.ok && reply.visible;
    }, timeoutMs);
  }

  // The next log line matching pattern (or one already logged when `since` is given).
  waitForLog(pattern, timeoutMs = 30000, since = null) {
    if (since !== null) {
      const seen = this.lines.find((l) => l.at >= since && pattern.test(l.text));
      if (seen) return Promise.resolve(seen.text);
    }
    return new Promise((resolve, reject) => {
      const waiter = { pattern, resolve };
      this.waiters.push(waiter);
      waiter.timer = setTimeout(() => {
        const i = this.waiters.indexOf(waiter);
        if (i < 0) return;
        this.waiters.splice(i, 1);
        const tail = this.lines.slice(-30).map((l) => l.text).join('\n');
        reject(new Error(`${this.name}: no log line ${pattern} in ${timeoutMs} ms\n${tail}`));
      }, timeoutMs);
    });
  }

  // Lines "[Sync] item=.. position_ms=.. schedule_ms=.." as {item, start}: when the track
  // started on this device's schedule clock.
  syncPoints(since = 0) {
    const points = [];
    for (const { at, text } of this.lines) {
      const m = /\[Sync\] item=(\S+) position_ms=(\d+) schedule_ms=(\d+)/.exec(text);
      if (m && at >= since) {
        points.push({ at, item: m[1], position: Number(m[2]), schedule: Number(m[3]),
                      start: Number(m[3]) - Number(m[2]) });
      }
    }
    return points;
  }

  // Puts every given track into this instance's media cache, as a day of playing would have:
  // files: [{key, file}] with the cache's keys ("song:<id>"). Each entry is stored as the cache
  // stores it (the record "<length>\n<key>" first, then the file renamed into place), over any
  // the app downloaded itself, so whatever it plays from its cache afterwards was put there
  // here; seeded.playedSince(t) tells which of these entries the app has taken since.
  cacheEveryTrack(files) {
    // QStandardPaths' cache location of the runner (organisation and application "Tevano").
    const folder = path.join(this.dir, 'cache', 'Tevano', 'Tevano', 'media');
    if (!existsSync(folder)) throw new Error(`${this.name}: no media cache at ${folder}`);
    // An entry taken for a play is marked with the time of it: seeded ones start in the past.
    const long = new Date(Date.now() - 3600 * 1000);
    const entries = new Map();
    for (const { key, file } of files) {
      const entry = path.join(folder, createHash('sha256').update(key).digest('hex'));
      copyFileSync(file, `${entry}.media.part`);
      writeFileSync(`${entry}.key`, `${statSync(`${entry}.media.part`).size}\n${key}`);
      utimesSync(`${entry}.media.part`, long, long);
      renameSync(`${entry}.media.part`, `${entry}.media`);
      entries.set(key, { media: `${entry}.media`, inode: statSync(`${entry}.media`).ino });
    }
    return {
      // Whether the app took the entry of `key` (still the seeded file) for a play since `since`.
      playedSince(key, since) {
        const seeded = entries.get(key);
        if (!seeded || !existsSync(seeded.media)) return false;
        const now = statSync(seeded.media);
        return now.ino === seeded.inode && now.mtimeMs >= since;
      },
      has: (key) => entries.has(key),
    };
  }

  // Closes the window as its user would and waits for the runner to end.
  async close(timeoutMs = 20000) {
    if (this.exitCode !== undefined) return this.exitCode;
    await this.request({ op: 'close' });
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve('timeout'), timeoutMs);
    });
    const result = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    if (result === 'timeout') {
      this.child.kill('SIGKILL');
      await this.exited;
      throw new Error(`${this.name} did not end after its window closed`);
    }
    return result;
  }

  // Ends the process at once (its connections drop as when the PC goes off).
  async kill() {
    if (this.exitCode !== undefined || !this.child) return;
    this.child.kill('SIGKILL');
    await this.exited;
  }
}
