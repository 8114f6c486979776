'use strict';
// Signed media URLs: HMAC-SHA256 over the path and the expiry (Unix seconds) with a secret that
// only the functions and the media server read (a file in the backend's state folder).
const crypto = require('crypto');

function signature(secret, path, expires) {
  return crypto.createHmac('sha256', secret).update(`${path}\n${expires}`).digest('hex');
}

// baseUrl ends in "/"; file is a path under the media folder such as "songs/song-01.mp3".
function signedUrl(baseUrl, secret, file, expires) {
  const path = `/media/${file}`;
  const url = new URL(path.slice(1), baseUrl);
  url.searchParams.set('expires', String(expires));
  url.searchParams.set('signature', signature(secret, path, expires));
  return url.toString();
}

// 'ok', 'expired' or 'forged' for a request's path and query.
function check(secret, path, query, nowSeconds) {
  const expires = query.get('expires') || '';
  const given = query.get('signature') || '';
  if (!/^[0-9]{1,12}$/.test(expires) || !/^[0-9a-f]{64}$/.test(given)) return 'forged';
  const expected = Buffer.from(signature(secret, path, expires), 'hex');
  if (!crypto.timingSafeEqual(expected, Buffer.from(given, 'hex'))) return 'forged';
  return Number(expires) > nowSeconds ? 'ok' : 'expired';
}

module.exports = {
  signedUrl,
  check,
  signature
};
