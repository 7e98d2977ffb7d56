// Load through the real executable: a thousand streaming calls at once over HTTP/2 (followed
// logs of a connector cluster and watches of a kubeconfig cluster) with unary calls alongside,
// a reader that stops reading a flooded log, and an HTTP/1.1 client that sends its request
// head one byte a second. Every call is answered, nobody waits on the slow ones, and what the
// streams held (descriptors, upstream connections) is given back when they end. Memory
// figures are printed, not asserted: they belong to benchmarks.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import tls from 'node:tls';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startConnector, startKubeApi } from './lib/doubles.mjs';
import { fileScope, startServingEngine } from './lib/engine.mjs';
import { clientsOf, closeAll, eventually, openStream } from './lib/calls.mjs';
import { engineClient } from './lib/proto.mjs';

const STREAMS = 1000;
const CONNECTIONS = 10; // the engine takes at most 200 streams per HTTP/2 connection
const UNARY = 300;
const MAX_IDLE_HTTP1 = 32; // idle HTTP/1.1 connections the engine keeps per server

const scope = fileScope();
let kube;
let conn;
let engine;
let clients;

before(async () => {
  kube = await startKubeApi(scope);
  conn = await startConnector(scope);
  // The sanitizer build on a loaded machine can take longer than the front's handshake and
  // first-request limits to get through a hundred new TLS connections at once; this file is
  // about load, not those limits (builds with test hooks read these).
  engine = await startServingEngine(scope, {
    env: { KUBECONFIG: kube.kubeconfig, TOLVANE_TEST_HANDSHAKE_TIMEOUT_MS: '120000', TOLVANE_TEST_FIRST_REQUEST_TIMEOUT_MS: '120000' },
  });
  clients = clientsOf(engine);
  const added = await clients['2'].addConnectorCluster({ name: 'dev', url: conn.url, apiKey: 'k' });
  assert.equal(added.ok, true, added.error);
  // Each followed connector log sends one line, then holds its stream open.
  conn.script({ ops: { pod_logs: { stream: { events: [{ t: 'chunk', data: { text: 'hello\n' } }], hold: true } } } });
  await clients['2'].setClientState({ key: 'k1', value: '1' });
});
after(async () => {
  closeAll(clients);
  await scope.cleanup();
});

const status = () => fs.readFileSync(`/proc/${engine.pid}/status`, 'utf8');
const kib = (field) => Number(status().match(new RegExp(`${field}:\\s+(\\d+) kB`))[1]);
const mib = (k) => `${Math.round(k / 1024)} MiB`;
const fds = () => fs.readdirSync(`/proc/${engine.pid}/fd`).length;

// The engine's descriptors, split into its connections to `port` (sockets whose peer is that
// port in the kernel's TCP tables, found by inode) and the others.
function descriptorsBy(port) {
  const toPort = new Set();
  for (const table of ['tcp', 'tcp6']) {
    for (const line of fs.readFileSync(`/proc/${engine.pid}/net/${table}`, 'utf8').split('\n').slice(1)) {
      const [, , remote, , , , , , , inode] = line.trim().split(/\s+/);
      if (inode && parseInt(remote.split(':')[1], 16) === port) toPort.add(inode);
    }
  }
  const held = { connections: 0, others: 0 };
  for (const fd of fs.readdirSync(`/proc/${engine.pid}/fd`)) {
    let target;
    try {
      target = fs.readlinkSync(`/proc/${engine.pid}/fd/${fd}`);
    } catch {
      continue; // closed meanwhile
    }
    if (toPort.has(target.match(/^socket:\[(\d+)\]$/)?.[1])) held.connections++;
    else held.others++;
  }
  return held;
}

test(`${STREAMS} streams over HTTP/2 with unary calls alongside`, { timeout: 240000 }, async () => {
  await clients['2'].applyResource({ yaml: 'apiVersion: v1\nkind: Namespace\nmetadata:\n  name: load\n' });
  await clients['2'].applyResource({ yaml: 'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: seen\n  namespace: load\n' });

  const h2 = Array.from({ length: CONNECTIONS }, () =>
    engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' }),
  );
  const baseline = { rss: kib('VmRSS'), fds: fds(), ...descriptorsBy(kube.port) };
  const started = Date.now();

  const streams = [];
  const firsts = [];
  for (let i = 0; i < STREAMS; i++) {
    const client = h2[i % CONNECTIONS];
    const s =
      i % 2 === 0
        ? openStream(client.getPodLogs, { context: 'connector:dev', pod: `p${i}`, follow: true })
        : openStream(client.watchResources, { context: kube.context, kind: 'ConfigMap', apiVersion: 'v1', namespace: 'load' });
    streams.push(s);
    firsts.push(
      s.next().then((item) => {
        if (i % 2 === 0) assert.equal(item.chunk.value.text, 'hello');
        else assert.equal(item.row.ref.name, 'seen');
      }),
    );
  }
  // Unary calls on both HTTP versions while the streams open.
  const unary = Array.from({ length: UNARY }, (_, i) => {
    const client = i % 3 === 0 ? clients['1.1'] : h2[i % CONNECTIONS];
    if (i % 3 === 1) return client.setClientState({ key: `k${i}`, value: String(i) }).then((r) => assert.equal(r.ok, true));
    return client.listClusters({}).then((r) => assert.ok(r.clusters.length >= 2));
  });
  await Promise.all([...firsts, ...unary]);
  const allOpen = (Date.now() - started) / 1000;
  const peak = { rss: kib('VmRSS'), fds: fds() };

  // With every stream open, a further unary call is still answered.
  assert.equal((await clients['1.1'].getClientState({ key: 'k1' })).value, '1');
  // And what happens now reaches every watch.
  await clients['2'].applyResource({ yaml: 'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: later\n  namespace: load\n' });
  await Promise.all(streams.filter((_, i) => i % 2 === 1).map(async (s) => assert.equal((await s.next()).row.ref.name, 'later')));

  for (const s of streams) s.cancel();
  h2.forEach((c) => c.close());
  // The engine lets go of every upstream connection and descriptor the streams held.
  await eventually(async () => (await kube.control('GET', 'state')).watches === 0, 30000, 'every API watch closed');
  const logRequests = conn.requests().filter((r) => r.json?.name === 'pod_logs').map((r) => r.n);
  await eventually(() => logRequests.every((n) => conn.closed().has(n)), 30000, 'every connector stream closed');
  // Every descriptor comes back but the API server's connections that the engine keeps idle
  // for later requests: how many depends on how the streams' requests (each watch asks for
  // discovery, a list, then the watch) crossed, up to its cap.
  let held;
  await eventually(() => (held = descriptorsBy(kube.port)).others <= baseline.others, 30000, 'the descriptors given back').catch(
    (e) => assert.fail(`${e.message}: ${held?.others} held besides connections to the API server, ${baseline.others} before`),
  );
  assert.ok(held.connections <= MAX_IDLE_HTTP1, `${held.connections} idle connections to the API server kept`);
  await sleep(1000);
  const end = { rss: kib('VmRSS'), fds: fds() };
  console.log(
    `load: ${STREAMS} streams on ${CONNECTIONS} HTTP/2 connections + ${UNARY} unary calls, all answered in ${allOpen.toFixed(1)} s; ` +
      `engine RSS ${mib(baseline.rss)} before, ${mib(peak.rss)} with all open (peak ${mib(kib('VmHWM'))}), ${mib(end.rss)} after; ` +
      `descriptors ${baseline.fds} / ${peak.fds} / ${end.fds}, of them idle connections to the API server ${baseline.connections} before, ${held.connections} after`,
  );
});

test('a reader that stops reading a flooded log does not stall the other streams of its connection', { timeout: 120000 }, async () => {
  const LINES = 100000;
  const client = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
  try {
    const pod = 'web-7d9f8c6b5d-9mq7r';
    const flooded = openStream(client.getPodLogs, { context: kube.context, namespace: 'demo', pod, container: 'nginx', follow: true, tailLines: 1 });
    await flooded.next();
    const before = kib('VmRSS');
    await kube.control('POST', 'logs', { namespace: 'demo', pod, container: 'nginx', flood: LINES });
    // The flooded stream is not read for a while. Another stream on the same connection, and
    // unary calls on it, still get through meanwhile.
    await sleep(1000);
    const other = openStream(client.getPodLogs, { context: 'connector:dev', pod: 'other', follow: true });
    assert.equal((await other.next()).chunk.value.text, 'hello');
    for (let i = 0; i < 20; i++) assert.equal((await client.getClientState({ key: 'k1' })).value, '1');
    const held = kib('VmRSS');
    other.cancel();
    // The stalled stream then delivers every line, in order.
    const started = Date.now();
    for (let i = 0; i < LINES; i++) {
      const item = await flooded.next();
      if (item.chunk.value.text !== `flood line ${i}`) assert.equal(item.chunk.value.text, `flood line ${i}`);
    }
    flooded.cancel();
    console.log(
      `load: ${LINES.toLocaleString('en')} log lines held for a stalled reader: engine RSS ${mib(before)} before, ${mib(held)} while held; ` +
        `then read in ${((Date.now() - started) / 1000).toFixed(1)} s`,
    );
  } finally {
    client.close();
  }
});

test('an HTTP/1.1 client sending its head one byte a second does not hold others up', { timeout: 60000 }, async () => {
  const head = `POST /tolvane.kubernetes.v1.Kubernetes/GetClientState HTTP/1.1\r\nHost: localhost:${engine.port}\r\n`;
  const slow = [];
  for (let c = 0; c < 5; c++) {
    const socket = tls.connect({ host: '127.0.0.1', port: engine.port, ca: engine.ca, servername: 'localhost', ALPNProtocols: ['http/1.1'] });
    socket.on('error', () => {});
    await new Promise((resolve, reject) => socket.once('secureConnect', resolve).once('error', reject));
    slow.push(socket);
  }
  let sent = 0;
  const dribble = setInterval(() => {
    for (const socket of slow) if (!socket.destroyed) socket.write(head[sent % head.length]);
    sent++;
  }, 1000);
  try {
    for (let second = 0; second < 5; second++) {
      const started = Date.now();
      const answers = await Promise.all([
        clients['1.1'].getClientState({ key: 'k1' }),
        clients['2'].listClusters({}),
        engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '1.1' }).cacheGet({ key: 'x' }),
      ]);
      assert.equal(answers[0].value, '1');
      assert.ok(Date.now() - started < 10000, `calls took ${Date.now() - started} ms beside the slow clients`);
      await sleep(1000);
    }
  } finally {
    clearInterval(dribble);
    slow.forEach((s) => s.destroy());
  }
});
