// The client side of a sealed session in the browser: X25519 from WebCrypto, HKDF-SHA256 and
// ChaCha20-Poly1305 from @noble. Every message carries its own ephemeral key and nonce.
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';

const ALG = 'x25519+hkdf-sha256+chacha20poly1305';
const INFO = new TextEncoder().encode('tolvane-seal-v1');
const X25519 = { name: 'X25519' };

export function toBase64(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

export function fromBase64(text) {
  const raw = atob(text);
  return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}

const concat = (a, b) => {
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
};

const rawPublic = async (key) => new Uint8Array(await crypto.subtle.exportKey('raw', key));
const importPublic = (raw) => crypto.subtle.importKey('raw', raw, X25519, true, []);
const sharedSecret = async (privateKey, peerRaw) =>
  new Uint8Array(await crypto.subtle.deriveBits({ ...X25519, public: await importPublic(peerRaw) }, privateKey, 256));

// The salt puts the ephemeral key first and the recipient's second, on both sides.
const deriveKey = (shared, ephemeralPub, recipientPub) => hkdf(sha256, shared, concat(ephemeralPub, recipientPub), INFO, 32);

// A key pair whose secret never leaves WebCrypto: { privateKey, pub } with `pub` raw bytes.
export async function clientKeys() {
  const pair = await crypto.subtle.generateKey(X25519, false, ['deriveBits']);
  return { privateKey: pair.privateKey, pub: await rawPublic(pair.publicKey) };
}

// The envelope JSON text that seals `plaintext` to the raw public key `recipient`.
export async function seal(recipient, plaintext) {
  const eph = await crypto.subtle.generateKey(X25519, false, ['deriveBits']);
  const epk = await rawPublic(eph.publicKey);
  const key = deriveKey(await sharedSecret(eph.privateKey, recipient), epk, recipient);
  const nonce = crypto.getRandomValues(new Uint8Array(12));
  const ct = chacha20poly1305(key, nonce).encrypt(plaintext);
  key.fill(0);
  return JSON.stringify({ v: 1, alg: ALG, epk: toBase64(epk), n: toBase64(nonce), ct: toBase64(ct) });
}

// The plaintext of an envelope JSON text, opened with our keys; throws when it does not open.
export async function open(keys, envelopeText) {
  const env = JSON.parse(envelopeText);
  if (env === null || env.v !== 1 || env.alg !== ALG) throw new Error('not a sealed envelope');
  const epk = fromBase64(env.epk);
  const key = deriveKey(await sharedSecret(keys.privateKey, epk), epk, keys.pub);
  try {
    return chacha20poly1305(key, fromBase64(env.n)).decrypt(fromBase64(env.ct));
  } finally {
    key.fill(0);
  }
}
