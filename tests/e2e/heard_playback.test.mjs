// The Linux app heard: the runner plays DEMO-1001 into a null sink of a sound server of the
// test's own, and the recording of that sink must hold the plan's songs (by their tones), the
// change to the next song at its instant, no gap inside a song, and the announcement.
//   TEVANO_RUNNER        build/<preset>/bin/tevano
//   TEVANO_TEST_WORK_DIR a folder of the test's own (kept: the made media are cached there)
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { AppInstance } from './lib/app.mjs';
import { LocalBackend } from './lib/backend.mjs';
import { assertHeard, hear, openWindowNow, planSoon, startAndRecord, summary } from './lib/listening.mjs';
import { Recorder, SoundServer, writeWav } from './lib/sound.mjs';

const runner = process.env.TEVANO_RUNNER;
const work = process.env.TEVANO_TEST_WORK_DIR;
if (!runner || !work) throw new Error('TEVANO_RUNNER and TEVANO_TEST_WORK_DIR must be set');
const step = (what) => console.log(`# ${new Date().toISOString()} ${what}`);

const backend = new LocalBackend({ dir: path.join(work, 'backend'), mediaCache: path.join(work, 'media') });
const server = new SoundServer(path.join(work, 'sound'));
let instance;

describe('the Linux app heard', { concurrency: false }, () => {
  before(async () => {
    await server.start();
    await backend.start();
    await openWindowNow(backend);
  });

  after(async () => {
    if (instance) await instance.kill();
    await backend.stop();
    await server.stop();
  });

  it('plays the plan\'s songs, changes on time, without gaps, with the announcement', { timeout: 300000 }, async () => {
    instance = new AppInstance({ name: 'linux', runner, dir: path.join(work, 'app'),
                                 env: { ...backend.appEnvironment(), ...server.environment() } });
    await instance.start();
    await instance.visible('codeField', 60000);
    await instance.type('codeField', 'DEMO-1001', true);
    await instance.visible('trackRow_0', 60000);
    const plan = await planSoon(backend);
    const recorder = new Recorder(server);
    const played = await startAndRecord(instance, recorder, { untilMs: plan.tracks[2].start + 3000, step });
    const report = hear(played.sound, plan);
    console.log(summary(report));
    writeFileSync(path.join(work, 'heard.txt'), `${summary(report)}\n\n${report.description}\n`);
    writeWav(path.join(work, 'heard.wav'), played.sound);
    assertHeard(assert, report, plan, played.status);
    assert.equal(await instance.close(), 0);
  });
});
