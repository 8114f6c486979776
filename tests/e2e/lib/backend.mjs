// The local backend for the end-to-end tests: started on free ports with a state folder of the
// test's own, ended when the test ends (its standard input closes with this process).
import { execFile, spawn } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..', '..');
const backendDir = path.join(repo, 'tools', 'backend');
const run = promisify(execFile);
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
