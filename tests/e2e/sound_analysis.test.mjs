// The analysis of recorded sound (lib/sound.mjs) on made signals whose content is known: the
// sample's songs told apart by their tone pairs, the channel order, gaps inside a song, and
// speech-like sound over a ducked song.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  fromS16le, gapsInsideSongs, heardSongs, otherSound, quietRuns, sampleSongs, toneAmplitude, toneBlocks,
} from './lib/sound.mjs';

const RATE = 48000;
const tone = (id) => sampleSongs.find((s) => s.id === id).tone;

// A stereo sound of `ms` of silence.
function silence(ms) {
  const n = Math.round((ms / 1000) * RATE);
  return { rate: RATE, channels: [new Float32Array(n), new Float32Array(n)] };
}

// A song as the sample makes it: a sine per channel, a 3 Hz tremolo, quarter-sine fades of
// 0.5 s, about -9 dB.
function song(id, ms, { gain = 0.35, swap = false, fade = 500, tremolo = 0.15 } = {}) {
  const s = silence(ms);
  const [low, high] = swap ? [...tone(id)].reverse() : tone(id);
  const n = s.channels[0].length;
  const fadeN = (fade / 1000) * RATE;
  for (let i = 0; i < n; ++i) {
    const t = i / RATE;
    const env = gain * (1 - tremolo * (1 + Math.sin(2 * Math.PI * 3 * t))) *
                Math.min(1, Math.sin((Math.PI / 2) * Math.min(1, i / fadeN)), Math.sin((Math.PI / 2) * Math.min(1, (n - i) / fadeN)));
    s.channels[0][i] = env * Math.sin(2 * Math.PI * low * t);
    s.channels[1][i] = env * Math.sin(2 * Math.PI * high * t);
  }
  return s;
}

function concat(...sounds) {
  const n = sounds.reduce((sum, s) => sum + s.channels[0].length, 0);
  const out = { rate: RATE, channels: [new Float32Array(n), new Float32Array(n)] };
  let at = 0;
  for (const s of sounds) {
    out.channels.forEach((c, k) => c.set(s.channels[k], at));
    at += s.channels[0].length;
  }
  return out;
}

// Zeroes [fromMs, fromMs + ms) of every channel.
function cut(sound, fromMs, ms) {
  const from = Math.round((fromMs / 1000) * RATE);
  for (const c of sound.channels) c.fill(0, from, from + Math.round((ms / 1000) * RATE));
  return sound;
}

// Adds, from fromMs on for ms, a voice-like sound on both channels: a buzz of harmonics of a
// wandering 110–160 Hz fundamental in syllables of 150 ms with short pauses, over noise.
function speak(sound, fromMs, ms, level = 0.3) {
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const from = Math.round((fromMs / 1000) * RATE);
  const n = Math.round((ms / 1000) * RATE);
  let phase = 0;
  for (let i = 0; i < n; ++i) {
    const t = i / RATE;
    const syllable = Math.floor(t / 0.2);
    const inside = (t % 0.2) < 0.15 ? 1 : 0.05;
    const f0 = 110 + 50 * Math.abs(Math.sin(syllable * 1.7));
    phase += (2 * Math.PI * f0) / RATE;
    let v = 0;
    for (let h = 1; h <= 12; ++h) v += Math.sin(h * phase) / h;
    v = level * inside * (0.25 * v + 0.3 * (random() - 0.5));
    for (const c of sound.channels) c[from + i] += v;
  }
  return sound;
}

describe('the sound analysis', () => {
  it('measures a tone\'s amplitude on one block', () => {
    const s = song('song-01', 1000, { fade: 1, tremolo: 0 });
    const amplitude = toneAmplitude(s.channels[0], 24000, 4800, 392, RATE);
    assert.ok(Math.abs(amplitude - 0.35) < 0.005, `amplitude ${amplitude}`);
    assert.ok(toneAmplitude(s.channels[0], 24000, 4800, 370, RATE) < 0.05, 'a neighbour tone is not there');
  });

  it('reads interleaved 16-bit frames into channels', () => {
    const bytes = Buffer.alloc(8);
    [16384, -32768, -16384, 32767].forEach((v, i) => bytes.writeInt16LE(v, 2 * i));
    const s = fromS16le(bytes, 2, RATE);
    assert.deepEqual([...s.channels[0]], [0.5, -0.5]);
    assert.deepEqual([...s.channels[1]], [-1, 32767 / 32768]);
  });

  it('tells songs with close tones apart and finds where each starts and ends', () => {
    // song-05 is 262/330 Hz, song-07 247/311 Hz, song-08 220/277 Hz.
    const s = concat(silence(400), song('song-05', 3000), song('song-07', 3000), song('song-08', 2000, { gain: 0.02 }), silence(500));
    const heard = heardSongs(toneBlocks(s));
    assert.deepEqual(heard.map((x) => x.id), ['song-05', 'song-07', 'song-08']);
    const expected = [[400, 3400], [3400, 6400], [6400, 8400]];
    heard.forEach((x, k) => {
      assert.ok(Math.abs(x.from - expected[k][0]) <= 200, `${x.id} from ${x.from}`);
      assert.ok(Math.abs(x.to - expected[k][1]) <= 200, `${x.id} to ${x.to}`);
    });
  });

  it('hears no song when its tones are on the wrong channels, and one in a mono mix', () => {
    const swapped = song('song-03', 2000, { swap: true });
    assert.deepEqual(heardSongs(toneBlocks(swapped)), []);
    const s = song('song-03', 2000);
    const mono = { rate: RATE, channels: [s.channels[0].map((v, i) => (v + s.channels[1][i]) / 2)] };
    assert.deepEqual(heardSongs(toneBlocks(mono)).map((x) => x.id), ['song-03']);
  });

  it('finds a gap inside a song to the few milliseconds, and none in the fades of a change', () => {
    const s = concat(song('song-02', 3000), song('song-04', 3000));
    cut(s, 4200, 30);
    cut(s, 1500, 12);
    const gaps = gapsInsideSongs(s, heardSongs(toneBlocks(s)));
    assert.equal(gaps.length, 2);
    assert.ok(gaps[0].longestGap && Math.abs(gaps[0].longestGap.ms - 12) <= 5, JSON.stringify(gaps[0]));
    assert.ok(gaps[1].longestGap && Math.abs(gaps[1].longestGap.ms - 30) <= 5, JSON.stringify(gaps[1]));
    assert.ok(Math.abs(gaps[1].longestGap.from - 4200) <= 5);
    // A quiet song has no gap for being quiet.
    const soft = song('song-02', 3000, { gain: 0.01 });
    assert.equal(gapsInsideSongs(soft, heardSongs(toneBlocks(soft)))[0].longestGap, null);
    // Past the first fade-in and before the last fade-out: the two cuts, and the few milliseconds where the fades of the
    // change meet.
    const quiet = quietRuns(s, { fromMs: 100, toMs: 5900, blockMs: 1 }).map((q) => [Math.round(q.from / 10) * 10, q.ms]);
    assert.equal(quiet.length, 3, JSON.stringify(quiet));
    assert.deepEqual(quiet.map(([from]) => from), [1500, 3000, 4200]);
    assert.ok(quiet[1][1] < 10 && Math.abs(quiet[2][1] - 30) <= 1, JSON.stringify(quiet));
  });

  it('hears a voice over a ducked song as other sound, and the song on around it', () => {
    const s = song('song-06', 8000);
    const duck = [3000, 6000].map((ms) => Math.round((ms / 1000) * RATE));
    for (const c of s.channels) for (let i = duck[0]; i < duck[1]; ++i) c[i] *= 0.3;
    speak(s, 3100, 2800);
    const blocks = toneBlocks(s);
    const other = otherSound(blocks, 2000, 7000);
    // Its pauses leave the song alone in a block now and then.
    assert.ok(other.ms >= 1500, `${other.ms} ms of other sound`);
    assert.ok(Math.abs(other.first - 3100) <= 200, `first at ${other.first}`);
    assert.equal(otherSound(blocks, 0, 2900).ms, 0, 'nothing but the song before it');
    assert.deepEqual(heardSongs(blocks).map((x) => x.id), ['song-06']);
  });
});
