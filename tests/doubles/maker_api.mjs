// Double of the maker's API: the one-time key exchange and the served engine certificate.
//
//   node maker_api.mjs [--demo] [--tls-cert F --tls-key F] [--pair-chain F --pair-key F]
//                      [--host NAME] [--log FILE] [--until-stdin-closes]
//
// Listens on 127.0.0.1 on a port the system picks (HTTPS when --tls-cert/--tls-key are given)
// and prints one JSON line {"port": N}. Ends on SIGTERM or SIGINT, and with
// --until-stdin-closes also when its standard input closes (so it never outlives a test).
//
// --log FILE appends one JSON line per request once its body has arrived:
// {"method", "path", "authorization", "bodyLength"} (the Authorization header exactly as
// received, or null).
//
// POST /v1/oauth-key/exchange, the key being the text after "Bearer ":
//   --demo: any non-empty key gives 200 {"authToken": <token with sub "demo-user">}.
//   Otherwise the key picks the reply:
//     good                  200 {"authToken": <token with sub "user-good">, "uid": "uid-ignored"}
//     uid-only              200 {"authToken": "opaque-token", "uid": "uid-7"}
//     no-token              200 {"uid": "uid-7"}
//     no-principal          200 {"authToken": "opaque-token"}
//     html                  200 with a web page
//     refused-full          400 {"error": {"message": "key expired", "code": "expired_key"}}
//     refused-code          409 {"error": {"code": "consumed"}}
//     refused-string        400 {"error": "nope"}
//     refused-html          400 with a web page
//     status-N              N with a short JSON body
//     slow-head-MS          200 like "good", after MS milliseconds
//     slow-body-MS          200 head at once, the body after MS milliseconds
//     anything else         400 {"error": {"message": "unknown one-time key", "code": "invalid_key"}}
//   Tokens issued by this double are accepted by the certificate route.
//
// GET /v1/engine/cert, the token being the text after "Bearer ":
//   missing or empty        401
//   fault-status-N          N
//   fault-html              200 with a web page
//   fault-array             200 []
//   fault-string            200 "text"
//   fault-cert-privatekey   200 {"cert": chain, "privateKey": key}
//   fault-empty-fullchain   200 {"fullchain": "", "cert": chain, "key": key}
//   fault-empty-key         200 {"fullchain": chain, "key": ""}
//   fault-no-chain          200 {"key": key}
//   fault-mismatch          200 {"fullchain": chain, "key": <some other key>}
//   fault-garbage           200 {"fullchain": "not a certificate", "key": "not a key"}
//   fault-slow-MS           200 like a good reply, after MS milliseconds
//   fault-other-host        200 a matching pair whose certificate is for "other.example"
//   fault-expired           200 a matching pair for --host whose certificate has expired
//   fault-not-yet-valid     200 the same, its certificate valid only from tomorrow
//   fault-client-only       200 the same, its certificate for client authentication only
//   fault-cn-only           200 the same, --host only in its subject's common name (no SAN)
//   fault-ip-only           200 the same, --host as common name, one IP address SAN only
//   anything else           200 {"fullchain": chain, "key": key}
// The pair is read from --pair-chain/--pair-key, or else generated at start: a self-signed
// ECDSA P-256 certificate for --host (default "engine.tolvane.example").
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

function arg(name) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : undefined;
}
const flag = (name) => process.argv.includes(`--${name}`);

// ---- a minimal DER writer, enough for one self-signed certificate ----

function der(tag, content) {
  const len = content.length;
  let head;
  if (len < 0x80) head = Buffer.from([tag, len]);
  else if (len < 0x100) head = Buffer.from([tag, 0x81, len]);
  else head = Buffer.from([tag, 0x82, len >> 8, len & 0xff]);
  return Buffer.concat([head, content]);
}
const seq = (...items) => der(0x30, Buffer.concat(items));
const set = (...items) => der(0x31, Buffer.concat(items));
const explicit = (n, item) => der(0xa0 + n, item);
const utf8 = (s) => der(0x0c, Buffer.from(s, 'utf8'));
const octets = (b) => der(0x04, b);
const bool = (v) => der(0x01, Buffer.from([v ? 0xff : 0]));

function integer(bytes) {
  let b = Buffer.from(bytes);
  while (b.length > 1 && b[0] === 0 && (b[1] & 0x80) === 0) b = b.subarray(1);
  if (b[0] & 0x80) b = Buffer.concat([Buffer.from([0]), b]);
  return der(0x02, b);
}

function oid(text) {
  const arcs = text.split('.').map(Number);
  const out = [40 * arcs[0] + arcs[1]];
  for (const arc of arcs.slice(2)) {
    const bytes = [arc & 0x7f];
    for (let v = Math.floor(arc / 128); v > 0; v = Math.floor(v / 128)) bytes.unshift((v & 0x7f) | 0x80);
    out.push(...bytes);
  }
  return der(0x06, Buffer.from(out));
}

function utcTime(date) {
  const p = (n) => String(n).padStart(2, '0');
  const s = `${p(date.getUTCFullYear() % 100)}${p(date.getUTCMonth() + 1)}${p(date.getUTCDate())}` +
    `${p(date.getUTCHours())}${p(date.getUTCMinutes())}${p(date.getUTCSeconds())}Z`;
  return der(0x17, Buffer.from(s, 'ascii'));
}

// `validDays`: the validity as [from, to] in days from now; `usage`: the one extended key
// usage to state (an OID), or none; `san`: the subject alternative names' DER entries (default:
// the host as DNS name), none when empty.
function selfSigned(host, { validDays = [-1, 90], usage, san = [der(0x82, Buffer.from(host, 'ascii'))] } = {}) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const ecdsaSha256 = seq(oid('1.2.840.10045.4.3.2'));
  const name = seq(set(seq(oid('2.5.4.3'), utf8(host))));
  const now = Date.now();
  const extensions = seq(
    seq(oid('2.5.29.19'), bool(true), octets(seq())), // basic constraints: not an authority
    ...(san.length ? [seq(oid('2.5.29.17'), octets(seq(...san)))] : []), // subject alternative names
    ...(usage ? [seq(oid('2.5.29.37'), octets(seq(oid(usage))))] : []), // extended key usage
  );
  const tbs = seq(
    explicit(0, integer([2])),
    integer(crypto.randomBytes(16)),
    ecdsaSha256,
    name,
    seq(utcTime(new Date(now + validDays[0] * 86400e3)), utcTime(new Date(now + validDays[1] * 86400e3))),
    name,
    publicKey.export({ type: 'spki', format: 'der' }),
    explicit(3, extensions),
  );
  const signature = crypto.sign('sha256', tbs, { key: privateKey, dsaEncoding: 'der' });
  const cert = seq(tbs, ecdsaSha256, der(0x03, Buffer.concat([Buffer.from([0]), signature])));
  const b64 = cert.toString('base64').replace(/.{64}/g, '$&\n').replace(/\n?$/, '\n');
  return {
    chain: `-----BEGIN CERTIFICATE-----\n${b64}-----END CERTIFICATE-----\n`,
    key: privateKey.export({ type: 'pkcs8', format: 'pem' }),
  };
}

// ---- state ----

const host = arg('host') || 'engine.tolvane.example';
const demo = flag('demo');
const logFile = arg('log');
const pair = arg('pair-chain')
  ? { chain: fs.readFileSync(arg('pair-chain'), 'utf8'), key: fs.readFileSync(arg('pair-key'), 'utf8') }
  : selfSigned(host);
// Pairs that match but that the engine's host must not be served with.
const refusedPairs = {
  'fault-other-host': selfSigned('other.example'),
  'fault-expired': selfSigned(host, { validDays: [-30, -1] }),
  'fault-not-yet-valid': selfSigned(host, { validDays: [1, 30] }),
  'fault-client-only': selfSigned(host, { usage: '1.3.6.1.5.5.7.3.2' }),
  'fault-cn-only': selfSigned(host, { san: [] }),
  'fault-ip-only': selfSigned(host, { san: [der(0x87, Buffer.from([127, 0, 0, 1]))] }),
};
const otherKey = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' })
  .privateKey.export({ type: 'pkcs8', format: 'pem' });

const b64url = (s) => Buffer.from(s).toString('base64url');
function accountToken(sub) {
  const header = b64url(JSON.stringify({ alg: 'none', typ: 'JWT' }));
  const payload = b64url(JSON.stringify({ sub, iat: Math.floor(Date.now() / 1000) }));
  return `${header}.${payload}.double`;
}

const PAGE = '<!doctype html><html><head><title>Sign in</title></head><body>Please sign in.</body></html>';

function send(res, status, body, type = 'application/json') {
  if (status === 204 || status === 304) return void res.writeHead(status).end(); // no body allowed
  const text = typeof body === 'string' && type !== 'application/json' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function bearer(req) {
  const h = req.headers.authorization;
  return typeof h === 'string' && h.startsWith('Bearer ') ? h.slice(7) : '';
}

// ---- routes ----

function exchange(req, res) {
  const key = bearer(req);
  if (demo) {
    if (key.trim() === '') return send(res, 400, { error: { message: 'no key', code: 'invalid_key' } });
    return send(res, 200, { authToken: accountToken('demo-user') });
  }
  const good = () => send(res, 200, { authToken: accountToken('user-good'), uid: 'uid-ignored' });
  let m;
  if ((m = /^status-(\d{3})$/.exec(key))) return send(res, Number(m[1]), { status: Number(m[1]) });
  if ((m = /^slow-head-(\d+)$/.exec(key))) return void setTimeout(good, Number(m[1]));
  if ((m = /^slow-body-(\d+)$/.exec(key))) {
    const text = JSON.stringify({ authToken: accountToken('user-good') });
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.write(text.slice(0, 5));
    return void setTimeout(() => res.end(text.slice(5)), Number(m[1]));
  }
  switch (key) {
    case 'good': return good();
    case 'uid-only': return send(res, 200, { authToken: 'opaque-token', uid: 'uid-7' });
    case 'no-token': return send(res, 200, { uid: 'uid-7' });
    case 'no-principal': return send(res, 200, { authToken: 'opaque-token' });
    case 'html': return send(res, 200, PAGE, 'text/html');
    case 'refused-full':
      return send(res, 400, { error: { message: 'key expired', code: 'expired_key' } });
    case 'refused-code': return send(res, 409, { error: { code: 'consumed' } });
    case 'refused-string': return send(res, 400, { error: 'nope' });
    case 'refused-html': return send(res, 400, PAGE, 'text/html');
    default: return send(res, 400, { error: { message: 'unknown one-time key', code: 'invalid_key' } });
  }
}

function engineCert(req, res) {
  const token = bearer(req);
  if (token === '') return send(res, 401, { error: { message: 'no token', code: 'unauthenticated' } });
  const { chain, key } = pair;
  let m;
  if ((m = /^fault-status-(\d{3})$/.exec(token))) return send(res, Number(m[1]), { status: Number(m[1]) });
  if ((m = /^fault-slow-(\d+)$/.exec(token))) {
    return void setTimeout(() => send(res, 200, { fullchain: chain, key }), Number(m[1]));
  }
  switch (token) {
    case 'fault-html': return send(res, 200, PAGE, 'text/html');
    case 'fault-array': return send(res, 200, []);
    case 'fault-string': return send(res, 200, 'text');
    case 'fault-cert-privatekey': return send(res, 200, { cert: chain, privateKey: key });
    case 'fault-empty-fullchain': return send(res, 200, { fullchain: '', cert: chain, key });
    case 'fault-empty-key': return send(res, 200, { fullchain: chain, key: '' });
    case 'fault-no-chain': return send(res, 200, { key });
    case 'fault-mismatch': return send(res, 200, { fullchain: chain, key: otherKey });
    case 'fault-garbage': return send(res, 200, { fullchain: 'not a certificate', key: 'not a key' });
    default:
      if (token in refusedPairs) return send(res, 200, { fullchain: refusedPairs[token].chain, key: refusedPairs[token].key });
      return send(res, 200, { fullchain: chain, key });
  }
}

function handle(req, res) {
  const path = new URL(req.url, 'http://double').pathname;
  let bodyLength = 0;
  req.on('data', (chunk) => { bodyLength += chunk.length; });
  req.on('end', () => {
    if (logFile) {
      const entry = { method: req.method, path, authorization: req.headers.authorization ?? null, bodyLength };
      fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
    }
    if (req.method === 'POST' && path === '/v1/oauth-key/exchange') return exchange(req, res);
    if (req.method === 'GET' && path === '/v1/engine/cert') return engineCert(req, res);
    send(res, 404, { error: { message: 'no such route', code: 'not_found' } });
  });
}

const tlsCert = arg('tls-cert');
const server = tlsCert
  ? https.createServer({ cert: fs.readFileSync(tlsCert), key: fs.readFileSync(arg('tls-key')) }, handle)
  : http.createServer(handle);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (flag('until-stdin-closes')) {
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}
