'use strict';
// A small REST client of the Firestore emulator for the seed and the back-office script. Values
// keep their kinds: a whole JS number is written as an integer, any other number as a real, and
// a Date as a timestamp.
const http = require('http');

const PROJECT = 'demo-tevano';

function encode(value) {
  if (value === null || value === undefined) return {nullValue: null};
  if (typeof value === 'boolean') return {booleanValue: value};
  if (typeof value === 'string') return {stringValue: value};
  if (typeof value === 'number') {
    return Number.isInteger(value) ? {integerValue: String(value)} : {doubleValue: value};
  }
  if (value instanceof Date) return {timestampValue: value.toISOString()};
  if (Array.isArray(value)) return {arrayValue: {values: value.map(encode)}};
  if (typeof value === 'object') return {mapValue: {fields: encodeFields(value)}};
  throw new Error(`cannot store a value of type ${typeof value}`);
}

function encodeFields(object) {
  const fields = {};
  for (const [key, value] of Object.entries(object)) fields[key] = encode(value);
  return fields;
}

function decode(value) {
  if ('nullValue' in value) return null;
  if ('booleanValue' in value) return value.booleanValue;
  if ('stringValue' in value) return value.stringValue;
  if ('integerValue' in value) return Number(value.integerValue);
  if ('doubleValue' in value) return Number(value.doubleValue);
  if ('timestampValue' in value) return new Date(value.timestampValue);
  if ('arrayValue' in value) return (value.arrayValue.values || []).map(decode);
  if ('mapValue' in value) return decodeFields(value.mapValue.fields || {});
  throw new Error(`unknown stored value ${JSON.stringify(value)}`);
}

function decodeFields(fields) {
  const object = {};
  for (const [key, value] of Object.entries(fields)) object[key] = decode(value);
  return object;
}

class Firestore {
  // host: "127.0.0.1:PORT" of the emulator.
  constructor(host, {timeoutMs = 10000} = {}) {
    const [hostname, port] = host.split(':');
    this.hostname = hostname;
    this.port = Number(port);
    this.timeoutMs = timeoutMs;
  }

  request(method, path, body) {
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    return new Promise((resolve, reject) => {
      const req = http.request(
          {
            hostname: this.hostname,
            port: this.port,
            method,
            path: `/v1/projects/${PROJECT}/databases/(default)/documents/${path}`,
            // The emulator's owner token passes every security rule.
            headers: {
              Authorization: 'Bearer owner',
              'Content-Type': 'application/json',
              ...(payload ? {'Content-Length': payload.length} : {}),
            },
            timeout: this.timeoutMs,
          },
          (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => {
              const text = Buffer.concat(chunks).toString('utf8');
              resolve({status: res.statusCode, body: text ? JSON.parse(text) : {}});
            });
          },
      );
      req.on('timeout', () => req.destroy(new Error(`Firestore ${method} ${path}: no reply`)));
      req.on('error', reject);
      if (payload) req.write(payload);
      req.end();
    });
  }

  // The document's data, or null when it does not exist.
  async get(path) {
    const reply = await this.request('GET', encodeURI(path));
    if (reply.status === 404) return null;
    if (reply.status !== 200) throw new Error(`Firestore GET ${path}: ${reply.status}`);
    return decodeFields(reply.body.fields || {});
  }

  // Replaces the whole document.
  async set(path, data) {
    await this.setFields(path, encodeFields(data));
  }

  async setFields(path, fields) {
    const reply = await this.request('PATCH', encodeURI(path), {fields});
    if (reply.status !== 200) {
      throw new Error(`Firestore PATCH ${path}: ${reply.status} ${JSON.stringify(reply.body)}`);
    }
  }

  async delete(path) {
    const reply = await this.request('DELETE', encodeURI(path));
    if (reply.status !== 200 && reply.status !== 404) {
      throw new Error(`Firestore DELETE ${path}: ${reply.status}`);
    }
  }

  // [{ id, data }] of every document of a collection.
  async list(collectionPath) {
    return (await this.listFields(collectionPath))
        .map(({id, fields}) => ({id, data: decodeFields(fields)}));
  }

  // [{ id, fields }] of every document of a collection, the fields as the REST API gives them
  // (so written back unchanged by setFields).
  async listFields(collectionPath) {
    const documents = [];
    let pageToken = '';
    do {
      const query =
          `?pageSize=300${pageToken ? `&pageToken=${encodeURIComponent(pageToken)}` : ''}`;
      const reply = await this.request('GET', encodeURI(collectionPath) + query);
      if (reply.status !== 200)
        throw new Error(`Firestore list ${collectionPath}: ${reply.status}`);
      for (const doc of reply.body.documents || []) {
        documents.push({id: doc.name.split('/').pop(), fields: doc.fields || {}});
      }
      pageToken = reply.body.nextPageToken || '';
    } while (pageToken);
    return documents;
  }
}

module.exports = {
  Firestore,
  encode,
  decode,
  PROJECT
};
