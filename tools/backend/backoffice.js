#!/usr/bin/env node
// The owner's part against the running local backend: edits the sample as the back office would.
// Reads the Firestore emulator's address from the backend's state file.
'use strict';
const fs = require('fs');
const path = require('path');
const {Firestore} = require('./lib/firestore');
const sample = require('./lib/sample');

const USAGE = `usage: backoffice.js [--state DIR] COMMAND
  show                                   the branches, the plan's windows and the playlists
  playlist ID add SONG_ID [--at N]       put a song in at position N (1 = first; default: last)
  playlist ID remove N                   take out the entry at position N
  playlist ID move FROM TO               move the entry at position FROM to position TO
  window LAYER N [--start T] [--duration D]
                                         move or resize the plan's N-th window of LAYER
  announcement LAYER N [--at T] [--mode stopAndResume|duckAndPlay]
                                         move the plan's N-th announcement of LAYER
  maintenance on|off                     set or clear the maintenance flag
  release VERSION [--mandatory] [--url URL]
                                         publish a Windows release (optional unless --mandatory)
  unpublish VERSION                      withdraw a release published with "release"
LAYER is allDays, specificDate or weekDays:N (1 = Monday). T and D are HH:MM or HH:MM:SS on
the schedule clock (UTC+3); T may be "now" or "now+SECONDS". The state folder defaults to
build/local-backend ($TEVANO_BACKEND_STATE).`;

class UsageError extends Error {}

const owner = `users/${sample.OWNER_ID}`;
const planPath = `${owner}/plans/${sample.PLAN_ID}`;

function fail(message) { throw new UsageError(message); }

function position(text, count, what) {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 1 || n > count)
    fail(`${what} must be 1 to ${count}, not "${text}"`);
  return n - 1;
}

// Milliseconds from midnight of "HH:MM", "HH:MM:SS", "now" or "now+SECONDS".
function timeOfDay(text) {
  const now = /^now(?:\+(\d+))?$/.exec(text);
  if (now) {
    const shifted = Date.now() + sample.SCHEDULE_SHIFT_MS + Number(now[1] || 0) * 1000;
    const ms = shifted % (24 * 3600 * 1000);
    return ms - (ms % 1000);
  }
  return clock(text);
}

function clock(text) {
  const match = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(text || '');
  if (!match || Number(match[2]) > 59 || Number(match[3] || 0) > 59)
    fail(`"${text}" is no HH:MM[:SS]`);
  return ((Number(match[1]) * 60 + Number(match[2])) * 60 + Number(match[3] || 0)) * 1000;
}

function showTime(ms) {
  const s = Math.floor(ms / 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

function flags(args, known) {
  const out = {rest: []};
  for (let i = 0; i < args.length; ++i) {
    const name = args[i].startsWith('--') ? args[i].slice(2) : null;
    if (name === null)
      out.rest.push(args[i]);
    else if (!(name in known))
      fail(`unknown option --${name}`);
    else if (known[name] === 'flag')
      out[name] = true;
    else if (i + 1 < args.length)
      out[name] = args[++i];
    else
      fail(`--${name} needs a value`);
  }
  return out;
}

// The plan's list of LAYER ("allDays", "specificDate", "weekDays:N") of kind "Playlists" or
// "Announcements".
function layerList(plan, layer, kind) {
  if (layer === 'allDays' || layer === 'specificDate') {
    plan[`${layer}${kind}`] = plan[`${layer}${kind}`] || [];
    return plan[`${layer}${kind}`];
  }
  const weekday = /^weekDays:([1-7])$/.exec(layer || '');
  if (!weekday) fail(`"${layer}" is no layer: allDays, specificDate or weekDays:1 to weekDays:7`);
  const map = (plan[`weekDays${kind}`] = plan[`weekDays${kind}`] || {});
  map[weekday[1]] = map[weekday[1]] || [];
  return map[weekday[1]];
}

async function editPlaylist(db, [playlistId, action, ...args]) {
  const docPath = `${owner}/playlists/${playlistId}`;
  const playlist = await db.get(docPath);
  if (!playlist) fail(`no playlist "${playlistId}"`);
  const entries = playlist.entries || [];
  const opts = flags(args, {at: 'value'});
  if (action === 'add') {
    const songId = opts.rest[0] || fail('add needs a song id');
    const song = await db.get(`songs/${songId}`);
    if (!song) fail(`no song "${songId}"`);
    const at =
        opts.at === undefined ? entries.length : position(opts.at, entries.length + 1, '--at');
    const item = {
      id: songId,
      title: song.title || '',
      duration: sample.durationText(song.duration || 0),
      type: 'song'
    };
    entries.splice(at, 0, {item, startTimeMs: 0});
  } else if (action === 'remove') {
    entries.splice(position(opts.rest[0], entries.length, 'the position'), 1);
  } else if (action === 'move') {
    const from = position(opts.rest[0], entries.length, 'FROM');
    const to = position(opts.rest[1], entries.length, 'TO');
    entries.splice(to, 0, entries.splice(from, 1)[0]);
  } else {
    fail('playlist needs add, remove or move');
  }
  // Entries follow each other end to end.
  let start = 0;
  for (const entry of entries) {
    entry.startTimeMs = start;
    const seconds = String(entry.item.duration)
                        .split(':')
                        .reduce((sum, part) => sum * 60 + (Number(part) || 0), 0);
    start += seconds * 1000;
  }
  playlist.entries = entries;
  await db.set(docPath, playlist);
  return `${playlistId}: ${entries.map((e) => e.item.id).join(', ')}`;
}

async function editWindow(db, [layer, n, ...args]) {
  const plan = await db.get(planPath);
  const list = layerList(plan, layer, 'Playlists');
  const window = list[position(n, list.length, 'the window')];
  const opts = flags(args, {start: 'value', duration: 'value'});
  if (opts.start !== undefined) window.startTimeMs = timeOfDay(opts.start);
  if (opts.duration !== undefined) window.durationMs = clock(opts.duration);
  await db.set(planPath, plan);
  return `${layer} window ${n}: ${window.playlist.playlistId} from ${
      showTime(window.startTimeMs)} for ${showTime(window.durationMs)}`;
}

async function editAnnouncement(db, [layer, n, ...args]) {
  const plan = await db.get(planPath);
  const list = layerList(plan, layer, 'Announcements');
  const announcement = list[position(n, list.length, 'the announcement')];
  const opts = flags(args, {at: 'value', mode: 'value'});
  if (opts.at !== undefined) announcement.fireTimeMs = timeOfDay(opts.at);
  if (opts.mode !== undefined) {
    if (opts.mode !== 'stopAndResume' && opts.mode !== 'duckAndPlay')
      fail('--mode is stopAndResume or duckAndPlay');
    announcement.mode = opts.mode;
  }
  await db.set(planPath, plan);
  return `${layer} announcement ${n}: ${announcement.announcement.announcementId} at ${
      showTime(announcement.fireTimeMs)} (${announcement.mode})`;
}

async function show(db) {
  const lines = [];
  for (const b of sample.branches) {
    const doc = await db.get(`${owner}/branches/${b.id}`);
    if (doc)
      lines.push(`branch ${doc.code}  ${doc.name}  ${
          doc.isActive === false ? 'deactivated' : 'active'}  plan ${doc.planId}`);
  }
  const plan = await db.get(planPath);
  const layers = [
    'allDays', 'specificDate',
    ...Object.keys(plan.weekDaysPlaylists || {}).map((d) => `weekDays:${d}`)
  ];
  for (const layer of layers) {
    layerList(plan, layer, 'Playlists')
        .forEach(
            (w, i) => lines.push(`window ${layer} ${i + 1}: ${w.playlist.playlistId} ${
                showTime(w.startTimeMs)} +${showTime(w.durationMs)}`));
    layerList(plan, layer, 'Announcements')
        .forEach(
            (a, i) => lines.push(`announcement ${layer} ${i + 1}: ${
                a.announcement.announcementId} ${showTime(a.fireTimeMs)} ${a.mode}`));
  }
  for (const p of sample.playlists) {
    const doc = await db.get(`${owner}/playlists/${p.id}`);
    if (doc)
      lines.push(`playlist ${p.id}: ${
          (doc.entries || []).map((e) => `${e.item.id} (${e.item.duration})`).join(', ')}`);
  }
  const settings = await db.get('globalConfig/appSettings');
  lines.push(`maintenance ${settings && settings.isUnderMaintain === true ? 'on' : 'off'}`);
  for (const release of await db.list('appManager')) {
    const r = release.data;
    lines.push(`release ${release.id}: ${r.version} ${r.isMandatory ? 'mandatory' : 'optional'}${
        r.isActive === false ? ' inactive' : ''}`);
  }
  return lines.join('\n');
}

async function main(argv) {
  let state = process.env.TEVANO_BACKEND_STATE ||
      path.join(__dirname, '..', '..', 'build', 'local-backend');
  if (argv[0] === '--state') {
    state = argv[1] || fail('--state needs a folder');
    argv = argv.slice(2);
  }
  const [command, ...args] = argv;
  if (!command || command === '--help' || command === '-h') fail('');
  const stateFile = path.join(state, 'backend.json');
  if (!fs.existsSync(stateFile))
    throw new Error(`no local backend is running (${stateFile} is missing)`);
  const db = new Firestore(JSON.parse(fs.readFileSync(stateFile, 'utf8')).firestoreHost);
  switch (command) {
    case 'show':
      return show(db);
    case 'playlist':
      return editPlaylist(db, args);
    case 'window':
      return editWindow(db, args);
    case 'announcement':
      return editAnnouncement(db, args);
    case 'maintenance':
      if (args[0] !== 'on' && args[0] !== 'off') fail('maintenance needs on or off');
      await db.set('globalConfig/appSettings', {isUnderMaintain: args[0] === 'on'});
      return `maintenance ${args[0]}`;
    case 'release': {
      const opts = flags(args, {mandatory: 'flag', url: 'value'});
      const version = opts.rest[0] || fail('release needs a version');
      if (!/^\d+(\.\d+)*$/.test(version)) fail(`"${version}" is no dotted version`);
      await db.set(`appManager/windows-${version}`, {
        platform: 'windows',
        isActive: true,
        version,
        isMandatory: opts.mandatory === true,
        downloadUrl: opts.url || `https://example.com/tevano/TevanoSetup-${version}.exe`,
      });
      return `release ${version} published (${opts.mandatory ? 'mandatory' : 'optional'})`;
    }
    case 'unpublish': {
      const version = args[0] || fail('unpublish needs a version');
      await db.delete(`appManager/windows-${version}`);
      return `release ${version} withdrawn`;
    }
    default:
      return fail(`unknown command "${command}"`);
  }
}

main(process.argv.slice(2))
    .then(
        (output) => console.log(output),
        (error) => {
          if (error instanceof UsageError) {
            if (error.message) console.error(error.message);
            console.error(USAGE);
            process.exit(2);
          }
          console.error(error.message);
          process.exit(1);
        },
    );
