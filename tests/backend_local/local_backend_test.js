'use strict';
// The local backend as the app and the end-to-end tests use it: started on free ports, every
// peer answers, the sample's branch codes and media links behave as the app expects, a
// back-office edit lands in Firestore, and a stop leaves no process behind.
const {describe, it, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {spawn, execFileSync} = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const backendDir = path.resolve(__dirname, '..', '..', 'tools', 'backend');
const {Firestore} = require(path.join(backendDir, 'lib', 'firestore'));
const {signature} = require(path.join(backendDir, 'lib', 'media-url'));

const workDir =
    process.env.TEVANO_TEST_WORK_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'backend-local-'));
const stateDir = path.join(workDir, 'state');
// Kept between runs: making the media is the slow part of a first start.
const mediaCache = path.join(workDir, 'media');
const START_WAIT_MS = 180000;
const DEACTIVATED =
    'Bu şube pasifleştirildi. Aktif hale getirmek için işletme sahibinin Şubeler sekmesinden düzenlemesi gerekiyor.';

let backend;
let exited;
let state;
let output = '';

function startBackend() {
  fs.rmSync(stateDir, {recursive: true, force: true});
  backend = spawn(
      path.join(backendDir, 'local-backend.sh'),
      ['--state', stateDir, '--free-ports', '--media-cache', mediaCache, '--stdin'],
      {stdio: ['pipe', 'pipe', 'pipe']},
  );
  exited = new Promise((resolve) => backend.on('exit', (code, signal) => resolve({code, signal})));
  return new Promise((resolve, reject) => {
    const timer =
        setTimeout(() => reject(new Error(`the backend did not start:\n${output}`)), START_WAIT_MS);
    const collect = (chunk) => {
      output += chunk;
      if (output.includes('local backend ready:')) {
        clearTimeout(timer);
        resolve();
      }
    };
    backend.stdout.on('data', collect);
    backend.stderr.on('data', collect);
    exited.then(({code}) => {
      clearTimeout(timer);
      reject(new Error(`the backend ended with ${code}:\n${output}`));
    });
  });
}

async function post(url, body, token) {
  const reply = await fetch(url, {
    method: 'POST',
    headers:
        {'Content-Type': 'application/json', ...(token ? {Authorization: `Bearer ${token}`} : {})},
    body: JSON.stringify(body),
  });
  return {status: reply.status, body: await reply.json()};
}

const call = (name, data, token) => post(`${state.functionsBaseUrl}${name}`, {data}, token);

async function signIn() {
  const reply = await post(
      `http://${
          state
              .authEmulatorHost}/identitytoolkit.googleapis.com/v1/accounts:signUp?key=local-api-key`,
      {returnSecureToken: true},
  );
  assert.equal(reply.status, 200);
  return reply.body.idToken;
}

// A signed-in caller that has registered the branch of `code` with its ID token.
async function registeredCaller(code = 'DEMO-1001') {
  const token = await signIn();
  assert.equal((await call('validateBranchCode', {code}, token)).status, 200);
  return token;
}

function tcpAnswers(hostPort) {
  const [host, port] = hostPort.split(':');
  return new Promise((resolve) => {
    const socket = net.connect({host, port: Number(port)}, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// The reply to one SNTP request, or a failure when none comes within waitMs.
function sntp(request, waitMs = 3000) {
  const socket = dgram.createSocket('udp4');
  return new Promise((resolve, reject) => {
           setTimeout(() => reject(new Error('no SNTP reply')), waitMs);
           socket.on('message', resolve);
           socket.on('error', reject);
           socket.send(request, state.ntpPort, state.ntpHost);
         })
      .finally(() => socket.close());
}

function peerControl(action, peer) {
  execFileSync(
      path.join(backendDir, 'local-backend.sh'), ['--state', stateDir, '--peer', action, peer]);
}

function groupGone(pid) {
  try {
    process.kill(-pid, 0);
    return false;
  } catch (e) {
    return e.code === 'ESRCH';
  }
}

describe('local backend', () => {
  before(async () => {
    await startBackend();
    state = JSON.parse(fs.readFileSync(path.join(stateDir, 'backend.json'), 'utf8'));
  });

  after(async () => {
    if (backend && backend.exitCode === null) backend.kill('SIGTERM');
  });

  it('has every peer answering and the state files listing them', async () => {
    for (const host
             of [state.firestoreHost, state.authEmulatorHost, new URL(state.functionsBaseUrl).host,
                 new URL(state.databaseUrl).host, new URL(state.mediaBaseUrl).host]) {
      assert.ok(await tcpAnswers(host), `${host} answers`);
    }
    const env = fs.readFileSync(path.join(stateDir, 'backend.env'), 'utf8');
    for (const name
             of ['TEVANO_FUNCTIONS_BASE_URL', 'TEVANO_AUTH_EMULATOR_HOST',
                 'TEVANO_FIRESTORE_EMULATOR_HOST', 'TEVANO_FIREBASE_DATABASE_URL',
                 'TEVANO_NTP_HOST', 'TEVANO_NTP_PORT']) {
      assert.match(env, new RegExp(`^${name}=\\S+$`, 'm'));
    }
  });

  it('signs links only for items of the owner whose branch the caller registered', async () => {
    const db = new Firestore(state.firestoreHost);
    await db.set('songs/song-foreign',
                 {title: 'Başkası', duration: 20, isActive: true, audioPath: 'songs/song-01.mp3'});
    await db.set('users/other-owner/announcements/ann-other', {
      title: 'Başkası',
      duration: '0:05',
      isActive: true,
      audioPath: 'announcements/ann-welcome.mp3'
    });
    const song = (token, songId) => call('getSignedSongUrl', {songId}, token);
    const announcement = (token, userId, announcementId) =>
        call('getSignedAnnouncementUrl', {userId, announcementId}, token);

    // A fresh user with no branch gets nothing, whichever owner it names.
    const stranger = await signIn();
    for (const reply of [await song(stranger, 'song-01'),
                         await announcement(stranger, 'demo-owner', 'ann-campaign')]) {
      assert.equal(reply.status, 403);
      assert.equal(reply.body.error.status, 'PERMISSION_DENIED');
    }
    // A refused code registers nothing.
    assert.equal((await call('validateBranchCode', {code: 'DEMO-1003'}, stranger)).status, 400);
    assert.equal((await song(stranger, 'song-01')).body.error.status, 'PERMISSION_DENIED');

    const registered = await registeredCaller('DEMO-1001');
    assert.equal((await song(registered, 'song-01')).status, 200);
    assert.equal((await announcement(registered, 'demo-owner', 'ann-campaign')).status, 200);
    // Another owner's items, or a song in none of the owner's playlists: as if missing.
    for (const reply of [await song(registered, 'song-foreign'),
                         await announcement(registered, 'other-owner', 'ann-other')]) {
      assert.equal(reply.status, 404);
      assert.equal(reply.body.error.status, 'NOT_FOUND');
    }
  });

  it('lets a fresh installation that registered before signing in sign its links, once',
     async () => {
       const pending = path.join(stateDir, 'registrations', 'pending');
       for (const name of fs.readdirSync(pending)) fs.rmSync(path.join(pending, name));
       // The app validates without a token, then signs in and asks for links (two at once: a
       // play and the prefetch of the next track).
       assert.equal((await call('validateBranchCode', {code: 'DEMO-1002'})).status, 200);
       const installation = await signIn();
       const first = await Promise.all([
         call('getSignedSongUrl', {songId: 'song-01'}, installation),
         call('getSignedSongUrl', {songId: 'song-02'}, installation),
       ]);
       assert.deepEqual(first.map((r) => r.status), [200, 200]);
       // The registration is this installation's now: nobody else takes it.
       const latecomer = await signIn();
       assert.equal(
           (await call('getSignedSongUrl', {songId: 'song-01'}, latecomer)).body.error.status,
           'PERMISSION_DENIED');
       assert.equal(
           (await call('getSignedAnnouncementUrl',
                       {userId: 'demo-owner', announcementId: 'ann-welcome'}, installation))
               .status,
           200);
     });

  it('keeps a bounded number of pending registrations and functions workers for one caller',
     async () => {
       const pending = path.join(stateDir, 'registrations', 'pending');
       const pendingFiles = () => fs.readdirSync(pending).filter((n) => n.endsWith('.json'));
       for (const name of fs.readdirSync(pending)) fs.rmSync(path.join(pending, name));
       // One left by a caller long ago: gone at the next validation, whoever makes it.
       const stale = path.join(pending, `${'0'.repeat(15)}-stale.json`);
       fs.writeFileSync(stale, JSON.stringify({ownerId: 'demo-owner', branchId: 'x', at: 1}));
       // Each worker of the Functions emulator is a process of its own that stays once started.
       const workers = () =>
           execFileSync('ps', ['-o', 'args=', '-g', String(state.pids.firebase)], {encoding: 'utf8'})
               .split('\n')
               .filter((line) => line.includes('functionsEmulatorRuntime'))
               .length;
       const workersBefore = workers();
       // A caller that retries without a token (a fresh installation typing its code again
       // and again, or a script), in a burst of calls at once as well as one after another.
       const validate = () => call('validateBranchCode', {code: 'DEMO-1001'});
       const statuses = [];
       for (let i = 0; i < 15; ++i) statuses.push((await validate()).status);
       statuses.push(...(await Promise.all(Array.from({length: 15}, validate))).map((r) => r.status));
       assert.deepEqual([...new Set(statuses)], [200]);
       assert.ok(!fs.existsSync(stale), 'an expired pending registration is swept');
       const left = pendingFiles().length;
       assert.ok(left >= 1 && left <= 8, `${left} pending registrations after 30 calls`);
       const added = workers() - workersBefore;
       assert.ok(added <= 4, `${added} functions workers more after 30 calls`);
       // The newest stays usable: the installation that signs in now gets its links.
       const installation = await signIn();
       assert.equal((await call('getSignedSongUrl', {songId: 'song-01'}, installation)).status, 200);
     });

  it('answers odd codes and ids as unknown, at once', async () => {
    const codes = [
      '.', '..', '__x__', 'x'.repeat(1501), 'Ş'.repeat(800), 'x'.repeat(10000), 'DEMO 1001',
      'DEMO-1001\u0000', 'DEMO/1001'
    ];
    for (const code of codes) {
      const reply = await call('validateBranchCode', {code});
      assert.equal(reply.status, 404, code.slice(0, 20));
      assert.equal(reply.body.error.status, 'NOT_FOUND', code.slice(0, 20));
    }
    const token = await registeredCaller();
    const ids = ['.', '..', '__x__', '__song-01__', 'a'.repeat(1501), 'song-01/../x', 'şarkı 1'];
    for (const odd of ids) {
      for (const [name, data] of [
             ['getSignedSongUrl', {songId: odd}],
             ['getSignedAnnouncementUrl', {userId: odd, announcementId: 'ann-welcome'}],
             ['getSignedAnnouncementUrl', {userId: 'demo-owner', announcementId: odd}],
           ]) {
        const reply = await call(name, data, token);
        assert.equal(reply.status, 404, `${name} ${odd.slice(0, 20)}`);
        assert.equal(reply.body.error.status, 'NOT_FOUND', `${name} ${odd.slice(0, 20)}`);
      }
    }
  });

  it('answers each branch code as the registration expects', async () => {
    const active = {userId: 'demo-owner', planId: 'plan-main', planName: 'Mağaza Yayın Planı'};
    const cases = [
      {
        code: 'DEMO-1001',
        status: 200,
        result: {
          ...active,
          branchId: 'branch-kadikoy',
          branchName: 'Kadıköy Şubesi',
          canChangePlaylistSongs: true
        }
      },
      {
        code: 'DEMO-1002',
        status: 200,
        result: {
          ...active,
          branchId: 'branch-besiktas',
          branchName: 'Beşiktaş Şubesi',
          canChangePlaylistSongs: false
        }
      },
      {
        code: 'DEMO-1003',
        status: 400,
        error: {status: 'FAILED_PRECONDITION', message: DEACTIVATED}
      },
      {code: 'NONE-0000', status: 404, error: {status: 'NOT_FOUND'}},
    ];
    const token = await signIn();
    for (const c of cases) {
      const reply = await call('validateBranchCode', {code: c.code}, token);
      assert.equal(reply.status, c.status, c.code);
      if (c.result)
        assert.deepEqual(reply.body.result, c.result, c.code);
      else {
        assert.equal(reply.body.error.status, c.error.status, c.code);
        if (c.error.message) assert.equal(reply.body.error.message, c.error.message, c.code);
      }
    }
    // A fresh installation registers before it has signed in.
    assert.equal((await call('validateBranchCode', {code: 'DEMO-1002'})).status, 200);
  });

  it('hands signed links to signed-in callers only, and serves them whole and in ranges',
     async () => {
       assert.equal(
           (await call('getSignedSongUrl', {songId: 'song-01'})).body.error.status,
           'UNAUTHENTICATED');
       const token = await registeredCaller();
       assert.equal(
           (await call('getSignedSongUrl', {songId: 'no-such-song'}, token)).body.error.status,
           'NOT_FOUND');

       const file = fs.readFileSync(path.join(state.mediaDir, 'songs', 'song-01.mp3'));
       const song = await call('getSignedSongUrl', {songId: 'song-01'}, token);
       const whole = await fetch(song.body.result.url);
       assert.equal(whole.status, 200);
       assert.ok(file.equals(Buffer.from(await whole.arrayBuffer())));
       const part = await fetch(song.body.result.url, {headers: {Range: 'bytes=100-199'}});
       assert.equal(part.status, 206);
       assert.equal(part.headers.get('content-range'), `bytes 100-199/${file.length}`);
       assert.ok(file.subarray(100, 200).equals(Buffer.from(await part.arrayBuffer())));

       const announcement = await call(
           'getSignedAnnouncementUrl', {userId: 'demo-owner', announcementId: 'ann-campaign'},
           token);
       assert.equal((await fetch(announcement.body.result.url)).status, 200);
     });

  it('refuses expired and forged links', async () => {
    const secret = fs.readFileSync(state.mediaSecretFile, 'utf8').trim();
    const token = await registeredCaller();
    const good =
        new URL((await call('getSignedSongUrl', {songId: 'song-02'}, token)).body.result.url);
    const past = Math.floor(Date.now() / 1000) - 60;
    const link = (file, expires, sig) =>
        `${state.mediaBaseUrl}media/${file}?expires=${expires}&signature=${sig}`;
    const refused = [
      link('songs/song-02.mp3', past, signature(secret, '/media/songs/song-02.mp3', past)),
      link('songs/song-02.mp3', good.searchParams.get('expires'), '0'.repeat(64)),
      link(
          'songs/song-03.mp3', good.searchParams.get('expires'),
          good.searchParams.get('signature')),
      link(
          'songs/song-02.mp3', Number(good.searchParams.get('expires')) + 1,
          good.searchParams.get('signature')),
    ];
    for (const url of refused) assert.equal((await fetch(url)).status, 403, url);
  });

  it('states the lengths of the media files in the documents', async () => {
    const db = new Firestore(state.firestoreHost);
    for (const song of await db.list('songs')) {
      const seconds = Number(execFileSync(
          'soxi', ['-D', path.join(state.mediaDir, song.data.audioPath)], {encoding: 'utf8'}));
      // MP3 ends on a whole frame (26 ms) after the encoder's delay: up to a few frames more.
      assert.ok(Number.isInteger(song.data.duration), song.id);
      assert.ok(seconds - song.data.duration >= 0 && seconds - song.data.duration < 0.1,
                `${song.id}: ${seconds} s in the file, ${song.data.duration} s in the document`);
    }
  });

  it('answers SNTP requests with its clock', async () => {
    const request = Buffer.alloc(48);
    request[0] = (3 << 3) | 3;
    request.writeUInt32BE(0x12345678, 40);
    request.writeUInt32BE(0x9abcdef0, 44);
    const reply = await sntp(request);
    assert.equal(reply.length, 48);
    assert.equal(reply[0] & 7, 4);
    assert.equal(reply[1], 1);
    assert.ok(reply.subarray(24, 32).equals(request.subarray(40, 48)));
    const transmitSeconds = reply.readUInt32BE(40) - 2208988800;
    assert.ok(Math.abs(transmitSeconds - Date.now() / 1000) < 5);
  });

  it('stops, starts and silences single peers for the fault cases', async () => {
    const health = () =>
        fetch(`${state.mediaBaseUrl}health`).then((r) => r.status, () => 'refused');
    const request = Buffer.alloc(48);
    request[0] = (3 << 3) | 3;
    const cases = [
      ['stop', 'media', health, 'refused'],
      ['start', 'media', health, 200],
      [
        'silence', 'sntp', () => sntp(request, 500).then(() => 'answered', () => 'silent'), 'silent'
      ],
      ['answer', 'sntp', () => sntp(request).then(() => 'answered'), 'answered'],
    ];
    for (const [action, peer, probe, expected] of cases) {
      peerControl(action, peer);
      assert.equal(await probe(), expected, `${action} ${peer}`);
    }
  });

  it('shows a back-office edit in Firestore', async () => {
    const db = new Firestore(state.firestoreHost);
    const ids = async () =>
        (await db.get('users/demo-owner/playlists/pl-morning')).entries.map((e) => e.item.id);
    const before = await ids();
    execFileSync(process.execPath, [
      path.join(backendDir, 'backoffice.js'), '--state', stateDir, 'playlist', 'pl-morning', 'move',
      '1', '3'
    ]);
    assert.deepEqual(await ids(), [before[1], before[2], before[0], ...before.slice(3)]);
    execFileSync(
        process.execPath,
        [path.join(backendDir, 'backoffice.js'), '--state', stateDir, 'maintenance', 'on']);
    assert.deepEqual(await db.get('globalConfig/appSettings'), {isUnderMaintain: true});
  });

  it('stops everything it started', async () => {
    backend.kill('SIGTERM');
    const {code} = await exited;
    assert.equal(code, 0, output);
    for (const [name, pid] of Object.entries(state.pids))
      assert.ok(groupGone(pid), `${name} is gone`);
    assert.ok(!fs.existsSync(path.join(stateDir, 'backend.json')));
  });
});
