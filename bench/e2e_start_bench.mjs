#!/usr/bin/env node
// How long a newcomer waits on the local backend: from the branch code's Enter to the track
// list, and from "Başlat" to the first sound, first with nothing in the media cache, then again
// (Durdur, Başlat) with the media the first play cached. The runner is driven through its
// automation socket as a user would.
//   node bench/e2e_start_bench.mjs [--runner build/ci/bin/tevano] [--rounds N] [--work DIR]
// "First sound" is the engine's line saying the play sequence ran through (the player plays,
// sought to the live offset when it joined mid-track); the first "[Sync] " line, the player's
// first position report, is printed beside it. Prints one line per figure. Not run by CI.
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { AppInstance } from '../tests/e2e/lib/app.mjs';
import { LocalBackend, repo } from '../tests/e2e/lib/backend.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const runner = path.resolve(option('--runner', path.join(repo, 'build', 'ci', 'bin', 'tevano')));
const rounds = Number(option('--rounds', '3'));
const work = path.resolve(option('--work', path.join(os.tmpdir(), 'tevano-e2e-start-bench')));
mkdirSync(work, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls more finely than AppInstance.until, so the figures are not rounded up to 100 ms.
async function waitFor(app, what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return Date.now();
    if (Date.now() > deadline) throw new Error(`${app.name}: timed out waiting for ${what}`);
    await sleep(10);
  }
}

// From a click on "Başlat" to the engine's play and to its first position report.
async function startToSound(app) {
  await app.until('Başlat enabled', async () => (await app.find('startButton')).enabled, 60000);
  const since = Date.now();
  const played = app.waitForLog(/\[Player\] playback started successfully/, 60000)
    .then(() => Date.now());
  const reported = app.waitForLog(/\[Sync\] item=/, 60000).then(() => Date.now());
  await app.click('startButton');
  const [playAt, syncAt] = await Promise.all([played, reported]);
  return { sound: playAt - since, position: syncAt - since };
}

const backend = new LocalBackend({ dir: path.join(work, 'backend'), mediaCache: path.join(work, 'media') });
let app;
try {
  await backend.start();
  app = new AppInstance({ name: 'kadikoy', runner, dir: path.join(work, 'app'),
                          env: backend.appEnvironment() });
  await app.start();
  await app.visible('codeField', 60000);

  const typed = Date.now();
  await app.type('codeField', 'DEMO-1001', true);
  const listed = await waitFor(app, 'the track list', async () => {
    const reply = await app.find('trackRow_0');
    return reply.ok && reply.visible;
  });
  console.log(`registration to the track list: ${listed - typed} ms`);

  const first = await startToSound(app);
  console.log(`Başlat to the first sound, nothing cached: ${first.sound} ms ` +
    `(first position report ${first.position} ms)`);

  for (let round = 1; round <= rounds; ++round) {
    // The track that plays is downloaded beside its play; give it the time.
    await sleep(8000);
    await app.click('stopButton');
    const again = await startToSound(app);
    console.log(`Başlat to the first sound, cached (round ${round}): ${again.sound} ms ` +
      `(first position report ${again.position} ms)`);
  }
} finally {
  if (app) await app.kill();
  await backend.stop();
}
