// A device's playback checked by ear: the plan is set so that a track change and an
// announcement come within a minute of "Başlat", the device's sink is recorded meanwhile, and
// the recording is compared with the plan (lib/sound.mjs reads it).
import {
  gapsInsideSongs, heardSongs, otherSound, quietRuns, sampleSongs, toneBlocks, describeSound,
} from './sound.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const SCHEDULE_SHIFT_MS = 3 * 3600 * 1000;

// "HH:MM:SS" of a host instant on the schedule clock (UTC+3).
const scheduleClock = (ms) => new Date(ms + SCHEDULE_SHIFT_MS).toISOString().slice(11, 19);

// The plan's windows by layer, as the back office lists them: {layer: count}.
async function windowsByLayer(backend) {
  const listing = await backend.backoffice('show');
  const counts = {};
  for (const m of listing.matchAll(/^window (\S+) (\d+):/gm)) counts[m[1]] = Math.max(counts[m[1]] ?? 0, Number(m[2]));
  return counts;
}

// Opens the first window of every layer from now for two hours, so there is a day's list
// whatever the time (the sample has a night gap).
export async function openWindowNow(backend) {
  for (const layer of Object.keys(await windowsByLayer(backend))) {
    await backend.backoffice('window', layer, '1', '--start', 'now', '--duration', '2:00');
  }
}

// Moves the first window of every layer (each holds pl-evening) to start now for two hours,
// the others into the night gap (03:00, one second long) so that none overlaps it, and the
// first announcement of every layer to `announceAfterS` seconds from now: whichever layer is
// the day's plays pl-evening from its first song. Returns the plan as host instants:
// {windowStart, announcementAt, tracks: [{id, title, tone, start, ms}]}.
export async function planSoon(backend, { announceAfterS = 40, mode = 'duckAndPlay', playlist = 'pl-evening' } = {}) {
  const windows = await windowsByLayer(backend);
  for (const [layer, count] of Object.entries(windows)) {
    for (let n = 2; n <= count; ++n) {
      await backend.backoffice('window', layer, String(n), '--start', '03:00', '--duration', '00:00:01');
    }
  }
  // One instant for every layer, whichever is the day's (a whole second, as the plan holds it).
  const windowStart = Math.floor(Date.now() / 1000) * 1000;
  const announcementAt = windowStart + announceAfterS * 1000;
  for (const layer of Object.keys(windows)) {
    await backend.backoffice('window', layer, '1', '--start', scheduleClock(windowStart), '--duration', '2:00');
    await backend.backoffice('announcement', layer, '1', '--at', scheduleClock(announcementAt), '--mode', mode);
  }
  const listing = await backend.backoffice('show');
  const entries = new RegExp(`^playlist ${playlist}: (.*)$`, 'm').exec(listing)[1];
  const tracks = [];
  let start = windowStart;
  for (const m of entries.matchAll(/(\S+) \((\d+):(\d+)\)/g)) {
    const ms = (Number(m[2]) * 60 + Number(m[3])) * 1000;
    tracks.push({ ...sampleSongs.find((s) => s.id === m[1]), start, ms });
    start += ms;
  }
  return { windowStart, announcementAt, mode, tracks };
}

// Presses "Başlat" while the recorder runs, waits for "Çalıyor: …" with the position advancing,
// and records until `untilMs` (host time). Returns {status, positions, sound}.
export async function startAndRecord(instance, recorder, { untilMs, step = () => {} }) {
  recorder.start();
  await sleep(500);
  await instance.until('Başlat enabled', async () => (await instance.find('startButton')).enabled, 120000);
  step('Başlat');
  await instance.click('startButton');
  const status = await instance.until('"Çalıyor: …"', async () => {
    const text = await instance.get('statusText', 'text');
    return typeof text === 'string' && text.startsWith('Çalıyor: ') ? text : null;
  }, 120000);
  const first = await instance.get('progressPosition', 'text');
  const advanced = await instance.until('the position advancing', async () => {
    const now = await instance.get('progressPosition', 'text');
    return now && now !== first ? now : null;
  }, 60000);
  step(`${status}, position ${first} then ${advanced}; recording until the plan's second change`);
  while (Date.now() < untilMs) {
    if (instance.exitCode !== undefined) throw new Error(`${instance.name} ended while playing`);
    await sleep(250);
  }
  recorder.stop();
  return { status, positions: [first, advanced], sound: recorder.take() };
}

// What the recording holds against the plan:
//   heard      the songs heard in order, with host times
//   changes    per heard change: the songs, its planned and heard instant, its silence (the
//              longest quiet run around it, 1 ms blocks)
//   gaps       the longest quiet run (5 ms blocks) inside each heard song, past the first
//              `settleMs` of sound (a fresh Wine prefix can lose the start of its first stream)
//   announcement  the other sound from its set time on, and when it starts
export function hear(sound, plan, { settleMs = 1000 } = {}) {
  const blocks = toneBlocks(sound);
  const host = (ms) => sound.timeOf((ms / 1000) * sound.rate);
  const local = (t) => (sound.indexAt(t) / sound.rate) * 1000;
  const songs = heardSongs(blocks);
  const heard = songs.map((s) => ({ ...s, fromHost: host(s.from), toHost: host(s.to) }));
  const changes = [];
  for (let k = 1; k < songs.length; ++k) {
    const [a, b] = [songs[k - 1], songs[k]];
    const quiet = quietRuns(sound, { fromMs: a.to - 1000, toMs: b.from + 1000, blockMs: 1 });
    const dip = quiet.reduce((x, y) => (!x || y.ms > x.ms ? y : x), null);
    const onset = dip ? dip.from + dip.ms : b.from;
    const planned = plan.tracks.find((t) => t.id === b.id && Math.abs(t.start - host(onset)) < 20000);
    changes.push({ from: a.id, to: b.id, heardAt: host(onset), plannedAt: planned?.start ?? null,
                   lateMs: planned ? host(onset) - planned.start : null, silenceMs: dip?.ms ?? 0 });
  }
  const firstSound = quietRuns(sound, { blockMs: 5 }).find((q) => q.from === 0);
  const soundFrom = firstSound ? firstSound.ms : 0;
  const gaps = gapsInsideSongs(sound, songs.map((s) => ({ ...s, from: Math.max(s.from, soundFrom + settleMs) }))
    .filter((s) => s.to > s.from));
  const at = local(plan.announcementAt);
  const other = otherSound(blocks, at - 1000, at + 15000);
  return {
    heard, changes, gaps,
    longestGap: gaps.reduce((x, g) => (g.longestGap && (!x || g.longestGap.ms > x.ms) ? g.longestGap : x), null),
    announcement: { otherMs: other.ms, lateMs: other.first === null ? null : host(other.first) - plan.announcementAt },
    description: describeSound(blocks),
  };
}

// One line per finding, for the log.
export function summary(report) {
  const t = (ms) => new Date(ms).toISOString().slice(11, 23);
  return [
    ...report.heard.map((s) => `heard ${s.id} (${sampleSongs.find((x) => x.id === s.id).tone.join('/')} Hz) ${t(s.fromHost)}–${t(s.toHost)}`),
    ...report.changes.map((c) => `change ${c.from} → ${c.to} heard ${t(c.heardAt)}, planned ${c.plannedAt ? t(c.plannedAt) : '-'}` +
      `, late ${c.lateMs?.toFixed(0) ?? '-'} ms, silence ${c.silenceMs} ms`),
    `longest gap inside a song: ${report.longestGap ? `${report.longestGap.ms} ms at ${(report.longestGap.from / 1000).toFixed(2)} s` : 'none'}`,
    `announcement: ${report.announcement.otherMs} ms of other sound, from ${report.announcement.lateMs?.toFixed(0) ?? '-'} ms after its set time`,
  ].join('\n');
}

// The checks of a played minute: the song the app names is the one heard, and the plan's;
// the playlist's next song follows it, and every change comes near its planned instant; no
// song has a gap of over `maxGapMs`; the announcement is heard as other sound soon after its
// set time (one not cached yet streams, seconds late).
export function assertHeard(assert, report, plan, status, { maxGapMs = 20, maxLateMs = 2000 } = {}) {
  const named = sampleSongs.find((s) => status === `Çalıyor: ${s.title}`);
  assert.ok(named, `"${status}" names a song of the sample`);
  assert.ok(report.heard.length >= 2, `two songs heard:\n${report.description}`);
  assert.equal(report.heard[0].id, named.id, `the song heard first is the one the app names:\n${report.description}`);
  assert.equal(report.heard[0].id, plan.tracks[0].id, 'the song heard first is the plan\'s');
  assert.equal(report.changes[0].to, plan.tracks[1].id, 'the playlist\'s next song follows');
  for (const change of report.changes.filter((c) => c.plannedAt !== null)) {
    assert.ok(Math.abs(change.lateMs) <= maxLateMs,
              `the change to ${change.to} ${change.lateMs} ms off its planned instant`);
  }
  for (const g of report.gaps) {
    assert.ok(!g.longestGap || g.longestGap.ms <= maxGapMs,
              `a gap of ${g.longestGap?.ms} ms inside ${g.id} at ${(g.longestGap?.from / 1000).toFixed(2)} s of the recording`);
  }
  const a = report.announcement;
  assert.ok(a.otherMs >= 1000 && a.lateMs !== null && a.lateMs > -500 && a.lateMs < 8000,
            `the announcement heard: ${a.otherMs} ms of other sound from ${a.lateMs} ms after its set time`);
}
