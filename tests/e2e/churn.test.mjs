// Churn through the real executable: many streaming calls whose items keep arriving (followed
// busy logs, resource and event watches, terminals with output, port forwards with connections
// copying) dropped all at once or a few milliseconds into their flow, batch after batch, over
// HTTP/1.1 and HTTP/2, on a kubeconfig cluster and, where the method has one, a connector
// cluster. A drop that races a reply step must neither crash the engine nor leave anything
// behind: afterwards the engine answers, and no upstream request, terminal or listener remains.
//
// TOLVANE_CHURN_ROUNDS (default 12) and TOLVANE_CHURN_BATCH (calls per HTTP version and round,
// default 25) size the run; TOLVANE_ENGINE picks the executable (see lib/engine.mjs), so the
// same file runs against the sanitizer build under CTest and against a Release build.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startConnector, startKubeApi } from './lib/doubles.mjs';
import { fileScope, startServingEngine } from './lib/engine.mjs';
import { HTTP_VERSIONS, clientsOf, closeAll } from './lib/calls.mjs';
import { assertStopsListening } from './lib/listeners.mjs';

const ROUNDS = Number(process.env.TOLVANE_CHURN_ROUNDS || 12);
const BATCH = Number(process.env.TOLVANE_CHURN_BATCH || 25);
const FORWARDS = 3; // port forwards per HTTP version and round, two connections each
const SETTLE_MS = 20000;

// The moments a call is dropped at: before anything arrived, with its first item, a few
// milliseconds into its flow, and at a random time from its start.
const MOMENTS = ['at once', 'first item', 'few ms', 'random'];

const BUSY_POD = { namespace: 'default', pod: 'hello', container: 'hello' };
const FORWARD_POD = { namespace: 'demo', pod: 'web-7d9f8c6b5d-4xk2p', podPort: 80 };
const CONNECTOR = 'connector:churn';

const scope = fileScope();
let kube;
let conn;
let engine;
let clients;
const seen = { execIds: new Set(), localPorts: new Set(), items: 0, calls: 0 };

before(async () => {
  kube = await startKubeApi(scope);
  conn = await startConnector(scope);
  engine = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig } });
  clients = clientsOf(engine);
  const added = await clients['2'].addConnectorCluster({ name: 'churn', url: conn.url, apiKey: 'k', writeKey: 'w' });
  assert.equal(added.error, '');
  // Upstreams that never stop: a log line every 2 ms, a change to watch every 5 ms, connector
  // logs and command output every 2 ms.
  await kube.control('POST', 'logs', { ...BUSY_POD, follow: { intervalMs: 2, lines: ['busy line'] } });
  await kube.control('POST', 'ticker', { namespace: 'demo', intervalMs: 5 });
  const endless = (data) => ({ stream: { events: [{ t: 'chunk', data }], intervalMs: 2, repeat: true } });
  conn.script({ ops: { pod_logs: endless({ text: 'busy connector line\n' }), pod_exec: endless({ stdout: 'busy output\n' }) } });
});
after(async () => {
  await kube?.control('POST', 'ticker', { stop: true }).catch(() => {});
  closeAll(clients);
  await scope.cleanup();
});

const pick = (list) => list[Math.floor(Math.random() * list.length)];

// Fails at once, with how it ended and its last words, when the engine is gone.
function assertAlive() {
  const { exitCode, signalCode } = engine.child;
  if (exitCode !== null || signalCode !== null) {
    assert.fail(`the engine died (exit code ${exitCode}, signal ${signalCode}); its last lines:\n${engine.stderr.lines.slice(-60).join('\n')}`);
  }
}

// `work` raced against the engine's end, so that a crash fails the round with how the engine
// ended instead of a hang or a client's connection error.
async function unlessEngineDies(work) {
  try {
    return await Promise.race([work, engine.exited.then(assertAlive)]);
  } catch (e) {
    // A call that failed because the engine went down: report the engine's end.
    await Promise.race([engine.exited, sleep(1000)]);
    assertAlive();
    throw e;
  }
}

// Waits until `check` holds, asking every 50 ms, for at most `ms`.
async function eventually(check, what, ms = SETTLE_MS) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last === true) return;
    assertAlive();
    assert.ok(Date.now() < deadline, `${what} within ${ms} ms; last seen: ${JSON.stringify(last)}`);
    await sleep(50);
  }
}

// Reads a server stream and drops it (`drop(abort)`, by default the abort alone) at `moment`.
// `onFirst(item)` runs on the first item. Streams here never end by themselves, so an end or an
// error before the drop is a fault; after it, the call may end either way.
async function churnStream(call, request, moment, { onFirst, drop = (abort) => abort() } = {}) {
  const controller = new AbortController();
  let dropped = false;
  let timer;
  const dropNow = () => {
    if (dropped) return;
    dropped = true;
    drop(() => controller.abort());
  };
  if (moment === 'at once') setImmediate(dropNow);
  if (moment === 'random') timer = setTimeout(dropNow, Math.random() * 40);
  let items = 0;
  try {
    for await (const item of call(request, { signal: controller.signal })) {
      items += 1;
      if (items === 1) {
        onFirst?.(item);
        if (moment === 'first item') dropNow();
        if (moment === 'few ms') timer = setTimeout(dropNow, 1 + Math.random() * 9);
      }
      if (dropped && controller.signal.aborted) break;
    }
    assert.ok(dropped, `${call.name ?? 'the stream'} ended by itself after ${items} items`);
  } catch (e) {
    if (!dropped) throw e;
  } finally {
    clearTimeout(timer);
    dropNow();
  }
  seen.items += items;
  seen.calls += 1;
}

// A round of `BATCH` calls per HTTP version, each made by `makeCall(client, i, moment)`, all at
// once; HTTP/2 calls share one connection of their own, which ends with the round.
async function churnRounds(makeCall) {
  for (let round = 0; round < ROUNDS; round++) {
    const h2 = clientsOf(engine, ['2'])['2'];
    const perVersion = { '1.1': clients['1.1'], 2: h2 };
    try {
      const calls = [];
      for (const httpVersion of HTTP_VERSIONS) {
        for (let i = 0; i < BATCH; i++) calls.push(makeCall(perVersion[httpVersion], round * BATCH + i, pick(MOMENTS)));
      }
      await unlessEngineDies(Promise.all(calls));
    } finally {
      h2.close();
    }
    assertAlive();
  }
  await answersOnBothVersions();
}

async function answersOnBothVersions() {
  for (const httpVersion of HTTP_VERSIONS) {
    const reply = await unlessEngineDies(clients[httpVersion].listClusters({}));
    assert.ok(reply.clusters.some((c) => c.context === CONNECTOR), JSON.stringify(reply.clusters.map((c) => c.context)));
  }
}

async function doubleState() {
  return kube.control('GET', 'state');
}

// Every connector request of `op` has had its connection closed.
async function connectorClosed(op) {
  const open = conn.requests().filter((r) => r.json?.name === op).map((r) => r.n);
  const closed = conn.closed();
  const left = open.filter((n) => !closed.has(n));
  return left.length === 0 || { op, open: left.length };
}

test('followed busy logs, resource watches and event watches dropped at varied moments', { timeout: 240000 }, async () => {
  const kinds = [
    (client, moment) =>
      churnStream(client.getPodLogs, { context: kube.context, ...BUSY_POD, follow: true, tailLines: 1 }, moment),
    (client, moment) => churnStream(client.getPodLogs, { context: CONNECTOR, namespace: 'demo', pod: 'web-0', follow: true }, moment),
    (client, moment) =>
      churnStream(client.watchResources, { context: kube.context, kind: 'ConfigMap', apiVersion: 'v1', namespace: 'demo' }, moment),
    (client, moment) => churnStream(client.watchEvents, { context: kube.context, namespace: 'demo' }, moment),
  ];
  await churnRounds((client, i, moment) => kinds[i % kinds.length](client, moment));
  await eventually(async () => {
    const s = await doubleState();
    return (s.watches === 0 && s.logFollowers === 0) || s;
  }, 'every API watch and log request closed');
  await eventually(() => connectorClosed('pod_logs'), 'every connector log request closed');
});

test('terminals closed with CloseExec and cancelled at the same moment', { timeout: 240000 }, async () => {
  const kubeTerminal = (client, moment) => {
    let execId;
    return churnStream(
      client.execPod,
      { context: kube.context, namespace: 'default', pod: 'hello', container: '', command: '', cols: 80, rows: 24 },
      moment,
      {
        onFirst: (item) => {
          assert.equal(item.event.case, 'started');
          execId = item.event.value.execId;
          seen.execIds.add(execId);
          // Output that keeps the reply busy while it is closed.
          client.writeExec({ execId, data: Buffer.from('seq 1 3000\r') }).catch(() => {});
        },
        drop: (abort) => {
          const closing = execId ? client.closeExec({ execId }).catch(() => {}) : undefined;
          abort();
          return closing;
        },
      },
    );
  };
  const connectorCommand = (client, moment) =>
    churnStream(client.execPod, { context: CONNECTOR, namespace: 'demo', pod: 'web-0', container: 'app', command: 'tail -f log', cols: 80, rows: 24 }, moment);
  await churnRounds((client, i, moment) => (i % 3 === 2 ? connectorCommand(client, moment) : kubeTerminal(client, moment)));
  await eventually(async () => {
    const s = await doubleState();
    return s.execConnections === 0 || s;
  }, 'every exec connection to the API closed');
  await eventually(() => connectorClosed('pod_exec'), 'every connector command request closed');
  // No terminal is left: every id that was started is unknown now.
  for (const execId of seen.execIds) {
    const reply = await clients[pick(HTTP_VERSIONS)].writeExec({ execId, data: Buffer.from('x') });
    assert.equal(reply.ok, false, `terminal ${execId} is still open`);
  }
});

// Writes to `socket` without pause while its echo comes back, until it closes.
// Writes a chunk every 2 ms until the socket goes, and reads whatever is echoed: data keeps
// flowing both ways without flooding the API double, whose echo shares one event loop with every
// other call of the run.
function copyWithoutEnd(socket) {
  const chunk = Buffer.alloc(4096, 'c');
  const firstEcho = new Promise((resolve) => socket.once('data', resolve));
  socket.on('error', () => {});
  socket.on('data', () => {});
  const pump = setInterval(() => {
    if (socket.destroyed) clearInterval(pump);
    else socket.write(chunk);
  }, 2);
  socket.once('close', () => clearInterval(pump));
  socket.write(chunk);
  return firstEcho;
}

function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => resolve(socket));
    socket.once('error', reject);
  });
}

test('port forwards stopped while their connections copy', { timeout: 240000 }, async () => {
  for (let round = 0; round < ROUNDS; round++) {
    const h2 = clientsOf(engine, ['2'])['2'];
    const perVersion = { '1.1': clients['1.1'], 2: h2 };
    const sockets = [];
    try {
      const forwards = [];
      for (const httpVersion of HTTP_VERSIONS) {
        for (let i = 0; i < FORWARDS; i++) {
          forwards.push(
            (async () => {
              const client = perVersion[httpVersion];
              const started = await client.startPortForward({ context: kube.context, ...FORWARD_POD, localPort: 0 });
              assert.equal(started.error, '');
              seen.localPorts.add(started.localPort);
              const moment = pick(MOMENTS);
              const pair = await Promise.all([connect(started.localPort), connect(started.localPort)]);
              sockets.push(...pair);
              const echoes = Promise.all(pair.map(copyWithoutEnd));
              if (moment === 'first item') await echoes;
              else if (moment === 'few ms') await echoes.then(() => sleep(1 + Math.random() * 9));
              else if (moment === 'random') await sleep(Math.random() * 40);
              // Some local connections go at the same moment as their forward.
              if (Math.random() < 0.5) pair.forEach((s) => s.destroy());
              const stopped = await client.stopPortForward({ id: started.id });
              assert.equal(stopped.ok, true, stopped.error);
            })(),
          );
        }
      }
      await unlessEngineDies(Promise.all(forwards));
    } finally {
      sockets.forEach((s) => s.destroy());
      h2.close();
    }
    assertAlive();
  }
  await answersOnBothVersions();
  await eventually(async () => {
    const s = await doubleState();
    return s.portForwardConnections === 0 || s;
  }, 'every port-forward connection to the API closed');
});

test('afterwards the engine answers and nothing is left behind', async () => {
  assertAlive();
  await answersOnBothVersions();
  for (const httpVersion of HTTP_VERSIONS) {
    assert.equal((await clients[httpVersion].setClientState({ key: 'after-churn', value: httpVersion })).ok, true);
    assert.equal((await clients[httpVersion].getClientState({ key: 'after-churn' })).value, httpVersion);
  }
  const state = await doubleState();
  assert.deepEqual(
    { watches: state.watches, logFollowers: state.logFollowers, exec: state.execConnections, portForwards: state.portForwardConnections },
    { watches: 0, logFollowers: 0, exec: 0, portForwards: 0 },
  );
  for (const op of ['pod_logs', 'pod_exec']) assert.equal(await connectorClosed(op), true);
  assert.deepEqual((await clients['2'].listPortForwards({})).forwards, []);
  // The engine listens on none of the ports its forwards listened on (another process may, by now).
  await assertStopsListening(engine.pid, seen.localPorts, { ms: 0, what: 'the listeners of stopped forwards' });
  console.log(
    `churn: ${ROUNDS} rounds of ${BATCH} calls per HTTP version and kind group; ${seen.calls} streaming calls dropped ` +
      `(${seen.items} items read), ${seen.execIds.size} terminals, ${seen.localPorts.size} port forwards`,
  );
});
