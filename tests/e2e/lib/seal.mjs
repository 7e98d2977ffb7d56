// The client side of a sealed session, on Node's crypto alone: X25519, HKDF-SHA256 and
// ChaCha20-Poly1305 envelopes, as tests/tools/seal_peer.mjs does it.
import crypto from 'node:crypto';

const ALG = 'x25519+hkdf-sha256+chacha20poly1305';
const INFO = Buffer.from('tolvane-seal-v1', 'utf8');
const PKCS8_PREFIX = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');

const privateKey = (raw) =>
  crypto.createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, raw]), format: 'der', type: 'pkcs8' });
const publicKey = (raw) =>
  crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
const rawPublic = (keyObject) => keyObject.export({ format: 'der', type: 'spki' }).subarray(SPKI_PREFIX.length);
const deriveKey = (shared, firstPub, secondPub) =>
  Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.concat([firstPub, secondPub]), INFO, 32));

// A fresh key pair: { secret, pub } as raw 32-byte buffers.
export function keyPair() {
  const pair = crypto.generateKeyPairSync('x25519');
  const secret = pair.privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(PKCS8_PREFIX.length);
  return { secret: Buffer.from(secret), pub: Buffer.from(rawPublic(pair.publicKey)) };
}

// The envelope JSON text that seals `plaintext` to the raw public key `recipient`.
export function seal(recipient, plaintext) {
  const eph = crypto.generateKeyPairSync('x25519');
  const epk = rawPublic(eph.publicKey);
  const shared = crypto.diffieHellman({ privateKey: eph.privateKey, publicKey: publicKey(recipient) });
  const key = deriveKey(shared, epk, recipient);
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  const ct = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  return JSON.stringify({ v: 1, alg: ALG, epk: epk.toString('base64'), n: nonce.toString('base64'), ct: ct.toString('base64') });
}

// The plaintext of an envelope JSON text, opened with the raw secret key; throws when it does not open.
export function open(secret, envelopeText) {
  const env = JSON.parse(envelopeText);
  if (env.v !== 1 || env.alg !== ALG) throw new Error('unsupported envelope');
  const key0 = privateKey(secret);
  const ownPub = rawPublic(crypto.createPublicKey(key0));
  const epk = Buffer.from(env.epk, 'base64');
  const sealed = Buffer.from(env.ct, 'base64');
  const shared = crypto.diffieHellman({ privateKey: key0, publicKey: publicKey(epk) });
  const key = deriveKey(shared, epk, ownPub);
  const decipher = crypto.createDecipheriv('chacha20-poly1305', key, Buffer.from(env.n, 'base64'), { authTagLength: 16 });
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
}
