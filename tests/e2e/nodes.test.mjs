// The node and metrics methods through the engine: kubeconfig contexts against the Kubernetes
// API double, connector clusters against the connector double, over HTTP/1.1 and HTTP/2.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Code } from '@connectrpc/connect';
import { startConnector } from './lib/doubles.mjs';
import { fileScope, startServingEngine } from './lib/engine.mjs';
import { HTTP_VERSIONS, clientsOf, closeAll, rejectsWith, startOnKubeApi } from './lib/calls.mjs';

const EVICTIONS = '^/api/v1/namespaces/[^/]+/pods/[^/]+/eviction$';

const pick = (message, fields) => Object.fromEntries(fields.map((f) => [f, message[f]]));
const ack = (reply) => pick(reply, ['ok', 'error']);
const nodeRow = (r) => ({
  ...pick(r, ['name', 'ready', 'schedulable', 'version', 'age', 'cpuCores', 'memoryBytes']),
  roles: [...r.roles],
  taints: [...r.taints],
  conditions: [...r.conditions],
});
// Cores to the nanocore, the finest unit a metrics server reports.
const metricRow = (r) => ({
  ...pick(r, ['name', 'namespace', 'memoryBytes', 'cpuCapacity', 'memoryCapacity']),
  cpuCores: Math.round(r.cpuCores * 1e9) / 1e9,
});
// A drain item as [kind, text, stderr] or [kind, message, ok].
const item = (e) =>
  e.event.case === 'line' ? ['line', e.event.value.text, e.event.value.stderr] : ['done', e.event.value.message, e.event.value.ok];

async function collect(stream) {
  const items = [];
  for await (const e of stream) items.push(item(e));
  return items;
}

describe('kubeconfig contexts', () => {
  const scope = fileScope();
  let kube;
  let engine;
  let clients;

  // The requests the API double saw after `since`, without the engine's discovery.
  const requestsSince = async (since) => (await kube.control('GET', `requests?since=${since}`)).items;
  const lastSeq = async () => (await kube.control('GET', 'requests')).items.at(-1)?.seq ?? 0;
  const node = async (name) => (await kube.request({ path: `/api/v1/nodes/${name}` })).json;

  before(async () => {
    ({ kube, engine, clients } = await startOnKubeApi(scope));
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });

  for (const httpVersion of HTTP_VERSIONS) {
    test(`ListNodes over HTTP/${httpVersion}: every node in the server's order`, async () => {
      const reply = await clients[httpVersion].listNodes({ context: 'double' });
      const rows = reply.nodes.map(nodeRow);
      assert.deepEqual(rows.map((r) => r.name), ['double-control-plane', 'double-worker', 'double-worker2']);
      assert.deepEqual(rows[0], {
        name: 'double-control-plane',
        ready: true,
        schedulable: true,
        version: 'v1.32.4',
        age: '12d',
        cpuCores: 4,
        memoryBytes: 8134476 * 1024,
        roles: ['control-plane'],
        taints: ['node-role.kubernetes.io/control-plane:NoSchedule'],
        conditions: ['Ready'],
      });
      assert.deepEqual(rows[2].taints, ['dedicated=batch:PreferNoSchedule']);
      assert.deepEqual(rows[2].conditions, ['MemoryPressure', 'Ready']);
      assert.deepEqual(rows[2].roles, ['worker']);
      // The current context when none is named.
      assert.deepEqual((await clients[httpVersion].listNodes({})).nodes.map(nodeRow), rows);
    });
  }

  test('CordonNode and UncordonNode send one forced server-side apply of spec.unschedulable alone', async () => {
    const before = await node('double-worker2');
    for (const [method, flag] of [
      ['cordonNode', true],
      ['uncordonNode', false],
      ['cordonNode', true],
    ]) {
      const since = await lastSeq();
      const reply = await clients['2'][method]({ context: 'double', name: 'double-worker2' });
      assert.deepEqual(ack(reply), { ok: true, error: '' });
      const writes = (await requestsSince(since)).filter((r) => r.method !== 'GET');
      assert.equal(writes.length, 1, JSON.stringify(writes));
      const [patch] = writes;
      assert.equal(patch.method, 'PATCH');
      assert.equal(patch.path, '/api/v1/nodes/double-worker2');
      assert.deepEqual(patch.params, { fieldManager: ['tolvane'], force: ['true'] });
      assert.equal(patch.headers['content-type'], 'application/apply-patch+yaml');
      assert.deepEqual(JSON.parse(patch.body), { apiVersion: 'v1', kind: 'Node', spec: { unschedulable: flag } });

      const after = await node('double-worker2');
      assert.equal(after.spec.unschedulable, flag);
      assert.deepEqual(after.spec.taints, before.spec.taints, 'nothing else of the node changes');
      assert.deepEqual(after.metadata.labels, before.metadata.labels);
      const row = (await clients['1.1'].listNodes({ context: 'double' })).nodes.find((n) => n.name === 'double-worker2');
      assert.equal(row.schedulable, !flag);
    }
    const uncordon = await clients['1.1'].uncordonNode({ context: 'double', name: 'double-worker2' });
    assert.deepEqual(ack(uncordon), { ok: true, error: '' });
  });

  test('a refused cordon is a reply, not a failed call; an unknown node is not made up', async () => {
    await kube.control('POST', 'faults', {
      method: 'PATCH',
      path: '/api/v1/nodes/double-worker',
      status: 403,
      message: 'nodes "double-worker" is forbidden: User "x" cannot patch resource "nodes"',
      times: 2,
    });
    for (const method of ['cordonNode', 'uncordonNode']) {
      const reply = await clients['1.1'][method]({ context: 'double', name: 'double-worker' });
      assert.deepEqual(ack(reply), {
        ok: false,
        error: 'patch node double-worker: nodes "double-worker" is forbidden: User "x" cannot patch resource "nodes"',
      });
    }
    assert.equal((await node('double-worker')).spec.unschedulable, undefined);

    const since = await lastSeq();
    const missing = await clients['2'].cordonNode({ context: 'double', name: 'no-such-node' });
    assert.deepEqual(ack(missing), { ok: false, error: 'patch node no-such-node: nodes "no-such-node" not found' });
    assert.equal((await requestsSince(since)).filter((r) => r.method !== 'GET').length, 0);
    assert.equal((await kube.request({ path: '/api/v1/nodes/no-such-node' })).status, 404);
  });

  test('DrainNode cordons, skips DaemonSet pods, evicts the rest in order and reports each eviction', async () => {
    // One pod is gone by the time its eviction arrives; the web pods are held by their budget.
    await kube.control('POST', 'faults', {
      method: 'POST',
      path: '/api/v1/namespaces/default/pods/hello/eviction',
      status: 404,
      message: 'pods "hello" not found',
      times: 1,
    });
    const since = await lastSeq();
    const items = await collect(clients['1.1'].drainNode({ context: 'double', name: 'double-worker' }));
    const budget = "Cannot evict pod as it would violate the pod's disruption budget.";
    assert.deepEqual(items, [
      ['line', 'cordoning node double-worker', false],
      ['line', 'evict default/hello failed: pods "hello" not found', true],
      ['line', `evict demo/web-7d9f8c6b5d-4xk2p failed: ${budget}`, true],
      ['line', `evict demo/web-7d9f8c6b5d-tz5wn failed: ${budget}`, true],
      ['line', 'evicted demo/worker-6b8d9f7c5-zp4lq', false],
      ['line', 'skipping kube-system/kube-proxy-8mzx4 (mirror/daemonset)', false],
      ['done', 'drain complete: 1 evicted, 3 failed', false],
    ]);

    const writes = (await requestsSince(since)).filter((r) => r.method !== 'GET' || r.path === '/api/v1/pods');
    assert.deepEqual(
      writes.map((r) => [r.method, r.path, r.status]),
      [
        ['PATCH', '/api/v1/nodes/double-worker', 200],
        ['GET', '/api/v1/pods', 200],
        ['POST', '/api/v1/namespaces/default/pods/hello/eviction', 404],
        ['POST', '/api/v1/namespaces/demo/pods/web-7d9f8c6b5d-4xk2p/eviction', 429],
        ['POST', '/api/v1/namespaces/demo/pods/web-7d9f8c6b5d-tz5wn/eviction', 429],
        ['POST', '/api/v1/namespaces/demo/pods/worker-6b8d9f7c5-zp4lq/eviction', 201],
      ],
    );
    assert.deepEqual(writes[1].params, { fieldSelector: ['spec.nodeName=double-worker'] });
    assert.deepEqual(JSON.parse(writes[5].body), {
      apiVersion: 'policy/v1',
      kind: 'Eviction',
      metadata: { name: 'worker-6b8d9f7c5-zp4lq', namespace: 'demo' },
    });
    assert.equal((await node('double-worker')).spec.unschedulable, true, 'the cordon stays');
    assert.equal((await kube.request({ path: '/api/v1/namespaces/demo/pods/worker-6b8d9f7c5-zp4lq' })).status, 404);

    // Drained again: the pods that are left get the same answers; nothing is retried in between.
    const again = await collect(clients['2'].drainNode({ context: 'double', name: 'double-worker' }));
    assert.deepEqual(again.at(-1), ['done', 'drain complete: 1 evicted, 2 failed', false]);
    await clients['1.1'].uncordonNode({ context: 'double', name: 'double-worker' });
  });

  test('DrainNode of a node with only DaemonSet and mirror pods evicts nothing and succeeds', async () => {
    const created = await kube.request({
      method: 'POST',
      path: '/api/v1/nodes',
      body: { apiVersion: 'v1', kind: 'Node', metadata: { name: 'edge' } },
    });
    assert.equal(created.status, 201, created.text);
    const pod = (name, metadata) => ({
      apiVersion: 'v1',
      kind: 'Pod',
      metadata: { name, namespace: 'kube-system', ...metadata },
      spec: { nodeName: 'edge', containers: [{ name: 'c', image: 'x' }] },
    });
    for (const p of [
      pod('static-edge', { annotations: { 'kubernetes.io/config.mirror': 'abc' } }),
      pod('agent-edge', {
        ownerReferences: [{ apiVersion: 'apps/v1', kind: 'DaemonSet', name: 'agent', uid: 'u1', controller: true }],
      }),
    ]) {
      const r = await kube.request({ method: 'POST', path: '/api/v1/namespaces/kube-system/pods', body: p });
      assert.equal(r.status, 201, r.text);
    }
    const items = await collect(clients['2'].drainNode({ context: 'double', name: 'edge' }));
    assert.deepEqual(items, [
      ['line', 'cordoning node edge', false],
      ['line', 'skipping kube-system/agent-edge (mirror/daemonset)', false],
      ['line', 'skipping kube-system/static-edge (mirror/daemonset)', false],
      ['done', 'drain complete: 0 evicted, 0 failed', true],
    ]);
  });

  test('DrainNode whose cordon is refused sends the cordoning line and a failed done item', async () => {
    const items = await collect(clients['1.1'].drainNode({ context: 'double', name: 'nowhere' }));
    assert.deepEqual(items, [
      ['line', 'cordoning node nowhere', false],
      ['done', 'cordon failed: patch node nowhere: nodes "nowhere" not found', false],
    ]);
    await kube.control('POST', 'faults', { method: 'GET', path: '/api/v1/pods', status: 500, times: 1 });
    const listing = await collect(clients['2'].drainNode({ context: 'double', name: 'double-control-plane' }));
    assert.deepEqual(listing, [
      ['line', 'cordoning node double-control-plane', false],
      ['done', 'list node pods failed: Internal error occurred: injected fault', false],
    ]);
    await clients['2'].uncordonNode({ context: 'double', name: 'double-control-plane' });
  });

  test('a drain goes on to its end when the client stops reading', async () => {
    // Slow evictions, so that the client is gone long before the drain ends.
    await kube.control('POST', 'faults', [
      { method: 'PATCH', path: '/api/v1/nodes/double-control-plane', delayMs: 500, times: 1 },
      { method: 'POST', path: EVICTIONS, delayMs: 300, times: 1 },
    ]);
    const since = await lastSeq();
    const abort = new AbortController();
    const stream = clients['2'].drainNode({ context: 'double', name: 'double-control-plane' }, { signal: abort.signal });
    const iterator = stream[Symbol.asyncIterator]();
    const first = await iterator.next();
    assert.deepEqual(item(first.value), ['line', 'cordoning node double-control-plane', false]);
    abort.abort();
    await assert.rejects(iterator.next());

    // The drain's last request is the eviction of coredns; wait for its answer.
    const evictions = async () =>
      (await requestsSince(since)).filter((r) => r.method === 'POST' && r.status !== null).map((r) => r.path);
    for (let i = 0; i < 600 && (await evictions()).length < 1; i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await evictions(), ['/api/v1/namespaces/kube-system/pods/coredns-668d6bf9bc-q7x2m/eviction']);
    assert.equal(
      (await kube.request({ path: '/api/v1/namespaces/kube-system/pods/coredns-668d6bf9bc-q7x2m' })).status,
      404,
    );
    assert.equal((await node('double-control-plane')).spec.unschedulable, true);
    await clients['2'].uncordonNode({ context: 'double', name: 'double-control-plane' });
  });

  test('GetMetrics: "node" gives node rows, anything else pod rows of a namespace or of all', async () => {
    const nodes = (await clients['1.1'].getMetrics({ context: 'double', scope: 'node', namespace: 'demo' })).items;
    assert.deepEqual(nodes.map(metricRow), [
      { name: 'double-control-plane', namespace: '', cpuCores: 0.412338102, memoryBytes: 1623420 * 1024, cpuCapacity: 0, memoryCapacity: 0 },
      { name: 'double-worker', namespace: '', cpuCores: 1.207115448, memoryBytes: 4212348 * 1024, cpuCapacity: 0, memoryCapacity: 0 },
      { name: 'double-worker2', namespace: '', cpuCores: 2.8540012, memoryBytes: 13904112 * 1024, cpuCapacity: 0, memoryCapacity: 0 },
    ]);
    for (const scope of ['', 'pod', 'pods', 'nodes', 'Node']) {
      const demo = (await clients['2'].getMetrics({ context: 'double', scope, namespace: 'demo' })).items.map(metricRow);
      assert.ok(demo.length > 0, scope);
      assert.ok(demo.every((r) => r.namespace === 'demo'), scope);
      const api = demo.find((r) => r.name === 'api-5f6d7c8b9-x2x4z');
      assert.deepEqual(api, { name: 'api-5f6d7c8b9-x2x4z', namespace: 'demo', cpuCores: 0.35, memoryBytes: 96 * 2 ** 20, cpuCapacity: 0, memoryCapacity: 0 });
    }
    const all = (await clients['1.1'].getMetrics({ context: 'double', scope: 'pods' })).items.map(metricRow);
    const names = all.map((r) => `${r.namespace}/${r.name}`);
    assert.ok(names.includes('kube-system/etcd-double-control-plane'), names.join());
    assert.ok(names.includes('demo/api-5f6d7c8b9-x2x4z'), names.join());
    const metricsRequests = (await kube.control('GET', 'requests')).items.filter((r) => r.path.includes('metrics.k8s.io'));
    assert.ok(metricsRequests.some((r) => r.path === '/apis/metrics.k8s.io/v1beta1/pods'));
    assert.ok(metricsRequests.some((r) => r.path === '/apis/metrics.k8s.io/v1beta1/namespaces/demo/pods'));
  });

  test('GetMetrics without a metrics API fails with status 13', async () => {
    await kube.control('POST', 'fail-group', { group: 'metrics.k8s.io' });
    try {
      await rejectsWith(
        clients['1.1'].getMetrics({ context: 'double', scope: 'node' }),
        Code.Internal,
        'node metrics: the server is currently unable to handle the request',
      );
      await rejectsWith(
        clients['2'].getMetrics({ context: 'double', scope: 'pod', namespace: 'demo' }),
        Code.Internal,
        'pod metrics: the server is currently unable to handle the request',
      );
    } finally {
      await kube.control('POST', 'fail-group', { group: 'metrics.k8s.io', failing: false });
    }
    await kube.control('POST', 'faults', { path: '/apis/metrics.k8s.io/v1beta1/nodes', status: 404, message: 'the server could not find the requested resource', times: 1 });
    await rejectsWith(
      clients['2'].getMetrics({ context: 'double', scope: 'node' }),
      Code.Internal,
      'node metrics: the server could not find the requested resource',
    );
  });

  test('ListNodes fails with status 13 when the API refuses the listing', async () => {
    await kube.control('POST', 'faults', { path: '/api/v1/nodes', method: 'GET', status: 503, times: 1 });
    await rejectsWith(
      clients['1.1'].listNodes({ context: 'double' }),
      Code.Internal,
      'list nodes: the server is currently unable to handle the request',
    );
  });

  test('an unknown context is status 9 for every method, and nothing reaches the API', async () => {
    const since = await lastSeq();
    const client = clients['2'];
    const calls = [
      () => client.listNodes({ context: 'nope' }),
      () => client.cordonNode({ context: 'nope', name: 'double-worker' }),
      () => client.uncordonNode({ context: 'nope', name: 'double-worker' }),
      () => collect(client.drainNode({ context: 'nope', name: 'double-worker' })),
      () => client.getMetrics({ context: 'nope', scope: 'node' }),
    ];
    for (const call of calls) await rejectsWith(call(), Code.FailedPrecondition, 'no such context: nope');
    assert.deepEqual(await requestsSince(since), []);
  });
});

describe('connector clusters', () => {
  const scope = fileScope();
  let conn;
  let ro;
  let engine;
  let clients;

  const callsSince = (double, since, op) =>
    double
      .requests()
      .slice(since)
      .filter((r) => r.path === '/call' && r.json?.name === op)
      .map((r) => r.json);

  before(async () => {
    conn = await startConnector(scope);
    ro = await startConnector(scope, { script: { manifest: { json: { readOnly: true, readOnlyCapable: true } } } });
    // No kubeconfig at all: every context is a connector or unknown.
    engine = await startServingEngine(scope);
    clients = clientsOf(engine);
    for (const [name, double] of [
      ['dev', conn],
      ['ro', ro],
    ]) {
      const added = await clients['1.1'].addConnectorCluster({ name, url: double.url, apiKey: `key-${name}` });
      assert.equal(added.ok, true, added.error);
    }
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });

  test('ListNodes turns the "list_nodes" items into rows', async () => {
    conn.script({
      ops: {
        list_nodes: {
          call: {
            json: {
              result: {
                items: [
                  { name: 'n1', condition: 'Ready=True,DiskPressure=False', status: 'NotReady' },
                  { name: 'n2', status: 'Ready', created: '2020-01-01T00:00:00+02:00' },
                  { name: 'n3', status: 'ready', created: 'yesterday' },
                ],
              },
            },
          },
        },
      },
    });
    for (const httpVersion of HTTP_VERSIONS) {
      const since = conn.requests().length;
      const rows = (await clients[httpVersion].listNodes({ context: 'connector:dev' })).nodes.map(nodeRow);
      assert.deepEqual(
        rows.map((r) => [r.name, r.ready, r.schedulable, r.conditions, r.roles, r.taints, r.version, r.cpuCores]),
        [
          ['n1', true, true, ['Ready=True,DiskPressure=False'], [], [], '', 0],
          ['n2', true, true, [], [], [], '', 0],
          ['n3', false, true, [], [], [], '', 0],
        ],
      );
      assert.match(rows[1].age, /^\d+d$/);
      assert.equal(rows[2].age, '');
      assert.deepEqual(callsSince(conn, since, 'list_nodes'), [{ arguments: {}, name: 'list_nodes' }]);
    }
    for (const result of [{}, { items: 'none' }, null]) {
      conn.script({ ops: { list_nodes: { call: { json: { result } } } } });
      assert.deepEqual((await clients['2'].listNodes({ context: 'connector:dev' })).nodes, [], JSON.stringify(result));
    }
    conn.script({ ops: { list_nodes: { call: { status: 500, json: { error: 'list_nodes: cluster unreachable' } } } } });
    await rejectsWith(clients['1.1'].listNodes({ context: 'connector:dev' }), Code.Internal, 'list_nodes: cluster unreachable');
  });

  test('CordonNode and UncordonNode call the connector; a failed call is a reply', async () => {
    for (const [method, op] of [
      ['cordonNode', 'node_cordon'],
      ['uncordonNode', 'node_uncordon'],
    ]) {
      conn.script({ ops: { [op]: { call: { json: { result: { anything: 1 } } } } } });
      let since = conn.requests().length;
      assert.deepEqual(ack(await clients['2'][method]({ context: 'connector:dev', name: 'n1' })), { ok: true, error: '' });
      assert.deepEqual(callsSince(conn, since, op), [{ arguments: { name: 'n1' }, name: op }]);

      conn.script({ ops: { [op]: { call: { status: 500, json: { error: `${op}: node n1 is locked` } } } } });
      since = conn.requests().length;
      assert.deepEqual(ack(await clients['1.1'][method]({ context: 'connector:dev', name: 'n1' })), {
        ok: false,
        error: `${op}: node n1 is locked`,
      });
    }
  });

  test('a read-only connector refuses cordon, uncordon and drain before calling anything', async () => {
    const since = ro.requests().length;
    for (const client of Object.values(clients)) {
      for (const method of ['cordonNode', 'uncordonNode']) {
        await rejectsWith(client[method]({ context: 'connector:ro', name: 'n1' }), Code.PermissionDenied, 'cluster is read-only');
      }
      await rejectsWith(collect(client.drainNode({ context: 'connector:ro', name: 'n1' })), Code.PermissionDenied, 'cluster is read-only');
    }
    assert.deepEqual(ro.requests().slice(since), []);
    // Reading is still allowed.
    ro.script({ manifest: { json: { readOnly: true } }, ops: { list_nodes: { call: { json: { result: { items: [{ name: 'r1' }] } } } } } });
    assert.deepEqual((await clients['1.1'].listNodes({ context: 'connector:ro' })).nodes.map((n) => n.name), ['r1']);
  });

  test('DrainNode has no connector path: a writable connector cluster is status 9', async () => {
    const since = conn.requests().length;
    await rejectsWith(
      collect(clients['2'].drainNode({ context: 'connector:dev', name: 'n1' })),
      Code.FailedPrecondition,
      'no such context: connector:dev',
    );
    assert.deepEqual(conn.requests().slice(since), []);
  });

  test('GetMetrics calls "node_metrics" or "pod_metrics" with the namespace, empty or not', async () => {
    const items = [
      { name: 'p1', namespace: 'demo', cpuCores: 0.5, memoryBytes: 1048576 },
      { name: 'p2', cpuCores: '0.5', memoryBytes: '64Mi' },
    ];
    conn.script({
      ops: {
        node_metrics: { call: { json: { result: { items: [{ name: 'n1', cpuCores: 2, memoryBytes: 3e9 }] } } } },
        pod_metrics: { call: { json: { result: { items } } } },
      },
    });
    const cases = [
      [{ scope: 'node' }, 'node_metrics', '', [{ name: 'n1', namespace: '', cpuCores: 2, memoryBytes: 3e9 }]],
      [{ scope: 'node', namespace: 'demo' }, 'node_metrics', 'demo', [{ name: 'n1', namespace: '', cpuCores: 2, memoryBytes: 3e9 }]],
      [{ scope: 'nodes' }, 'pod_metrics', '', null],
      [{ scope: '', namespace: 'demo' }, 'pod_metrics', 'demo', null],
      [{ scope: 'pod', namespace: 'kube-system' }, 'pod_metrics', 'kube-system', null],
    ];
    const podRows = [
      { name: 'p1', namespace: 'demo', cpuCores: 0.5, memoryBytes: 1048576 },
      { name: 'p2', namespace: '', cpuCores: 0, memoryBytes: 0 },
    ];
    for (const [request, op, namespace, rows] of cases) {
      const since = conn.requests().length;
      const reply = await clients['1.1'].getMetrics({ context: 'connector:dev', ...request });
      assert.deepEqual(
        reply.items.map((r) => pick(r, ['name', 'namespace', 'cpuCores', 'memoryBytes'])),
        rows ?? podRows,
        JSON.stringify(request),
      );
      assert.deepEqual(callsSince(conn, since, op), [{ arguments: { namespace }, name: op }], JSON.stringify(request));
    }
    conn.script({ ops: { pod_metrics: { call: { status: 502, json: { error: 'pod_metrics: metrics server down' } } } } });
    await rejectsWith(
      clients['2'].getMetrics({ context: 'connector:dev', scope: 'pod' }),
      Code.Internal,
      'pod_metrics: metrics server down',
    );
  });

  test('with no current context every method is status 9', async () => {
    const client = clients['1.1'];
    for (const call of [
      () => client.listNodes({}),
      () => client.cordonNode({ name: 'n1' }),
      () => client.uncordonNode({ name: 'n1' }),
      () => collect(client.drainNode({ name: 'n1' })),
      () => client.getMetrics({ scope: 'node' }),
    ]) {
      await rejectsWith(call(), Code.FailedPrecondition, 'no current context set');
    }
  });
});
