// The pod methods through the engine: the pod table, pod logs (history, follow, cancel) and the
// Events of a namespace, for kubeconfig contexts against the Kubernetes API double and for
// connector clusters against the connector double, over HTTP/1.1 and HTTP/2.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Code } from '@connectrpc/connect';
import { startConnector } from './lib/doubles.mjs';
import { fileScope, startServingEngine, tempDir } from './lib/engine.mjs';
import { HTTP_VERSIONS, clientsOf, closeAll, rejectsWith, startOnKubeApi } from './lib/calls.mjs';

const ROW_FIELDS = ['name', 'namespace', 'status', 'node', 'ip', 'restarts', 'ready', 'total', 'age'];
const podRow = (r) => ({ ...Object.fromEntries(ROW_FIELDS.map((f) => [f, r[f]])), containers: [...r.containers] });
const eventRow = (r) =>
  Object.fromEntries(['type', 'reason', 'message', 'object', 'namespace', 'lastSeen', 'count'].map((f) => [f, r[f]]));
// A log item as a comparable value: ['line', timestamp, text] or ['notice', text].
const logItem = (c) => (c.chunk.case === 'line' ? ['line', c.chunk.value.timestamp, c.chunk.value.text] : ['notice', c.chunk.value.text]);
const KUBELET_TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$/;

// Every item of a stream that ends by itself.
async function drain(stream, map) {
  const items = [];
  for await (const item of stream) items.push(map(item));
  return items;
}

// A server stream read item by item; `cancel()` abandons the call.
function openStream(call, request) {
  const controller = new AbortController();
  const iterator = call(request, { signal: controller.signal })[Symbol.asyncIterator]();
  return {
    async next() {
      const { value, done } = await iterator.next();
      return done ? null : value;
    },
    async take(n, map) {
      const out = [];
      while (out.length < n) {
        const item = await this.next();
        if (item === null) throw new Error(`the stream ended after ${out.length} items`);
        out.push(map(item));
      }
      return out;
    },
    cancel() {
      controller.abort();
      iterator.return?.().catch(() => {});
    },
  };
}

// Waits until `check` holds, asking again every 50 ms; the test's own time limit bounds it.
async function eventually(check) {
  for (;;) {
    if (await check()) return;
    await sleep(50);
  }
}

describe('kubeconfig contexts', () => {
  const scope = fileScope();
  let kube;
  let engine;
  let clients;

  before(async () => {
    ({ kube, engine, clients } = await startOnKubeApi(scope));
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });

  const namesOf = async (path) => (await kube.request({ path })).json.items.map((p) => `${p.metadata.namespace}/${p.metadata.name}`);
  const logFollowers = async () => (await kube.control('GET', 'state')).logFollowers;
  const pickCounts = (r) => ({ ready: r.ready, total: r.total, containers: r.containers });

  for (const httpVersion of HTTP_VERSIONS) {
    test(`ListPods over HTTP/${httpVersion}: one row per pod in the server's order`, async () => {
      const client = clients[httpVersion];
      const demo = (await client.listPods({ namespace: 'demo' })).pods.map(podRow);
      assert.deepEqual(demo.map((r) => `${r.namespace}/${r.name}`), await namesOf('/api/v1/namespaces/demo/pods'));
      const byName = Object.fromEntries(demo.map((r) => [r.name, r]));
      assert.deepEqual(byName['worker-6b8d9f7c5-zp4lq'], {
        name: 'worker-6b8d9f7c5-zp4lq',
        namespace: 'demo',
        status: 'Running',
        node: 'double-worker',
        ip: '10.244.1.22',
        restarts: 5,
        ready: 0,
        total: 1,
        age: '3h',
        containers: ['worker'],
      });
      assert.deepEqual(byName['trainer-gpu'], {
        name: 'trainer-gpu',
        namespace: 'demo',
        status: 'Pending',
        node: '',
        ip: '',
        restarts: 0,
        ready: 0,
        total: 1,
        age: '45m',
        containers: ['trainer'],
      });
      assert.deepEqual(
        pickCounts(byName['api-5f6d7c8b9-x2x4z']),
        { ready: 2, total: 2, containers: ['api', 'log-shipper'] },
      );

      // An empty namespace lists every namespace.
      const all = (await client.listPods({})).pods;
      assert.deepEqual(all.map((r) => `${r.namespace}/${r.name}`), await namesOf('/api/v1/pods'));
      assert.ok(all.some((r) => r.namespace === 'kube-system'));
    });
  }

  test('ListPods: a failed listing is INTERNAL, an unknown context FAILED_PRECONDITION', async () => {
    await kube.control('POST', 'faults', { path: '/api/v1/namespaces/demo/pods', status: 500, message: 'etcd is down', times: 1 });
    await rejectsWith(clients['2'].listPods({ namespace: 'demo' }), Code.Internal, 'list pods: etcd is down');
    await rejectsWith(clients['1.1'].listPods({ context: 'nope' }), Code.FailedPrecondition, 'no such context: nope');
    assert.equal((await clients['1.1'].listPods({ namespace: 'demo' })).pods.length > 0, true);
  });

  test('GetPodLogs sends the options as the API expects them and ends with one empty notice', async () => {
    const cases = [
      [{ pod: 'api-5f6d7c8b9-x2x4z', container: 'api' }, { container: 'api', timestamps: 'true' }, 3],
      [{ pod: 'api-5f6d7c8b9-x2x4z', container: 'api', tailLines: 2 }, { container: 'api', tailLines: '2', timestamps: 'true' }, 2],
      [{ pod: 'api-5f6d7c8b9-x2x4z', container: 'api', since: ' 15m ' }, { container: 'api', sinceSeconds: '900', timestamps: 'true' }, 1],
      [{ pod: 'api-5f6d7c8b9-x2x4z', container: 'api', since: '1d', tailLines: 0 }, { container: 'api', timestamps: 'true' }, 3],
      [{ pod: 'web-7d9f8c6b5d-9mq7r', previous: true }, { previous: 'true', timestamps: 'true' }, 2],
    ];
    for (const [i, [request, query, count]] of cases.entries()) {
      const { items: before } = await kube.control('GET', 'requests');
      const since = before.at(-1)?.seq ?? 0;
      const items = await drain(clients[HTTP_VERSIONS[i % 2]].getPodLogs({ namespace: 'demo', ...request }), logItem);
      assert.equal(items.length, count + 1, JSON.stringify(items));
      assert.deepEqual(items.at(-1), ['notice', '']);
      for (const [kind, timestamp, text] of items.slice(0, -1)) {
        assert.equal(kind, 'line');
        assert.match(timestamp, KUBELET_TIME);
        assert.ok(text.length > 0 && !text.startsWith(' '));
      }
      const { items: seen } = await kube.control('GET', `requests?since=${since}`);
      const logRequests = seen.filter((r) => r.path.endsWith('/log'));
      assert.equal(logRequests.length, 1);
      assert.equal(logRequests[0].path, `/api/v1/namespaces/demo/pods/${request.pod}/log`);
      assert.deepEqual(Object.fromEntries(Object.entries(logRequests[0].params).map(([k, v]) => [k, v.join(',')])), query);
    }
    const previous = await drain(clients['2'].getPodLogs({ namespace: 'demo', pod: 'web-7d9f8c6b5d-9mq7r', previous: true }), logItem);
    assert.equal(previous[1][2], '2025/01/01 00:00:00 [alert] 1#1: worker process 4242 exited on signal 9');
  });

  test('GetPodLogs on a pod that does not exist, or with a bad option, is INTERNAL before any item', async () => {
    await rejectsWith(
      drain(clients['1.1'].getPodLogs({ namespace: 'demo', pod: 'nope' }), logItem),
      Code.Internal,
      /^log stream nope: pods "nope" not found$/,
    );
    await rejectsWith(
      drain(clients['2'].getPodLogs({ namespace: 'demo', pod: 'api-5f6d7c8b9-x2x4z', container: 'api', since: '-5m' }), logItem),
      Code.Internal,
      /^log stream api-5f6d7c8b9-x2x4z: .*sinceSeconds/,
    );
    await rejectsWith(drain(clients['2'].getPodLogs({ context: 'nope', pod: 'x' }), logItem), Code.FailedPrecondition, 'no such context: nope');
  });

  // Each version follows a log of its own: the end of a log is for good.
  const FOLLOWED = { '1.1': ['api-5f6d7c8b9-x2x4z', 'log-shipper'], 2: ['web-7d9f8c6b5d-9mq7r', 'nginx'] };
  for (const httpVersion of HTTP_VERSIONS) {
    test(`GetPodLogs follow over HTTP/${httpVersion}: history, then lines written later, then the end`, async () => {
      const [pod, container] = FOLLOWED[httpVersion];
      const stream = openStream(clients[httpVersion].getPodLogs, { namespace: 'demo', pod, container, follow: true, tailLines: 1 });
      const history = await stream.take(1, logItem);
      assert.equal(history[0][0], 'line');
      // A quiet log stays open; what the container writes later arrives as it is written.
      await sleep(300);
      await kube.control('POST', 'logs', { namespace: 'demo', pod, container, lines: ['first later', '  second later'] });
      const later = await stream.take(2, logItem);
      assert.deepEqual(later.map(([, , text]) => text), ['first later', '  second later']);
      later.forEach(([, timestamp]) => assert.match(timestamp, KUBELET_TIME));
      await kube.control('POST', 'logs', { namespace: 'demo', pod, container, end: true });
      assert.deepEqual(logItem(await stream.next()), ['notice', '']);
      assert.equal(await stream.next(), null);
    });
  }

  for (const httpVersion of HTTP_VERSIONS) {
    test(`GetPodLogs over HTTP/${httpVersion}: a client that goes away closes the API request at once`, async () => {
      await eventually(async () => (await logFollowers()) === 0);
      const stream = openStream(clients[httpVersion].getPodLogs, {
        namespace: 'demo',
        pod: 'api-5f6d7c8b9-x2x4z',
        container: 'api',
        follow: true,
        tailLines: 1,
      });
      assert.equal((await stream.take(1, logItem))[0][0], 'line');
      assert.equal(await logFollowers(), 1);
      stream.cancel();
      // The log is quiet: only the client's departure can end the request.
      await eventually(async () => (await logFollowers()) === 0);
    });
  }

  test('GetPodLogs: a line that is not UTF-8 ends the log with an error notice', async () => {
    const stream = openStream(clients['2'].getPodLogs, {
      namespace: 'demo',
      pod: 'web-7d9f8c6b5d-tz5wn',
      follow: true,
    });
    assert.equal((await stream.take(1, logItem))[0][0], 'line');
    await kube.control('POST', 'logs', {
      namespace: 'demo',
      pod: 'web-7d9f8c6b5d-tz5wn',
      lines: ['fine', { base64: Buffer.from([0x62, 0x61, 0x64, 0x20, 0xff, 0xfe]).toString('base64') }, 'never seen'],
    });
    assert.deepEqual((await stream.take(1, logItem))[0].slice(2), ['fine']);
    const notice = logItem(await stream.next());
    assert.equal(notice[0], 'notice');
    assert.match(notice[1], /^log stream error: \S/);
    assert.equal(await stream.next(), null);
    await eventually(async () => (await logFollowers()) === 0);
  });

  test('WatchEvents: existing Events, then changes as they happen, through a bookmark and an expired watch', async () => {
    const stream = openStream(clients['2'].watchEvents, { namespace: 'default' });
    const event = (name, fields = {}) => ({
      apiVersion: 'v1',
      kind: 'Event',
      metadata: { name, namespace: 'default' },
      involvedObject: { kind: 'Pod', name: 'hello', namespace: 'default' },
      reason: 'Probe',
      message: `message of ${name}`,
      type: 'Warning',
      count: 1,
      lastTimestamp: '2024-05-06T07:08:09Z',
      ...fields,
    });
    const create = async (ns, body) => {
      const r = await kube.request({ method: 'POST', path: `/api/v1/namespaces/${ns}/events`, body });
      assert.equal(r.status, 201, r.text);
    };

    const [initial] = await stream.take(1, eventRow);
    assert.deepEqual(initial, {
      type: 'Normal',
      reason: 'Started',
      message: 'Started container hello',
      object: 'Pod/hello',
      namespace: 'default',
      lastSeen: initial.lastSeen,
      count: 1,
    });
    assert.match(initial.lastSeen, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$/);

    await create('default', event('e1'));
    assert.deepEqual(await stream.take(1, eventRow), [
      { type: 'Warning', reason: 'Probe', message: 'message of e1', object: 'Pod/hello', namespace: 'default', lastSeen: '2024-05-06T07:08:09+00:00', count: 1 },
    ]);
    const patched = await kube.request({
      method: 'PATCH',
      path: '/api/v1/namespaces/default/events/e1',
      headers: { 'content-type': 'application/merge-patch+json' },
      body: JSON.stringify({ count: 2, lastTimestamp: null, eventTime: '2024-05-06T07:08:10.250000Z' }),
    });
    assert.equal(patched.status, 200, patched.text);
    assert.deepEqual((await stream.take(1, eventRow)).map((r) => [r.count, r.lastSeen]), [[2, '2024-05-06T07:08:10.250+00:00']]);

    // A deletion and a bookmark give no row: the next row is the next Event.
    assert.equal((await kube.request({ method: 'DELETE', path: '/api/v1/namespaces/default/events/e1' })).status, 200);
    await kube.control('POST', 'bookmark');
    await create('default', event('e2'));
    assert.deepEqual((await stream.take(1, eventRow)).map((r) => r.message), ['message of e2']);

    // The watched position expires (a change elsewhere, then the history is forgotten and the
    // watch closed): the stream lists again and goes on.
    await create('demo', { ...event('elsewhere'), metadata: { name: 'elsewhere', namespace: 'demo' } });
    await kube.control('POST', 'compact');
    await kube.control('POST', 'close-watches');
    const relisted = await stream.take(2, eventRow);
    assert.deepEqual(relisted.map((r) => r.message).sort(), ['Started container hello', 'message of e2']);
    await create('default', event('e3'));
    assert.deepEqual((await stream.take(1, eventRow)).map((r) => r.message), ['message of e3']);
    stream.cancel();
    await eventually(async () => (await kube.control('GET', 'state')).watches === 0);
  });

  test('WatchEvents: an unknown context is FAILED_PRECONDITION', async () => {
    await rejectsWith(drain(clients['1.1'].watchEvents({ context: 'nope' }), eventRow), Code.FailedPrecondition, 'no such context: nope');
  });
});

describe('connector clusters', () => {
  const scope = fileScope();
  let conn;
  let engine;
  let clients;

  before(async () => {
    conn = await startConnector(scope);
    const dir = tempDir(scope);
    engine = await startServingEngine(scope, { env: { KUBECONFIG: `${dir}/missing.yaml` } });
    clients = clientsOf(engine);
    const added = await clients['1.1'].addConnectorCluster({ name: 'dev', url: conn.url, apiKey: 'k', writeKey: 'w' });
    assert.equal(added.ok, true, added.error);
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });

  const stream = (events) => ({ stream: { events } });
  const callsOf = (op) => conn.requests().filter((r) => r.json?.name === op);

  test('without a current context every method is FAILED_PRECONDITION', async () => {
    await rejectsWith(clients['2'].listPods({}), Code.FailedPrecondition, 'no current context set');
    await rejectsWith(drain(clients['2'].getPodLogs({ pod: 'x' }), logItem), Code.FailedPrecondition, 'no current context set');
    await rejectsWith(drain(clients['1.1'].watchEvents({}), eventRow), Code.FailedPrecondition, 'no current context set');
  });

  test('ListPods sends the namespace only when set and reads the items', async () => {
    const created = new Date(Date.now() - 2 * 3600 * 1000).toISOString().replace('Z', '+00:00');
    conn.script({
      ops: {
        list_pods: stream([
          { t: 'meta', kind: 'list' },
          { t: 'chunk', data: { items: [{ name: 'web', namespace: 'default', status: 'Running', ready: '1/2', created, node: 'n1' }] } },
          { t: 'chunk', data: { items: ['odd'] } },
          { t: 'end' },
        ]),
      },
    });
    for (const [i, namespace] of ['', 'default'].entries()) {
      const rows = (await clients[HTTP_VERSIONS[i]].listPods({ context: 'connector:dev', namespace })).pods.map(podRow);
      assert.deepEqual(rows, [
        { name: 'web', namespace: 'default', status: 'Running', node: '', ip: '', restarts: 0, ready: 1, total: 2, age: '2h', containers: [] },
        { name: '', namespace: '', status: '', node: '', ip: '', restarts: 0, ready: 0, total: 0, age: '', containers: [] },
      ]);
    }
    const calls = callsOf('list_pods');
    assert.deepEqual(calls.map((c) => c.json.arguments), [{}, { namespace: 'default' }]);
    assert.deepEqual(calls.map((c) => [c.path, c.headers['x-api-key'], c.headers['x-write-key']]), [
      ['/call-stream', 'k', 'w'],
      ['/call-stream', 'k', 'w'],
    ]);
  });

  test('ListPods: answers without an items array give no rows; a failure is INTERNAL with its text', async () => {
    for (const result of [{ items: { a: 1 } }, { rows: [] }, null, [1, 2]]) {
      conn.script({ ops: { list_pods: stream([{ t: 'end', result }]) } });
      assert.deepEqual((await clients['2'].listPods({ context: 'connector:dev' })).pods, [], JSON.stringify(result));
    }
    conn.script({ ops: { list_pods: stream([{ t: 'error', error: 'forbidden: pods is forbidden' }]) } });
    await rejectsWith(clients['1.1'].listPods({ context: 'connector:dev' }), Code.Internal, 'forbidden: pods is forbidden');
  });

  test('GetPodLogs sends its arguments and joins chunks into lines', async () => {
    conn.script({
      ops: {
        pod_logs: stream([
          { t: 'meta', kind: 'logs' },
          { t: 'chunk', data: { text: 'a\nb' } },
          { t: 'chunk', data: { stdout: 'ignored\n' } },
          { t: 'chunk', data: { text: 'c\r\n' } },
          { t: 'chunk', data: { text: 'd' } },
          { t: 'end' },
        ]),
      },
    });
    const before = callsOf('pod_logs').length;
    for (const httpVersion of HTTP_VERSIONS) {
      const items = await drain(
        clients[httpVersion].getPodLogs({
          context: 'connector:dev',
          namespace: 'demo',
          pod: 'web',
          container: 'nginx',
          follow: true,
          previous: true,
          tailLines: 5,
          since: '5m',
        }),
        logItem,
      );
      assert.deepEqual(items, [['line', '', 'a'], ['line', '', 'bc\r'], ['line', '', 'd'], ['notice', '']]);
    }
    const sent = await drain(clients['2'].getPodLogs({ context: 'connector:dev', pod: '' }), logItem);
    assert.equal(sent.at(-1)[0], 'notice');
    assert.deepEqual(callsOf('pod_logs').slice(before).map((c) => [c.path, c.json.arguments]), [
      ['/call-stream', { container: 'nginx', follow: 'true', name: 'web', namespace: 'demo', previous: 'true', tailLines: 5 }],
      ['/call-stream', { container: 'nginx', follow: 'true', name: 'web', namespace: 'demo', previous: 'true', tailLines: 5 }],
      ['/call-stream', { name: '' }],
    ]);
  });

  test('GetPodLogs: every failure is one notice inside the stream, never a status', async () => {
    const cases = [
      [stream([{ t: 'chunk', data: { text: 'kept\npartial' } }, { t: 'error', error: 'container not found' }]), [['line', '', 'kept'], ['notice', 'container not found']]],
      [stream([{ t: 'error' }]), [['notice', 'stream error']]],
      [stream([{ t: 'chunk', data: { text: 'no end event' } }]), [['line', '', 'no end event'], ['notice', '']]],
      [{ stream: { status: 404 } }, [['notice', '__connector_stream_unsupported__']]],
      [{ stream: { status: 500, json: { error: 'logs backend down' } } }, [['notice', 'logs backend down']]],
    ];
    for (const [script, expected] of cases) {
      conn.script({ ops: { pod_logs: script, list_pods: { call: { json: { result: { items: [] } } } } } });
      assert.deepEqual(await drain(clients['1.1'].getPodLogs({ context: 'connector:dev', pod: 'web' }), logItem), expected, JSON.stringify(script));
    }
  });

  test('GetPodLogs on a connector that does not answer: one notice with the connection error', async () => {
    const gone = await startConnector(scope);
    assert.equal((await clients['2'].addConnectorCluster({ name: 'gone', url: gone.url })).ok, true);
    await gone.stop();
    const items = await drain(clients['2'].getPodLogs({ context: 'connector:gone', pod: 'web' }), logItem);
    assert.equal(items.length, 1);
    assert.equal(items[0][0], 'notice');
    assert.match(items[0][1], /^connector stream 'pod_logs': \S/);
  });

  test('GetPodLogs: a client that goes away closes the connector stream at once', async () => {
    conn.script({ ops: { pod_logs: { stream: { events: [{ t: 'chunk', data: { text: 'one\n' } }], hold: true } } } });
    const s = openStream(clients['2'].getPodLogs, { context: 'connector:dev', pod: 'web', follow: true });
    assert.deepEqual(await s.take(1, logItem), [['line', '', 'one']]);
    const n = callsOf('pod_logs').at(-1).n;
    s.cancel();
    await eventually(() => conn.closed().has(n));
  });

  test('WatchEvents has no connector path: FAILED_PRECONDITION', async () => {
    await rejectsWith(
      drain(clients['1.1'].watchEvents({ context: 'connector:dev' }), eventRow),
      Code.FailedPrecondition,
      /connector:dev/,
    );
    assert.equal(conn.requests().filter((r) => r.json?.name === 'watch_events').length, 0);
  });
});
