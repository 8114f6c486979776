// The app as its users see it, end to end: real app instances (the runner, offscreen, each with
// its own home folder) against the local backend with its sample business. Registration with
// the branch codes, two devices in step on one plan (one of them on a PC clock 2.5 s off), the
// owner's edits reaching playing devices, a device killed right after its claim, the whole
// backend gone for two minutes, the maintenance notice and a mandatory release. A failed run
// keeps the runners' and the backend's logs under TEVANO_TEST_WORK_DIR/failed-runs.
//   TEVANO_RUNNER        build/<preset>/bin/tevano
//   TEVANO_TEST_WORK_DIR a folder of the test's own (kept: the made media are cached there)
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import { AppInstance } from './lib/app.mjs';
import { LocalBackend } from './lib/backend.mjs';
import { RealtimeProxy } from './lib/realtime-proxy.mjs';

const runner = process.env.TEVANO_RUNNER;
const work = process.env.TEVANO_TEST_WORK_DIR;
if (!runner || !work) throw new Error('TEVANO_RUNNER and TEVANO_TEST_WORK_DIR must be set');
mkdirSync(work, { recursive: true });
const shots = path.join(work, 'screenshots');
mkdirSync(shots, { recursive: true });

const BRANCH_IN_USE =
  'Bu şube kodu şu anda başka bir cihazda aktif olarak kullanılıyor. Önce o cihazın ' +
  'bağlantısını sonlandırın.';
const INVALID_CODE = 'Geçersiz şube kodu. Lütfen kontrol edip tekrar deneyin.';
const DEACTIVATED =
  'Bu şube pasifleştirildi. Aktif hale getirmek için işletme sahibinin Şubeler sekmesinden ' +
  'düzenlemesi gerekiyor.';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// How long the whole backend stays away while two devices play.
const OUTAGE_MS = 120000;

const backend = new LocalBackend({ dir: path.join(work, 'backend'), mediaCache: path.join(work, 'media') });
const apps = [];
const failures = [];

function keepLogs() {
  const dir = path.join(work, 'failed-runs', new Date().toISOString().replace(/[:.]/g, '-'));
  backend.saveLogs(path.join(dir, 'backend'));
  for (const instance of apps) {
    if (existsSync(instance.logFile ?? '')) {
      cpSync(instance.logFile, path.join(dir, `${instance.name}.runner.log`));
    }
  }
  console.log(`failed (${failures.join('; ')}): the logs are in ${dir}`);
}

function app(name, options = {}) {
  const instance = new AppInstance({
    name,
    runner,
    dir: path.join(work, 'apps', name),
    env: backend.appEnvironment(),
    ...options,
  });
  apps.push(instance);
  return instance;
}

async function register(instance, code) {
  await instance.visible('codeField', 60000);
  await instance.must({ op: 'set', name: 'codeField', property: 'text', value: '' });
  await instance.type('codeField', code, true);
}

// The plan's layers that have windows and announcements, as the back office lists them.
async function layers() {
  const listing = await backend.backoffice('show');
  const names = new Set();
  for (const m of listing.matchAll(/^announcement (\S+) 1:/gm)) names.add(m[1]);
  for (const m of listing.matchAll(/^window (\S+) 1:/gm)) {
    if (!names.has(m[1])) throw new Error(`layer ${m[1]} has windows but no announcement`);
  }
  return [...names];
}

const errorText = (instance) => instance.get('errorText', 'text');

async function errorShown(instance, text) {
  return instance.until(`the message "${text}"`, async () => (await errorText(instance)) === text);
}

async function onPlayerScreen(instance) {
  await instance.visible('playerPage', 60000);
  // The day's list has come.
  await instance.visible('trackRow_0', 60000);
}

async function startPlaying(instance) {
  await instance.until('Başlat enabled', async () => (await instance.find('startButton')).enabled);
  await instance.click('startButton');
  await instance.waitForLog(/\[Sync\] /, 60000);
}

const branchId = (code) => backend.state.branches.find((b) => b.code === code).branchId;

// The holder of each branch's presence record while it is live, by branch id.
async function holders() {
  const records = (await backend.realtimeValue('presence')) ?? {};
  return Object.fromEntries(Object.entries(records)
    .filter(([, r]) => r?.connected === true)
    .map(([id, r]) => [id, r.deviceId]));
}

// The status texts of the devices, read one after the other at a time when neither changed its
// track meanwhile (a change shows in its trace within a second).
async function statusTexts(devices) {
  for (let attempt = 0; ; ++attempt) {
    const since = Date.now();
    const texts = [];
    for (const instance of devices) texts.push(await instance.get('statusText', 'text'));
    await sleep(1500);
    const changed = devices.some(
      (instance) => new Set(instance.syncPoints(since - 1500).map((p) => p.item)).size > 1);
    if (!changed || attempt === 5) return texts;
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// How far apart two devices play: for each trace line of `a`, the difference of the two
// devices' track starts on their schedule clocks, for the same track played at the same time.
function skews(a, b, since) {
  const theirs = b.syncPoints(since);
  const result = [];
  for (const p of a.syncPoints(since)) {
    const q = theirs.find((x) => x.item === p.item && Math.abs(x.at - p.at) < 1500);
    if (q) result.push(p.start - q.start);
  }
  return result;
}

describe('the app on the local backend', { concurrency: false }, () => {
  before(async () => {
    try {
      await backend.start();
      // Whatever the time of day (the sample has a night gap) and whichever layer is the day's,
      // the first window of every layer holds the next two hours.
      for (const layer of await layers()) {
        await backend.backoffice('window', layer, '1', '--start', 'now', '--duration', '2:00');
      }
    } catch (error) {
      failures.push(`the start: ${error.message.split('\n')[0]}`);
      throw error;
    }
  });

  afterEach((t) => {
    if (!t.passed) failures.push(t.name);
  });

  after(async () => {
    for (const instance of apps) await instance.kill();
    await backend.stop();
    if (failures.length > 0) keepLogs();
  });

  let kadikoy; // holds DEMO-1001 after the registration case
  let besiktas;

  it('registers a branch once at a time, and refuses deactivated and unknown codes', { timeout: 240000 }, async () => {
    const first = app('first');
    const second = app('second');
    await Promise.all([first.start(), second.start()]);

    await register(first, 'DEMO-1001');
    await onPlayerScreen(first);
    assert.equal(await first.get('pageTitle', 'text'), 'Kadıköy Şubesi');

    // The branch is held by the first device.
    await register(second, 'DEMO-1001');
    await errorShown(second, BRANCH_IN_USE);
    assert.equal((await second.find('playerPage')).visible, undefined);

    // Closed, the first device's connection goes and with it its hold: the database removes
    // the record once it has seen the connection end, which may be after the runner has ended.
    assert.equal(await first.close(), 0);
    await second.until('the first device\'s record removed',
      async () => !(branchId('DEMO-1001') in ((await backend.realtimeValue('presence')) ?? {})), 15000);
    await second.click('registerButton');
    await onPlayerScreen(second);
    kadikoy = second;

    const third = app('third');
    await third.start();
    await register(third, 'DEMO-1003');
    await errorShown(third, DEACTIVATED);
    await register(third, 'NOPE-0000');
    await errorShown(third, INVALID_CODE);
    await third.grab(path.join(shots, 'e2e_register_refused.png'));
    assert.equal(await third.close(), 0);
  });

  it('frees the branch of a device killed right after the server took its claim', { timeout: 120000 }, async () => {
    const proxy = await new RealtimeProxy(new URL(backend.state.databaseUrl).host).start();
    try {
      const doomed = app('doomed', {
        env: { ...backend.appEnvironment(), TEVANO_FIREBASE_DATABASE_URL: proxy.url(backend.state.databaseUrl) },
      });
      await doomed.start();
      const killed = proxy.cutAtClaimAcknowledgement(() => doomed.kill());
      await register(doomed, 'DEMO-1002');
      await killed;
      assert.equal(proxy.claims, 1);
      // The server saw the connection end with the claim committed: the record goes with it.
      const branch = branchId('DEMO-1002');
      await kadikoy.until('the killed device\'s record removed',
        async () => !(branch in (await backend.realtimeValue('presence') ?? {})), 15000);
    } finally {
      await proxy.stop();
    }
  });

  it('plays two devices on one plan in step, one on a PC clock 2.5 s off', { timeout: 180000 }, async () => {
    besiktas = app('besiktas', { clockOffset: '+2.5s' });
    await besiktas.start();
    await register(besiktas, 'DEMO-1002');
    await onPlayerScreen(besiktas);
    await onPlayerScreen(kadikoy);

    const since = Date.now();
    await Promise.all([startPlaying(kadikoy), startPlaying(besiktas)]);
    // A few seconds of both playing.
    await kadikoy.until('both devices tracing', async () => skews(kadikoy, besiktas, since).length >= 8, 60000);
    const measured = skews(kadikoy, besiktas, since);
    const m = median(measured);
    console.log(`skew between the devices: median ${m} ms over ${measured.length} readings, ` +
      `max ${Math.max(...measured.map(Math.abs))} ms`);
    // Without the network time the two would be 2.5 s apart.
    assert.ok(Math.abs(m) < 500, `median skew ${m} ms`);
    const [a, b] = await statusTexts([kadikoy, besiktas]);
    assert.equal(a, b);
    await kadikoy.grab(path.join(shots, 'e2e_playing.png'));
  });

  it('shows an edit of the owner on the playing devices without a restart', { timeout: 120000 }, async () => {
    const rows = async (instance) => instance.get('trackList', 'count');
    const before = [await rows(kadikoy), await rows(besiktas)];
    // Every layer of the plan holds pl-evening: today's list grows on both.
    await backend.backoffice('playlist', 'pl-evening', 'add', 'song-01', '--at', '1');
    for (const [i, instance] of [kadikoy, besiktas].entries()) {
      await instance.until('the longer list', async () => (await rows(instance)) > before[i], 30000);
    }
    // Still playing.
    await kadikoy.waitForLog(/\[Sync\] /, 10000);
    await backend.backoffice('playlist', 'pl-evening', 'remove', '1');
  });

  it('lowers the music for a duck announcement, and stops and rejoins for a stop one', { timeout: 180000 }, async () => {
    for (const [mode, ducked] of [['duckAndPlay', '1'], ['stopAndResume', '0']]) {
      const since = Date.now();
      // In every layer, so the day's layer has it whichever that is.
      for (const layer of await layers()) {
        await backend.backoffice('announcement', layer, '1', '--at', 'now+20', '--mode', mode);
      }
      for (const instance of [kadikoy, besiktas]) {
        await instance.waitForLog(new RegExp(`\\[Sync\\] announcement=1 ducked=${ducked}`), 60000, since);
        await instance.waitForLog(/\[Sync\] announcement=0/, 60000, since);
      }
      // The music goes on in step after it.
      const after = Date.now();
      await kadikoy.until('both tracing again', async () => skews(kadikoy, besiktas, after).length >= 4, 60000);
      const m = median(skews(kadikoy, besiktas, after));
      console.log(`skew after the ${mode} announcement: median ${m} ms`);
      assert.ok(Math.abs(m) < 500, `median skew ${m} ms after the ${mode} announcement`);
    }
  });

  it('plays on through a Firestore restart and takes the next edit after the reconnect', { timeout: 240000 }, async () => {
    await backend.peer('restart', 'firestore');
    const since = Date.now();
    await kadikoy.waitForLog(/\[Sync\] item=/, 20000, since);
    const rows = await kadikoy.get('trackList', 'count');
    await backend.backoffice('playlist', 'pl-evening', 'add', 'song-03', '--at', '1');
    await kadikoy.until('the edit after the reconnect', async () => (await kadikoy.get('trackList', 'count')) > rows, 120000);
    await backend.backoffice('playlist', 'pl-evening', 'remove', '1');
  });

  it('plays on with the media server stopped, and starts on the PC clock with the SNTP responder silent', { timeout: 240000 }, async () => {
    await backend.peer('stop', 'media');
    try {
      const since = Date.now();
      // What is playing goes on.
      await kadikoy.until('playing on', async () => kadikoy.syncPoints(since).length >= 3, 30000);
    } finally {
      await backend.peer('start', 'media');
    }
    await backend.peer('silence', 'sntp');
    try {
      await kadikoy.click('stopButton');
      await kadikoy.until('stopped', async () => (await kadikoy.find('startButton')).enabled, 30000);
      const since = Date.now();
      await kadikoy.click('startButton');
      // The reading of the network time is given up after its bound; the PC's clock is right.
      await kadikoy.waitForLog(/\[Sync\] item=/, 90000, since);
    } finally {
      await backend.peer('answer', 'sntp');
    }
  });

  it('plays on through two minutes without any backend, and after it both hold their branches in step', { timeout: 480000 }, async () => {
    const devices = [kadikoy, besiktas];
    const branches = [branchId('DEMO-1001'), branchId('DEMO-1002')];
    const seededAt = Date.now();
    const seeded = devices.map((instance) => instance.cacheEveryTrack(backend.mediaFiles()));
    const before = await holders();
    for (const branch of branches) assert.ok(before[branch], `${branch} is held`);
    assert.notEqual(before[branches[0]], before[branches[1]]);

    await backend.stopAll();
    const down = Date.now();
    try {
      while (Date.now() < down + OUTAGE_MS) {
        for (const instance of devices) {
          if (instance.exitCode !== undefined) throw new Error(`${instance.name} ended`);
        }
        await sleep(1000);
      }
    } finally {
      await backend.startAll();
    }
    // Both played on all through: a scheduled track reported every few seconds.
    for (const instance of devices) {
      const times = [down, ...instance.syncPoints(down).map((p) => p.at).filter((at) => at <= down + OUTAGE_MS),
        down + OUTAGE_MS];
      const gap = Math.max(...times.slice(1).map((at, i) => at - times[i]));
      assert.ok(gap < 10000, `${instance.name} did not play for ${gap} ms of the outage`);
    }
    // What they played meanwhile came from the seeded entries: each track begun in the outage
    // is a seeded file the app took. Not the one playing at the seeding, nor the next one if its
    // handover (up to 400 ms ahead) had it open already: those may be the app's own download.
    for (const [i, instance] of devices.entries()) {
      const begun = new Set(instance.syncPoints(down)
        .filter((p) => p.at <= down + OUTAGE_MS && p.at - p.position >= seededAt + 2000)
        .map((p) => p.item));
      assert.ok(begun.size > 0, `${instance.name} began no track in the outage`);
      for (const item of begun) {
        const key = [`song:${item}`, `announcement:${item}`].find((k) => seeded[i].has(k));
        assert.ok(key && seeded[i].playedSince(key, seededAt),
          `${instance.name} played ${item} in the outage, not from its seeded cache entry`);
      }
    }

    // Each claims its own branch again once the realtime database is back.
    await kadikoy.until('both branches held by their devices again', async () => {
      const now = await holders().catch(() => ({}));
      return branches.every((b) => now[b] === before[b]);
    }, 90000);
    for (const instance of devices) {
      assert.notEqual((await instance.find('blockedView')).visible, true, `${instance.name} blocked`);
    }
    const back = Date.now();
    await kadikoy.until('both tracing after the outage', async () => skews(kadikoy, besiktas, back).length >= 4, 60000);
    const m = median(skews(kadikoy, besiktas, back));
    console.log(`skew after the outage: median ${m} ms`);
    assert.ok(Math.abs(m) < 500, `median skew ${m} ms after the outage`);
  });

  it('sends an unregistered device to the maintenance notice and back', { timeout: 120000 }, async () => {
    const waiting = app('waiting');
    await waiting.start();
    await waiting.visible('codeField', 60000);
    await backend.backoffice('maintenance', 'on');
    try {
      await waiting.visible('maintenancePage', 30000);
      await waiting.grab(path.join(shots, 'e2e_maintenance.png'));
    } finally {
      await backend.backoffice('maintenance', 'off');
    }
    await waiting.visible('codeField', 30000);
    assert.equal(await waiting.close(), 0);
  });

  it('shows the dialog of a mandatory release', { timeout: 120000 }, async () => {
    await backend.backoffice('release', '9.0.0', '--mandatory');
    try {
      const late = app('late');
      await late.start();
      await late.visible('mandatoryUpdateDialog', 60000);
      await late.grab(path.join(shots, 'e2e_mandatory_update.png'));
      await late.kill();
    } finally {
      await backend.backoffice('unpublish', '9.0.0');
    }
  });
});
