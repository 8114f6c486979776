#!/usr/bin/env node
// Two app instances on one plan against the local backend, one of them on a PC clock 2.5 s
// off, playing for a while: how far apart they play (at the join and over the run), how late
// each track starts after the one before it, and what one instance costs in CPU and memory.
//   node bench/e2e_sync_bench.mjs [--minutes N] [--runner build/ci/bin/tevano] [--work DIR]
// Prints one line per figure. Not run by CI.
import { readFileSync } from 'node:fs';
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
const minutes = Number(option('--minutes', '10'));
const runner = path.resolve(option('--runner', path.join(repo, 'build', 'ci', 'bin', 'tevano')));
const work = path.resolve(option('--work', path.join(os.tmpdir(), 'tevano-e2e-bench')));
mkdirSync(work, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const stats = (values) => {
  if (!values.length) return 'no readings';
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${pick(0.5)} ms, p95 ${pick(0.95)} ms, max ${sorted[sorted.length - 1]} ms ` +
    `(${values.length} readings)`;
};

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]); // utime + stime
  return ticks / 100;
}
function memoryKb(pid, key) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key));
  return Number(line.split(/\s+/)[1]);
}

// Song lengths of the sample, from the back office's listing ("song-06 (0:27)").
async function songLengths(backend) {
  const lengths = new Map();
  for (const m of (await backend.backoffice('show')).matchAll(/(song-\d+) \((\d+):(\d+)\)/g)) {
    lengths.set(m[1], (Number(m[2]) * 60 + Number(m[3])) * 1000);
  }
  return lengths;
}

const backend = new LocalBackend({ dir: path.join(work, 'backend'), mediaCache: path.join(work, 'media') });
const apps = [];
try {
  await backend.start();
  const lengths = await songLengths(backend);
  const make = (name, code, clockOffset = null) => {
    const app = new AppInstance({ name, runner, dir: path.join(work, 'apps', name),
                                  env: backend.appEnvironment(), clockOffset });
    apps.push(app);
    return { app, code };
  };
  const devices = [make('kadikoy', 'DEMO-1001'), make('besiktas', 'DEMO-1002', '+2.5s')];
  for (const { app, code } of devices) {
    await app.start();
    await app.visible('codeField', 60000);
    await app.type('codeField', code, true);
    await app.visible('trackRow_0', 60000);
  }
  const [a, b] = devices.map((d) => d.app);
  const since = Date.now();
  for (const app of [a, b]) {
    await app.until('Başlat enabled', async () => (await app.find('startButton')).enabled);
    await app.click('startButton');
  }
  await a.waitForLog(/\[Sync\] item=/, 60000);
  await b.waitForLog(/\[Sync\] item=/, 60000);
  const cpuFrom = cpuSeconds(a.child.pid);
  const measuredFrom = Date.now();
  const rss = [];
  const end = Date.now() + minutes * 60000;
  while (Date.now() < end) {
    rss.push(memoryKb(a.child.pid, 'VmRSS:'));
    await sleep(5000);
  }
  const cpu = cpuSeconds(a.child.pid) - cpuFrom;
  const seconds = (Date.now() - measuredFrom) / 1000;

  // Skew: the two devices' track starts on their schedule clocks, for the same track at the
  // same time.
  const theirs = b.syncPoints(since);
  const pairs = [];
  for (const p of a.syncPoints(since)) {
    const q = theirs.find((x) => x.item === p.item && Math.abs(x.at - p.at) < 1500);
    if (q) pairs.push({ at: p.at, skew: p.start - q.start });
  }
  const joinSkews = pairs.slice(0, 5).map((p) => p.skew);
  console.log(`sync skew at the join (first 5 readings): ${stats(joinSkews)}`);
  console.log(`sync skew over ${minutes} min: ${stats(pairs.map((p) => p.skew))}`);
  console.log(`sync |skew| over ${minutes} min: ${stats(pairs.map((p) => Math.abs(p.skew)))}`);

  // Lateness per track change: a track's start less the start of the one before and its length.
  for (const app of [a, b]) {
    const firstOf = [];
    for (const p of app.syncPoints(since)) {
      if (!firstOf.length || firstOf[firstOf.length - 1].item !== p.item) firstOf.push(p);
    }
    const late = [];
    for (let i = 1; i < firstOf.length; ++i) {
      const length = lengths.get(firstOf[i - 1].item);
      if (length) late.push(firstOf[i].start - (firstOf[i - 1].start + length));
    }
    console.log(`${app.name}: lateness of each track change: ${stats(late)}`);
  }
  const mean = rss.reduce((x, y) => x + y, 0) / rss.length;
  console.log(`kadikoy: CPU ${((cpu / seconds) * 100).toFixed(2)} % of a core over ${seconds.toFixed(0)} s`);
  console.log(`kadikoy: resident memory mean ${(mean / 1024).toFixed(1)} MB, ` +
    `max ${(Math.max(...rss) / 1024).toFixed(1)} MB, peak ${(memoryKb(a.child.pid, 'VmHWM:') / 1024).toFixed(1)} MB`);
} finally {
  for (const app of apps) await app.kill();
  await backend.stop();
}
