// Clients that misbehave on purpose, as any local process or web page may: descriptors used up,
// HTTP/1.1 lines without end, large bodies that a refused request never finishes, messages over
// the limit, transfer codings that would smuggle a request, oversized trailers, and connections
// that go silent. Around each, a well-behaved client is still served (or is within the time
// limit that frees the engine for it), the engine's resident memory stays within a small bound,
// and nothing a client sent is recorded as an internal failure.
//
// The time limits are shortened for this file through test-only settings, read only in builds
// with test hooks; one engine runs with the real ones. Resident memory under the sanitizers:
// freed blocks sit in a quarantine, so these engines run with a small one.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http2 from 'node:http2';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { HTTP_VERSIONS, clientsOf, closeAll, openStream } from './lib/calls.mjs';
import { startKubeApi } from './lib/doubles.mjs';
import { engineCpuSeconds, fileScope, repoDir, startServingEngine } from './lib/engine.mjs';
import { encode, engineClient, servicePath } from './lib/proto.mjs';
import { H2_OPENING, clientHello, frame, h2Open, http1Responses, pumpInto, rawConnect, trailers } from './lib/raw.mjs';
import { openSocketCrowd } from './lib/socket_crowd.mjs';

// The shortened time limits (ms) and the slack allowed past them on a busy machine.
const LIMITS = { handshake: 1000, firstRequest: 2000, stall: 1500, idle: 2500 };
const SLACK_MS = 3000;
// The file's engines keep a long handshake limit, so that a well-behaved client's handshake is
// never cut on a busy machine; only the case that tests that limit has an engine with the short one.
const LONG_HANDSHAKE_MS = 30000;
const shortLimits = {
  TOLVANE_TEST_HANDSHAKE_TIMEOUT_MS: String(LONG_HANDSHAKE_MS),
  TOLVANE_TEST_FIRST_REQUEST_TIMEOUT_MS: String(LIMITS.firstRequest),
  TOLVANE_TEST_REQUEST_STALL_TIMEOUT_MS: String(LIMITS.stall),
  TOLVANE_TEST_IDLE_TIMEOUT_MS: String(LIMITS.idle),
};
const hooks = process.env.TOLVANE_E2E_TEST_HOOKS !== '0';
const needsHooks = hooks ? false : 'the engine was built without TOLVANE_TEST_HOOKS';

// Growth of the engine's resident memory allowed in a case; each sends tens of megabytes.
const MAX_GROWTH_MIB = 24;
// How long a refusal may take to come; it is due as soon as the request's head is in.
const ANSWER_MS = 5000;
const MESSAGE_LIMIT = 4 * 1024 * 1024;
const tooLarge = (found) => `Error, decoded message length too large: found ${found} bytes, the limit is: ${MESSAGE_LIMIT} bytes`;
const TOO_LARGE = /^Error, decoded message length too large: found \d+ bytes, the limit is: 4194304 bytes$/;
const FOREIGN_ORIGIN = 'https://evil.example';
const ZEROS = Buffer.alloc(64 * 1024);

const asanOptions = `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=4:thread_local_quarantine_size_kb=64`;
// Without the sanitizers, glibc's moving threshold would keep large freed buffers in the heap
// for reuse, and a later case's growth would hide in them: large blocks are mapped and given
// back on their own.
const memoryEnv = { ASAN_OPTIONS: asanOptions, MALLOC_MMAP_THRESHOLD_: '131072' };

const scope = fileScope();
let kube;
let engine;
let clients;

before(async () => {
  kube = await startKubeApi(scope);
  engine = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig, ...memoryEnv, ...shortLimits } });
  clients = clientsOf(engine);
});
after(async () => {
  closeAll(clients);
  await scope.cleanup();
});

const rssKib = (e = engine) => Number(fs.readFileSync(`/proc/${e.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]);
const mib = (kib) => (kib / 1024).toFixed(1);
const fds = (e) => fs.readdirSync(`/proc/${e.pid}/fd`).length;

// The engine's resident memory around a case: hold() notes it while the case's connections
// are still there, check() once they are gone. The growth counts from the lower of before and
// after: what an earlier case let go may still have been on its way out when this one began.
async function memoryWatch(e = engine) {
  const before = rssKib(e);
  let held;
  return {
    hold: () => (held = rssKib(e)),
    async check(what) {
      held ??= rssKib(e);
      await sleep(500);
      const after = rssKib(e);
      const grown = held - Math.min(before, after);
      console.log(`hostile: ${what}: engine RSS ${mib(before)} MiB before, ${mib(held)} MiB held, ${mib(after)} MiB after (+${mib(grown)} MiB)`);
      assert.ok(grown < MAX_GROWTH_MIB * 1024, `${what}: the engine grew by ${mib(grown)} MiB`);
    },
  };
}

function checkNoPanic(e = engine) {
  const log = e.file('engine.log');
  const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
  assert.doesNotMatch(text, /\[panic\]/, 'a client\'s input was recorded as an internal failure');
}

// A well-behaved call on each HTTP version, each on a new connection: answered within `ms`.
async function served(e = engine, ms = 10000) {
  for (const httpVersion of HTTP_VERSIONS) {
    const client = engineClient({ port: e.port, ca: e.ca, token: e.token, httpVersion });
    const started = Date.now();
    try {
      const status = await client.getUpdateStatus({}, { signal: AbortSignal.timeout(ms) });
      assert.equal(status.currentVersion, '0.0.4');
    } catch (err) {
      assert.fail(`a well-behaved call over HTTP/${httpVersion} failed after ${Date.now() - started} ms: ${err.message}`);
    } finally {
      client.close();
    }
  }
}

// The gRPC status of a gRPC-Web answer, from its trailer frame, the message decoded.
function grpcOf(answer) {
  let t;
  try {
    t = trailers(answer.body);
  } catch {
    return { code: undefined, message: `HTTP ${answer.status}, body ${JSON.stringify(answer.body.toString('latin1').slice(0, 200))}` };
  }
  return { code: t['grpc-status'], message: decodeURIComponent(t['grpc-message'] ?? '') };
}

const connect = (options = {}, e = engine) => rawConnect({ port: e.port, ca: e.ca, ...options });
function h2Session(e = engine) {
  const session = http2.connect(`https://127.0.0.1:${e.port}`, { ca: e.ca, servername: 'localhost' });
  session.on('error', () => {});
  return session;
}
// Resolves once the session is connected; a session that ends first fails the case at once.
function h2Connected(session) {
  return new Promise((resolve, reject) => {
    if (session.connecting === false && !session.destroyed) return resolve();
    session.once('connect', resolve);
    session.once('close', () => reject(new Error('the HTTP/2 session ended before it was connected')));
  });
}
const head = (lines) => `${lines.join('\r\n')}\r\n\r\n`;
const postHead = (method, extra = []) =>
  [`POST ${servicePath(method)} HTTP/1.1`, `Host: localhost:${engine.port}`, 'content-type: application/grpc-web+proto', 'x-grpc-web: 1', ...extra];
// The first whole HTTP/1.1 response of a connection.
const firstResponse = (conn) => http1Responses(conn.received)[0];

describe('HTTP/1.1 lines without end', () => {
  const token = () => `x-tolvane-local-token: ${engine.token}`;
  const chunkedPost = () => head([...postHead('GetUpdateStatus', [token()]), 'transfer-encoding: chunked']);
  const ENDLESS = [
    { what: 'request line', start: () => 'GET /', filler: 'a' },
    { what: 'header line', start: () => `${postHead('GetUpdateStatus').join('\r\n')}\r\nx-endless: `, filler: 'a' },
    { what: 'chunk extension', start: () => `${chunkedPost()}5;ext=`, filler: 'a' },
    { what: 'trailer line', start: () => `${chunkedPost()}5\r\n${frame(0, '').toString('latin1')}\r\n0\r\nx-endless: `, filler: 'a' },
  ];
  const BYTES = 64 * 1024 * 1024;
  // Past every bound on a piece of the head or of the chunk framing, and small enough to go out
  // in one write: the answer then comes after the last byte sent, not while more is being sent
  // (a write after the engine closed would reset the connection and lose the answer).
  const PAST_THE_BOUND = 40 * 1024;

  for (const { what, start, filler } of ENDLESS) {
    test(`an endless ${what}: 431 or 400, then the connection closes; the engine stops reading`, { timeout: 60000 }, async () => {
      const meanwhile = served();
      const answered = await connect();
      await answered.write(start() + filler.repeat(PAST_THE_BOUND));
      await answered.until(() => answered.closed, 5000);
      const answer = firstResponse(answered);
      answered.destroy();

      // Sent without pause: the engine must stop reading and keep nothing of it.
      const memory = await memoryWatch();
      const flooded = await connect();
      await flooded.write(start());
      const sent = await flooded.pump(Buffer.alloc(64 * 1024, filler), BYTES, { stop: () => flooded.size > 0 });
      await flooded.until(() => flooded.closed, 5000);
      memory.hold();
      flooded.destroy();
      await memory.check(`endless ${what}, ${mib(sent / 1024)} MiB sent`);
      await meanwhile;

      assert.ok(answer, `no answer after ${PAST_THE_BOUND} bytes`);
      assert.ok([400, 431].includes(answer.status), `answered ${answer.status}`);
      assert.ok(answered.closed, 'the connection stayed open');
      assert.ok(flooded.closed && sent < BYTES, `the engine read all of ${mib(sent / 1024)} MiB`);
      // Whatever it answered there, it is the refusal.
      const late = firstResponse(flooded);
      if (late) assert.ok([400, 431].includes(late.status), `answered ${late.status}`);
    });
  }
});

describe('refusal before the body', () => {
  const ANNOUNCED = 48_000_000; // the Content-Length of each body
  const PART = 16 * 1024 * 1024; // what is sent of it
  const UPLOADS = 4; // bodies at once: HTTP/1.1 connections, or streams of one HTTP/2 connection
  const REFUSALS = [
    {
      what: 'without a token',
      headers: () => ({}),
      check: (a) => {
        assert.equal(a.status, 200);
        assert.deepEqual(grpcOf(a), { code: '16', message: 'no credential presented' });
      },
    },
    {
      what: 'from a foreign origin',
      headers: () => ({ origin: FOREIGN_ORIGIN }),
      check: (a) => {
        assert.equal(a.status, 403);
        assert.equal(a.body.length, 0);
      },
    },
    {
      what: 'with the token, announcing more than the message limit',
      headers: () => ({ 'x-tolvane-local-token': engine.token }),
      check: (a) => {
        assert.equal(a.status, 200);
        const { code, message } = grpcOf(a);
        assert.equal(code, '11', message);
        assert.match(message, TOO_LARGE);
      },
    },
  ];

  // Sends one request head over HTTP/1.1; gives { answer (null: none in time), send }, where
  // send() then writes PART of the body and gives the bytes the engine took.
  async function upload11(headers) {
    const conn = await connect();
    const extra = Object.entries(headers).map(([k, v]) => `${k}: ${v}`);
    await conn.write(head([...postHead('GetUpdateStatus', extra), `content-length: ${ANNOUNCED}`]));
    const answer = conn.until(() => firstResponse(conn), ANSWER_MS).then((ok) => (ok ? firstResponse(conn) : null));
    return { answer, send: () => conn.pump(ZEROS, PART), close: () => conn.destroy() };
  }

  function upload2(session, headers) {
    const { stream, answer } = h2Open(session, {
      ':method': 'POST',
      ':path': servicePath('GetUpdateStatus'),
      'content-type': 'application/grpc-web+proto',
      'content-length': String(ANNOUNCED),
      ...headers,
    });
    return {
      answer: Promise.race([answer, sleep(ANSWER_MS).then(() => null)]),
      send: () => pumpInto(stream, ZEROS, PART),
      close: () => stream.close(),
    };
  }

  for (const version of HTTP_VERSIONS) {
    for (const { what, headers, check } of REFUSALS) {
      test(`HTTP/${version}: ${UPLOADS} unfinished ${ANNOUNCED / 1e6} MB bodies ${what}: answered at once, nothing kept`, { timeout: 60000 }, async () => {
        const memory = await memoryWatch();
        const started = Date.now();
        const session = version === '2' ? h2Session() : null;
        const uploads = [];
        let answers;
        let answeredIn;
        let sent;
        let later; // a well-behaved call on the same HTTP/2 connection afterwards
        try {
          for (let i = 0; i < UPLOADS; i++) uploads.push(session ? upload2(session, headers()) : await upload11(headers()));
          const meanwhile = served();
          // The answer is due before any byte of the body.
          answers = await Promise.all(uploads.map((u) => u.answer));
          answeredIn = Date.now() - started;
          // The body then comes all the same: the engine does not keep it.
          sent = await Promise.all(uploads.map((u) => u.send()));
          await sleep(300);
          memory.hold();
          await meanwhile;
          if (session) {
            const { stream, answer } = h2Open(session, {
              ':method': 'POST',
              ':path': servicePath('GetUpdateStatus'),
              'content-type': 'application/grpc-web+proto',
              'x-tolvane-local-token': engine.token,
            });
            stream.end(frame(0, ''));
            later = await Promise.race([answer, sleep(ANSWER_MS).then(() => null)]);
          }
        } finally {
          uploads.forEach((u) => u.close());
          session?.destroy();
        }
        await memory.check(`HTTP/${version} bodies ${what}, answered within ${answeredIn} ms, then ${sent.map((n) => mib(n / 1024)).join(' / ')} MiB sent`);
        answers.forEach((a, i) => {
          assert.ok(a, `body ${i}: no answer within ${ANSWER_MS} ms (the engine waits for the body)`);
          check(a);
        });
        if (session) {
          assert.ok(later, 'the HTTP/2 connection no longer answers');
          assert.equal(grpcOf(later).code, '0');
        }
      });
    }
  }
});

describe('messages over the limit', () => {
  const AFTER = 32 * 1024 * 1024; // of the message sent after the answer, which the engine must not keep

  // A body that opens with a frame announcing `length` bytes, without a Content-Length: over
  // HTTP/1.1 in chunks, over HTTP/2 as it comes. The answer is due after the frame's prefix;
  // when none comes, the `payload` bytes of the message follow, and the end of the body (to
  // see what an engine that waits for the body answers). Gives { answer, answeredIn, sent }.
  async function announce(version, length, payload, hold) {
    const prefix = frame(0, '');
    prefix.writeUInt32BE(length, 1);
    const started = Date.now();
    if (version === '1.1') {
      const conn = await connect();
      await conn.write(head([...postHead('CacheGet', [`x-tolvane-local-token: ${engine.token}`]), 'transfer-encoding: chunked']));
      await conn.write(Buffer.concat([Buffer.from('5\r\n'), prefix, Buffer.from('\r\n')]));
      const piece = Buffer.alloc(50_000); // the message sizes below are multiples of it
      const chunk = Buffer.concat([Buffer.from(`${piece.length.toString(16)}\r\n`), piece, Buffer.from('\r\n')]);
      const send = (bytes, stop) => conn.pump(chunk, (bytes / piece.length) * chunk.length, { stop }).then((n) => (n / chunk.length) * piece.length);
      let sent = 0;
      let answered = await conn.until(() => firstResponse(conn) || conn.closed, ANSWER_MS);
      const answeredIn = Date.now() - started;
      if (!answered && payload) {
        sent = await send(payload, () => conn.size > 0);
        if (sent === payload) await conn.write('0\r\n\r\n');
        answered = await conn.until(() => firstResponse(conn) || conn.closed, 120000);
      } else if (answered && payload) {
        sent = await send(AFTER);
      }
      hold();
      conn.destroy();
      return { answer: answered ? firstResponse(conn) : null, answeredIn, sent };
    }
    const session = h2Session();
    try {
      const { stream, answer } = h2Open(session, {
        ':method': 'POST',
        ':path': servicePath('CacheGet'),
        'content-type': 'application/grpc-web+proto',
        'x-tolvane-local-token': engine.token,
      });
      stream.write(prefix);
      let got = await Promise.race([answer, sleep(ANSWER_MS).then(() => undefined)]);
      const answeredIn = Date.now() - started;
      let sent = 0;
      if (got === undefined && payload) {
        sent = await pumpInto(stream, ZEROS, payload);
        if (sent === payload && !stream.destroyed) stream.end();
        got = await Promise.race([answer, sleep(120000).then(() => null)]);
      } else if (got && payload) {
        sent = await pumpInto(stream, ZEROS, AFTER);
      }
      hold();
      return { answer: got ?? null, answeredIn, sent };
    } finally {
      session.destroy();
    }
  }

  const CASES = [
    { what: 'a frame announcing one byte over the limit, nothing behind it', length: MESSAGE_LIMIT + 1, payload: 0 },
    { what: 'a 200 MB message', length: 200_000_000, payload: 200_000_000 },
  ];
  for (const version of HTTP_VERSIONS) {
    for (const { what, length, payload } of CASES) {
      test(`HTTP/${version}: ${what}: status 11 at once, the rest not kept`, { timeout: 180000 }, async () => {
        const memory = await memoryWatch();
        const { answer, answeredIn, sent } = await announce(version, length, payload, memory.hold);
        const status = answer ? grpcOf(answer) : undefined;
        await memory.check(`HTTP/${version}, ${what}: ${status ? `${status.code} "${status.message}"` : 'no answer'} after ${answeredIn} ms, ${mib(sent / 1024)} MiB of the message sent`);
        assert.ok(answer, 'no answer');
        assert.deepEqual(status, { code: '11', message: tooLarge(length) });
        assert.ok(answeredIn < ANSWER_MS, `answered only once the message was sent (${answeredIn} ms)`);
        await served();
      });
    }
  }
});

describe('transfer codings', () => {
  // The final coding must be chunked (anything else leaves the body's end unknown); a coding
  // under the chunks is one the engine does not decode. The request behind would hand out the
  // handshake token.
  const CODINGS = [
    { coding: 'chunked, gzip', status: 400 },
    { coding: 'xchunked', status: 400 },
    { coding: 'gzip', status: 400 },
    { coding: 'gzip, chunked', status: 501, body: '0\r\n\r\n' },
  ];
  for (const { coding, status, body = '' } of CODINGS) {
    test(`"Transfer-Encoding: ${coding}" with a request smuggled behind: ${status}, then the connection closes`, { timeout: 30000 }, async () => {
      const memory = await memoryWatch();
      const conn = await connect();
      const smuggled = head(['GET /tolvane/handshake HTTP/1.1', `Host: localhost:${engine.port}`]);
      await conn.write(head([...postHead('GetUpdateStatus'), `transfer-encoding: ${coding}`]) + body + smuggled);
      await conn.until(() => conn.closed, 5000);
      const answers = http1Responses(conn.received);
      const leaked = conn.received.toString('latin1').includes(engine.token);
      console.log(`hostile: Transfer-Encoding ${coding}: answered ${answers.map((a) => a.status).join(', ')}; ${conn.closed ? 'closed' : 'left open'}${leaked ? '; the smuggled request was served' : ''}`);
      conn.destroy();
      await served();
      await memory.check(`Transfer-Encoding ${coding}`);
      assert.deepEqual(answers.map((a) => a.status), [status]);
      assert.ok(conn.closed, 'the connection stayed open');
      assert.ok(!leaked, 'the smuggled request was served');
    });
  }
});

describe('oversized trailers', () => {
  for (const size of [65_534, 70_000]) {
    test(`a trailer value of ${size.toLocaleString('en')} bytes: an error answer or a close, and no internal failure`, { timeout: 30000 }, async () => {
      const memory = await memoryWatch();
      const conn = await connect();
      const body = frame(0, '').toString('latin1');
      await conn.write(
        `${head([...postHead('GetUpdateStatus', [`x-tolvane-local-token: ${engine.token}`]), 'transfer-encoding: chunked'])}` +
          `5\r\n${body}\r\n0\r\nx-large: ${'t'.repeat(size)}\r\n\r\n`,
      );
      await conn.until(() => conn.closed || firstResponse(conn), 5000);
      const answer = firstResponse(conn);
      await conn.until(() => conn.closed, 5000);
      conn.destroy();
      const log = engine.file('engine.log');
      const panics = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter((l) => l.includes('[panic]')).length : 0;
      console.log(`hostile: a trailer value of ${size} bytes: ${answer ? `answered ${answer.status}` : 'no answer'}, ${conn.closed ? 'closed' : 'left open'}; ${panics} [panic] lines in engine.log`);
      if (answer) assert.ok(answer.status >= 400, `answered ${answer.status}`);
      else assert.ok(conn.closed, 'neither answered nor closed');
      await served();
      await memory.check(`a trailer value of ${size} bytes`);
      checkNoPanic();
    });
  }
});

describe('time limits', { concurrency: true, skip: needsHooks }, () => {
  // Each connection is closed by the engine within the limit that applies (plus slack), counted
  // from its last sign of life.
  // The engine of the case that tests the handshake limit: every limit short.
  let short;
  before(async () => {
    short = await startServingEngine(scope, {
      env: { KUBECONFIG: kube.kubeconfig, ...memoryEnv, ...shortLimits, TOLVANE_TEST_HANDSHAKE_TIMEOUT_MS: String(LIMITS.handshake) },
    });
  });
  const SILENT = [
    { what: 'a TCP connection that sends nothing', limit: LIMITS.handshake, open: (e) => connect({ secure: false }, e) },
    {
      what: 'a TLS handshake stopped half-way',
      limit: LIMITS.handshake,
      open: async (e) => {
        const conn = await connect({ secure: false }, e);
        await conn.write(await clientHello());
        return conn;
      },
    },
    { what: 'a TLS connection that sends nothing', limit: LIMITS.firstRequest, open: (e) => connect({}, e) },
    {
      what: 'the HTTP/2 preface, then nothing',
      limit: LIMITS.firstRequest,
      open: async (e) => {
        const conn = await connect({ alpn: ['h2'] }, e);
        await conn.write(H2_OPENING);
        return conn;
      },
    },
    {
      what: 'a request head trickled one byte a second',
      limit: LIMITS.firstRequest,
      open: async (e) => {
        const conn = await connect({}, e);
        const text = head([...postHead('GetUpdateStatus'), `x-tolvane-local-token: ${e.token}`]);
        (async () => {
          for (let i = 0; i < text.length && !conn.closed; i++) {
            await conn.write(text[i]);
            await sleep(1000);
          }
        })();
        return conn;
      },
      fromStart: true,
    },
    {
      what: 'a Content-Length larger than the body sent',
      limit: Math.max(LIMITS.firstRequest, LIMITS.stall),
      open: async (e) => {
        const conn = await connect({}, e);
        await conn.write(head([...postHead('GetUpdateStatus', [`x-tolvane-local-token: ${e.token}`]), 'content-length: 100']) + frame(0, '').toString('latin1'));
        return conn;
      },
    },
    {
      what: 'an idle HTTP/1.1 keep-alive connection',
      limit: LIMITS.idle,
      open: async (e) => {
        const conn = await connect({}, e);
        await conn.write(head([...postHead('GetUpdateStatus', [`x-tolvane-local-token: ${e.token}`]), 'content-length: 5']) + frame(0, '').toString('latin1'));
        assert.ok(await conn.until(() => firstResponse(conn), 5000), 'the request was not answered');
        assert.equal(grpcOf(firstResponse(conn)).code, '0');
        return conn;
      },
    },
  ];

  test('silent and stalled connections are closed by the engine; others are served meanwhile', { timeout: 60000 }, async () => {
    const memory = await memoryWatch(short);
    const opened = await Promise.all(SILENT.map(async (c) => ({ ...c, conn: await c.open(short), since: Date.now() })));
    // An HTTP/2 connection with no stream after its one call.
    const session = h2Session(short);
    const h2Closed = new Promise((resolve) => session.once('close', () => resolve(Date.now())));
    const call = h2Open(session, { ':method': 'POST', ':path': servicePath('GetUpdateStatus'), 'x-tolvane-local-token': short.token });
    call.stream.end(frame(0, ''));
    assert.equal(grpcOf(await call.answer).code, '0');
    const h2Since = Date.now();

    await served(short);
    const longest = Math.max(...Object.values(LIMITS)) + SLACK_MS;
    await Promise.all(opened.map(({ conn }) => conn.until(() => conn.closed, longest)));
    const h2ClosedAt = await Promise.race([h2Closed, sleep(LIMITS.idle + SLACK_MS).then(() => undefined)]);
    await served(short);
    memory.hold();
    session.destroy();

    const late = [];
    for (const { what, limit, conn, since, fromStart } of opened) {
      conn.destroy();
      const from = fromStart ? conn.openedAt : since;
      const after = conn.closedAt - from;
      console.log(`hostile: ${what}: closed after ${conn.closedAt ? after : 'more than ' + longest} ms (limit ${limit} ms)`);
      if (!(conn.closedAt && after <= limit + SLACK_MS)) late.push(`${what}: ${conn.closedAt ? `closed after ${after} ms` : 'still open'}`);
    }
    console.log(`hostile: an idle HTTP/2 connection: ${h2ClosedAt ? `closed after ${h2ClosedAt - h2Since} ms` : 'still open'} (limit ${LIMITS.idle} ms)`);
    if (!(h2ClosedAt && h2ClosedAt - h2Since <= LIMITS.idle + SLACK_MS)) late.push('an idle HTTP/2 connection: still open');
    await memory.check('silent connections');
    assert.deepEqual(late, []);
  });

  test('a watch and a followed log that stay quiet longer than every limit are not cut', { timeout: 60000 }, async () => {
    const ns = 'quiet';
    await clients['2'].applyResource({ yaml: `apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ${ns}\n` });
    await clients['2'].applyResource({ yaml: `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: seed\n  namespace: ${ns}\n` });
    const POD = { namespace: 'demo', pod: 'web-7d9f8c6b5d-9mq7r', container: 'nginx' };
    const aborts = [];
    const open = (call, request) => {
      const abort = new AbortController();
      aborts.push(abort);
      return call(request, { signal: abort.signal })[Symbol.asyncIterator]();
    };
    try {
      const streams = HTTP_VERSIONS.map((version) => ({
        version,
        watch: open(clients[version].watchResources, { context: kube.context, kind: 'ConfigMap', apiVersion: 'v1', namespace: ns }),
        log: open(clients[version].getPodLogs, { context: kube.context, ...POD, follow: true, tailLines: 1 }),
      }));
      for (const s of streams) {
        assert.equal((await s.watch.next()).value.row.ref.name, 'seed');
        assert.ok((await s.log.next()).value.chunk);
      }
      // Quiet for longer than any limit, with slack.
      await sleep(Math.max(...Object.values(LIMITS)) + SLACK_MS);
      await clients['1.1'].applyResource({ yaml: `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: later\n  namespace: ${ns}\n` });
      await kube.control('POST', 'logs', { ...POD, lines: ['after the quiet'] });
      for (const s of streams) {
        const event = await s.watch.next();
        assert.equal(event.done, false, `HTTP/${s.version}: the watch ended`);
        assert.equal(event.value.row.ref.name, 'later');
        const line = await s.log.next();
        assert.equal(line.done, false, `HTTP/${s.version}: the log ended`);
        assert.equal(line.value.chunk.value.text, 'after the quiet');
      }
    } finally {
      aborts.forEach((a) => a.abort());
    }
  });

  test('on HTTP/2 a stalled upload beside a watch is reset alone; the watch and the connection go on', { timeout: 60000 }, async () => {
    const ns = 'beside';
    await clients['2'].applyResource({ yaml: `apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ${ns}\n` });
    await clients['2'].applyResource({ yaml: `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: seed\n  namespace: ${ns}\n` });
    const session = h2Session();
    let goaway = false;
    session.on('goaway', () => (goaway = true));
    const grpcHeaders = (method) => ({
      ':method': 'POST',
      ':path': servicePath(method),
      'content-type': 'application/grpc-web+proto',
      'x-grpc-web': '1',
      'x-tolvane-local-token': engine.token,
    });
    try {
      const watch = session.request(grpcHeaders('WatchResources'), { endStream: false });
      watch.on('error', () => {});
      let seen = Buffer.alloc(0);
      watch.on('data', (c) => (seen = Buffer.concat([seen, c])));
      watch.end(frame(0, encode('ListResourcesRequest', { context: kube.context, kind: 'ConfigMap', apiVersion: 'v1', namespace: ns })));
      const until = async (done, ms) => {
        for (const end = Date.now() + ms; Date.now() < end; await sleep(20)) if (done()) return true;
        return done();
      };
      assert.ok(await until(() => seen.includes('seed'), 10000), 'the watch gave nothing');

      // The first bytes of a frame, and then nothing.
      const upload = session.request(grpcHeaders('GetUpdateStatus'), { endStream: false });
      upload.on('error', () => {});
      const started = Date.now();
      const reset = new Promise((resolve) => upload.on('close', () => resolve({ code: upload.rstCode, after: Date.now() - started })));
      upload.write(Buffer.from([0, 0, 0]));
      const { code, after } = await Promise.race([reset, sleep(LIMITS.stall * 2 + SLACK_MS).then(() => ({ after: 'more than the limit' }))]);
      console.log(`hostile: a stalled HTTP/2 upload beside a watch: reset with ${code} after ${after} ms (limit ${LIMITS.stall} ms)`);
      assert.equal(code, http2.constants.NGHTTP2_CANCEL, 'the stalled upload was not reset on its own');

      await sleep(LIMITS.stall + 500);
      assert.equal(goaway, false, 'the connection was told to go');
      assert.equal(watch.closed, false, 'the watch beside the upload was cut');
      await clients['1.1'].applyResource({ yaml: `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: after-the-stall\n  namespace: ${ns}\n` });
      assert.ok(await until(() => seen.includes('after-the-stall'), 10000), 'the watch stopped giving events');
      const call = h2Open(session, grpcHeaders('GetUpdateStatus'));
      call.stream.end(frame(0, ''));
      assert.equal(grpcOf(await call.answer).code, '0', 'the connection no longer serves calls');
      watch.close();
    } finally {
      session.destroy();
    }
  });

  test('the real limits leave a silent connection open for many seconds', { timeout: 60000 }, async (t) => {
    const real = await startServingEngine(t, { env: memoryEnv });
    const open = (options) => rawConnect({ port: real.port, ca: real.ca, ...options });
    const conns = [await open({ secure: false }), await open()];
    const h2 = await open({ alpn: ['h2'] });
    await h2.write(H2_OPENING);
    conns.push(h2);
    const WAIT = Math.max(...Object.values(LIMITS)) + SLACK_MS;
    await sleep(WAIT);
    const closed = conns.map((c) => c.closed);
    conns.forEach((c) => c.destroy());
    assert.deepEqual(closed, [false, false, false], `closed within ${WAIT} ms without the test settings`);
    await served(real);
  });
});

test('descriptors used up: no busy loop, others served as the limits free descriptors, and again once clients leave', { timeout: 120000 }, async (t) => {
  const d = await startServingEngine(t, {
    env: { ...memoryEnv, TOLVANE_TEST_HANDSHAKE_TIMEOUT_MS: '2000', TOLVANE_TEST_FIRST_REQUEST_TIMEOUT_MS: '2000' },
  });
  await served(d);
  const base = fds(d);
  const limit = base + 24;
  execFileSync('prlimit', ['--pid', String(d.pid), `--nofile=${limit}:`]);
  const before = rssKib(d);
  const open = () => rawConnect({ port: d.port, ca: d.ca, secure: false });
  const flood = async () => Promise.all(Array.from({ length: limit + 40 }, open));

  // The engine takes what its limit allows; the rest waits in the listener's backlog.
  let silent = await flood();
  await sleep(500);
  const busy = engineCpuSeconds(d);
  const t0 = Date.now();
  await sleep(2000);
  const share = (engineCpuSeconds(d) - busy) / ((Date.now() - t0) / 1000);
  // Meanwhile: the time limits close the silent connections, so a newcomer gets its turn (the
  // real limits would take a while).
  const started = Date.now();
  let meanwhile = 'not tried (no test hooks)';
  if (hooks) {
    try {
      await served(d, 20000);
      meanwhile = `served after ${Date.now() - started} ms`;
    } catch (err) {
      meanwhile = `not served: ${err.message}`;
    }
  }
  silent.forEach((c) => c.destroy());

  // Used up again; then the clients leave, and the engine serves at once.
  silent = await flood();
  await sleep(500);
  const atLimit = fds(d);
  silent.forEach((c) => c.destroy());
  const left = Date.now();
  let recovery;
  try {
    await served(d, 20000);
    recovery = `served after ${Date.now() - left} ms`;
  } catch (err) {
    recovery = `not served: ${err.message}`;
  }
  const grown = rssKib(d) - before;
  console.log(
    `hostile: descriptors: soft limit ${limit} (${base} in use), ${limit + 40} silent connections: engine CPU ${(share * 100).toFixed(0)}% of a core; ` +
      `a newcomer ${meanwhile}; ${atLimit} descriptors held; after the clients left: ${recovery}; RSS +${mib(grown)} MiB`,
  );
  assert.ok(share < 0.1, `the engine used ${(share * 100).toFixed(0)}% of a core while out of descriptors`);
  if (hooks) assert.match(meanwhile, /^served/);
  assert.match(recovery, /^served/);
  assert.ok(grown < MAX_GROWTH_MIB * 1024, `the engine grew by ${mib(grown)} MiB`);
  checkNoPanic(d);
});

test('nothing a client sent was recorded as an internal failure', () => {
  checkNoPanic();
});

describe('bounds on idle crowds, replies nobody reads and stalled uploads', { skip: needsHooks }, () => {
  // A cap low enough to pass in a test; the time limits as in the rest of the file.
  const CAP = 40;
  let b;
  let bClients;
  before(async () => {
    b = await startServingEngine(scope, {
      env: {
        KUBECONFIG: kube.kubeconfig,
        ...memoryEnv,
        ...shortLimits,
        TOLVANE_TEST_CONNECTION_CAP: String(CAP),
      },
    });
    bClients = clientsOf(b);
    await served(b);
  });
  after(() => closeAll(bClients));

  // Runs `body` while a well-behaved client is served on each version, and bounds the engine's
  // memory growth and the CPU it spends on the case: `cpu` seconds at most.
  async function bounded(what, cpu, body, e = b) {
    const memory = await memoryWatch(e);
    const cpuBefore = engineCpuSeconds(e);
    const meanwhile = served(e);
    const result = await body(memory);
    await meanwhile;
    await served(e);
    const spent = engineCpuSeconds(e) - cpuBefore;
    await memory.check(what);
    console.log(`hostile: ${what}: engine CPU ${spent.toFixed(2)} s`);
    assert.ok(spent < cpu, `${what}: the engine spent ${spent.toFixed(2)} s of CPU`);
    checkNoPanic(e);
    return result;
  }

  // A client that stops reading: node's TLS sockets read on while paused, so the test goes
  // through a relay to the engine that can stop reading it (`hold`), and that can put bytes of
  // its own on the way to it (`inject`).
  async function relayed() {
    const relay = {};
    let upstream;
    const ready = new Promise((resolve) => {
      relay.server = net.createServer((down) => {
        upstream = net.connect(b.port, '127.0.0.1');
        upstream.on('error', () => {});
        down.on('error', () => {});
        down.pipe(upstream);
        upstream.pipe(down);
        resolve();
      });
    });
    await new Promise((resolve) => relay.server.listen(0, '127.0.0.1', resolve));
    relay.conn = await rawConnect({ port: relay.server.address().port, ca: b.ca });
    await ready;
    relay.hold = () => upstream.pause();
    relay.release = () => upstream.resume();
    relay.inject = (bytes) => upstream.write(bytes);
    relay.close = () => {
      relay.conn.destroy();
      upstream.destroy();
      relay.server.close();
    };
    return relay;
  }

  const token = (e = b) => `x-tolvane-local-token: ${e.token}`;
  // An HTTP/1.1 call of `method` with an empty message.
  const request11 = (method, extra = [], e = b) =>
    head([`POST ${servicePath(method)} HTTP/1.1`, `Host: localhost:${e.port}`, 'content-type: application/grpc-web+proto', 'x-grpc-web: 1', ...extra, 'content-length: 5']) +
    frame(0, '').toString('latin1');
  // Reads a watch until an event of the object `name` comes.
  async function named(events, name) {
    for (;;) {
      const event = await Promise.race([events.next(), sleep(10000).then(() => 'late')]);
      assert.notEqual(event, 'late', `no event of ${name} on the watch`);
      assert.ok(event, `the watch ended before an event of ${name}`);
      if (event.row.ref.name === name) return;
    }
  }
  const grpcHeaders = (method, extra = {}) => ({
    ':method': 'POST',
    ':path': servicePath(method),
    'content-type': 'application/grpc-web+proto',
    'x-grpc-web': '1',
    ...extra,
  });

  test('connections past the cap: those that never had a call go first, oldest first; a used one and a watch stay', { timeout: 60000 }, async () => {
    // An engine of its own, whose idle and first-request limits are long: here only the cap may
    // close a connection, so whichever closes is the cap's choice, however slow the machine.
    const c = await startServingEngine(scope, {
      env: {
        KUBECONFIG: kube.kubeconfig,
        ...memoryEnv,
        ...shortLimits,
        TOLVANE_TEST_HANDSHAKE_TIMEOUT_MS: '60000',
        TOLVANE_TEST_FIRST_REQUEST_TIMEOUT_MS: '60000',
        TOLVANE_TEST_IDLE_TIMEOUT_MS: '60000',
        TOLVANE_TEST_CONNECTION_CAP: String(CAP),
      },
    });
    const cClients = clientsOf(c);
    const ns = 'crowded';
    await cClients['2'].applyResource({ yaml: `apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ${ns}\n` });
    await bounded(`${CAP * 3} idle connections at a cap of ${CAP}`, 5, async (memory) => {
      // One connection had a call; a watch over HTTP/1.1 holds another with a call in progress.
      const used = await rawConnect({ port: c.port, ca: c.ca });
      await used.write(request11('GetUpdateStatus', [token(c)], c));
      assert.ok(await used.until(() => http1Responses(used.received).length === 1, ANSWER_MS), 'no answer');
      const events = openStream(cClients['1.1'].watchResources, { context: kube.context, kind: 'ConfigMap', apiVersion: 'v1', namespace: ns });
      await cClients['2'].applyResource({ yaml: `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: before\n  namespace: ${ns}\n` });
      await named(events, 'before');

      const crowd = [];
      for (let i = 0; i < CAP * 3; i++) crowd.push(await rawConnect({ port: c.port, ca: c.ca }));
      const started = Date.now();
      await served(c);
      const waited = Date.now() - started;
      await sleep(300);
      memory.hold();
      const open = crowd.map((c) => !c.closed);
      const survivors = open.filter(Boolean).length;
      console.log(`hostile: ${crowd.length} idle connections at a cap of ${CAP}: ${survivors} left open; a newcomer served in ${waited} ms`);
      assert.ok(survivors <= CAP, `${survivors} idle connections kept`);
      assert.ok(open.slice(0, CAP * 2).every((o) => !o), 'the oldest of those without a call were not the ones closed');
      assert.ok(!used.closed, 'the connection that had a call was closed before newcomers');
      await used.write(request11('GetUpdateStatus', [token(c)], c));
      assert.ok(await used.until(() => http1Responses(used.received).length === 2, ANSWER_MS), 'the used connection no longer serves');
      await cClients['2'].applyResource({ yaml: `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: after\n  namespace: ${ns}\n` });
      await named(events, 'after');
      crowd.forEach((x) => x.destroy());
      events.cancel();
      used.destroy();
    }, c);
    closeAll(cClients);
    await c.stop();
  });
  test('answers without the token that the client does not take: each HTTP/2 stream is reset, each HTTP/1.1 connection closed', { timeout: 90000 }, async () => {
    const SESSIONS = 20;
    const STREAMS = 100;
    const UNREAD = 20000; // more bytes of answers than the socket buffers on the way hold
    // 40,000 calls under the sanitizers took 17 to 21 s of CPU with a busy loop on every core
    // beside them (hyperthreads share their cores, so CPU time stretches): the bound leaves room.
    await bounded(`${SESSIONS} x ${STREAMS} unread status-16 answers over HTTP/2, and HTTP/1.1 clients that do not read`, 30, async (memory) => {
      // HTTP/2 with a stream window of 0: no DATA of an answer can go out.
      const sessions = [];
      const lived = [];
      const opened = Date.now();
      for (let i = 0; i < SESSIONS; i++) {
        const session = http2.connect(`https://127.0.0.1:${b.port}`, { ca: b.ca, servername: 'localhost', settings: { initialWindowSize: 0 } });
        session.on('error', () => {});
        sessions.push(session);
        for (let j = 0; j < STREAMS; j++) {
          const stream = session.request(grpcHeaders('GetUpdateStatus'), { endStream: false });
          stream.on('error', () => {});
          const started = Date.now();
          lived.push(new Promise((resolve) => stream.on('close', () => resolve({ code: stream.rstCode, ms: Date.now() - started }))));
          stream.end(frame(0, ''));
        }
      }
      // HTTP/1.1: calls without the token, sent one after another by clients that never read.
      const unread = [];
      for (let i = 0; i < 2; i++) {
        const relay = await relayed();
        relay.hold();
        relay.conn.write(request11('GetUpdateStatus').repeat(UNREAD));
        unread.push(relay);
      }
      await sleep(500);
      memory.hold();
      const results = await Promise.race([Promise.all(lived), sleep(LIMITS.stall * 2 + SLACK_MS * 2).then(() => null)]);
      const h2Ms = Date.now() - opened;
      // The relay does not see the end while it holds; read again after the limit: a connection
      // the engine closed ends at once, short of its answers, while one it kept goes on.
      // The engine answers until the buffers on the way are full; from then, nothing is taken.
      let cpu = engineCpuSeconds(b);
      for (let busy = true; busy; ) {
        await sleep(500);
        const now = engineCpuSeconds(b);
        busy = now - cpu > 0.05;
        cpu = now;
      }
      await sleep(LIMITS.stall + 1000);
      unread.forEach((r) => r.release());
      const h1Closed = await unread[0].conn.until(() => unread.every((r) => r.conn.closed), 1000);
      const answered = unread.map((r) => http1Responses(r.conn.received).length);
      const h1Ms = h1Closed ? `the stall limit, ${answered.join(' and ')} of ${UNREAD} answers taken` : 'never';
      const cancelled = results ? results.filter((r) => r.code === http2.constants.NGHTTP2_CANCEL).length : 0;
      const longest = results ? Math.max(...results.map((r) => r.ms)) : 'more than the wait';
      console.log(
        `hostile: ${SESSIONS * STREAMS} unread HTTP/2 answers without the token: all closed after ${h2Ms} ms (${cancelled} reset with CANCEL, ` +
          `the longest lived ${longest} ms; limit ${LIMITS.stall} ms); ${unread.length} HTTP/1.1 clients not reading: closed by ${h1Ms}`,
      );
      sessions.forEach((s) => s.destroy());
      unread.forEach((r) => r.close());
      assert.ok(results, 'unread answers outlived the stall limit');
      assert.ok(results.every((r) => r.code === http2.constants.NGHTTP2_CANCEL || r.code === http2.constants.NGHTTP2_NO_ERROR), 'a stream ended otherwise');
      assert.ok(h1Closed && answered.every((n) => n < UNREAD), 'an HTTP/1.1 connection that does not read its answers was kept');
    });
  });

  test('HTTP/2 uploads with the token that stall beside a trickling one are each reset at the limit; the trickle is served', { timeout: 60000 }, async () => {
    const UPLOADS = 20;
    const PART = 256 * 1024;
    await bounded(`${UPLOADS} stalled uploads beside a trickle`, 10, async (memory) => {
      const session = h2Session(b);
      let goaway = false;
      session.on('goaway', () => (goaway = true));
      try {
        const headers = grpcHeaders('GetUpdateStatus', { 'x-tolvane-local-token': b.token });
        // A body of one message, five bytes of its frame a byte at a time, a second apart:
        // longer than the limit in all, never a limit without a byte.
        const trickle = h2Open(session, headers);
        const body = frame(0, '');
        const trickling = (async () => {
          for (const byte of body) {
            trickle.stream.write(Buffer.from([byte]));
            await sleep(LIMITS.stall / 2);
          }
          trickle.stream.end();
        })();
        const stalled = [];
        for (let i = 0; i < UPLOADS; i++) {
          const { stream } = h2Open(session, headers);
          const header = Buffer.from([0, 0, 0x10, 0, 0]); // announces 1 MiB
          stream.write(Buffer.concat([header, Buffer.alloc(PART - header.length)]));
          const started = Date.now();
          stalled.push(new Promise((resolve) => stream.on('close', () => resolve({ code: stream.rstCode, ms: Date.now() - started }))));
          await sleep(50);
        }
        await sleep(LIMITS.stall / 2);
        memory.hold();
        const results = await Promise.race([Promise.all(stalled), sleep(LIMITS.stall + SLACK_MS * 2).then(() => null)]);
        await trickling;
        const answer = await Promise.race([trickle.answer, sleep(ANSWER_MS).then(() => 'late')]);
        const longest = results ? Math.max(...results.map((r) => r.ms)) : 'more than the wait';
        console.log(`hostile: ${UPLOADS} stalled HTTP/2 uploads of ${PART / 1024} KiB beside a trickle: held at most ${longest} ms (limit ${LIMITS.stall} ms)`);
        assert.ok(results, 'a stalled upload was held past the limit while the trickle went on');
        assert.ok(results.every((r) => r.code === http2.constants.NGHTTP2_CANCEL), 'a stalled upload ended otherwise than by its reset');
        assert.ok(results.every((r) => r.ms < LIMITS.stall + SLACK_MS), 'a stalled upload was held past the limit');
        assert.notEqual(answer, 'late', 'the trickling upload got no answer');
        assert.ok(answer, 'the trickling upload was reset');
        assert.equal(grpcOf(answer).code, '0');
        assert.equal(goaway, false, 'the connection was told to go');
      } finally {
        session.destroy();
      }
    });
  });

  test('HTTP/1.1: the start of a TLS record sent while an answer is blocked does not keep the connection once the answer is through', { timeout: 60000 }, async () => {
    await bounded('a partial TLS record behind a blocked answer', 10, async () => {
      await bClients['2'].cacheSet({ key: 'big', value: 'v'.repeat(3 * 1024 * 1024) });
      const relay = await relayed();
      try {
        const get =
          head([`POST ${servicePath('CacheGet')} HTTP/1.1`, `Host: localhost:${b.port}`, 'content-type: application/grpc-web+proto', 'x-grpc-web: 1', token(), 'content-length: 10']) +
          frame(0, encode('CacheGetRequest', { key: 'big' })).toString('latin1');
        relay.hold();
        await relay.conn.write(get.repeat(4));
        await sleep(1000);
        relay.inject(Buffer.from([0x17, 0x03, 0x03]));
        await sleep(200);
        const resumed = Date.now();
        relay.release();
        const ended = await relay.conn.until(() => relay.conn.closed, LIMITS.stall + SLACK_MS * 2);
        const answers = http1Responses(relay.conn.received).length;
        console.log(`hostile: a partial TLS record after a blocked HTTP/1.1 answer: ${answers} answers, then closed ${ended ? `${Date.now() - resumed} ms after the client read again` : 'never'}`);
        assert.ok(answers >= 1, 'the blocked answer never came');
        assert.ok(ended, 'the connection was kept with a partial record pending');
      } finally {
        relay.close();
      }
    });
  });
});

describe('requests the front answers from the first bytes', () => {
  const HANDSHAKE = { ':method': 'GET', ':path': '/tolvane/handshake' };
  const CONNECTIONS = 8;

  // The engine's CPU time across `run()`, in seconds, and the client's wall time.
  async function cpuAcross(run) {
    const before = engineCpuSeconds(engine);
    const started = Date.now();
    const result = await run();
    return { cpu: engineCpuSeconds(engine) - before, wall: (Date.now() - started) / 1000, result };
  }

  // A well-behaved client meanwhile: how long it waited, or why it was not served.
  async function newcomer() {
    const started = Date.now();
    await served(engine, 10000);
    return Date.now() - started;
  }

  // `count` handshake GETs on one HTTP/2 connection, all at once; gives the bodies.
  async function handshakes2(count) {
    const session = h2Session();
    try {
      const answers = await Promise.all(Array.from({ length: count }, () => h2Open(session, HANDSHAKE)).map((o) => (o.stream.end(), o.answer)));
      return answers.map((a) => (a?.status === 200 ? a.body.toString() : `HTTP ${a?.status}`));
    } finally {
      session.destroy();
    }
  }

  // `count` handshake GETs pipelined on one HTTP/1.1 connection; gives the bodies.
  async function handshakes11(count) {
    const conn = await connect();
    try {
      const get = head(['GET /tolvane/handshake HTTP/1.1', `Host: localhost:${engine.port}`]);
      await conn.write(get.repeat(count));
      await conn.until(() => http1Responses(conn.received).length >= count || conn.closed, 60000);
      return http1Responses(conn.received).map((a) => (a.status === 200 ? a.body.toString() : `HTTP ${a.status}`));
    } finally {
      conn.destroy();
    }
  }

  describe('the handshake route with the socket tables full', () => {
    const PAIRS = 5000; // loopback connections held meanwhile: 10,000 sockets in the tables
    const GETS = 200; // per connection
    // What a handshake GET may cost the engine on average, in CPU seconds: a request's own work
    // under the sanitizers, far below a read of the whole tables.
    const CPU_PER_GET = 0.004;
    let crowd;
    before(async () => {
      crowd = await openSocketCrowd(PAIRS);
    });
    after(() => crowd?.close?.());

    for (const version of HTTP_VERSIONS) {
      test(`HTTP/${version}: ${CONNECTIONS} connections × ${GETS} GETs: the token for each, little CPU, a newcomer served meanwhile`, { timeout: 120000 }, async (t) => {
        if (crowd.skip) return t.skip(crowd.skip);
        const memory = await memoryWatch();
        const waited = newcomer();
        const { cpu, wall, result } = await cpuAcross(() =>
          Promise.all(Array.from({ length: CONNECTIONS }, () => (version === '2' ? handshakes2(GETS) : handshakes11(GETS)))),
        );
        const newcomerMs = await waited;
        memory.hold();
        await memory.check(`HTTP/${version} handshake GETs beside ${2 * PAIRS} sockets`);
        const gets = CONNECTIONS * GETS;
        console.log(`hostile: HTTP/${version}: ${gets} handshake GETs beside ${2 * PAIRS} sockets in ${wall.toFixed(1)} s: engine CPU ${cpu.toFixed(2)} s (${((cpu / gets) * 1000).toFixed(2)} ms a GET); a newcomer waited ${newcomerMs} ms`);
        const answers = result.flat();
        assert.equal(answers.length, gets);
        assert.deepEqual([...new Set(answers)], [engine.token]);
        assert.ok(cpu < gets * CPU_PER_GET, `the engine used ${cpu.toFixed(2)} s of CPU for ${gets} GETs`);
      });
    }

    test(`HTTP/2: ${CONNECTIONS} connections × 1,000 handshake GETs each reset at once: nothing left running, a newcomer served`, { timeout: 120000 }, async (t) => {
      if (crowd.skip) return t.skip(crowd.skip);
      const PAIRS_PER_CONNECTION = 1000;
      const memory = await memoryWatch();
      const { cpu: sending, wall } = await cpuAcross(() =>
        Promise.all(
          Array.from({ length: CONNECTIONS }, async () => {
            const session = h2Session();
            await h2Connected(session);
            for (let i = 0; i < PAIRS_PER_CONNECTION; i++) {
              const stream = session.request(HANDSHAKE);
              stream.on('error', () => {});
              stream.close(http2.constants.NGHTTP2_CANCEL);
              if (i % 100 === 99) await new Promise(setImmediate);
            }
            await new Promise((resolve) => session.close(resolve));
          }),
        ),
      );
      // Once the clients have gone, the engine has nothing left to do for them.
      const { cpu: afterwards } = await cpuAcross(() => sleep(2000));
      const newcomerMs = await newcomer();
      memory.hold();
      await memory.check('HTTP/2 handshake GETs reset at once');
      const pairs = CONNECTIONS * PAIRS_PER_CONNECTION;
      console.log(`hostile: ${pairs} HEADERS+RST_STREAM pairs of the handshake route sent in ${wall.toFixed(1)} s: engine CPU ${sending.toFixed(2)} s meanwhile, ${afterwards.toFixed(2)} s in the 2 s after; a newcomer waited ${newcomerMs} ms`);
      assert.ok(sending < pairs * CPU_PER_GET, `the engine used ${sending.toFixed(2)} s of CPU for ${pairs} reset requests`);
      assert.ok(afterwards < 0.5, `the engine went on using CPU after the clients left: ${afterwards.toFixed(2)} s in 2 s`);
      checkNoPanic();
    });
  });

  describe('a first frame refused for its flag', () => {
    const invalidFlag = (flag) => `protocol error: received message with invalid compression flag: ${flag} (valid flags are 0 and 1), while sending request`;
    const prefixOf = (flag, length) => {
      const p = frame(flag, '');
      p.writeUInt32BE(length, 1);
      return p;
    };
    const FIRST_FRAMES = [
      { what: 'grpc-web-text: an empty frame in base64', contentType: 'application/grpc-web-text', bytes: Buffer.from('AAAAAAA='), message: invalidFlag(65) },
      { what: 'flag 1, a length of 2 GB', contentType: 'application/grpc-web+proto', bytes: prefixOf(1, 2_000_000_000), message: 'protocol error: received message with compressed-flag but no grpc-encoding was specified' },
      { what: 'flag 2, a length of 2 GB', contentType: 'application/grpc-web+proto', bytes: prefixOf(2, 2_000_000_000), message: invalidFlag(2) },
    ];
    const AFTER = 16 * 1024 * 1024; // what is sent of the body after the answer: not kept

    // A call whose body opens with `bytes` and goes on after the answer; gives { answer, answeredIn }.
    async function firstFrame(version, contentType, bytes) {
      const started = Date.now();
      if (version === '1.1') {
        const conn = await connect();
        try {
          const piece = Buffer.concat([Buffer.from(`${ZEROS.length.toString(16)}\r\n`), ZEROS, Buffer.from('\r\n')]);
          await conn.write(head([...postHead('CacheGet', [`x-tolvane-local-token: ${engine.token}`]).filter((h) => !h.startsWith('content-type')), `content-type: ${contentType}`, 'transfer-encoding: chunked']));
          await conn.write(Buffer.concat([Buffer.from(`${bytes.length.toString(16)}\r\n`), bytes, Buffer.from('\r\n')]));
          const answered = await conn.until(() => firstResponse(conn) || conn.closed, ANSWER_MS);
          const answeredIn = Date.now() - started;
          if (answered) await conn.pump(piece, AFTER);
          return { answer: firstResponse(conn) ?? null, answeredIn };
        } finally {
          conn.destroy();
        }
      }
      const session = h2Session();
      try {
        const { stream, answer } = h2Open(session, {
          ':method': 'POST',
          ':path': servicePath('CacheGet'),
          'content-type': contentType,
          'x-tolvane-local-token': engine.token,
        });
        stream.write(bytes);
        const got = await Promise.race([answer, sleep(ANSWER_MS).then(() => null)]);
        const answeredIn = Date.now() - started;
        if (got) await pumpInto(stream, ZEROS, AFTER);
        return { answer: got, answeredIn };
      } finally {
        session.destroy();
      }
    }

    for (const version of HTTP_VERSIONS) {
      for (const { what, contentType, bytes, message } of FIRST_FRAMES) {
        test(`HTTP/${version}: ${what}: status 13 for its flag at once, the rest not kept`, { timeout: 60000 }, async () => {
          const memory = await memoryWatch();
          const before = engineCpuSeconds(engine);
          const { answer, answeredIn } = await firstFrame(version, contentType, bytes);
          memory.hold();
          const cpu = engineCpuSeconds(engine) - before;
          const status = answer ? grpcOf(answer) : undefined;
          await memory.check(`HTTP/${version}, ${what}: ${status ? `${status.code} "${status.message}"` : 'no answer'} after ${answeredIn} ms; engine CPU ${cpu.toFixed(2)} s`);
          assert.ok(answer, `no answer within ${ANSWER_MS} ms`);
          assert.deepEqual(status, { code: '13', message });
          assert.ok(cpu < 2, `the engine used ${cpu.toFixed(2)} s of CPU on one refused call`);
          await served();
        });
      }
    }
  });
});

describe('key-update floods', () => {
  // A TLS 1.3 client that asks for key updates without pause (tests/tools/key_update_flood.cpp).
  const FLOOD = process.env.TOLVANE_KEY_UPDATE_FLOOD || path.join(repoDir, 'build', 'key_update_flood');
  const noFlood = fs.existsSync(FLOOD) ? false : `no key-update client at ${FLOOD}`;
  // Longer than any wait a busy machine adds to a call.
  const FLOOD_S = 20;
  // Connections flooding at once: two for each of the engine's workers, however many it has.
  const FLOODERS = 16;
  let f;
  before(async () => {
    if (noFlood) return;
    // The real limits: a flood must end by them, not by the test's.
    f = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig, ...memoryEnv } });
    await served(f);
  });

  // Runs the flood client; gives its totals once it has finished. `onStart` runs when the
  // flooding itself begins.
  function flood(seconds, connections, flags = [], onStart = () => {}) {
    return new Promise((resolve, reject) => {
      const child = spawn(FLOOD, [String(f.port), String(seconds), String(connections), ...flags], { stdio: ['ignore', 'pipe', 'inherit'] });
      const timer = setTimeout(() => child.kill(), (seconds + 60) * 1000);
      let out = '';
      let started = false;
      child.stdout.on('data', (d) => {
        out += d;
        if (!started && out.includes('flooding\n')) {
          started = true;
          onStart();
        }
      });
      child.on('close', (code) => {
        clearTimeout(timer);
        if (code !== 0) return reject(new Error(`the flood client ended with ${code}`));
        resolve(JSON.parse(out.trim().split('\n').at(-1)));
      });
    });
  }

  // One call on a fresh connection: how long it took.
  async function newcomer(httpVersion) {
    const client = engineClient({ port: f.port, ca: f.ca, token: f.token, httpVersion });
    const started = Date.now();
    try {
      const status = await client.getUpdateStatus({}, { signal: AbortSignal.timeout(FLOOD_S * 2000) });
      assert.equal(status.currentVersion, '0.0.4');
      return Date.now() - started;
    } finally {
      client.close();
    }
  }

  test('without the token, on every worker: newcomers on fresh connections are answered long before the flood ends', { skip: noFlood, timeout: 120000 }, async () => {
    const memory = await memoryWatch(f);
    const started = Date.now();
    const flooding = flood(FLOOD_S, FLOODERS);
    await sleep(1000);
    // Rounds of newcomers through the first half of the flood; a worker held by a flooding
    // connection would keep its newcomers waiting until the flood ends.
    const waits = [];
    while (Date.now() - started < (FLOOD_S * 1000) / 2) {
      waits.push(...(await Promise.all(Array.from({ length: FLOODERS }, (_, i) => newcomer(HTTP_VERSIONS[i % 2])))));
      await sleep(500);
    }
    const newcomersDone = Date.now() - started;
    memory.hold();
    const totals = await flooding;
    const floodMs = Date.now() - started;
    await memory.check('a key-update flood on every worker');
    const longest = Math.max(...waits);
    console.log(`hostile: key-update flood: ${JSON.stringify(totals)} in ${floodMs} ms; ${waits.length} newcomers, the longest waited ${longest} ms, all done after ${newcomersDone} ms`);
    assert.ok(longest < (FLOOD_S * 1000) / 2, `a newcomer waited ${longest} ms during a ${FLOOD_S} s flood`);
    assert.ok(newcomersDone < floodMs, 'the newcomers were served only after the flood');
    assert.ok(totals.ended > 0, 'no flooding connection was ended by the engine');
    checkNoPanic(f);
  });

  test('from clients that do not read the answers they asked for: the engine grows by a few MB at most and each connection ends by the limits', { skip: noFlood, timeout: 120000 }, async () => {
    const SECONDS = 10;
    // Four answers of 3 MiB a connection, more than the kernel buffers between the two ends hold:
    // the engine's write waits on the client while the key updates come.
    const setter = engineClient({ port: f.port, ca: f.ca, token: f.token, httpVersion: '2' });
    try {
      await setter.cacheSet({ key: 'big', value: 'v'.repeat(3 * 1024 * 1024) });
    } finally {
      setter.close();
    }
    const message = frame(0, encode('CacheGetRequest', { key: 'big' }));
    const get = head([`POST ${servicePath('CacheGet')} HTTP/1.1`, `Host: localhost:${f.port}`, 'content-type: application/grpc-web+proto', 'x-grpc-web: 1',
      `x-tolvane-local-token: ${f.token}`, `content-length: ${message.length}`]);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-flood-'));
    const file = path.join(dir, 'requests');
    fs.writeFileSync(file, Buffer.concat(Array.from({ length: 4 }, () => [Buffer.from(get, 'latin1'), message]).flat()));
    // Growth counts from when the key updates begin: by then the engine holds the answer it is
    // writing, which is not the flood's.
    let before;
    let highest = 0;
    const sampling = setInterval(() => before !== undefined && (highest = Math.max(highest, rssKib(f))), 100);
    let totals;
    try {
      totals = await flood(SECONDS, 2, ['--no-read', '--once', '--send', file, '--pause-ms', '2000'], () => (highest = before = rssKib(f)));
    } finally {
      clearInterval(sampling);
      fs.rmSync(dir, { recursive: true, force: true });
    }
    const grown = highest - before;
    console.log(`hostile: key-update flood, the client not reading its answers: ${JSON.stringify(totals)}; engine RSS ${mib(before)} MiB before, at most +${mib(grown)} MiB`);
    assert.equal(totals.connections, 2, 'the flood did not connect');
    assert.equal(totals.ended, totals.connections, 'a flooding connection was left open');
    assert.ok(totals.longestMs < (SECONDS * 1000) / 2, `a flooding connection lasted ${totals.longestMs} ms`);
    assert.ok(grown < 8 * 1024, `the engine grew by ${mib(grown)} MiB`);
    await served(f);
    checkNoPanic(f);
  });});
