'use strict';
// The sample business: one owner, three branches (two active on one plan, one deactivated), the
// plan with its three layers, three playlists, eight songs and three announcements.
const fs = require('fs');
const path = require('path');

const OWNER_ID = 'demo-owner';
const PLAN_ID = 'plan-main';
const PLAN_NAME = 'Mağaza Yayın Planı';
// The schedule clock runs at UTC+3 all year; "today" of the sample is its date.
const SCHEDULE_SHIFT_MS = 3 * 3600 * 1000;

const songs = [
  {id: 'song-01', title: 'Sabah Esintisi', seconds: 20, tone: [392, 494]},
  {id: 'song-02', title: 'Kıyı Yolu', seconds: 35, tone: [330, 415]},
  {id: 'song-03', title: 'Limon Çiçeği', seconds: 48, tone: [440, 554]},
  {id: 'song-04', title: 'Öğle Işığı', seconds: 62, tone: [294, 370]},
  {id: 'song-05', title: 'Rüzgâr Gülü', seconds: 90, tone: [262, 330]},
  {id: 'song-06', title: 'Akşam Sefası', seconds: 27, tone: [349, 440]},
  {id: 'song-07', title: 'Lacivert', seconds: 41, tone: [247, 311]},
  {id: 'song-08', title: 'Gece Yarısı', seconds: 75, tone: [220, 277]},
].map((song) => ({...song, audioPath: `songs/${song.id}.mp3`}));

const announcements = [
  {
    id: 'ann-welcome',
    title: 'Hoş geldiniz',
    text: 'Değerli misafirlerimiz, mağazamıza hoş geldiniz. İyi alışverişler dileriz.',
  },
  {
    id: 'ann-campaign',
    title: 'Günün kampanyası',
    text: 'Bugüne özel kampanyalarımızı kasalarımızdan öğrenebilirsiniz.',
  },
  {
    id: 'ann-closing',
    title: 'Kapanış',
    text: 'Değerli misafirlerimiz, mağazamız yarım saat sonra kapanacaktır.',
  },
].map((a) => ({...a, audioPath: `announcements/${a.id}.mp3`}));

const playlists = [
  {id: 'pl-morning', name: 'Sabah Listesi', songs: ['song-01', 'song-02', 'song-03', 'song-04']},
  {id: 'pl-noon', name: 'Öğle Listesi', songs: ['song-04', 'song-05', 'song-06', 'song-03']},
  {id: 'pl-evening', name: 'Akşam Listesi', songs: ['song-06', 'song-07', 'song-08', 'song-02']},
];

const branches = [
  {
    id: 'branch-kadikoy',
    code: 'DEMO-1001',
    name: 'Kadıköy Şubesi',
    isActive: true,
    canChangePlaylistSongs: true
  },
  {
    id: 'branch-besiktas',
    code: 'DEMO-1002',
    name: 'Beşiktaş Şubesi',
    isActive: true,
    canChangePlaylistSongs: false
  },
  {
    id: 'branch-uskudar',
    code: 'DEMO-1003',
    name: 'Üsküdar Şubesi',
    isActive: false,
    canChangePlaylistSongs: false
  },
];

// "m:ss" under an hour, "h:mm:ss" from an hour up.
function durationText(totalSeconds) {
  const h = Math.floor(totalSeconds / 3600);
  const m = Math.floor((totalSeconds % 3600) / 60);
  const s = String(totalSeconds % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

const HOUR = 3600 * 1000;
const at = (h, m = 0) => h * HOUR + m * 60 * 1000;

// The schedule date (UTC+3) of an instant: { year, month, day, weekday 1 = Monday }.
function scheduleDate(nowMs) {
  const shifted = new Date(nowMs + SCHEDULE_SHIFT_MS);
  return {
    year: shifted.getUTCFullYear(),
    month: shifted.getUTCMonth() + 1,
    day: shifted.getUTCDate(),
    weekday: ((shifted.getUTCDay() + 6) % 7) + 1,
  };
}

// The app reads "specificDate" in the PC's own zone: the instant of local midnight of the
// schedule date matches that date on this machine.
function specificDateMs(date) { return new Date(date.year, date.month - 1, date.day).getTime(); }

// The app's version from the build (the project version in CMakeLists.txt).
function appVersion() {
  const lists = path.join(__dirname, '..', '..', '..', 'CMakeLists.txt');
  const match = /project\(\s*\w+\s+VERSION\s+([0-9.]+)/.exec(fs.readFileSync(lists, 'utf8'));
  if (!match) throw new Error('no project version in CMakeLists.txt');
  return match[1];
}

function playlistDoc(playlist, lengths) {
  let start = 0;
  const entries = playlist.songs.map((songId) => {
    const song = songs.find((s) => s.id === songId);
    const seconds = lengths.songs[songId];
    const entry = {
      item: {id: songId, title: song.title, duration: durationText(seconds), type: 'song'},
      startTimeMs: start,
    };
    start += seconds * 1000;
    return entry;
  });
  return {id: playlist.id, name: playlist.name, entries};
}

function window(playlistId, startMs, durationMs) {
  const playlist = playlists.find((p) => p.id === playlistId);
  return {
    playlist: {playlistId, playlistName: playlist.name},
    startTimeMs: startMs,
    durationMs,
  };
}

function announcementAt(announcementId, fireMs, mode, lengths) {
  const announcement = announcements.find((a) => a.id === announcementId);
  return {
    announcement: {announcementId, announcementTitle: announcement.title},
    fireTimeMs: fireMs,
    lengthMs: lengths.announcements[announcementId] * 1000,
    mode,
  };
}

// Windows through the day with a night gap from 03:00 to 06:00 in every layer. The
// specific-date layer is today's; the weekday layer is tomorrow's, so it plays after midnight.
function planDoc(nowMs, lengths) {
  const today = scheduleDate(nowMs);
  const tomorrow = scheduleDate(nowMs + 24 * HOUR);
  const night = window('pl-evening', at(0), at(3));
  const stop = 'stopAndResume';
  const duck = 'duckAndPlay';
  return {
    id: PLAN_ID,
    name: PLAN_NAME,
    allDaysPlaylists: [
      night,
      window('pl-morning', at(6), at(6)),
      window('pl-noon', at(12), at(6)),
      window('pl-evening', at(18), at(6)),
    ],
    weekDaysPlaylists: {
      [String(tomorrow.weekday)]: [
        night,
        window('pl-noon', at(6), at(9)),
        window('pl-morning', at(15), at(9)),
      ],
    },
    specificDate: specificDateMs(today),
    specificDatePlaylists: [
      night,
      window('pl-morning', at(6), at(5)),
      window('pl-noon', at(11), at(6)),
      window('pl-evening', at(17), at(7)),
    ],
    allDaysAnnouncements: [
      announcementAt('ann-welcome', at(9), stop, lengths),
      announcementAt('ann-campaign', at(10, 30), duck, lengths),
      announcementAt('ann-welcome', at(13), stop, lengths),
      announcementAt('ann-campaign', at(14, 30), duck, lengths),
      announcementAt('ann-welcome', at(17), stop, lengths),
      announcementAt('ann-campaign', at(18, 30), duck, lengths),
      announcementAt('ann-closing', at(2, 30), stop, lengths),
    ],
    weekDaysAnnouncements: {
      [String(tomorrow.weekday)]: [announcementAt('ann-campaign', at(12, 15), duck, lengths)],
    },
    specificDateAnnouncements: [
      announcementAt('ann-welcome', at(12), stop, lengths),
      announcementAt('ann-campaign', at(16, 45), duck, lengths),
    ],
  };
}

// The schedule clock's "HH:MM" when an instant falls in the night gap of the seeded plan, else
// null.
function nightGapNow(nowMs) {
  const ms = (nowMs + SCHEDULE_SHIFT_MS) % (24 * HOUR);
  if (ms < at(3) || ms >= at(6)) return null;
  const minutes = Math.floor(ms / 60000);
  return `${String(Math.floor(minutes / 60)).padStart(2, '0')}:${
      String(minutes % 60).padStart(2, '0')}`;
}

// [[path, data]] of every document of the sample, for the seed.
function documents(nowMs, lengths) {
  const owner = `users/${OWNER_ID}`;
  const docs = [[owner, {name: 'Örnek İşletme'}]];
  for (const branch of branches) {
    docs.push([
      `${owner}/branches/${branch.id}`,
      {
        code: branch.code,
        name: branch.name,
        isActive: branch.isActive,
        planId: PLAN_ID,
        planName: PLAN_NAME,
        canChangePlaylistSongs: branch.canChangePlaylistSongs,
      },
    ]);
  }
  docs.push([`${owner}/plans/${PLAN_ID}`, planDoc(nowMs, lengths)]);
  for (const playlist of playlists) {
    docs.push([`${owner}/playlists/${playlist.id}`, playlistDoc(playlist, lengths)]);
  }
  for (const song of songs) {
    docs.push([
      `songs/${song.id}`,
      {
        title: song.title,
        duration: lengths.songs[song.id],
        isActive: true,
        audioPath: song.audioPath,
      },
    ]);
  }
  for (const a of announcements) {
    docs.push([
      `${owner}/announcements/${a.id}`,
      {
        title: a.title,
        duration: durationText(lengths.announcements[a.id]),
        isActive: true,
        audioPath: a.audioPath,
      },
    ]);
  }
  docs.push(['globalConfig/appSettings', {isUnderMaintain: false}]);
  docs.push([
    'appManager/windows',
    {
      platform: 'windows',
      isActive: true,
      version: appVersion(),
      isMandatory: false,
      downloadUrl: 'https://example.com/tevano/TevanoSetup.exe',
    },
  ]);
  return docs;
}

// Writes the sample; running it again gives the same documents, and releases published since
// are removed from the catalogue.
async function seed(firestore, nowMs, lengths) {
  const docs = documents(nowMs, lengths);
  for (const [docPath, data] of docs) await firestore.set(docPath, data);
  const seeded = new Set(docs.map(([p]) => p));
  for (const doc of await firestore.list('appManager')) {
    if (!seeded.has(`appManager/${doc.id}`)) await firestore.delete(`appManager/${doc.id}`);
  }
}

module.exports = {
  OWNER_ID,
  PLAN_ID,
  songs,
  announcements,
  playlists,
  branches,
  documents,
  seed,
  durationText,
  scheduleDate,
  nightGapNow,
  SCHEDULE_SHIFT_MS,
};
