// Port forwards through the engine to pods of the Kubernetes API double, whose declared pod
// ports lead to an echo server: real TCP clients on the local port, over HTTP/1.1 and HTTP/2.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { Code } from '@connectrpc/connect';
import { startConnector, startKubeApi } from './lib/doubles.mjs';
import { fileScope, startServingEngine } from './lib/engine.mjs';
import { engineClient } from './lib/proto.mjs';
import { rejectsWith } from './lib/calls.mjs';
import { assertStopsListening } from './lib/listeners.mjs';

const scope = fileScope();
const POD = { namespace: 'demo', pod: 'web-7d9f8c6b5d-4xk2p', podPort: 80 };
let kube;
let conn;
let engine;
let h1;
let h2;

const plainStart = (r) => ({ id: r.id, localPort: r.localPort, podPort: r.podPort, error: r.error });
const plainRow = (r) => ({ id: r.id, namespace: r.namespace, pod: r.pod, localPort: r.localPort, podPort: r.podPort, active: r.active });

function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => resolve(socket));
    socket.once('error', reject);
  });
}

// Everything the socket receives until the other side ends it.
function received(socket) {
  return new Promise((resolve) => {
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', () => {});
    socket.on('close', () => resolve(Buffer.concat(chunks)));
  });
}

// Writes `payload` and reads back as many bytes.
function echo(socket, payload) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    const onData = (c) => {
      chunks.push(c);
      size += c.length;
      if (size >= payload.length) {
        socket.off('data', onData);
        resolve(Buffer.concat(chunks));
      }
    };
    socket.on('data', onData);
    socket.once('error', reject);
    socket.write(payload);
  });
}

const payloadOf = (size, seed) => Buffer.from(Array.from({ length: size }, (_, i) => (seed + i * 7) % 256));

before(async () => {
  kube = await startKubeApi(scope);
  conn = await startConnector(scope);
  engine = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig } });
  h1 = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '1.1' });
  h2 = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
});
after(async () => {
  h1?.close();
  h2?.close();
  await scope.cleanup();
});

test('a forward carries several connections both ways until it is stopped', async () => {
  const started = plainStart(await h1.startPortForward({ context: kube.context, ...POD, localPort: 0 }));
  assert.match(started.id, /^pf_[0-9a-f-]{36}$/);
  assert.notEqual(started.localPort, 0);
  assert.deepEqual({ ...started, id: '', localPort: 0 }, { id: '', localPort: 0, podPort: 80, error: '' });
  const rows = (await h2.listPortForwards({})).forwards.map(plainRow);
  assert.deepEqual(rows.filter((r) => r.id === started.id), [
    { id: started.id, namespace: 'demo', pod: POD.pod, localPort: started.localPort, podPort: 80, active: true },
  ]);

  // A few hundred KB each way on three connections at once.
  const sockets = await Promise.all([0, 1, 2].map(() => connect(started.localPort)));
  const payloads = sockets.map((_, i) => payloadOf(300000 + i, i * 31));
  const echoed = await Promise.all(sockets.map((s, i) => echo(s, payloads[i])));
  echoed.forEach((back, i) => assert.ok(back.equals(payloads[i]), `connection ${i}`));

  assert.equal((await h2.stopPortForward({ id: started.id })).ok, true);
  const again = await h1.stopPortForward({ id: started.id });
  assert.deepEqual({ ok: again.ok, error: again.error }, { ok: false, error: '' });
  assert.deepEqual((await h1.listPortForwards({})).forwards.filter((r) => r.id === started.id), []);
  // The listener closes, so new connections are refused; one that was forwarding goes on.
  await assertStopsListening(engine.pid, [started.localPort], { ms: 2000, what: 'the stopped forward' });
  assert.equal((await echo(sockets[0], Buffer.from('still here'))).toString(), 'still here');
  sockets.forEach((s) => s.destroy());
});

test('the local side may end its sending and still receive the answer', async () => {
  const { id, localPort } = await h2.startPortForward({ context: kube.context, ...POD, localPort: 0 });
  const socket = await connect(localPort);
  const payload = payloadOf(200000, 5);
  const back = received(socket);
  socket.end(payload);
  assert.ok((await back).equals(payload));
  assert.equal((await h2.stopPortForward({ id })).ok, true);
});

test('a taken local port is reported in the reply, and nothing is registered', async () => {
  const holder = net.createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  const taken = holder.address().port;
  try {
    for (const client of [h1, h2]) {
      const reply = plainStart(await client.startPortForward({ context: kube.context, ...POD, localPort: taken }));
      assert.equal(reply.id, '');
      assert.equal(reply.localPort, 0);
      assert.equal(reply.podPort, 80);
      assert.ok(reply.error.startsWith(`bind local port ${taken}: `), reply.error);
      assert.deepEqual((await client.listPortForwards({})).forwards.filter((r) => r.localPort === taken), []);
    }
  } finally {
    holder.close();
  }
});

test('ports above 65535 are brought down to 65535; a failure answers the pod port as asked', async () => {
  const holder = net.createServer();
  const free = await new Promise((resolve) => {
    holder.once('error', () => resolve(false));
    holder.listen(65535, '127.0.0.1', () => resolve(true));
  });
  if (!free) return; // another program holds 65535: nothing to learn here
  const failed = plainStart(await h1.startPortForward({ context: kube.context, ...POD, localPort: 70000, podPort: 70000 }));
  await new Promise((r) => holder.close(r));
  assert.equal(failed.id, '');
  assert.equal(failed.podPort, 70000);
  assert.ok(failed.error.startsWith('bind local port 65535: '), failed.error);
  const started = plainStart(await h1.startPortForward({ context: kube.context, ...POD, localPort: 70000, podPort: 70000 }));
  assert.equal(started.error, '');
  assert.equal(started.localPort, 65535);
  assert.equal(started.podPort, 65535);
  assert.equal((await h1.stopPortForward({ id: started.id })).ok, true);
});

test('a pod that does not exist: the forward starts, and each connection closes at once', async () => {
  const { id, localPort, error } = await h1.startPortForward({ context: kube.context, ...POD, pod: 'gone', localPort: 0 });
  assert.equal(error, '');
  for (let i = 0; i < 2; i++) {
    const socket = await connect(localPort);
    assert.equal((await received(socket)).length, 0);
  }
  assert.equal((await h1.stopPortForward({ id })).ok, true);
});

test('what the pod sent before an error reaches the local side before it closes', async () => {
  await kube.control('POST', 'portforward', { port: 81, data: 'partial answer', error: 'lost connection to pod' });
  const { id, localPort } = await h2.startPortForward({ context: kube.context, ...POD, podPort: 81, localPort: 0 });
  const socket = await connect(localPort);
  assert.equal((await received(socket)).toString(), 'partial answer');
  assert.equal((await h2.stopPortForward({ id })).ok, true);
});

test('contexts: none, a read-only connector, a writable connector; unknown ids', async () => {
  await rejectsWith(h1.startPortForward({ context: 'elsewhere', ...POD }), Code.FailedPrecondition, 'no such context: elsewhere');
  conn.script({ manifest: { json: { readOnly: true, readOnlyCapable: true, forceExec: [] } } });
  assert.equal((await h1.addConnectorCluster({ name: 'ro', url: conn.url, apiKey: 'k' })).error, '');
  conn.script({});
  assert.equal((await h1.addConnectorCluster({ name: 'rw', url: conn.url, apiKey: 'k' })).error, '');
  await rejectsWith(h2.startPortForward({ context: 'connector:ro', ...POD }), Code.PermissionDenied, 'cluster is read-only');
  await rejectsWith(h2.startPortForward({ context: 'connector:rw', ...POD }), Code.FailedPrecondition, 'no such context: connector:rw');
  for (const id of ['', 'pf_00000000-0000-4000-8000-000000000000']) {
    const reply = await h1.stopPortForward({ id });
    assert.deepEqual({ ok: reply.ok, error: reply.error }, { ok: false, error: '' });
  }
});
