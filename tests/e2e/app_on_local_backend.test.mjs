// The app as its users see it, end to end: real app instances (the runner, offscreen, each with
// its own home folder) against the local backend with its sample business. Registration with
// the branch codes, two devices in step on one plan (one of them on a PC clock 2.5 s off), the
// owner's edits reaching playing devices, the maintenance notice and a mandatory release.
//   TEVANO_RUNNER        build/<preset>/bin/tevano
//   TEVANO_TEST_WORK_DIR a folder of the test's own (kept: the made media are cached there)
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { AppInstance } from './lib/app.mjs';
import { LocalBackend } from './lib/backend.mjs';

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

const backend = new LocalBackend({ dir: path.join(work, 'backend'), mediaCache: path.join(work, 'media') });
const apps = [];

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
    await backend.start();
    // Whatever the time of day (the sample has a night gap) and whichever layer is the day's,
    // the first window of every layer holds the next two hours.
    for (const layer of await layers()) {
      await backend.backoffice('window', layer, '1', '--start', 'now', '--duration', '2:00');
    }
  });

  after(async () => {
    for (const instance of apps) await instance.kill();
    await backend.stop();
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

    // Closed, the first device's connection goes and with it its hold.
    assert.equal(await first.close(), 0);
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
    assert.equal(await kadikoy.get('statusText', 'text'), await besiktas.get('statusText', 'text'));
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
