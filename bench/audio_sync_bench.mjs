#!/usr/bin/env node
// Two app instances on one plan against the local backend, one of them on a PC clock 2.5 s
// off, each playing into a null sink of its own sound server (PulseAudio). Both sinks' monitors
// are recorded with host timestamps, and every figure comes from the recorded audio, not from
// the app's reports:
//   - skew between the devices (cross-correlation of the two recordings),
//   - silence at each track change, less the media's own silence at its ends,
//   - lateness of each heard track change against the plan, and its growth over the run,
//   - CPU, resident memory and threads of each instance, and the sound server's stream count,
//   - the method's floor: one pipeline split to both sinks, recorded and measured the same way.
//
//   node bench/audio_sync_bench.mjs [--minutes N] [--runner build/local/bin/tevano] [--work DIR]
//        [--single] [--perf SECONDS] [--floor-seconds N] [--floor-only] [--trace FILE]
//        [--record-latency MS] [--announce SECONDS] [--compare-pipeline]
//   scripts/with-wine node bench/audio_sync_bench.mjs --windows build/windows-cross/Tevano-Setup-<version>.exe ...
// --single runs one instance only (a soak: memory and threads every few minutes).
// --compare-pipeline plays the second instance on Qt's media pipeline player
// (TEVANO_FILE_PLAYBACK=pipeline), the first on the MP3 player, to set their costs side by side.
// --perf records a sampled profile of the first instance for that many seconds mid-run.
// --windows installs the Windows app into a Wine prefix of each instance's own and runs the
// installed Tevano.exe there, its audio through winepulse into the instance's sound server;
// the clock of the second instance's process is off the same way (libfaketime preloaded into
// wine64: Wine's system time comes from the Unix wall clock, its tick counts from the monotonic
// one). Needs scripts/with-wine (the display and Wine's settings).
// Prints one table. Not run by CI.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { AppInstance } from '../tests/e2e/lib/app.mjs';
import { LocalBackend, repo } from '../tests/e2e/lib/backend.mjs';
import { SoundServer, Recorder as SinkRecorder, gapsInsideSongs, heardSongs, sampleSongs, toneBlocks } from '../tests/e2e/lib/sound.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const flag = (name) => args.includes(name);
const minutes = Number(option('--minutes', '10'));
const runner = path.resolve(option('--runner', path.join(repo, 'build', 'local', 'bin', 'tevano')));
const work = path.resolve(option('--work', path.join(os.tmpdir(), 'tevano-audio-bench')));
const single = flag('--single');
const perfSeconds = Number(option('--perf', '0'));
const floorSeconds = Number(option('--floor-seconds', '40'));
const floorOnly = flag('--floor-only');
// The recorders' latency: the null sink renders in blocks this long, and the app's stream is
// asked for data as often (a sound card's sink runs on far longer blocks).
const recordLatency = Number(option('--record-latency', '10'));
// Moves the plan's first announcement to this many seconds after the measuring starts, as a
// stop-and-resume one (nothing moved without it).
const announceAfter = option('--announce', null);
// Writes every reading behind the table (skew over time, each heard change) as JSON.
const traceFile = option('--trace', null);
const comparePipeline = flag('--compare-pipeline');
// Both sinks of the floor follow the system clock closely (by default a sink follows another's
// clock only once they drift 40 ms apart).
const floorSink = option('--floor-sink', 'provide-clock=false drift-tolerance=1000 alignment-threshold=1000000').split(' ').filter(Boolean);
// The Windows app's installer: its instances run under Wine.
const windowsSetup = option('--windows', null);
const wine = process.env.TEVANO_WINE || '/usr/lib/wine/wine64';

// The recordings: mono 16 kHz is plenty for tones of 200 to 600 Hz and 1/16 ms steps.
const RATE = 16000;
const FRAME = RATE / 1000; // one millisecond
// A millisecond whose peak stays under this is silent (-60 dBFS).
const SILENT = 0.001;
const SCHEDULE_SHIFT_MS = 3 * 3600 * 1000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const wallNow = () => performance.timeOrigin + performance.now();

function quantiles(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: pick(0.5), p95: pick(0.95), max: sorted[sorted.length - 1], n: values.length };
}

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime in ticks
}
function status(pid, key) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key));
  return Number(line.split(/\s+/)[1]);
}

// --- the sound servers: each instance's own daemon (lib/sound.mjs) with the sinks `out` (the
// instance's) and `floor` (the method's floor), its monitor recorded mono at RATE; `data` is
// the recording's only channel.

function recorder(server, sink) {
  const r = new SinkRecorder(server, { sink, rate: RATE, channels: 1, latencyMs: recordLatency });
  const take = r.take.bind(r);
  r.take = () => {
    const sound = take();
    sound.data = sound.channels[0];
    return sound;
  };
  return r;
}

// --- the Windows app under Wine: a prefix of the instance's own with the app installed

class WinePrefix {
  constructor(dir) {
    this.dir = dir;
    this.env = { ...process.env, WINEPREFIX: dir, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' };
    delete this.env.WINEPATH; // the installed app carries its DLLs
    this.installDir = 'C:\\Tevano';
    this.exe = path.join(dir, 'drive_c', 'Tevano', 'Tevano.exe');
  }

  run(command, args, timeout = 300000) {
    return new Promise((resolve, reject) => {
      const child = spawn(command, args, { env: this.env, stdio: 'ignore' });
      const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
      child.on('error', reject);
      child.on('exit', (code) => {
        clearTimeout(timer);
        if (code === 0) resolve();
        else reject(new Error(`${command} ${args.join(' ')} ended with ${code}`));
      });
    });
  }

  async install(setup) {
    rmSync(this.dir, { recursive: true, force: true });
    mkdirSync(this.dir, { recursive: true });
    // A server of this prefix's own, in the foreground, so it is ours to end.
    this.server = spawn('wineserver', ['-f', '-p'], { env: this.env, stdio: 'ignore' });
    await this.run('wineboot', ['-i']);
    await this.run(wine, ['reg', 'add', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Audio', '/d', 'pulse', '/f']);
    await this.run(wine, [setup, '/S', `/D=${this.installDir}`]);
    for (let i = 0; i < 600 && !existsSync(this.exe); ++i) await sleep(100);
    if (!existsSync(this.exe)) throw new Error(`no Tevano.exe in ${this.dir} after the installer`);
  }

  async stop() {
    if (!this.server || this.server.exitCode !== null) return;
    await this.run('wineserver', ['-k']).catch(() => {});
    await Promise.race([new Promise((resolve) => this.server.once('exit', resolve)), sleep(5000)]);
    if (this.server.exitCode === null) this.server.kill('SIGKILL');
  }
}

// --- analysis

// Peak of each millisecond.
function envelope(data) {
  const frames = Math.floor(data.length / FRAME);
  const env = new Float32Array(frames);
  for (let f = 0; f < frames; ++f) {
    let peak = 0;
    for (let i = f * FRAME; i < (f + 1) * FRAME; ++i) peak = Math.max(peak, Math.abs(data[i]));
    env[f] = peak;
  }
  return env;
}

// Runs of silent milliseconds inside the recording: [from frame, length].
function silences(env, minFrames = 1) {
  const runs = [];
  let start = -1;
  for (let f = 0; f < env.length; ++f) {
    if (env[f] < SILENT) {
      if (start < 0) start = f;
    } else if (start >= 0) {
      if (f - start >= minFrames) runs.push([start, f - start]);
      start = -1;
    }
  }
  return runs; // a run still open at the end is the recording's end, not a change
}

function correlation(a, ai, b, bi, length) {
  let ab = 0;
  let aa = 0;
  let bb = 0;
  for (let k = 0; k < length; ++k) {
    const x = a[ai + k];
    const y = b[bi + k];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / Math.sqrt(aa * bb) : 0;
}

// The mean level of each millisecond, smoothed twice over 31 ms. A song's two tones beat at
// 57 to 114 Hz, so a millisecond envelope repeats every 9 to 18 ms and its correlation has a
// peak at each repeat, nearly as high as the true one; smoothed, only the tremolo and the
// fades are left, and those repeat every 333 ms.
function smoothEnvelope(data) {
  const frames = Math.floor(data.length / FRAME);
  let env = new Float32Array(frames);
  for (let f = 0; f < frames; ++f) {
    let sum = 0;
    for (let i = f * FRAME; i < (f + 1) * FRAME; ++i) sum += Math.abs(data[i]);
    env[f] = sum / FRAME;
  }
  const half = 15;
  for (let pass = 0; pass < 2; ++pass) {
    const out = new Float32Array(frames);
    let sum = 0;
    for (let f = 0; f < Math.min(frames, half); ++f) sum += env[f];
    for (let f = 0; f < frames; ++f) {
      if (f + half < frames) sum += env[f + half];
      if (f - half - 1 >= 0) sum -= env[f - half - 1];
      out[f] = sum / (2 * half + 1);
    }
    env = out;
  }
  return env;
}

// Correlation of two envelope spans with each one's mean taken off: their shape, not level.
function shapeCorrelation(a, ai, b, bi, length) {
  let ma = 0;
  let mb = 0;
  for (let k = 0; k < length; ++k) {
    ma += a[ai + k];
    mb += b[bi + k];
  }
  ma /= length;
  mb /= length;
  let ab = 0;
  let aa = 0;
  let bb = 0;
  for (let k = 0; k < length; ++k) {
    const x = a[ai + k] - ma;
    const y = b[bi + k] - mb;
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / Math.sqrt(aa * bb) : 0;
}

// How much later (ms) recording B plays what A plays at host time t: coarse on the smoothed
// envelopes (±maxLag ms), then on the samples themselves (±fineMs around it), where the
// waveform's own near-repeats score lower than the true lag. The tremolo repeats every 333 ms,
// so a skew beyond ±160 ms would be read as a smaller one.
function skewAt(A, envA, B, envB, t, windowMs = 600, maxLag = 160, fineMs = 20) {
  const a0 = A.indexAt(t);
  const b0 = B.indexAt(t);
  const fa = Math.floor(a0 / FRAME);
  const fb = Math.floor(b0 / FRAME);
  if (fa < 0 || fb - maxLag - fineMs < 0 || fa + windowMs >= envA.length ||
      fb + maxLag + fineMs + windowMs >= envB.length) {
    return null;
  }
  let best = -2;
  let bestLag = 0;
  for (let lag = -maxLag; lag <= maxLag; ++lag) {
    const c = shapeCorrelation(envA, fa, envB, fb + lag, windowMs);
    if (c > best) {
      best = c;
      bestLag = lag;
    }
  }
  const n = (windowMs / 2) * FRAME;
  let fine = -2;
  let fineLag = bestLag * FRAME;
  for (let lag = (bestLag - fineMs) * FRAME; lag <= (bestLag + fineMs) * FRAME; ++lag) {
    const c = correlation(A.data, fa * FRAME, B.data, fb * FRAME + lag, n);
    if (c > fine) {
      fine = c;
      fineLag = lag;
    }
  }
  if (fine < 0.8) return null; // no common sound in the window (silence, different content)
  // B's sample index for A's frame fa, in host time against A's.
  return B.timeOf(fb * FRAME + fineLag) - A.timeOf(fa * FRAME);
}

function skews(A, B, from, to, step = 2000, at = null) {
  const envA = smoothEnvelope(A.data);
  const envB = smoothEnvelope(B.data);
  const out = [];
  for (let t = from; t < to; t += step) {
    const s = skewAt(A, envA, B, envB, t);
    if (s === null) continue;
    out.push(s);
    if (at) at.push([t, s]);
  }
  return out;
}

// The media's own silence at each end (its fade in and out under the threshold), from the
// same tone recipe without the MP3 encoder.
function ownSilence() {
  const raw = execFileSync('sox', ['-n', '-r', String(RATE), '-c', '1', '-b', '16', '-e', 'signed',
    '-t', 'raw', '-', 'synth', '4', 'sine', '262', 'tremolo', '3', '30', 'fade', 'q', '0.5', '4',
    '0.5', 'gain', '-9'], { maxBuffer: 1 << 24 });
  const data = Float32Array.from(new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2), (v) => v / 32768);
  const env = envelope(data);
  let head = 0;
  while (head < env.length && env[head] < SILENT) ++head;
  let tail = 0;
  while (tail < env.length && env[env.length - 1 - tail] < SILENT) ++tail;
  return { head, tail };
}

// The plan's track changes (host ms) in [from, to]: every window of the back office's listing
// that is live then gives a loop of its playlist from its start; the one whose changes lie
// nearest to the heard ones is the one that plays.
function planChanges(listing, from, to) {
  const playlists = new Map();
  for (const m of listing.matchAll(/^playlist (\S+): (.*)$/gm)) {
    playlists.set(m[1], [...m[2].matchAll(/\((\d+):(\d+)\)/g)].map((d) => (Number(d[1]) * 60 + Number(d[2])) * 1000));
  }
  const windows = [];
  for (const m of listing.matchAll(/^window \S+ \d+: (\S+) (\d+):(\d+):(\d+) \+(\d+):(\d+):(\d+)$/gm)) {
    const start = ((Number(m[2]) * 60 + Number(m[3])) * 60 + Number(m[4])) * 1000;
    const length = ((Number(m[5]) * 60 + Number(m[6])) * 60 + Number(m[7])) * 1000;
    const tracks = playlists.get(m[1]);
    if (!tracks || !tracks.length) continue;
    const day = Math.floor((from + SCHEDULE_SHIFT_MS) / 86400000) * 86400000 - SCHEDULE_SHIFT_MS;
    const windowStart = day + start;
    if (windowStart > from || windowStart + length < to) continue;
    const changes = [];
    for (let t = windowStart, k = 0; t <= to + 120000; t += tracks[k % tracks.length], ++k) {
      if (t >= from - 120000 && k > 0) changes.push(t);
    }
    windows.push({ name: m[0], changes });
  }
  return windows;
}

function nearest(sorted, t) {
  let best = null;
  for (const x of sorted) if (best === null || Math.abs(x - t) < Math.abs(best - t)) best = x;
  return best;
}

// Heard track changes of one recording: silent runs (or the end of the fade) near a planned
// change; returns, per planned change heard, the silence beyond the media's own and the
// lateness of the new track's sound against the plan.
function trackChanges(rec, planned, own) {
  const env = envelope(rec.data);
  // The silence before the first sound is the app's start, not a change.
  const runs = silences(env).filter(([f]) => f > 0)
    .map(([f, n]) => ({ from: rec.timeOf(f * FRAME), ms: n, onset: rec.timeOf((f + n) * FRAME) }));
  const out = [];
  for (const change of planned) {
    // A change may come late by seconds, never much early.
    const near = runs.filter((r) => r.onset - change > -1000 && r.onset - change < 8000);
    if (!near.length) continue;
    // The longest silent run near the change is the change (a fade's last frames can also dip).
    const run = near.reduce((x, y) => (y.ms > x.ms ? y : x));
    out.push({ planned: change, silence: run.ms - own.head - own.tail, late: run.onset - own.head - change,
               heard: run.onset - own.head });
  }
  return out;
}

function slopePerHour(points) {
  if (points.length < 2) return 0;
  const n = points.length;
  const mx = points.reduce((s, p) => s + p[0], 0) / n;
  const my = points.reduce((s, p) => s + p[1], 0) / n;
  let sxy = 0;
  let sxx = 0;
  for (const [x, y] of points) {
    sxy += (x - mx) * (y - my);
    sxx += (x - mx) ** 2;
  }
  return sxx > 0 ? (sxy / sxx) * 3600000 : 0;
}

// --- the run

class Done extends Error {}
const fmt = (q, digits = 1) => (q ? `${q.median.toFixed(digits)} / ${q.p95.toFixed(digits)} / ${q.max.toFixed(digits)} (${q.n})` : 'no readings');

const backend = new LocalBackend({ dir: path.join(work, 'backend'), mediaCache: path.join(work, 'media') });
const servers = [];
const recorders = [];
const apps = [];
const prefixes = [];
const rows = [];
// Ctrl-C or a kill ends everything this run started.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    for (const r of recorders) r.stop();
    for (const app of apps) await app.kill();
    await backend.stop();
    for (const p of prefixes) await p.stop();
    for (const s of servers) await s.stop();
    process.exit(1);
  });
}
try {
  await backend.start();
  // In the sample's night gap nothing plays: the first window of every layer then holds the run.
  const scheduleMs = (Date.now() + SCHEDULE_SHIFT_MS) % (24 * 3600 * 1000);
  if (scheduleMs >= 3 * 3600 * 1000 && scheduleMs < 6 * 3600 * 1000) {
    const hours = Math.min(20, Math.ceil((minutes + 10) / 60));
    const listing = await backend.backoffice('show');
    const layers = new Set([...listing.matchAll(/^window (\S+) 1:/gm)].map((m) => m[1]));
    for (const layer of layers) {
      await backend.backoffice('window', layer, '1', '--start', 'now', '--duration', `${hours}:00`);
    }
  }
  const names = single ? ['kadikoy'] : ['kadikoy', 'besiktas'];
  for (const name of names) {
    const server = new SoundServer(path.join(work, 'sound', name), { sinks: ['floor'] });
    await server.start();
    servers.push(server);
  }

  // The floor: one GStreamer pipeline split to every sound server's floor sink.
  let floorSkews = [];
  if (!single && floorSeconds > 0) {
    const song = path.join(work, 'media', 'songs', 'song-05.mp3');
    const floorRecs = servers.map((s) => recorder(s, 'floor'));
    floorRecs.forEach((r) => r.start());
    await sleep(500);
    const gst = spawn('gst-launch-1.0', ['-q', 'filesrc', `location=${song}`, '!', 'decodebin', '!',
      'audioconvert', '!', 'tee', 'name=t',
      ...servers.flatMap((s) => ['t.', '!', 'queue', '!', 'pulsesink', `server=${s.server}`, 'device=floor',
        ...floorSink]),
    ], { stdio: 'ignore' });
    const floorFrom = wallNow() + 2000;
    await sleep(floorSeconds * 1000);
    gst.kill('SIGTERM');
    floorRecs.forEach((r) => r.stop());
    const [fa, fb] = floorRecs.map((r) => r.take());
    floorSkews = skews(fa, fb, floorFrom, wallNow() - 2000, 1000);
    if (floorOnly) {
      console.log(`floor: ${fmt(quantiles(floorSkews.map(Math.abs)))}; signed median ${quantiles(floorSkews)?.median.toFixed(1)}`);
      throw new Done();
    }
  }

  if (windowsSetup) {
    if (!process.env.DISPLAY || !process.env.WINEPREFIX) throw new Error('--windows runs inside scripts/with-wine');
    for (const name of names) prefixes.push(new WinePrefix(path.join(work, 'wine', name)));
    await Promise.all(prefixes.map((p) => p.install(path.resolve(windowsSetup))));
  }
  const make = (name, code, server, clockOffset = null, extraEnv = {}) => {
    const prefix = prefixes[apps.length];
    const wineApp = prefix && {
      command: wine,
      args: [prefix.exe],
      // Direct3D draws nothing under Wine: Qt Quick on OpenGL.
      env: { ...prefix.env, ...server.wineEnvironment(), QSG_RHI_BACKEND: 'opengl', QT_FORCE_STDERR_LOGGING: '1', ...extraEnv },
    };
    const app = new AppInstance({ name, runner, dir: path.join(work, 'apps', name), clockOffset, wine: wineApp,
                                  env: { ...backend.appEnvironment(), ...server.environment(), ...extraEnv } });
    apps.push(app);
    return { app, code, server, prefix };
  };
  const devices = [make('kadikoy', 'DEMO-1001', servers[0])];
  if (!single) {
    devices.push(make('besiktas', 'DEMO-1002', servers[1], '+2.5s',
                      comparePipeline ? { TEVANO_FILE_PLAYBACK: 'pipeline' } : {}));
  }
  for (const d of devices) {
    d.recorder = recorder(d.server, 'out');
    d.recorder.start();
    recorders.push(d.recorder);
  }
  for (const { app, code } of devices) {
    await app.start();
    await app.visible('codeField', 120000);
    await app.type('codeField', code, true);
    await app.visible('trackRow_0', 120000);
  }
  for (const { app } of devices) {
    await app.until('Başlat enabled', async () => (await app.find('startButton')).enabled);
    await app.click('startButton');
  }
  for (const { app } of devices) await app.waitForLog(/\[Sync\] item=/, 60000);
  await sleep(3000);

  if (announceAfter !== null) {
    const listing = await backend.backoffice('show');
    const first = /^announcement (\S+) 1:/m.exec(listing);
    if (!first) throw new Error('the plan has no announcement to move');
    await backend.backoffice('announcement', first[1], '1', '--at', `now+${Number(announceAfter)}`,
      '--mode', 'stopAndResume');
  }
  const from = wallNow();
  for (const d of devices) {
    d.cpuFrom = cpuSeconds(d.app.child.pid);
    if (d.prefix) d.serverCpuFrom = cpuSeconds(d.prefix.server.pid);
    d.samples = [];
    d.streamsFrom = d.server.streamsMade();
  }
  const end = from + minutes * 60000;
  let perfDone = perfSeconds <= 0;
  while (wallNow() < end) {
    for (const d of devices) {
      d.samples.push({ at: wallNow(), rss: status(d.app.child.pid, 'VmRSS:'), threads: status(d.app.child.pid, 'Threads:') });
    }
    if (!perfDone && wallNow() > from + (end - from) / 2) {
      perfDone = true;
      const data = path.join(work, 'perf.data');
      // Awaited, not run synchronously: the recorders must be read meanwhile, or their arrival
      // times (and so every figure of that span) would be wrong.
      await new Promise((resolve, reject) => {
        const perf = spawn('perf', ['record', '-q', '-F', '499', '-g', '-o', data, '-p',
          String(devices[0].app.child.pid), '--', 'sleep', String(perfSeconds)], { stdio: 'ignore' });
        perf.on('error', reject);
        perf.on('exit', resolve);
      });
      const report = execFileSync('perf', ['report', '-i', data, '--no-children', '--sort', 'comm', '--stdio', '-q'],
        { encoding: 'utf8', maxBuffer: 1 << 26 });
      console.log(`profile of ${devices[0].app.name} (${perfSeconds} s, by thread):`);
      console.log(report.split('\n').filter((l) => /%/.test(l) && !l.trim().startsWith('-') && !l.includes('|')).slice(0, 10).join('\n'));
    }
    await sleep(5000);
  }
  const to = wallNow();
  for (const d of devices) {
    d.cpu = ((cpuSeconds(d.app.child.pid) - d.cpuFrom) / ((to - from) / 1000)) * 100;
    if (d.prefix) d.serverCpu = ((cpuSeconds(d.prefix.server.pid) - d.serverCpuFrom) / ((to - from) / 1000)) * 100;
    d.streamsTo = d.server.streamsMade();
  }
  for (const r of recorders) r.stop();
  const listing = await backend.backoffice('show');

  // --- figures from the recordings
  const own = ownSilence();
  const recs = devices.map((d) => d.recorder.take());
  const perDevice = [];
  for (const [i, d] of devices.entries()) {
    const candidates = planChanges(listing, from, to);
    let chosen = null;
    for (const c of candidates) {
      const changes = trackChanges(recs[i], c.changes.filter((t) => t > from && t < to - 3000), own);
      const fit = quantiles(changes.map((x) => Math.abs(x.late)));
      if (changes.length && (!chosen || chosen.changes.length < changes.length ||
          (chosen.changes.length === changes.length && fit.median < chosen.fit.median))) {
        chosen = { window: c.name, changes, fit };
      }
    }
    // What the app said of the same starts: "[Sync] item=.. position_ms=.. schedule_ms=.." puts
    // the track's start at schedule_ms - position_ms on its schedule clock (a whole number of
    // hours from the host's clock, which the comparison takes off).
    const said = [];
    if (chosen) {
      const firsts = [];
      for (const p of d.app.syncPoints(from - 60000)) {
        if (!firsts.length || firsts[firsts.length - 1].item !== p.item) firsts.push(p);
      }
      for (const c of chosen.changes) {
        const p = firsts.find((x) => Math.abs(((x.start - c.heard) % 3600000 + 5400000) % 3600000 - 1800000) < 3000);
        if (!p) continue;
        const diff = ((p.start - c.heard) % 3600000 + 5400000) % 3600000 - 1800000;
        said.push(-diff); // > 0: the reported position runs ahead of what is heard
      }
    }
    perDevice.push({ d, chosen, said });
  }

  rows.push(['run', `${((to - from) / 60000).toFixed(1)} min, ${devices.length} instance(s)` +
    `${windowsSetup ? ' of the Windows app under Wine' : ''}, recorders at ${recordLatency} ms` +
    (comparePipeline ? '; besiktas on the media pipeline player' : '')]);
  const skewTrace = [];
  if (!single) {
    const s = skews(recs[0], recs[1], from, to, 2000, skewTrace);
    rows.push(['skew B-A, ms (median / p95 / max of |skew|)', fmt(quantiles(s.map(Math.abs)))]);
    rows.push(['skew B-A signed median, ms', quantiles(s)?.median.toFixed(1) ?? '-']);
    rows.push(['floor: one pipeline split to both sinks', fmt(quantiles(floorSkews.map(Math.abs)))]);
    rows.push(['floor signed median, ms', quantiles(floorSkews)?.median.toFixed(1) ?? '-']);
  }
  rows.push(['media own silence at ends, ms', `head ${own.head}, tail ${own.tail}`]);
  for (const { d, chosen, said } of perDevice) {
    const n = d.app.name;
    if (chosen) {
      const late = chosen.changes.map((c) => c.late);
      rows.push([`${n}: plan window`, chosen.window.replace(/^window /, '')]);
      rows.push([`${n}: silence at track change, ms`, fmt(quantiles(chosen.changes.map((c) => c.silence)))]);
      rows.push([`${n}: lateness vs plan, ms`, fmt(quantiles(late))]);
      rows.push([`${n}: reported position ahead of heard at a start, ms`, fmt(quantiles(said))]);
      rows.push([`${n}: lateness first → last, ms; slope ms/h`,
        `${late[0].toFixed(1)} → ${late[late.length - 1].toFixed(1)}; ${slopePerHour(chosen.changes.map((c) => [c.planned, c.late])).toFixed(1)}`]);
    } else {
      rows.push([`${n}: track changes`, 'none heard']);
    }
    const rss = d.samples.map((x) => x.rss / 1024);
    const threads = d.samples.map((x) => x.threads);
    // The songs by their tones, and the longest quiet run (5 ms blocks) inside any of them.
    const songs = heardSongs(toneBlocks(recs[devices.indexOf(d)]));
    const gaps = gapsInsideSongs(recs[devices.indexOf(d)], songs).filter((g) => g.longestGap);
    const longest = gaps.reduce((x, g) => (!x || g.longestGap.ms > x.longestGap.ms ? g : x), null);
    const tones = [...new Set(songs.map((x) => x.id))].map((id) => `${id} ${sampleSongs.find((x) => x.id === id).tone.join('/')}`);
    rows.push([`${n}: songs heard; tones, Hz`, `${songs.length}; ${tones.join(', ')}`]);
    rows.push([`${n}: longest gap inside a song, ms`,
      longest ? `${longest.longestGap.ms} (${longest.id}, at ${((recs[devices.indexOf(d)].timeOf(longest.longestGap.from * RATE / 1000) - from) / 1000).toFixed(1)} s)` : 'none']);
    rows.push([`${n}: CPU, % of a core`, d.cpu.toFixed(2)]);
    if (d.prefix) rows.push([`${n}: its wineserver's CPU, % of a core`, d.serverCpu.toFixed(2)]);
    rows.push([`${n}: resident MB first / max / last; slope MB/h`,
      `${rss[0].toFixed(1)} / ${Math.max(...rss).toFixed(1)} / ${rss[rss.length - 1].toFixed(1)}; ` +
      `${slopePerHour(d.samples.map((x) => [x.at, x.rss / 1024])).toFixed(2)}`]);
    rows.push([`${n}: threads first / max / last`, `${threads[0]} / ${Math.max(...threads)} / ${threads[threads.length - 1]}`]);
    rows.push([`${n}: playback streams open; made during the run`,
      `${d.streamsTo.open}; ${d.streamsTo.lastIndex - d.streamsFrom.lastIndex}`]);
  }
  if (single) {
    const d = devices[0];
    const every = Math.max(1, Math.floor(d.samples.length / 12));
    for (let k = 0; k < d.samples.length; k += every) {
      const x = d.samples[k];
      rows.push([`  +${((x.at - from) / 60000).toFixed(0)} min`, `${(x.rss / 1024).toFixed(1)} MB, ${x.threads} threads`]);
    }
  }
  if (traceFile) {
    // The recordings beside it (16 kHz mono s16le), each with the host ms of every 20 s block.
    recs.forEach((r, i) => writeFileSync(`${traceFile}.${devices[i].app.name}.raw`,
      Buffer.from(Int16Array.from(r.data, (v) => Math.max(-32768, Math.min(32767, Math.round(v * 32768)))).buffer)));
    writeFileSync(traceFile, JSON.stringify({
      from, rate: RATE, skews: skewTrace,
      devices: perDevice.map(({ d, chosen, said }, i) => ({ name: d.app.name, origins: recs[i].origins,
                                                            changes: chosen?.changes ?? [], said })),
    }, null, 1));
  }
  const width = Math.max(...rows.map((r) => r[0].length));
  console.log(`audio figures (${new Date().toISOString()}; median / p95 / max (count))`);
  for (const [k, v] of rows) console.log(`${k.padEnd(width)}  ${v}`);
} catch (error) {
  if (!(error instanceof Done)) throw error;
} finally {
  for (const r of recorders) r.stop();
  for (const app of apps) await app.kill();
  await backend.stop();
  for (const p of prefixes) await p.stop();
  for (const s of servers) await s.stop();
}
