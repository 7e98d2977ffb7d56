#!/usr/bin/env node
// A second, independent implementation of the message seal, built only on
// Node's crypto module, for cross-checking the engine in tests.
//
//   node seal_peer.mjs seal <recipientPubB64> <plaintextB64>   prints the envelope JSON
//   node seal_peer.mjs open <secretB64> <envelopeJson>         prints the plaintext as base64
//
// Any failure prints a line on stderr and exits with 1.
import crypto from 'node:crypto';
import process from 'node:process';

const ALG = 'x25519+hkdf-sha256+chacha20poly1305';
const INFO = Buffer.from('tolvane-seal-v1', 'utf8');
// DER wrappings of raw X25519 keys (OID 1.3.101.110).
const PKCS8_PREFIX = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_PREFIX = Buffer.from('302a300506032b656e032100', 'hex');

function fail(message) {
  process.stderr.write(`seal_peer: ${message}\n`);
  process.exit(1);
}

// Strict standard base64: Node's decoder is lenient, so the text must be what encoding gives back.
function decode(text, what, size) {
  const raw = Buffer.from(text, 'base64');
  if (raw.toString('base64') !== text) fail(`${what} is not canonical base64`);
  if (size !== undefined && raw.length !== size) fail(`${what} is ${raw.length} bytes, want ${size}`);
  return raw;
}

const privateKey = (raw) => crypto.createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, raw]), format: 'der', type: 'pkcs8' });
const publicKey = (raw) => crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
const rawPublic = (keyObject) => keyObject.export({ format: 'der', type: 'spki' }).subarray(SPKI_PREFIX.length);

function deriveKey(shared, firstPub, secondPub) {
  return Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.concat([firstPub, secondPub]), INFO, 32));
}

function seal(recipientB64, plaintextB64) {
  const recipient = decode(recipientB64, 'recipient key', 32);
  const plaintext = decode(plaintextB64, 'plaintext');
  const eph = crypto.generateKeyPairSync('x25519');
  const epk = rawPublic(eph.publicKey);
  const shared = crypto.diffieHellman({ privateKey: eph.privateKey, publicKey: publicKey(recipient) });
  const key = deriveKey(shared, epk, recipient);
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  const ct = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  return JSON.stringify({ v: 1, alg: ALG, epk: epk.toString('base64'), n: nonce.toString('base64'), ct: ct.toString('base64') });
}

function open(secretB64, envelopeJson) {
  const env = JSON.parse(envelopeJson);
  if (env.v !== 1 || env.alg !== ALG) fail('unsupported version or algorithm');
  const secret = privateKey(decode(secretB64, 'secret key', 32));
  const ownPub = rawPublic(crypto.createPublicKey(secret));
  const epk = decode(env.epk, 'epk', 32);
  const nonce = decode(env.n, 'n', 12);
  const sealed = decode(env.ct, 'ct');
  if (sealed.length < 16) fail('ct shorter than the tag');
  const shared = crypto.diffieHellman({ privateKey: secret, publicKey: publicKey(epk) });
  const key = deriveKey(shared, epk, ownPub);
  const decipher = crypto.createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const plaintext = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  return plaintext.toString('base64');
}

const [command, a, b] = process.argv.slice(2);
try {
  if (command === 'seal' && a !== undefined && b !== undefined) {
    process.stdout.write(seal(a, b) + '\n');
  } else if (command === 'open' && a !== undefined && b !== undefined) {
    process.stdout.write(open(a, b) + '\n');
  } else {
    fail('usage: seal_peer.mjs seal <recipientPubB64> <plaintextB64> | open <secretB64> <envelopeJson>');
  }
} catch (e) {
  fail(e.message);
}
