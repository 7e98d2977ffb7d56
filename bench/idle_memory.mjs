// What an idle connection of each kind holds in the engine (not run by CI).
//
// For each kind, a fresh engine with its real limits; BENCH_IDLE_CONNECTIONS (default 900)
// connections of that kind are opened and left idle; the engine's VmRSS a second after the
// last one, less its VmRSS before the first, divided by the count, is the figure. The kinds:
// a TCP connection before its ClientHello, TLS done and no request, HTTP/1.1 after one call,
// HTTP/2 after one call, HTTP/2 after a request without the token, the HTTP/2 preface only, and
// the HTTP/2 preface followed by the first 10 bytes of a TLS record that never ends. Every kind
// is opened well within the handshake and first-request limits.
//
//   node bench/idle_memory.mjs     # BENCH_ENGINE (default build/tolvane-kubernetes)
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import tls from 'node:tls';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.TOLVANE_ENGINE ||= process.env.BENCH_ENGINE || path.join(root, 'build', 'tolvane-kubernetes');
const { fileScope, startServingEngine } = await import(path.join(root, 'tests/e2e/lib/engine.mjs'));
const { servicePath } = await import(path.join(root, 'tests/e2e/lib/proto.mjs'));
const { H2_OPENING, frame, rawConnect } = await import(path.join(root, 'tests/e2e/lib/raw.mjs'));

const COUNT = Number(process.env.BENCH_IDLE_CONNECTIONS || 900);
const BATCH = 50;
const rssKib = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

const call = (e, token) => ({
  ':method': 'POST',
  ':path': servicePath('GetUpdateStatus'),
  'content-type': 'application/grpc-web+proto',
  'x-grpc-web': '1',
  ...(token ? { 'x-tolvane-local-token': e.token } : {}),
});

async function h2After(e, token) {
  const session = http2.connect(`https://127.0.0.1:${e.port}`, { ca: e.ca, servername: 'localhost' });
  let failure;
  session.on('error', (err) => (failure = err));
  const stream = session.request(call(e, token));
  stream.on('error', (err) => (failure ??= err));
  stream.end(frame(0, ''));
  let status;
  stream.on('response', (headers) => (status = headers[':status']));
  stream.resume();
  await new Promise((resolve) => stream.on('close', resolve));
  if (status === undefined) throw new Error(`HTTP/2 call failed: ${failure?.message ?? 'no answer'}`);
  return { destroy: () => session.destroy() };
}

async function h1After(e) {
  const conn = await rawConnect({ port: e.port, ca: e.ca });
  const body = frame(0, '');
  const head = [`POST ${servicePath('GetUpdateStatus')} HTTP/1.1`, `Host: localhost:${e.port}`, 'content-type: application/grpc-web+proto',
    'x-grpc-web: 1', `x-tolvane-local-token: ${e.token}`, `content-length: ${body.length}`].join('\r\n');
  await conn.write(Buffer.concat([Buffer.from(`${head}\r\n\r\n`), body]));
  if (!(await conn.until(() => conn.received.includes('grpc-status'), 20000))) throw new Error('HTTP/1.1 call not answered');
  return conn;
}

// The preface over TLS, then, on the TCP socket beneath, the first 10 bytes of a 16 KiB
// application record: the engine holds the part it has for as long as the client likes.
async function partialRecord(e) {
  const raw = net.connect(e.port, '127.0.0.1');
  await new Promise((resolve, reject) => raw.once('connect', resolve).once('error', reject));
  const socket = tls.connect({ socket: raw, ca: e.ca, servername: 'localhost', ALPNProtocols: ['h2'] });
  await new Promise((resolve, reject) => socket.once('secureConnect', resolve).once('error', reject));
  socket.on('error', () => {});
  await new Promise((resolve) => socket.write(H2_OPENING, resolve));
  await sleep(20);
  await new Promise((resolve) => raw.write(Buffer.from('1703034000000000000000', 'hex').subarray(0, 10), resolve));
  return { destroy: () => socket.destroy() };
}

const KINDS = [
  { name: 'TCP, before its ClientHello', open: (e) => rawConnect({ port: e.port, secure: false }) },
  { name: 'TLS done, no request', open: (e) => rawConnect({ port: e.port, ca: e.ca }) },
  { name: 'HTTP/1.1 after one call', open: h1After },
  { name: 'HTTP/2 after one call', open: (e) => h2After(e, true) },
  { name: 'HTTP/2 after a request without the token', open: (e) => h2After(e, false) },
  {
    name: 'HTTP/2 preface only',
    open: async (e) => {
      const conn = await rawConnect({ port: e.port, ca: e.ca, alpn: ['h2'] });
      await conn.write(H2_OPENING);
      return conn;
    },
  },
  { name: 'HTTP/2 preface, then part of a record', open: partialRecord },
];

const rows = [];
for (const kind of KINDS) {
  const scope = fileScope();
  try {
    const engine = await startServingEngine(scope, {});
    await sleep(1000);
    const before = rssKib(engine.pid);
    const started = Date.now();
    const held = [];
    for (let i = 0; i < COUNT; i += BATCH) {
      held.push(...(await Promise.all(Array.from({ length: Math.min(BATCH, COUNT - i) }, () => kind.open(engine)))));
    }
    const openedIn = Date.now() - started;
    await sleep(1000);
    const after = rssKib(engine.pid);
    rows.push({ kind: kind.name, before, after, perConnection: (after - before) / COUNT, openedIn });
    held.forEach((c) => c.destroy());
  } finally {
    await scope.cleanup();
  }
}

console.log(`idle memory per connection, ${COUNT} connections of each kind, each on a fresh engine (${new Date().toISOString().slice(0, 10)})`);
console.log('kind                                          VmRSS before KiB   after KiB   KiB a connection   opened in ms');
for (const r of rows) {
  console.log(`${r.kind.padEnd(46)}${String(r.before).padStart(16)}${String(r.after).padStart(12)}${r.perConnection.toFixed(1).padStart(19)}${String(r.openedIn).padStart(15)}`);
}
const worst = Math.max(...rows.map((r) => r.perConnection));
console.log(`largest: ${worst.toFixed(1)} KiB a connection; at the cap of 1000 connections about ${((worst * 1000) / 1024).toFixed(1)} MiB`);
