'use strict';
// The backend's three callable HTTPS functions, for the Functions emulator of the local backend.
// They read the sample from the Firestore emulator (FIRESTORE_EMULATOR_HOST) and sign links of
// the local media server with the secret of the backend's state folder.
const fs = require('fs');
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

// A document id: a slash would name another path.
function id(data, key) {
  const value = text(data, key);
  if (value.includes('/')) throw new HttpsError('invalid-argument', BAD_REQUEST);
  return value;
}

function requireSignedIn(request) {
  if (!request.auth || !request.auth.uid) throw new HttpsError('unauthenticated', NOT_SIGNED_IN);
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
  const found = await db.collectionGroup('branches').where('code', '==', code).limit(1).get();
  if (found.empty) throw new HttpsError('not-found', UNKNOWN_CODE);
  const branch = found.docs[0];
  const data = branch.data();
  if (data.isActive === false) throw new HttpsError('failed-precondition', DEACTIVATED);
  return {
    userId: branch.ref.parent.parent.id,
    branchId: branch.id,
    branchName: typeof data.name === 'string' ? data.name : '',
    planId: typeof data.planId === 'string' ? data.planId : '',
    planName: typeof data.planName === 'string' ? data.planName : '',
    canChangePlaylistSongs: data.canChangePlaylistSongs === true,
  };
});

exports.getSignedSongUrl = onCall(async (request) => {
  requireSignedIn(request);
  return linkFor(db.collection('songs').doc(id(request.data, 'songId')));
});

exports.getSignedAnnouncementUrl = onCall(async (request) => {
  requireSignedIn(request);
  const userId = id(request.data, 'userId');
  const announcementId = id(request.data, 'announcementId');
  return linkFor(
      db.collection('users').doc(userId).collection('announcements').doc(announcementId));
});
