#!/usr/bin/env node
// The local backend: every peer the app talks to, on 127.0.0.1, seeded with the sample business.
// See local-backend.sh for the options. Once everything answers it writes STATE/backend.json and
// STATE/backend.env (every host, port and URL) and prints the branch codes; it stops all it
// started on Ctrl-C, SIGTERM or SIGHUP, when --parent's process ends or, with --stdin, when its
// standard input closes.
'use strict';
const {spawn} = require('child_process');
const crypto = require('crypto');
const dgram = require('dgram');
const fs = require('fs');
const http = require('http');
const net = require('net');
const {freePort} = require('./lib/ports');
const path = require('path');
const {Firestore, PROJECT} = require('./lib/firestore');
const {makeMedia} = require('./lib/media');
const sample = require('./lib/sample');

const here = __dirname;
const repo = path.resolve(here, '..', '..');
const FIRESTORE_JAR =
    '/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud-firestore-emulator.jar';
// The `local` preset's ports. The SNTP port is no privileged one: the app is told it with
// TEVANO_NTP_PORT.
const LOCAL_PORTS = {
  firestore: 8080,
  auth: 9099,
  functions: 5001,
  database: 9000,
  ntp: 1123,
  media: 9199
};
const READY_WAIT_MS = 120000;
// Calls the functions run at once; two devices ask for a link and the next one's at most.
const FUNCTIONS_AT_ONCE = 4;
const STOP_WAIT_MS = 10000;

function usage(message) {
  if (message) console.error(message);
  console.error(
      'usage: local-backend.sh [--state DIR] [--free-ports] [--ntp-port N] [--media-port N]\n' +
          '                        [--media-cache DIR] [--url-lifetime SECONDS] [--parent PID] [--stdin]\n' +
          '       local-backend.sh --stop [--state DIR]\n' +
          '       local-backend.sh --peer stop|start|restart|silence|answer NAME [--state DIR]',
  );
  process.exit(2);
}

function parseArgs(argv) {
  const options = {
    state: process.env.TEVANO_BACKEND_STATE || path.join(repo, 'build', 'local-backend'),
    freePorts: false,
    ports: {...LOCAL_PORTS},
    mediaCache: '',
    urlLifetime: 3600,
    parent: 0,
    stdin: false,
    stop: false,
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    const value = () => (i + 1 < argv.length ? argv[++i] : usage(`${arg} needs a value`));
    const number = () => {
      const n = Number(value());
      if (!Number.isInteger(n) || n <= 0) usage(`${arg} needs a positive whole number`);
      return n;
    };
    if (arg === '--state')
      options.state = path.resolve(value());
    else if (arg === '--free-ports')
      options.freePorts = true;
    else if (arg === '--ntp-port')
      options.ports.ntp = number();
    else if (arg === '--media-port')
      options.ports.media = number();
    else if (arg === '--media-cache')
      options.mediaCache = path.resolve(value());
    else if (arg === '--url-lifetime')
      options.urlLifetime = number();
    else if (arg === '--parent')
      options.parent = number();
    else if (arg === '--stdin')
      options.stdin = true;
    else if (arg === '--stop')
      options.stop = true;
    else if (arg === '--peer')
      options.peer = [value(), value()];
    else if (arg === '--help' || arg === '-h')
      usage();
    else
      usage(`unknown option ${arg}`);
  }
  if (!options.mediaCache) options.mediaCache = path.join(options.state, 'media');
  return options;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portTaken(port) {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port});
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

function udpPortTaken(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    socket.on('error', () => resolve(true));
    socket.bind(port, '127.0.0.1', () => socket.close(() => resolve(false)));
  });
}

function httpRequest({port, method = 'GET', urlPath = '/', body, headers = {}, timeoutMs = 3000}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(body);
    const req = http.request(
        {
          host: '127.0.0.1',
          port,
          method,
          path: urlPath,
          headers: {...headers, ...(payload ? {'Content-Length': payload.length} : {})},
          timeout: timeoutMs,
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on(
              'end',
              () =>
                  resolve({status: res.statusCode, body: Buffer.concat(chunks).toString('utf8')}));
        },
    );
    req.on('timeout', () => req.destroy(new Error('no reply')));
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

function sntpAnswers(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    const done = (ok) => {
      clearTimeout(timer);
      socket.close();
      resolve(ok);
    };
    const timer = setTimeout(() => done(false), 1000);
    socket.on('message', (reply) => done(reply.length >= 48 && (reply[0] & 7) === 4));
    socket.on('error', () => done(false));
    const request = Buffer.alloc(48);
    request[0] = (3 << 3) | 3;
    socket.send(request, port, '127.0.0.1');
  });
}

class Backend {
  constructor(options) {
    this.options = options;
    this.children = new Map();  // name -> { peer, child, log, exited, held }
    this.ready = false;
    this.onLost = () => {};
    this.writeState = () => {};
    this.stopping = null;
  }

  get pidsFile() { return path.join(this.options.state, 'pids.json'); }

  recordPids() {
    const pids = {};
    for (const [name, {child}] of this.children) pids[name] = child.pid;
    fs.writeFileSync(this.pidsFile, JSON.stringify(pids, null, 2));
  }

  // Each peer runs in a process group of its own, so a stop reaches its children too.
  // peer: { name, command, args, env, description, ready, afterReady }
  start(peer) {
    const log = path.join(this.options.state, `${peer.name}.log`);
    const out = fs.openSync(log, 'a');
    const child = spawn(peer.command, peer.args, {
      cwd: this.options.state,
      env: {...process.env, ...(peer.env || {})},
      stdio: ['ignore', out, out],
      detached: true,
    });
    fs.closeSync(out);
    const entry = {peer, child, log, exited: false, held: false};
    child.on(
        'error',
        (error) => fs.appendFileSync(log, `\ncannot start ${peer.command}: ${error.message}\n`));
    child.on('exit', () => {
      entry.exited = true;
      // A peer that ends on its own takes the backend down with it: a half backend misleads.
      if (this.ready && !entry.held && !this.stopping) {
        console.error(`${peer.name} ended; stopping the local backend`);
        this.onLost();
      }
    });
    this.children.set(peer.name, entry);
    this.recordPids();
    return entry;
  }

  async bringUp(peer) {
    const entry = this.start(peer);
    await this.waitFor(entry, peer.ready);
    if (peer.afterReady) await peer.afterReady();
    console.log(peer.description);
  }

  async waitFor(entry, ready) {
    const deadline = Date.now() + READY_WAIT_MS;
    while (Date.now() < deadline) {
      if (entry.exited) break;
      try {
        if (await ready()) return;
      } catch (e) {
        // not yet
      }
      await sleep(200);
    }
    const tail = fs.existsSync(entry.log) ?
        fs.readFileSync(entry.log, 'utf8').split('\n').slice(-30).join('\n') :
        '';
    throw new Error(`${entry.peer.name} did not ${
        entry.exited ? 'stay up' : 'answer in time'}; the end of ${entry.log}:\n${tail}`);
  }

  // The fault controls of the tests: stop, start and restart a peer, silence the SNTP responder.
  async control(action, name) {
    const entry = this.children.get(name);
    if (!entry) throw new Error(`no peer "${name}"`);
    if (action === 'silence' || action === 'answer') {
      if (name !== 'sntp') throw new Error('only the SNTP responder can be silenced');
      process.kill(entry.child.pid, action === 'silence' ? 'SIGUSR1' : 'SIGUSR2');
      return;
    }
    if (action === 'stop' || action === 'restart') {
      entry.held = true;
      if (entry.peer.beforeStop && groupAlive(entry.child.pid)) {
        try {
          await entry.peer.beforeStop();
        } catch (error) {
          console.error(`${name}: before the stop: ${error.message}`);
        }
      }
      await stopGroups([entry.child.pid]);
    }
    if (action === 'start' || action === 'restart') {
      if (groupAlive(entry.child.pid)) return;
      await this.bringUp(entry.peer);
      this.writeState();
    }
    if (!['stop', 'start', 'restart'].includes(action))
      throw new Error(`unknown action "${action}"`);
  }

  stop() {
    if (!this.stopping)
      this.stopping = stopGroups([...this.children.values()].map(({child}) => child.pid));
    return this.stopping.then(() => {
      fs.rmSync(path.join(this.options.state, 'backend.json'), {force: true});
      fs.rmSync(path.join(this.options.state, 'backend.env'), {force: true});
      fs.rmSync(this.pidsFile, {force: true});
    });
  }
}

function groupAlive(pid) {
  try {
    process.kill(-pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Exports what a running Firestore emulator holds into a fresh folder under `dir`; the path of
// the export's metadata file, which a new emulator is seeded from before it takes any call.
async function exportDocuments(port, dir) {
  fs.rmSync(dir, {recursive: true, force: true});
  fs.mkdirSync(dir, {recursive: true});
  const res = await httpRequest({
    port,
    method: 'POST',
    urlPath: `/emulator/v1/projects/${PROJECT}:export`,
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(
        {database: `projects/${PROJECT}/databases/(default)`, export_directory: dir}),
    timeoutMs: 30000,
  });
  if (res.status !== 200) throw new Error(`the export answered ${res.status}`);
  for (const entry of fs.readdirSync(dir, {recursive: true})) {
    if (String(entry).endsWith('.overall_export_metadata')) return path.join(dir, String(entry));
  }
  throw new Error('the export wrote no metadata file');
}

async function stopGroups(pids) {
  const live = pids.filter((pid) => pid && groupAlive(pid));
  for (const pid of live) {
    try {
      process.kill(-pid, 'SIGTERM');
    } catch (e) {
      // already gone
    }
  }
  const deadline = Date.now() + STOP_WAIT_MS;
  while (Date.now() < deadline && live.some(groupAlive)) await sleep(100);
  for (const pid of live.filter(groupAlive)) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch (e) {
      // already gone
    }
  }
}

// What an earlier run in the same state folder left running (one that was killed outright).
async function stopLeftovers(state) {
  const file = path.join(state, 'pids.json');
  if (!fs.existsSync(file)) return;
  let pids = {};
  try {
    pids = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    // unreadable: nothing to stop
  }
  await stopGroups(Object.values(pids).filter(Number.isInteger));
  fs.rmSync(file, {force: true});
}

function mediaSecret(state) {
  const file = path.join(state, 'media-secret');
  if (!fs.existsSync(file)) {
    fs.writeFileSync(file, crypto.randomBytes(32).toString('hex') + '\n', {mode: 0o600});
  }
  return file;
}

// The functions' record of which caller registered which branch. The Authentication emulator
// keeps no users across starts, so neither does this: every start begins with none.
function freshRegistrations(state) {
  const dir = path.join(state, 'registrations');
  fs.rmSync(dir, {recursive: true, force: true});
  fs.mkdirSync(path.join(dir, 'pending'), {recursive: true, mode: 0o700});
  return dir;
}

function writeAtomically(file, text) {
  fs.writeFileSync(`${file}.tmp`, text);
  fs.renameSync(`${file}.tmp`, file);
}

async function choosePorts(options) {
  const ports = {...options.ports};
  if (options.freePorts) {
    for (const name of ['firestore', 'auth', 'functions', 'database', 'media'])
      ports[name] = await freePort();
    ports.ntp = await freePort();  // a free TCP port is almost always a free UDP port too
  } else {
    for (const name of ['firestore', 'auth', 'functions', 'database', 'media']) {
      if (await portTaken(ports[name])) {
        throw new Error(
            `port ${ports[name]} (${name}) is taken: is a local backend running already? ` +
            '(local-backend.sh --stop, or --free-ports)');
      }
    }
    if (await udpPortTaken(ports.ntp)) throw new Error(`UDP port ${ports.ntp} (SNTP) is taken`);
  }
  ports.hub = await freePort();
  ports.logging = await freePort();
  return ports;
}

function peers(options, ports, urls, secretFile, lengths) {
  const log = (name) => fs.readFileSync(path.join(options.state, `${name}.log`), 'utf8');
  let firestoreExport = null;  // the export of a stopped Firestore emulator, to seed it again
  const config = {
    emulators: {
      auth: {host: '127.0.0.1', port: ports.auth},
      functions: {host: '127.0.0.1', port: ports.functions},
      hub: {host: '127.0.0.1', port: ports.hub},
      logging: {host: '127.0.0.1', port: ports.logging},
      ui: {enabled: false},
    },
    functions: [{
      source: path.relative(options.state, path.join(here, 'functions')),
      codebase: 'default',
      runtime: 'nodejs20'
    }],
  };
  fs.writeFileSync(path.join(options.state, 'firebase.json'), JSON.stringify(config, null, 2));
  return {
    firestore: {
      name: 'firestore',
      command: 'java',
      // The emulator keeps nothing on disk. The first start gets the sample; a stopped one is
      // exported first and comes back seeded from that export, with the documents it held (the
      // owner's edits included), before it answers anyone: as the hosted database does after
      // an outage, a device that reconnects never finds it empty.
      get args() {
        return [
          '-Duser.language=en',
          '-cp',
          FIRESTORE_JAR,
          'com.google.cloud.datastore.emulator.firestore.CloudFirestore',
          'start',
          '--host=127.0.0.1',
          `--port=${ports.firestore}`,
          ...(firestoreExport ? [`--seed_from_export=${firestoreExport}`] : []),
        ];
      },
      description: `Firestore emulator on ${urls.firestoreHost}, sample seeded`,
      ready: async () => (await httpRequest({port: ports.firestore})).status === 200,
      beforeStop: async () => {
        firestoreExport =
            await exportDocuments(ports.firestore, path.join(options.state, 'firestore-export'));
      },
      afterReady: () => (firestoreExport ?
          undefined :
          sample.seed(new Firestore(urls.firestoreHost), Date.now(), lengths)),
    },
    realtime: {
      name: 'realtime',
      command: process.execPath,
      args: [path.join(here, 'realtime-server.js'), String(ports.database)],
      description: `realtime database at ${urls.databaseUrl}`,
      ready: async () =>
          log('realtime').includes(`listening ${ports.database}`) && portTaken(ports.database),
    },
    sntp: {
      name: 'sntp',
      command: process.execPath,
      args: [path.join(here, 'sntp-server.js'), String(ports.ntp)],
      description: `SNTP responder on UDP 127.0.0.1:${ports.ntp}`,
      ready: () => sntpAnswers(ports.ntp),
    },
    media: {
      name: 'media',
      command: process.execPath,
      args:
          [path.join(here, 'media-server.js'), String(ports.media), options.mediaCache, secretFile],
      description: `media server at ${urls.mediaBaseUrl}`,
      ready: async () =>
          (await httpRequest({port: ports.media, urlPath: '/health'})).status === 200,
    },
    // Only the JavaScript emulators: firebase-tools must not fetch any other.
    firebase: {
      name: 'firebase',
      command: path.join(here, 'node_modules', '.bin', 'firebase'),
      args: [
        'emulators:start', '--only', 'auth,functions', '--project', PROJECT, '--config',
        path.join(options.state, 'firebase.json')
      ],
      env: {
        CI: 'true',
        NO_UPDATE_NOTIFIER: '1',
        // The emulator starts a worker process (about 130 MB) for every call that finds none
        // idle and keeps it to the end: calls at once beyond this wait for one instead.
        FUNCTIONS_EMULATOR_PARALLEL: String(FUNCTIONS_AT_ONCE),
        FIRESTORE_EMULATOR_HOST: urls.firestoreHost,
        TEVANO_MEDIA_BASE_URL: urls.mediaBaseUrl,
        TEVANO_MEDIA_SECRET_FILE: secretFile,
        TEVANO_MEDIA_URL_LIFETIME_S: String(options.urlLifetime),
        TEVANO_REGISTRATIONS_DIR: path.join(options.state, 'registrations'),
      },
      description: `Authentication emulator on ${urls.authEmulatorHost}, HTTPS functions at ${
          urls.functionsBaseUrl}`,
      // The functions answer once their code is loaded; the probe's code is unknown on purpose,
      // so the answer needs no sample.
      ready: async () => {
        if (!log('firebase').includes('All emulators ready')) return false;
        if ((await httpRequest({port: ports.auth})).status !== 200) return false;
        const reply = await httpRequest({
          port: ports.functions,
          method: 'POST',
          urlPath: `/${PROJECT}/us-central1/validateBranchCode`,
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({data: {code: 'readiness-probe'}}),
          timeoutMs: 10000,
        });
        return reply.status === 404 && JSON.parse(reply.body).error.status === 'NOT_FOUND';
      },
    },
  };
}

// The control port of the fault cases: POST /peer/ACTION/NAME (stop, start, restart; silence
// and answer for sntp) answers 200 once done.
function controlServer(backend) {
  const server = http.createServer((req, res) => {
    const match = /^\/peer\/([a-z]+)\/([a-z]+)$/.exec(req.url);
    if (req.method !== 'POST' || !match) {
      res.writeHead(404);
      return res.end('POST /peer/ACTION/NAME\n');
    }
    backend.control(match[1], match[2])
        .then(
            () => {
              res.writeHead(200);
              res.end('ok\n');
            },
            (error) => {
              res.writeHead(400);
              res.end(`${error.message}\n`);
            },
        );
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function run(options) {
  fs.mkdirSync(options.state, {recursive: true});
  await stopLeftovers(options.state);
  for (const name of ['backend.json', 'backend.env'])
    fs.rmSync(path.join(options.state, name), {force: true});
  if (!fs.existsSync(path.join(here, 'node_modules', '.bin', 'firebase'))) {
    throw new Error('tools/backend has no npm packages: run scripts/bootstrap --no-build');
  }
  if (!fs.existsSync(FIRESTORE_JAR))
    throw new Error(`no Cloud Firestore emulator at ${FIRESTORE_JAR}`);

  const backend = new Backend(options);
  const stopAndExit = (code) => backend.stop().then(() => process.exit(code));
  backend.onLost = () => stopAndExit(1);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => stopAndExit(0));
  if (options.parent) {
    setInterval(() => {
      try {
        process.kill(options.parent, 0);
      } catch (e) {
        if (e.code === 'ESRCH') stopAndExit(0);
      }
    }, 500).unref();
  }
  if (options.stdin) {
    process.stdin.on('end', () => stopAndExit(0));
    process.stdin.on('close', () => stopAndExit(0));
    process.stdin.resume();
  }

  try {
    const ports = await choosePorts(options);
    const secretFile = mediaSecret(options.state);
    freshRegistrations(options.state);
    const host = (port) => `127.0.0.1:${port}`;
    const urls = {
      firestoreHost: host(ports.firestore),
      authEmulatorHost: host(ports.auth),
      functionsBaseUrl: `http://${host(ports.functions)}/${PROJECT}/us-central1/`,
      databaseUrl: `http://${host(ports.database)}/?ns=${PROJECT}`,
      mediaBaseUrl: `http://${host(ports.media)}/`,
    };
    for (const name of ['firestore', 'realtime', 'sntp', 'media', 'firebase']) {
      fs.rmSync(path.join(options.state, `${name}.log`), {force: true});
    }
    // The media are made first (cached after the first start): the seed states their lengths.
    const lengths = makeMedia(options.mediaCache, sample);
    const all = peers(options, ports, urls, secretFile, lengths);
    await Promise.all(Object.values(all).map((peer) => backend.bringUp(peer)));
    const control = await controlServer(backend);

    backend.writeState = () => {
      const state = {
        projectId: PROJECT,
        ...urls,
        ntpHost: '127.0.0.1',
        ntpPort: ports.ntp,
        ports,
        controlUrl: `http://127.0.0.1:${control.address().port}/`,
        mediaDir: options.mediaCache,
        mediaSecretFile: secretFile,
        ownerId: sample.OWNER_ID,
        planId: sample.PLAN_ID,
        branches: sample.branches.map(
            (b) => ({code: b.code, branchId: b.id, name: b.name, isActive: b.isActive})),
        pids: Object.fromEntries([...backend.children].map(([name, {child}]) => [name, child.pid])),
        logs: Object.fromEntries([...backend.children].map(([name, {log}]) => [name, log])),
        backendPid: process.pid,
      };
      writeAtomically(
          path.join(options.state, 'backend.json'), JSON.stringify(state, null, 2) + '\n');
    };
    const env = {
      TEVANO_FIRESTORE_EMULATOR_HOST: urls.firestoreHost,
      TEVANO_AUTH_EMULATOR_HOST: urls.authEmulatorHost,
      TEVANO_FUNCTIONS_BASE_URL: urls.functionsBaseUrl,
      TEVANO_FIREBASE_DATABASE_URL: urls.databaseUrl,
      TEVANO_NTP_HOST: '127.0.0.1',
      TEVANO_NTP_PORT: String(ports.ntp),
      TEVANO_MEDIA_BASE_URL: urls.mediaBaseUrl,
    };
    writeAtomically(
        path.join(options.state, 'backend.env'),
        Object.entries(env).map(([k, v]) => `${k}=${v}`).join('\n') + '\n');
    backend.writeState();
    backend.ready = true;

    console.log('branch codes of the sample:');
    for (const b of sample.branches) {
      console.log(`  ${b.code}  ${b.name}${b.isActive ? '' : ' (deactivated)'}`);
    }
    const gap = sample.nightGapNow(Date.now());
    if (gap) {
      console.log(
          `now (${gap} on the schedule clock) is in the plan's night gap; to hear music, move ` +
          'a window: tools/backend/backoffice.js window specificDate 1 --start now');
    }
    console.log(`local backend ready: ${path.join(options.state, 'backend.json')}`);
  } catch (error) {
    console.error(error.message);
    await backend.stop();
    process.exit(1);
  }
}

// Asks the running backend of the state folder to act on one of its peers.
async function controlPeer(options) {
  const file = path.join(options.state, 'backend.json');
  if (!fs.existsSync(file)) throw new Error(`no local backend is running (${file} is missing)`);
  const {controlUrl} = JSON.parse(fs.readFileSync(file, 'utf8'));
  const [action, name] = options.peer;
  const url = new URL(`peer/${action}/${name}`, controlUrl);
  const reply = await httpRequest({
    port: Number(url.port),
    method: 'POST',
    urlPath: url.pathname,
    timeoutMs: READY_WAIT_MS + STOP_WAIT_MS
  });
  if (reply.status !== 200) throw new Error(reply.body.trim());
  console.log(`${name}: ${action} done`);
}

const options = parseArgs(process.argv.slice(2));
if (options.peer) {
  controlPeer(options).catch((error) => {
    console.error(error.message);
    process.exit(1);
  });
} else if (options.stop) {
  stopLeftovers(options.state).then(() => {
    for (const name of ['backend.json', 'backend.env'])
      fs.rmSync(path.join(options.state, name), {force: true});
  });
} else {
  run(options).catch((error) => {
    console.error(error.stack || String(error));
    process.exit(1);
  });
}
