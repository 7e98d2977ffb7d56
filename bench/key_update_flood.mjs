// The engine under key-update floods (not run by CI).
//
// Starts the engine with its real limits and runs tests/tools/key_update_flood against it twice:
// BENCH_FLOODERS (default 16) connections without the token for BENCH_FLOOD_S (default 10)
// seconds while, every half second, 16 newcomer calls on fresh connections (both HTTP versions)
// are timed; then 2 connections with the token that each ask over HTTP/1.1 for four 3 MiB answers,
// never read it and flood meanwhile, for the same time, with the engine's VmRSS sampled every
// 100 ms. Prints the flood client's totals, the newcomers' waits and the growth.
//
//   node bench/key_update_flood.mjs   # BENCH_ENGINE (default build/tolvane-kubernetes),
//                                     # BENCH_FLOOD (default build/key_update_flood)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.TOLVANE_ENGINE ||= process.env.BENCH_ENGINE || path.join(root, 'build', 'tolvane-kubernetes');
const floodExe = process.env.BENCH_FLOOD || path.join(root, 'build', 'key_update_flood');
const { fileScope, startServingEngine } = await import(path.join(root, 'tests/e2e/lib/engine.mjs'));
const { encode, engineClient, servicePath } = await import(path.join(root, 'tests/e2e/lib/proto.mjs'));
const { frame } = await import(path.join(root, 'tests/e2e/lib/raw.mjs'));

const SECONDS = Number(process.env.BENCH_FLOOD_S || 10);
const FLOODERS = Number(process.env.BENCH_FLOODERS || 16);
const rssKib = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
function flood(e, connections, flags = [], onStart = () => {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(floodExe, [String(e.port), String(SECONDS), String(connections), ...flags], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    let started = false;
    child.stdout.on('data', (d) => {
      out += d;
      if (!started && out.includes('flooding\n')) {
        started = true;
        onStart();
      }
    });
    child.on('close', (code) => (code === 0 ? resolve(JSON.parse(out.trim().split('\n').at(-1))) : reject(new Error(`flood client ended with ${code}`))));
  });
}

const scope = fileScope();
try {
  const engine = await startServingEngine(scope, {});
  const client = (httpVersion) => engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion });
  async function newcomer(httpVersion) {
    const c = client(httpVersion);
    const started = Date.now();
    try {
      await c.getUpdateStatus({}, { signal: AbortSignal.timeout(SECONDS * 3000) });
      return Date.now() - started;
    } finally {
      c.close();
    }
  }
  const started = Date.now();
  const flooding = flood(engine, FLOODERS);
  await sleep(1000);
  const waits = [];
  while (Date.now() - started < SECONDS * 1000 - 3000) {
    waits.push(...(await Promise.all(Array.from({ length: 16 }, (_, i) => newcomer(i % 2 ? '2' : '1.1')))));
    await sleep(500);
  }
  const totals = await flooding;
  waits.sort((a, b) => a - b);
  console.log(`flood of ${FLOODERS} connections, ${SECONDS} s: ${JSON.stringify(totals)}; ${waits.length} newcomers: median ${waits[waits.length >> 1]} ms, longest ${waits.at(-1)} ms, over 1 s: ${waits.filter((w) => w > 1000).length}`);

  const setter = client('2');
  await setter.cacheSet({ key: 'big', value: 'v'.repeat(3 * 1024 * 1024) });
  setter.close();
  const message = frame(0, encode('CacheGetRequest', { key: 'big' }));
  const head = [`POST ${servicePath('CacheGet')} HTTP/1.1`, `Host: localhost:${engine.port}`, 'content-type: application/grpc-web+proto', 'x-grpc-web: 1',
    `x-tolvane-local-token: ${engine.token}`, `content-length: ${message.length}`].join('\r\n');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-flood-'));
  const file = path.join(dir, 'request');
  // Four answers in a row: more than the kernel buffers between the two ends hold.
  fs.writeFileSync(file, Buffer.concat(Array.from({ length: 4 }, () => [Buffer.from(`${head}\r\n\r\n`), message]).flat()));
  // Growth counts from when the key updates begin, the answers being written by then.
  let before;
  let highest = 0;
  const sampling = setInterval(() => before !== undefined && (highest = Math.max(highest, rssKib(engine.pid))), 100);
  const quiet = await flood(engine, 2, ['--no-read', '--once', '--send', file, '--pause-ms', '2000'], () => (highest = before = rssKib(engine.pid)));
  clearInterval(sampling);
  await sleep(1000);
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`flood of 2 connections whose 4 x 3 MiB answers are not read, HTTP/1.1, ${SECONDS} s: ${JSON.stringify(quiet)}; VmRSS ${before} KiB before, at most ${highest} KiB (+${((highest - before) / 1024).toFixed(1)} MiB), ${rssKib(engine.pid)} KiB a second after`);
} finally {
  await scope.cleanup();
}
