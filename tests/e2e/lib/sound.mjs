// What a device plays, as heard: a PulseAudio daemon of the test's own with a null sink, a
// recorder of that sink's monitor, and the analysis of a recording (which of the sample's songs
// sounds when, quiet runs, sound that is no tone). Each sample song is two sines, the lower one
// on the left channel and the higher one on the right (sox's synth gives one per channel).
import { spawn, execFileSync } from 'node:child_process';
import { createWriteStream, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sample = createRequire(import.meta.url)(path.resolve(here, '..', '..', '..', 'tools', 'backend', 'lib', 'sample.js'));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const wallNow = () => performance.timeOrigin + performance.now();

// The sample's songs: [{id, title, tone: [left Hz, right Hz]}].
export const sampleSongs = sample.songs.map(({ id, title, tone }) => ({ id, title, tone }));

// --- the sound server

// A PulseAudio daemon of its own: its runtime and state in `dir`, its socket there, a null sink
// `sink`, no modules beyond those (-n), never exiting when idle. It runs under a shell that ends
// it when this process's end closes the shell's standard input, so a killed test leaves no
// daemon behind. Works as root: the daemon only warns there.
export class SoundServer {
  constructor(dir, { sink = 'out', sinks = [], rate = 48000 } = {}) {
    this.dir = dir;
    this.sink = sink;
    this.sinks = [sink, ...sinks];
    this.rate = rate;
    this.socket = path.join(dir, 'native');
    this.server = `unix:${this.socket}`;
    this.output = '';
  }

  // What a client of this daemon needs: its socket, and no autospawn of a daemon of the user's
  // when the socket is not there (a Wine process would otherwise start one).
  environment() {
    return { PULSE_SERVER: this.server, PULSE_CLIENTCONFIG: path.join(this.dir, 'client.conf'),
             PULSE_SINK: this.sink };
  }

  // What a Wine process needs besides: a larger target buffer for its streams. Wine's winepulse
  // asks PulseAudio for three of its 10 ms periods (30 ms) and tops that up from a timer thread
  // that waits for a server round trip each period, so any delay of that thread past about
  // 20 ms starves the stream, however much the app has written into Wine's own buffer: the
  // sink plays silence, and the stream's clock, which Wine's device position follows, stops
  // for as long, so the whole playback falls behind its plan. Windows' own audio engine has no
  // such second buffer. libpulse takes the target from PULSE_LATENCY_MSEC for every stream of
  // the process (Wine's positions do not count it, as they count none of PulseAudio's buffer).
  wineEnvironment() {
    return { ...this.environment(), PULSE_LATENCY_MSEC: '100' };
  }

  async start() {
    rmSync(this.dir, { recursive: true, force: true });
    mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    const script = path.join(this.dir, 'default.pa');
    writeFileSync(script, [
      ...this.sinks.map((s) => `load-module module-null-sink sink_name=${s} rate=${this.rate} channels=2`),
      `set-default-sink ${this.sink}`,
      `load-module module-native-protocol-unix socket=${this.socket} auth-anonymous=1`,
      '',
    ].join('\n'));
    writeFileSync(path.join(this.dir, 'client.conf'), 'autospawn = no\n');
    const env = { ...process.env, HOME: this.dir, XDG_RUNTIME_DIR: this.dir, XDG_CONFIG_HOME: this.dir,
                  PULSE_RUNTIME_PATH: this.dir, PULSE_STATE_PATH: this.dir };
    delete env.DISPLAY;
    delete env.PULSE_SERVER;
    // No real-time scheduling: as root the daemon would take it, and the kernel ends a real-time
    // thread that runs past its limit on a machine busy with builds; a null sink that wakes
    // late renders what it owes at once, so the recording loses nothing without it.
    const daemon = ['pulseaudio', '-n', '-F', script, '--daemonize=no', '--exit-idle-time=-1',
                    '--realtime=no',
                    '--use-pid-file=no', '--disallow-exit=yes', '--log-target=stderr', '--log-level=notice'];
    // The daemon in the background, the shell reading its input (kept as 3: a background job's
    // own is /dev/null): at its end the daemon goes.
    this.child = spawn('sh', ['-c', 'exec 3<&0; "$@" & pid=$!; echo "pid $pid"; { cat <&3 >/dev/null; kill $pid; } & wait $pid; echo "daemon ended: $?"', 'sh', ...daemon],
                       { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    // What the daemon says, kept for a failed run.
    this.log = createWriteStream(path.join(this.dir, 'daemon.log'));
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.on('data', (chunk) => {
        this.log.write(chunk);
        this.output += chunk;
        const m = /pid (\d+)/.exec(this.output);
        if (m) this.pid = Number(m[1]);
      });
    }
    for (let i = 0; i < 150; ++i) {
      if (this.child.exitCode !== null) break;
      if (existsSync(this.socket)) {
        try {
          this.pactl('info');
          return;
        } catch {}
      }
      await sleep(100);
    }
    await this.stop();
    throw new Error(`the sound server in ${this.dir} did not start:\n${this.output}`);
  }

  pactl(...words) {
    return execFileSync('pactl', [`--server=${this.server}`, ...words],
                        { encoding: 'utf8', env: { ...process.env, ...this.environment() } });
  }

  // Playback streams open now (the recorders' silent ones left out), and the index of the
  // latest made (each new stream counts up).
  streamsMade() {
    const streams = this.pactl('list', 'sink-inputs').split(/^Sink Input #/m).slice(1)
      .filter((text) => !/application\.name = "keep-alive"/.test(text))
      .map((text) => Number(text.split('\n')[0]));
    return { open: streams.length, lastIndex: Math.max(-1, ...streams) };
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.stdin.end();
    const timeout = sleep(5000).then(() => 'timeout');
    if ((await Promise.race([this.exited, timeout])) === 'timeout') {
      if (this.pid) {
        try {
          process.kill(this.pid, 'SIGKILL');
        } catch {}
      }
      this.child.kill('SIGKILL');
    }
  }
}

// Records a sink's monitor (s16le, `channels` at `rate`), keeping every sample and, per chunk,
// when it came. A silent stream plays into the sink meanwhile: an idle null sink hands its
// monitor what it renders in bursts, so a recording would hold less than the time it ran.
export class Recorder {
  constructor(server, { sink = server.sink, rate = 48000, channels = 2, latencyMs = 10, keepAlive = true } = {}) {
    Object.assign(this, { server, sink, rate, channels, latencyMs, keepAlive });
    this.chunks = [];
    this.arrivals = []; // [frames before the end of this chunk, arrival ms]
    this.frames = 0;
    this.rest = null;
  }

  start() {
    const env = { ...process.env, ...this.server.environment() };
    if (this.keepAlive) {
      this.silence = spawn('pacat', [`--server=${this.server.server}`, `--device=${this.sink}`, '--playback',
        '--raw', '--format=s16le', `--rate=${this.rate}`, '--channels=2', '--latency-msec=50',
        '--client-name=keep-alive', '/dev/zero'], { env, stdio: 'ignore' });
    }
    this.child = spawn('parec', [`--server=${this.server.server}`, `--device=${this.sink}.monitor`,
      `--rate=${this.rate}`, `--channels=${this.channels}`, '--format=s16le',
      `--latency-msec=${this.latencyMs}`, '--raw'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    const frameBytes = 2 * this.channels;
    this.child.stdout.on('data', (chunk) => {
      const at = wallNow();
      const bytes = this.rest ? Buffer.concat([this.rest, chunk]) : chunk;
      const whole = bytes.length - (bytes.length % frameBytes);
      this.rest = whole < bytes.length ? Buffer.from(bytes.subarray(whole)) : null;
      if (!whole) return;
      this.chunks.push(Buffer.from(bytes.subarray(0, whole)));
      this.frames += whole / frameBytes;
      this.arrivals.push([this.frames, at]);
    });
  }

  stop() {
    for (const child of [this.child, this.silence]) {
      if (child && child.exitCode === null) child.kill('SIGTERM');
    }
  }

  // Frames recorded so far.
  get length() {
    return this.frames;
  }

  // The recording as a sound (see fromS16le) with the host time of its frames: per 20 s of
  // recording, the earliest that a chunk's last frame could have been taken (chunks come late
  // by a varying amount, never early).
  take() {
    const sound = fromS16le(Buffer.concat(this.chunks), this.channels, this.rate);
    const block = 20 * this.rate;
    const origins = [];
    for (const [n, t] of this.arrivals) {
      const b = Math.floor((n - 1) / block);
      const origin = t - (n / this.rate) * 1000;
      origins[b] = origins[b] === undefined ? origin : Math.min(origins[b], origin);
    }
    for (let b = 1; b < origins.length; ++b) if (origins[b] === undefined) origins[b] = origins[b - 1];
    if (!origins.length) origins.push(wallNow());
    const originOf = (frame) => origins[Math.max(0, Math.min(origins.length - 1, Math.floor(frame / block)))];
    sound.origins = origins;
    // host ms of frame i
    sound.timeOf = (i) => originOf(i) + (i / this.rate) * 1000;
    // the frame at host ms t
    sound.indexAt = (t) => {
      const b = Math.max(0, Math.min(origins.length - 1, Math.floor(((t - origins[0]) / 1000) * this.rate / block)));
      return Math.round(((t - origins[b]) / 1000) * this.rate);
    };
    return sound;
  }
}

// --- the analysis

// A sound: { rate, channels: [Float32Array per channel, -1 to 1] } from interleaved s16le.
export function fromS16le(buffer, channelCount, rate) {
  const frames = Math.floor(buffer.length / (2 * channelCount));
  const channels = Array.from({ length: channelCount }, () => new Float32Array(frames));
  for (let i = 0; i < frames; ++i) {
    for (let c = 0; c < channelCount; ++c) channels[c][i] = buffer.readInt16LE(2 * (i * channelCount + c)) / 32768;
  }
  return { rate, channels };
}

export const durationMs = (sound) => (sound.channels[0].length / sound.rate) * 1000;
export const dbfs = (rms) => (rms > 0 ? 20 * Math.log10(rms) : -Infinity);

function rmsOf(x, from, n) {
  let sum = 0;
  for (let i = from; i < from + n; ++i) sum += x[i] * x[i];
  return Math.sqrt(sum / n);
}

// The amplitude of a sine of `freq` in x[from, from + n) (Goertzel at that exact frequency).
export function toneAmplitude(x, from, n, freq, rate) {
  const w = (2 * Math.PI * freq) / rate;
  const coeff = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = from; i < from + n; ++i) {
    const s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const re = s1 - s2 * Math.cos(w);
  const im = s2 * Math.sin(w);
  return (2 * Math.sqrt(re * re + im * im)) / n;
}

// Per block of `blockMs`: which song sounds ({at, ms, label, level, tones, purity}). The label
// is a song's id when, on every channel, that song's tone for the channel is the strongest of
// all the songs' tones and carries at least `purity` of the channel's power; a mono recording
// must carry both of the song's tones so. Else 'silence' when the block's level (dBFS of its
// RMS over the channels) is under `silentDb`, and 'other' (sound that is not a song's tone pair:
// speech, a mix of two songs, noise).
export function toneBlocks(sound, { songs = sampleSongs, blockMs = 100, silentDb = -50, purity = 0.6 } = {}) {
  const n = Math.round((sound.rate * blockMs) / 1000);
  const candidates = [...new Set(songs.flatMap((s) => s.tone))].sort((a, b) => a - b);
  const frames = sound.channels[0].length;
  const out = [];
  for (let from = 0; from + n <= frames; from += n) {
    const rms = sound.channels.map((x) => rmsOf(x, from, n));
    const level = dbfs(Math.sqrt(rms.reduce((s, r) => s + r * r, 0) / rms.length));
    const amps = sound.channels.map((x) => new Map(candidates.map((f) => [f, toneAmplitude(x, from, n, f, sound.rate)])));
    const tones = amps.map((m) => [...m.entries()].reduce((a, b) => (b[1] > a[1] ? b : a))[0]);
    let label = level < silentDb ? 'silence' : 'other';
    let best = 0;
    if (label === 'other') {
      for (const song of songs) {
        let p;
        if (sound.channels.length === 1) {
          const top = [...amps[0].entries()].sort((a, b) => b[1] - a[1]).slice(0, 2).map(([f]) => f);
          if (!song.tone.every((f) => top.includes(f))) continue;
          p = song.tone.reduce((s, f) => s + amps[0].get(f) ** 2 / 2, 0) / (rms[0] * rms[0]);
        } else {
          if (!song.tone.every((f, c) => tones[c] === f)) continue;
          p = Math.min(...song.tone.map((f, c) => amps[c].get(f) ** 2 / 2 / (rms[c] * rms[c])));
        }
        if (p >= purity && p > best) {
          best = p;
          label = song.id;
        }
      }
    }
    out.push({ at: (from / sound.rate) * 1000, ms: blockMs, label, level, tones, purity: best });
  }
  return out;
}

// Runs of equal labels: [{label, from, to}] in ms of the recording.
export function runs(blocks) {
  const out = [];
  for (const b of blocks) {
    const last = out[out.length - 1];
    if (last && last.label === b.label && Math.abs(last.to - b.at) < 1e-6) last.to = b.at + b.ms;
    else out.push({ label: b.label, from: b.at, to: b.at + b.ms });
  }
  return out;
}

// The songs heard, in order: [{id, from, to}], each a song's runs of at least `minMs` with what
// lies between two runs of the same song (an announcement over it, a dip) joined in when that is
// shorter than `joinMs`.
export function heardSongs(blocks, { minMs = 1000, joinMs = 15000 } = {}) {
  const songRuns = runs(blocks).filter((r) => r.label !== 'silence' && r.label !== 'other' && r.to - r.from >= minMs);
  const out = [];
  for (const r of songRuns) {
    const last = out[out.length - 1];
    if (last && last.id === r.label && r.from - last.to < joinMs) last.to = r.to;
    else out.push({ id: r.label, from: r.from, to: r.to });
  }
  return out;
}

// Quiet runs of the sound: consecutive blocks of `blockMs` whose RMS over the channels is under
// `quietDb`, inside [fromMs, toMs): [{from, ms}] in ms of the recording.
export function quietRuns(sound, { fromMs = 0, toMs = durationMs(sound), blockMs = 5, quietDb = -50 } = {}) {
  const n = Math.max(1, Math.round((sound.rate * blockMs) / 1000));
  const first = Math.max(0, Math.floor((fromMs / 1000) * sound.rate));
  const last = Math.min(sound.channels[0].length, Math.floor((toMs / 1000) * sound.rate));
  const out = [];
  let open = null;
  for (let from = first; from + n <= last; from += n) {
    let sum = 0;
    for (const x of sound.channels) sum += rmsOf(x, from, n) ** 2;
    const quiet = dbfs(Math.sqrt(sum / sound.channels.length)) < quietDb;
    const at = (from / sound.rate) * 1000;
    if (quiet) {
      if (open) open.ms += blockMs;
      else open = { from: at, ms: blockMs };
    } else if (open) {
      out.push(open);
      open = null;
    }
  }
  if (open) out.push(open);
  return out;
}

// The longest quiet run inside each heard song, leaving out `edgeMs` at its ends (its fades
// and the block-wide uncertainty of where it starts and ends): [{id, from, to, longestGap: {from, ms}|null}].
export function gapsInsideSongs(sound, songs, { edgeMs = 300, blockMs = 5, quietDb = -50 } = {}) {
  return songs.map((s) => {
    const quiet = quietRuns(sound, { fromMs: s.from + edgeMs, toMs: s.to - edgeMs, blockMs, quietDb });
    const longestGap = quiet.reduce((a, b) => (!a || b.ms > a.ms ? b : a), null);
    return { ...s, longestGap };
  });
}

// The sound that is no song's tone pair inside [fromMs, toMs): its total in ms and where the
// first of it starts (null if none).
export function otherSound(blocks, fromMs, toMs) {
  const inside = blocks.filter((b) => b.label === 'other' && b.at >= fromMs && b.at + b.ms <= toMs);
  return { ms: inside.reduce((s, b) => s + b.ms, 0), first: inside.length ? inside[0].at : null };
}

// A few lines on what a recording holds, for a test's log.
export function describeSound(blocks, songs = sampleSongs) {
  const tone = (id) => songs.find((s) => s.id === id)?.tone.join('/') ?? '';
  return runs(blocks)
    .filter((r) => r.to - r.from >= 300 || r.label === 'other')
    .map((r) => `${(r.from / 1000).toFixed(1)}–${(r.to / 1000).toFixed(1)} s ${r.label}${tone(r.label) ? ` (${tone(r.label)} Hz)` : ''}`)
    .join('\n');
}

// The sound as a 16-bit WAV file, to listen to what a test heard.
export function writeWav(file, sound) {
  const frames = sound.channels[0].length;
  const k = sound.channels.length;
  const data = Buffer.alloc(frames * k * 2);
  for (let i = 0; i < frames; ++i) {
    for (let c = 0; c < k; ++c) {
      data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(sound.channels[c][i] * 32768))), 2 * (i * k + c));
    }
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(k, 22);
  header.writeUInt32LE(sound.rate, 24);
  header.writeUInt32LE(sound.rate * k * 2, 28);
  header.writeUInt16LE(k * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([header, data]));
}
