// The local backend for the end-to-end tests: started on free ports with a state folder of the
// test's own, ended when the test ends (its standard input closes with this process).
import { execFile, spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..', '..');
const backendDir = path.join(repo, 'tools', 'backend');
const run = promisify(execFile);
const requireBackend = createRequire(path.join(backendDir, 'package.json'));
// Every peer, for a stop or start of the whole backend.
const PEERS = ['firebase', 'firestore', 'realtime', 'media', 'sntp'];
const START_WAIT_MS = 240000;

// The project options of the local backend: the same values as the `local` preset's.
const LOCAL_OPTIONS = {
  TEVANO_FIREBASE_API_KEY: 'local-api-key',
  TEVANO_FIREBASE_APP_ID: '1:000000000000:web:0000000000000000',
  TEVANO_FIREBASE_MESSAGING_SENDER_ID: '000000000000',
  TEVANO_FIREBASE_PROJECT_ID: 'demo-tevano',
  TEVANO_FIREBASE_AUTH_DOMAIN: 'demo-tevano.firebaseapp.com',
  TEVANO_FIREBASE_STORAGE_BUCKET: 'demo-tevano.appspot.com',
  TEVANO_FIREBASE_MEASUREMENT_ID: 'G-LOCAL0000',
};

export class LocalBackend {
  constructor({ dir, mediaCache }) {
    this.dir = dir;
    this.stateDir = path.join(dir, 'state');
    this.mediaCache = mediaCache;
    this.output = '';
  }

  async start() {
    rmSync(this.stateDir, { recursive: true, force: true });
    this.child = spawn(
      path.join(backendDir, 'local-backend.sh'),
      ['--state', this.stateDir, '--free-ports', '--media-cache', this.mediaCache, '--stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] },
    );
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    await new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`the local backend did not start:\n${this.output}`)),
        START_WAIT_MS,
      );
      const collect = (chunk) => {
        this.output += chunk;
        if (this.output.includes('local backend ready:')) {
          clearTimeout(timer);
          resolve();
        }
      };
      this.child.stdout.on('data', collect);
      this.child.stderr.on('data', collect);
      this.exited.then((code) => {
        clearTimeout(timer);
        reject(new Error(`the local backend ended with ${code}:\n${this.output}`));
      });
    });
    this.state = JSON.parse(readFileSync(path.join(this.stateDir, 'backend.json'), 'utf8'));
  }

  // What an app instance needs to run on this backend.
  appEnvironment() {
    const s = this.state;
    return {
      ...LOCAL_OPTIONS,
      TEVANO_FIREBASE_DATABASE_URL: s.databaseUrl,
      TEVANO_FUNCTIONS_BASE_URL: s.functionsBaseUrl,
      TEVANO_AUTH_EMULATOR_HOST: s.authEmulatorHost,
      TEVANO_FIRESTORE_EMULATOR_HOST: s.firestoreHost,
      TEVANO_NTP_HOST: s.ntpHost,
      TEVANO_NTP_PORT: String(s.ntpPort),
    };
  }

  branchCode(predicate) {
    return this.state.branches.find(predicate).code;
  }

  // The owner's edit, as tools/backend/backoffice.js takes it.
  async backoffice(...args) {
    const { stdout } = await run(
      process.execPath,
      [path.join(backendDir, 'backoffice.js'), '--state', this.stateDir, ...args],
      { timeout: 30000 },
    );
    return stdout;
  }

  // stop, start, restart, silence or answer one peer.
  async peer(action, name) {
    const { stdout } = await run(
      path.join(backendDir, 'local-backend.sh'),
      ['--state', this.stateDir, '--peer', action, name],
      { timeout: 120000 },
    );
    return stdout;
  }

  async stopAll() {
    await Promise.all(PEERS.map((name) => this.peer('stop', name)));
  }

  async startAll() {
    await Promise.all(PEERS.map((name) => this.peer('start', name)));
  }

  // The realtime database's value at `at` ("presence"), read once over its wire protocol.
  async realtimeValue(at) {
    const WebSocket = requireBackend('ws');
    const url = new URL(this.state.databaseUrl);
    const socket = new WebSocket(`ws://${url.host}/.ws?v=5&ns=${url.searchParams.get('ns')}`);
    let timer;
    try {
      return await new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error('the realtime database did not answer')), 10000);
        socket.on('error', reject);
        socket.on('message', (data) => {
          let message;
          try {
            message = JSON.parse(data.toString());
          } catch {
            return;
          }
          if (message?.t === 'c' && message.d?.t === 'h') {
            socket.send(JSON.stringify({ t: 'd', d: { r: 1, a: 'g', b: { p: `/${at}`, q: {} } } }));
          } else if (message?.t === 'd' && message.d?.r === 1) {
            if (message.d.b?.s === 'ok') resolve(message.d.b.d ?? null);
            else reject(new Error(`the realtime database answered ${JSON.stringify(message.d.b)}`));
          }
        });
      });
    } finally {
      clearTimeout(timer);
      socket.terminate();
    }
  }

  // The sample's media as the app's cache keys them, with their files.
  mediaFiles() {
    const sample = requireBackend('./lib/sample.js');
    return [
      ...sample.songs.map((s) => ({ key: `song:${s.id}`, file: path.join(this.mediaCache, s.audioPath) })),
      ...sample.announcements.map((a) => ({
        key: `announcement:${a.id}`,
        file: path.join(this.mediaCache, a.audioPath),
      })),
    ];
  }

  // The backend's output and its peers' logs, into `dir`.
  saveLogs(dir) {
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'local-backend.out'), this.output);
    if (!existsSync(this.stateDir)) return;
    for (const name of readdirSync(this.stateDir)) {
      if (name.endsWith('.log') || name.endsWith('.json')) {
        cpSync(path.join(this.stateDir, name), path.join(dir, name));
      }
    }
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.stdin.end();
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve('timeout'), 30000);
    });
    if ((await Promise.race([this.exited, timeout])) === 'timeout') this.child.kill('SIGKILL');
    clearTimeout(timer);
  }
}
