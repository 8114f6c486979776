#!/usr/bin/env node
// What a big programme costs the app's memory and whether it is given back: the runner on the
// local backend, registered as DEMO-1001, then the owner fills the three playlists with 5,000
// songs each (15,000 song documents), and then puts them back to their four tracks. Prints the
// runner's resident size at each step (settled: the largest of the last readings once they stop
// falling), and, with --trim, what glibc gives back when asked afterwards (gdb calls
// malloc_trim(0) in the runner), which tells memory still held from memory freed but kept.
//   node bench/e2e_memory_bench.mjs [--runner build/ci/bin/tevano] [--songs 5000] [--trim]
//                                   [--work DIR]
// Not run by CI.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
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
const perList = Number(option('--songs', '5000'));
const trim = args.includes('--trim');
const work = path.resolve(option('--work', path.join(os.tmpdir(), 'tevano-e2e-memory-bench')));
mkdirSync(work, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const OWNER = 'users/demo-owner';
const LISTS = ['pl-morning', 'pl-noon', 'pl-evening'];

function residentMb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

// Readings a second apart until ten in a row lie within 1 MB of each other.
async function settled(pid, what) {
  const readings = [];
  for (let i = 0; i < 180; ++i) {
    readings.push(residentMb(pid));
    const last = readings.slice(-10);
    if (last.length === 10 && Math.max(...last) - Math.min(...last) < 1) break;
    await sleep(1000);
  }
  const mb = Math.max(...readings.slice(-10));
  console.log(`${what}: ${mb.toFixed(1)} MB resident`);
  return mb;
}

// Firestore's REST commit, up to 500 writes a call.
function commit(host, writes) {
  const [hostname, port] = host.split(':');
  const body = Buffer.from(JSON.stringify({ writes }));
  return new Promise((resolve, reject) => {
    const request = http.request({
      hostname, port: Number(port), method: 'POST',
      path: '/v1/projects/demo-tevano/databases/(default)/documents:commit',
      headers: { Authorization: 'Bearer owner', 'Content-Type': 'application/json',
                 'Content-Length': body.length },
    }, (reply) => {
      const chunks = [];
      reply.on('data', (c) => chunks.push(c));
      reply.on('end', () => (reply.statusCode === 200 ? resolve()
        : reject(new Error(`commit: ${reply.statusCode} ${Buffer.concat(chunks)}`))));
    });
    request.on('error', reject);
    request.end(body);
  });
}

const name = (p) => `projects/demo-tevano/databases/(default)/documents/${p}`;
const text = (s) => ({ stringValue: s });
const int = (n) => ({ integerValue: String(n) });

function songWrite(id) {
  return { update: { name: name(`songs/${id}`), fields: {
    title: text(`Parça ${id}`), duration: int(180), isActive: { booleanValue: true },
    audioPath: text(`songs/${id}.mp3`) } } };
}

function playlistWrite(id, songIds) {
  const entries = songIds.map((songId, k) => ({ mapValue: { fields: {
    item: { mapValue: { fields: { id: text(songId), title: text(`Parça ${songId}`),
                                  duration: text('3:00'), type: text('song') } } },
    startTimeMs: int(k * 180000) } } }));
  return { update: { name: name(`${OWNER}/playlists/${id}`), fields: {
    id: text(id), name: text(id), entries: { arrayValue: { values: entries } } } } };
}

async function commitAll(host, writes) {
  for (let i = 0; i < writes.length; i += 500) await commit(host, writes.slice(i, i + 500));
}

function trimmed(pid) {
  execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'call (int) malloc_trim(0)'],
               { stdio: 'ignore', timeout: 120000 });
}

const backend = new LocalBackend({ dir: path.join(work, 'backend'), mediaCache: path.join(work, 'media') });
let app;
try {
  await backend.start();
  const host = backend.state.firestoreHost;
  // The sample's lists as they were, to put back.
  const original = JSON.parse(execFileSync(process.execPath, ['-e', `
    const s = require(${JSON.stringify(path.join(repo, 'tools/backend/lib/sample.js'))});
    console.log(JSON.stringify(s.playlists));`]).toString());

  app = new AppInstance({ name: 'kadikoy', runner, dir: path.join(work, 'app'),
                          env: backend.appEnvironment() });
  await app.start();
  const pid = app.child.pid;
  await app.visible('codeField', 60000);
  await app.type('codeField', 'DEMO-1001', true);
  await app.visible('trackRow_0', 60000);
  const before = await settled(pid, 'the sample programme (12 tracks)');

  const songIds = Array.from({ length: perList * LISTS.length }, (_, k) => `big-${k}`);
  await commitAll(host, songIds.map(songWrite));
  await commitAll(host, LISTS.map((id, i) =>
    playlistWrite(id, songIds.slice(i * perList, (i + 1) * perList))));
  await app.visible('trackRow_0', 60000);
  const big = await settled(pid, `three lists of ${perList} songs`);

  await commitAll(host, original.map((p) => playlistWrite(p.id, p.songs)));
  // The app gives freed memory back on a 30 s tick: readings that settle sooner would only say
  // what the allocator still keeps.
  await sleep(45000);
  const after = await settled(pid, 'the lists back to four tracks');
  console.log(`kept after the lists shrank: ${(after - before).toFixed(1)} MB ` +
    `of the ${(big - before).toFixed(1)} MB the big lists took`);
  if (trim) {
    try {
      trimmed(pid);
      const given = await settled(pid, 'after malloc_trim(0) from outside');
      console.log(`freed but not given back by the allocator: ${(after - given).toFixed(1)} MB`);
    } catch (error) {
      console.log(`gdb could not ask the runner to trim: ${error.message.split('\n')[0]}`);
    }
  }
} finally {
  if (app) await app.kill().catch(() => {});
  await backend.stop();
}
