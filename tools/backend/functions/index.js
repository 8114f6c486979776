'use strict';
// The backend's three callable HTTPS functions, for the Functions emulator of the local backend.
// They read the sample from the Firestore emulator (FIRESTORE_EMULATOR_HOST) and sign links of
// the local media server with the secret of the backend's state folder.
//
// A link is signed only for an item of the owner whose branch the caller has registered. The
// registrations live in files of the state folder (TEVANO_REGISTRATIONS_DIR), so a Firestore
// restart keeps them: <uid>.json for a caller that validated a code with its ID token, and
// pending/*.json for a validation without one. A fresh installation validates before it has
// signed in; its first signed call takes such a pending registration (once, within
// PENDING_LIFETIME_MS, for an owner whose item it asks for) as its own.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const {initializeApp} = require('firebase-admin/app');
const {getFirestore} = require('firebase-admin/firestore');
const {onCall, HttpsError} = require('firebase-functions/v2/https');
const {signedUrl} = require('../lib/media-url');

initializeApp({projectId: process.env.GCLOUD_PROJECT || 'demo-tevano'});
const db = getFirestore();

const DEACTIVATED =
    'Bu şube pasifleştirildi. Aktif hale getirmek için işletme sahibinin Şubeler sekmesinden düzenlemesi gerekiyor.';
const UNKNOWN_CODE = 'Geçersiz şube kodu. Lütfen kontrol edip tekrar deneyin.';
const NOT_SIGNED_IN = 'Oturum açılmamış. Lütfen uygulamayı yeniden başlatın.';
const MEDIA_MISSING = 'Medya bulunamadı.';
const BAD_REQUEST = 'Eksik veya hatalı istek.';
const NOT_REGISTERED = 'Bu cihaz için şube kaydı bulunamadı. Şube kodunu yeniden girin.';

const PENDING_LIFETIME_MS = 10 * 60 * 1000;
const PENDING_PER_CALLER = 8;
const PENDING_AT_MOST = 256;
// What a branch code can be: letters, digits, "-", "_" and "."; anything else, or a longer
// text, is no code of ours and never reaches a query.
const CODE = /^[\p{L}\p{N}._-]{1,64}$/u;
// A document id of the sample's kind; "." and "..", "__x__" (reserved) and anything longer or
// with other characters are no item of ours.
const ID = /^(?!\.{1,2}$)(?!__.*__$)[\p{L}\p{N}._-]{1,128}$/u;
// The Authentication emulator's user ids; a uid names a file.
const UID = /^[A-Za-z0-9_-]{1,128}$/;

function setting(name) {
  const value = process.env[name];
  if (!value) throw new HttpsError('internal', `${name} is not set`);
  return value;
}

function text(data, key) {
  const value = data && data[key];
  if (typeof value !== 'string' || value.trim() === '')
    throw new HttpsError('invalid-argument', BAD_REQUEST);
  return value;
}

// A document id, checked before it names a path: an id that cannot be one of ours is answered
// as a missing item.
function id(data, key) {
  const value = text(data, key);
  if (!ID.test(value)) throw new HttpsError('not-found', MEDIA_MISSING);
  return value;
}

function requireSignedIn(request) {
  if (!request.auth || !request.auth.uid) throw new HttpsError('unauthenticated', NOT_SIGNED_IN);
  if (!UID.test(request.auth.uid)) throw new HttpsError('unauthenticated', NOT_SIGNED_IN);
  return request.auth.uid;
}

function registrationsDir() {
  const dir = setting('TEVANO_REGISTRATIONS_DIR');
  fs.mkdirSync(path.join(dir, 'pending'), {recursive: true, mode: 0o700});
  return dir;
}

function readRegistration(file) {
  try {
    const value = JSON.parse(fs.readFileSync(file, 'utf8'));
    return value && typeof value.ownerId === 'string' && Number.isFinite(value.at) ? value : null;
  } catch (e) {
    if (e.code === 'ENOENT' || e instanceof SyntaxError) return null;
    throw e;
  }
}

// Written whole (a temporary renamed over it): a reader never sees half a file.
function writeRegistration(file, registration) {
  const temporary = `${file}.${crypto.randomBytes(6).toString('hex')}.tmp`;
  fs.writeFileSync(temporary, JSON.stringify(registration), {mode: 0o600});
  fs.renameSync(temporary, file);
}

// Who made a call without a token: only its address tells, and the installations of one shop
// (or the test instances of one machine) share it.
function callerTag(request) {
  const raw = request.rawRequest;
  const address = (raw && (raw.ip || (raw.socket && raw.socket.remoteAddress))) || 'unknown';
  return crypto.createHash('sha256').update(address).digest('hex').slice(0, 12);
}

// A token-less validation costs nothing to repeat, so what callers leave behind is bounded:
// expired ones go at every validation, and a caller keeps only its newest few (a few fresh
// installations behind one address may register at once; more are retries), the backend only
// its newest PENDING_AT_MOST. The names begin with the time, so the name order is the age order.
function prunePending(pendingDir, tag, now) {
  const names = fs.readdirSync(pendingDir).filter((n) => n.endsWith('.json')).sort().reverse();
  let callerKept = 0;
  let kept = 0;
  for (const name of names) {
    const at = Number(name.slice(0, 15));
    const own = name.split('-')[1] === tag;
    const stays = Number.isFinite(at) && now - at <= PENDING_LIFETIME_MS &&
        kept < PENDING_AT_MOST && (!own || callerKept < PENDING_PER_CALLER);
    if (!stays) {
      fs.rmSync(path.join(pendingDir, name), {force: true});
      continue;
    }
    ++kept;
    if (own) ++callerKept;
  }
}

function record(request, ownerId, branchId) {
  const dir = registrationsDir();
  const registration = {ownerId, branchId, at: Date.now()};
  const uid = request.auth && request.auth.uid;
  if (uid && UID.test(uid)) {
    writeRegistration(path.join(dir, `${uid}.json`), registration);
  } else {
    const pendingDir = path.join(dir, 'pending');
    const tag = callerTag(request);
    const name = `${String(registration.at).padStart(15, '0')}-${tag}-${
        crypto.randomBytes(6).toString('hex')}.json`;
    writeRegistration(path.join(pendingDir, name), registration);
    prunePending(pendingDir, tag, registration.at);
  }
}

// The owner whose branch the caller registered, or null. belongsTo(ownerId) tells whether the
// asked-for item is that owner's: a pending registration is taken only for such an owner.
async function registeredOwner(uid, belongsTo) {
  const dir = registrationsDir();
  const own = path.join(dir, `${uid}.json`);
  const registration = readRegistration(own);
  if (registration) return registration.ownerId;
  const pendingDir = path.join(dir, 'pending');
  const now = Date.now();
  for (const name of fs.readdirSync(pendingDir).filter((n) => n.endsWith('.json')).sort()) {
    const file = path.join(pendingDir, name);
    const pending = readRegistration(file);
    if (!pending) continue;
    if (now - pending.at > PENDING_LIFETIME_MS) {
      fs.rmSync(file, {force: true});
      continue;
    }
    if (!(await belongsTo(pending.ownerId))) continue;
    // Taken by renaming it: of two callers only one gets it.
    const taken = `${file}.${uid}`;
    try {
      fs.renameSync(file, taken);
    } catch (e) {
      if (e.code === 'ENOENT') continue;
      throw e;
    }
    try {
      fs.linkSync(taken, own);
      fs.rmSync(taken, {force: true});
      return pending.ownerId;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      // Another call of this caller took one meanwhile: this one stays for someone else.
      fs.renameSync(taken, file);
      const bound = readRegistration(own);
      return bound ? bound.ownerId : null;
    }
  }
  return null;
}

async function ownerPlaysSong(ownerId, songId) {
  const playlists = await db.collection('users').doc(ownerId).collection('playlists').get();
  return playlists.docs.some((playlist) => {
    const entries = playlist.data().entries;
    return Array.isArray(entries) &&
        entries.some((entry) => entry && entry.item && entry.item.id === songId);
  });
}

async function requireRegisteredFor(uid, belongsTo) {
  const ownerId = await registeredOwner(uid, belongsTo);
  if (ownerId === null) throw new HttpsError('permission-denied', NOT_REGISTERED);
  if (!(await belongsTo(ownerId))) throw new HttpsError('not-found', MEDIA_MISSING);
}

// A link to the media file of an active song or announcement document, or NOT_FOUND.
async function linkFor(ref) {
  const snapshot = await ref.get();
  const data = snapshot.exists ? snapshot.data() : null;
  if (!data || data.isActive === false || data.isactive === false) {
    throw new HttpsError('not-found', MEDIA_MISSING);
  }
  const file = data.audioPath;
  if (typeof file !== 'string' || !/^[a-z0-9_-]+\/[a-z0-9_-]+\.(ogg|mp3|wav)$/.test(file)) {
    throw new HttpsError('not-found', MEDIA_MISSING);
  }
  const secret = fs.readFileSync(setting('TEVANO_MEDIA_SECRET_FILE'), 'utf8').trim();
  const lifetime = Number(process.env.TEVANO_MEDIA_URL_LIFETIME_S || 3600);
  const expires = Math.floor(Date.now() / 1000) + lifetime;
  return {url: signedUrl(setting('TEVANO_MEDIA_BASE_URL'), secret, file, expires)};
}

// Registration comes before any sign-in on a fresh installation, so this one takes callers
// without an ID token.
exports.validateBranchCode = onCall(async (request) => {
  const code = text(request.data, 'code').trim();
  if (!CODE.test(code)) throw new HttpsError('not-found', UNKNOWN_CODE);
  const found = await db.collectionGroup('branches').where('code', '==', code).limit(1).get();
  if (found.empty) throw new HttpsError('not-found', UNKNOWN_CODE);
  const branch = found.docs[0];
  const data = branch.data();
  if (data.isActive === false) throw new HttpsError('failed-precondition', DEACTIVATED);
  const ownerId = branch.ref.parent.parent.id;
  record(request, ownerId, branch.id);
  return {
    userId: ownerId,
    branchId: branch.id,
    branchName: typeof data.name === 'string' ? data.name : '',
    planId: typeof data.planId === 'string' ? data.planId : '',
    planName: typeof data.planName === 'string' ? data.planName : '',
    canChangePlaylistSongs: data.canChangePlaylistSongs === true,
  };
});

exports.getSignedSongUrl = onCall(async (request) => {
  const uid = requireSignedIn(request);
  const songId = id(request.data, 'songId');
  await requireRegisteredFor(uid, (ownerId) => ownerPlaysSong(ownerId, songId));
  return linkFor(db.collection('songs').doc(songId));
});

exports.getSignedAnnouncementUrl = onCall(async (request) => {
  const uid = requireSignedIn(request);
  const userId = id(request.data, 'userId');
  const announcementId = id(request.data, 'announcementId');
  await requireRegisteredFor(uid, async (ownerId) => ownerId === userId);
  return linkFor(
      db.collection('users').doc(userId).collection('announcements').doc(announcementId));
});
