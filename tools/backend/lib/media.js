'use strict';
// Makes the sample's media with sox (tones) and espeak-ng (spoken announcements) into a cache
// folder; a file whose recipe has not changed is made once. Every length is whole seconds, so
// the documents can state it exactly.
const {execFileSync} = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const RATE = '44100';
// MP3: GStreamer can seek in an MP3 stream over HTTP but not in an
// OGG one, and a device that joins a track mid-way seeks.
const BITRATE = '128';

function run(command, args) {
  try {
    return execFileSync(command, args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
  } catch (error) {
    if (error.code === 'ENOENT') {
      throw new Error(`${command} is not installed: run scripts/bootstrap --no-build`);
    }
    throw new Error(`${command} ${args.join(' ')} failed: ${error.stderr || error.message}`);
  }
}

function seconds(file) { return Number(run('soxi', ['-D', file]).trim()); }

function recipeKey(recipe) {
  return crypto.createHash('sha256').update(JSON.stringify(recipe)).digest('hex').slice(0, 12);
}

// Writes `file` through a temporary name so an interrupted run leaves no half file behind.
function makeOnce(file, recipe, make) {
  const stamp = `${file}.recipe`;
  const key = recipeKey(recipe);
  if (fs.existsSync(file) && fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === key) return;
  fs.mkdirSync(path.dirname(file), {recursive: true});
  const partial = `${file}.partial${path.extname(file)}`;
  make(partial);
  fs.renameSync(partial, file);
  fs.writeFileSync(stamp, key);
}

function makeTone(file, song) {
  makeOnce(file, {tone: song.tone, seconds: song.seconds}, (out) => {
    const [low, high] = song.tone;
    run('sox', [
      '-n',
      '-r',
      RATE,
      '-c',
      '2',
      '-C',
      BITRATE,
      out,
      'synth',
      String(song.seconds),
      'sine',
      String(low),
      'sine',
      String(high),
      'tremolo',
      '3',
      '30',
      'fade',
      'q',
      '0.5',
      String(song.seconds),
      '0.5',
      'gain',
      '-9',
    ]);
  });
}

// Speech padded with silence up to the next whole second (at least a quarter second of
// silence on each side).
function makeSpeech(file, announcement) {
  makeOnce(file, {text: announcement.text, voice: 'tr'}, (out) => {
    const wav = `${out}.wav`;
    run('espeak-ng', ['-v', 'tr', '-s', '150', '-w', wav, announcement.text]);
    const spoken = seconds(wav);
    const total = Math.ceil(spoken + 0.5);
    run('sox', [
      wav,
      '-r',
      RATE,
      '-c',
      '2',
      '-C',
      BITRATE,
      out,
      'pad',
      '0.25',
      String(total),
      'trim',
      '0',
      String(total),
    ]);
    fs.rmSync(wav, {force: true});
  });
}

// Makes every file under mediaDir; returns { songs: {id: seconds}, announcements: {id: seconds} }
// measured from the files themselves.
function makeMedia(mediaDir, sample) {
  const lengths = {songs: {}, announcements: {}};
  for (const song of sample.songs) {
    const file = path.join(mediaDir, song.audioPath);
    makeTone(file, song);
    lengths.songs[song.id] = Math.round(seconds(file));
  }
  for (const announcement of sample.announcements) {
    const file = path.join(mediaDir, announcement.audioPath);
    makeSpeech(file, announcement);
    lengths.announcements[announcement.id] = Math.round(seconds(file));
  }
  return lengths;
}

module.exports = {makeMedia};
