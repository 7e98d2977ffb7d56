// The resource methods through the engine: kubeconfig contexts against the Kubernetes API double
// (discovery in both forms, custom resources, apply, delete and a watch through dropped
// connections and an expired position) and connector clusters against the connector double.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { Code } from '@connectrpc/connect';
import YAML from 'yaml';
import { startConnector } from './lib/doubles.mjs';
import { fileScope, startServingEngine } from './lib/engine.mjs';
import { HTTP_VERSIONS, clientsOf, closeAll, rejectsWith, startOnKubeApi } from './lib/calls.mjs';

const plainRow = (r) => ({
  kind: r.ref.kind,
  apiVersion: r.ref.apiVersion,
  name: r.ref.name,
  namespace: r.ref.namespace,
  status: r.status,
  age: r.age,
  created: r.created,
  columns: { ...r.columns },
});
const ack = (r) => ({ ok: r.ok, error: r.error });

// A watch pulled one event at a time; close() cancels the call.
function openWatch(client, request) {
  const abort = new AbortController();
  const events = client.watchResources(request, { signal: abort.signal })[Symbol.asyncIterator]();
  return {
    async next() {
      const step = await events.next();
      if (step.done) throw new Error('the watch ended');
      return step.value;
    },
    // Events up to the first of `type` for `name`, as [type, name] pairs.
    async until(type, name) {
      const seen = [];
      for (;;) {
        const e = await this.next();
        seen.push([e.type, e.row.ref.name]);
        if (e.type === type && e.row.ref.name === name) return seen;
      }
    },
    close: () => abort.abort(),
  };
}

async function eventually(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never: ${what}`);
}

const crd = (group, kind, plural) => `apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: ${plural}.${group}
spec:
  group: ${group}
  scope: Namespaced
  names: {plural: ${plural}, singular: ${kind.toLowerCase()}, kind: ${kind}}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
`;

const hasKubectl = (() => {
  try {
    execFileSync('kubectl', ['version', '--client'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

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

  const requestsSince = async (seq) => (await kube.control('GET', `requests?since=${seq}`)).items;
  const lastSeq = async () => {
    const { items } = await kube.control('GET', 'requests');
    return items.length ? items[items.length - 1].seq : 0;
  };

  for (const httpVersion of HTTP_VERSIONS) {
    test(`ListNamespaces and ListResourceKinds over HTTP/${httpVersion}`, async () => {
      const client = clients[httpVersion];
      const { namespaces } = await client.listNamespaces({});
      assert.deepEqual([...namespaces].sort(), ['default', 'demo', 'kube-node-lease', 'kube-public', 'kube-system']);

      const since = await lastSeq();
      const { kinds } = await client.listResourceKinds({ context: 'double' });
      const names = kinds.map((k) => k.kind);
      assert.deepEqual(names, [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
      const pick = (kind) => kinds.filter((k) => k.kind === kind).map((k) => [k.group, k.version, k.plural, k.namespaced]);
      assert.deepEqual(pick('Pod'), [['', 'v1', 'pods', true]]);
      assert.deepEqual(pick('Node'), [['', 'v1', 'nodes', false]]);
      assert.deepEqual(pick('Deployment'), [['apps', 'v1', 'deployments', true]]);
      assert.deepEqual(pick('NodeMetrics'), [['metrics.k8s.io', 'v1beta1', 'nodes', false]]);
      assert.deepEqual(pick('Eviction'), [], 'subresources are not kinds');
      // Aggregated discovery: the whole cluster in two requests.
      assert.deepEqual((await requestsSince(since)).map((r) => r.path).sort(), ['/api', '/apis']);
    });
  }

  test('classic discovery and a group whose backend is down', async () => {
    await kube.control('POST', 'discovery', { aggregated: false });
    await kube.control('POST', 'fail-group', { group: 'metrics.k8s.io' });
    try {
      const since = await lastSeq();
      const { kinds } = await clients['2'].listResourceKinds({});
      const paths = (await requestsSince(since)).map((r) => r.path);
      assert.ok(paths.includes('/apis/apps/v1') && paths.includes('/api/v1'), paths.join(' '));
      assert.deepEqual(kinds.filter((k) => k.group === 'metrics.k8s.io'), []);
      assert.ok(kinds.some((k) => k.kind === 'Deployment'));
      const rows = await clients['1.1'].listResources({ kind: 'Deployment', namespace: 'demo' });
      assert.ok(rows.items.length > 0);
    } finally {
      await kube.control('POST', 'discovery', { aggregated: true });
      await kube.control('POST', 'fail-group', { group: 'metrics.k8s.io', failing: false });
    }
    const { kinds } = await clients['1.1'].listResourceKinds({});
    assert.ok(kinds.some((k) => k.kind === 'PodMetrics'));
  });

  test('custom resources: a definition applied, its kind discovered, listed and read; a kind of two groups', async () => {
    const client = clients['1.1'];
    for (const manifest of [crd('shop.example.com', 'Widget', 'widgets'), crd('legacy.example.com', 'Deployment', 'deployments')]) {
      assert.deepEqual(ack(await client.applyResource({ yaml: manifest })), { ok: true, error: '' });
    }
    const { kinds } = await clients['2'].listResourceKinds({});
    assert.deepEqual(
      kinds.filter((k) => k.kind === 'Widget').map((k) => [k.group, k.version, k.plural, k.namespaced]),
      [['shop.example.com', 'v1', 'widgets', true]],
    );
    assert.deepEqual(
      kinds.filter((k) => k.kind === 'Deployment').map((k) => k.group),
      ['apps', 'legacy.example.com'],
      'the same kind from two groups, in discovery order',
    );

    const widget = `apiVersion: shop.example.com/v1
kind: Widget
metadata:
  name: gear
  namespace: demo
  labels: {app: shop}
spec:
  teeth: 12
  size: "0042"
status:
  phase: Spinning
`;
    assert.deepEqual(ack(await client.applyResource({ yaml: widget })), { ok: true, error: '' });
    const rows = (await clients['2'].listResources({ kind: 'Widget', namespace: 'demo' })).items.map(plainRow);
    assert.equal(rows.length, 1);
    assert.deepEqual({ ...rows[0], age: '', created: '' }, {
      kind: 'Widget',
      apiVersion: 'shop.example.com/v1',
      name: 'gear',
      namespace: 'demo',
      status: 'Spinning',
      age: '',
      created: '',
      columns: {},
    });
    const { yaml } = await client.getResource({ ref: { kind: 'Widget', name: 'gear', namespace: 'demo' } });
    const object = YAML.parse(yaml);
    assert.deepEqual(object.spec, { teeth: 12, size: '0042' });
    assert.equal(object.kind, 'Widget');
    assert.ok(yaml.startsWith('apiVersion: shop.example.com/v1\nkind: Widget\nmetadata:\n'), yaml);

    // Without an apiVersion the first group that serves the kind wins.
    const deployments = (await client.listResources({ kind: 'Deployment', namespace: 'demo' })).items;
    assert.ok(deployments.length > 0 && deployments.every((r) => r.ref.apiVersion === 'apps/v1'));
  });

  test('ListResources: rows with status and columns per kind, in one namespace or all', async () => {
    const client = clients['2'];
    const deployments = (await client.listResources({ kind: 'Deployment', apiVersion: 'apps/v1', namespace: 'demo' })).items.map(plainRow);
    const web = deployments.find((r) => r.name === 'web');
    assert.equal(web.status, 'Ready 3/3');
    assert.deepEqual(web.columns, { Ready: '3/3' });
    assert.match(web.created, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$/);
    assert.equal(web.age, '6d');

    const pods = (await client.listResources({ kind: 'Pod' })).items.map(plainRow);
    assert.ok(new Set(pods.map((p) => p.namespace)).size >= 2, 'every namespace');
    for (const p of pods) {
      assert.match(p.columns.Ready, /^\d+\/\d+$/);
      assert.match(p.columns.Restarts, /^\d+$/);
    }

    // The kind as written: found through its plural, with neither columns nor status.
    const lower = (await client.listResources({ kind: 'deployment', apiVersion: 'apps/v1', namespace: 'demo' })).items.map(plainRow);
    assert.equal(lower.length, deployments.length);
    assert.deepEqual([lower[0].kind, lower[0].status, lower[0].columns], ['deployment', '', {}]);

    await rejectsWith(client.listResources({ kind: 'Foo' }), Code.Internal, "kind 'Foo' not found via discovery");
    await rejectsWith(client.listResources({ kind: 'pod' }), Code.Internal, "kind 'pod' not found via discovery");
    await kube.control('POST', 'faults', { path: '/api/v1/namespaces/demo/configmaps', method: 'GET', status: 500, message: 'boom', times: 1 });
    await rejectsWith(client.listResources({ kind: 'ConfigMap', namespace: 'demo' }), Code.Internal, 'list ConfigMap: boom');
  });

  test('GetResource and DescribeResource', async () => {
    const client = clients['1.1'];
    const ref = { kind: 'ConfigMap', apiVersion: 'v1', name: 'web-config', namespace: 'demo' };
    const { yaml } = await client.getResource({ ref });
    const direct = await kube.request({ path: '/api/v1/namespaces/demo/configmaps/web-config' });
    assert.deepEqual(YAML.parse(yaml), direct.json);

    const { text } = await clients['2'].describeResource({ ref });
    assert.match(
      text,
      /^Name: {9}web-config\nNamespace: {4}demo\nKind: {9}ConfigMap\nAPI Version: {2}v1\nCreated: {6}\S+\+00:00\n\n--- spec\/status ---\ndata:\n/,
    );
    assert.deepEqual(YAML.parse(text.split('--- spec/status ---\n')[1]), { data: direct.json.data });

    // No ref: refused before anything else, even for a context that does not exist.
    for (const method of ['getResource', 'describeResource']) {
      await rejectsWith(client[method]({ context: 'nowhere' }), Code.InvalidArgument, 'missing resource ref');
      await rejectsWith(client[method]({ ref: {} }), Code.Internal, "kind '' not found via discovery");
      await rejectsWith(client[method]({ context: 'nowhere', ref }), Code.FailedPrecondition, 'no such context: nowhere');
      await rejectsWith(client[method]({ ref: { ...ref, namespace: '' } }), Code.Internal, /^get ConfigMap\/web-config: \S/);
      await rejectsWith(client[method]({ ref: { ...ref, name: 'nope' } }), Code.Internal, 'get ConfigMap/nope: configmaps "nope" not found');
    }
  });

  test('ApplyResource and DeleteResource', async () => {
    const client = clients['2'];
    const manifest = 'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: tuned\n  namespace: default\ndata:\n  level: "3"\n';
    assert.deepEqual(ack(await client.applyResource({ yaml: manifest })), { ok: true, error: '' });
    const patch = (await kube.control('GET', 'requests')).items.filter((r) => r.method === 'PATCH').at(-1);
    assert.equal(patch.path, '/api/v1/namespaces/default/configmaps/tuned');
    assert.deepEqual([patch.params.fieldManager, patch.params.force], [['tolvane'], ['true']]);
    assert.equal(patch.headers['content-type'], 'application/apply-patch+yaml');
    const stored = await kube.request({ path: '/api/v1/namespaces/default/configmaps/tuned' });
    assert.deepEqual(stored.json.data, { level: '3' });
    if (hasKubectl) {
      const out = execFileSync('kubectl', ['--kubeconfig', kube.kubeconfig, 'get', 'configmap', 'tuned', '-n', 'default', '-o', 'json']);
      assert.deepEqual(JSON.parse(out).data, { level: '3' });
    }

    const failures = [
      ['a: 1\n---\nb: 2\n', /^parse yaml: line 3, column 1: /],
      ['kind: ConfigMap\nmetadata: {name: x}\n', /^manifest missing apiVersion\/kind$/],
      ['apiVersion: v1\nkind: ConfigMap\nmetadata: {generateName: x-, namespace: default}\n', /^manifest missing metadata\.name$/],
      ['apiVersion: v1\nkind: ConfigMap\nmetadata: {name: homeless}\n', /^apply ConfigMap\/homeless: \S/],
    ];
    for (const [yaml, error] of failures) {
      const reply = await clients['1.1'].applyResource({ yaml });
      assert.equal(reply.ok, false, yaml);
      assert.match(reply.error, error);
    }

    const ref = { kind: 'ConfigMap', apiVersion: 'v1', name: 'tuned', namespace: 'default' };
    assert.deepEqual(ack(await client.deleteResource({ ref })), { ok: true, error: '' });
    assert.equal((await kube.request({ path: '/api/v1/namespaces/default/configmaps/tuned' })).status, 404);
    assert.deepEqual(ack(await client.deleteResource({ ref })), {
      ok: false,
      error: 'delete ConfigMap/tuned: configmaps "tuned" not found',
    });
    assert.deepEqual(ack(await client.deleteResource({ ref: { kind: 'Nope', name: 'x' } })), {
      ok: false,
      error: "kind 'Nope' not found via discovery",
    });
    await rejectsWith(client.deleteResource({ context: 'nowhere' }), Code.InvalidArgument, 'missing resource ref');
    await rejectsWith(client.deleteResource({ context: 'nowhere', ref }), Code.FailedPrecondition, 'no such context: nowhere');
    await rejectsWith(client.applyResource({ context: 'nowhere', yaml: 'not: [valid' }), Code.FailedPrecondition, 'no such context: nowhere');
  });

  test('WatchResources follows a kind through a dropped connection and an expired position', async () => {
    const client = clients['2'];
    const namespace = { apiVersion: 'v1', kind: 'Namespace', metadata: { name: 'watched' } };
    assert.equal((await kube.request({ method: 'POST', path: '/api/v1/namespaces', body: namespace })).status, 201);
    const configMap = (name) => `apiVersion: v1\nkind: ConfigMap\nmetadata: {name: ${name}, namespace: watched}\n`;
    for (const name of ['one', 'two']) assert.equal((await client.applyResource({ yaml: configMap(name) })).ok, true);

    const watch = openWatch(client, { kind: 'ConfigMap', apiVersion: 'v1', namespace: 'watched' });
    try {
      const first = [await watch.next(), await watch.next()];
      assert.deepEqual(first.map((e) => [e.type, e.row.ref.name, e.row.ref.namespace, e.row.ref.kind]), [
        ['ADDED', 'one', 'watched', 'ConfigMap'],
        ['ADDED', 'two', 'watched', 'ConfigMap'],
      ]);
      assert.equal((await clients['1.1'].applyResource({ yaml: configMap('three') })).ok, true);
      assert.deepEqual(await watch.until('MODIFIED', 'three'), [['MODIFIED', 'three']]);
      const ref = { kind: 'ConfigMap', apiVersion: 'v1', namespace: 'watched' };
      assert.equal((await clients['1.1'].deleteResource({ ref: { ...ref, name: 'one' } })).ok, true);
      assert.deepEqual(await watch.until('DELETED', 'one'), [['DELETED', 'one']]);

      // A cut connection: the watch goes on from where it was, nothing is repeated.
      await kube.control('POST', 'close-watches', { drop: true });
      assert.equal((await clients['1.1'].applyResource({ yaml: configMap('four') })).ok, true);
      assert.deepEqual(await watch.until('MODIFIED', 'four'), [['MODIFIED', 'four']]);
      await kube.control('POST', 'bookmark');

      // Lost for good: while no watch can open, "two" goes and the history is compacted; the
      // engine lists again and reports "two" deleted.
      const path = '/api/v1/namespaces/watched/configmaps';
      await kube.control('POST', 'faults', { path, watch: true, status: 503 });
      await kube.control('POST', 'close-watches', { drop: true });
      assert.equal((await clients['1.1'].deleteResource({ ref: { ...ref, name: 'two' } })).ok, true);
      await kube.control('POST', 'compact');
      await kube.control('DELETE', 'faults');
      const seen = await watch.until('DELETED', 'two');
      assert.deepEqual(seen.filter(([type]) => type === 'ADDED').map(([, name]) => name).sort(), ['four', 'three']);
      assert.deepEqual(seen.at(-1), ['DELETED', 'two']);
    } finally {
      watch.close();
    }
    // The cancelled call lets go of its watch at once.
    await eventually(async () => (await kube.control('GET', 'state')).watches === 0, 'the watch is closed');
  });

  test('WatchResources fails before the stream for an unknown kind or context', async () => {
    const first = (request) => openWatch(clients['1.1'], request).next();
    await rejectsWith(first({ kind: 'Foo' }), Code.Internal, "kind 'Foo' not found via discovery");
    await rejectsWith(first({ context: 'nowhere', kind: 'Pod' }), Code.FailedPrecondition, 'no such context: nowhere');
  });

  test('kubectl sees the same kinds in both forms of discovery', { skip: !hasKubectl && 'kubectl is not installed' }, async (t) => {
    const cacheDir = (await import('./lib/engine.mjs')).tempDir(t);
    const { kinds } = await clients['1.1'].listResourceKinds({});
    const ours = kinds.map((k) => `${k.kind} ${k.group ? `${k.group}/` : ''}${k.version}`).sort();
    for (const aggregated of [true, false]) {
      await kube.control('POST', 'discovery', { aggregated });
      const out = execFileSync('kubectl', ['--kubeconfig', kube.kubeconfig, '--cache-dir', `${cacheDir}/${aggregated}`, 'api-resources', '--no-headers', '-o', 'wide'], { encoding: 'utf8' });
      const theirs = out
        .trim()
        .split('\n')
        .map((line) => {
          const cols = line.trim().split(/\s+/);
          const kindAt = cols.findIndex((c) => c === 'true' || c === 'false') + 1;
          const apiVersion = cols[kindAt - 2];
          return `${cols[kindAt]} ${apiVersion}`;
        })
        .sort();
      assert.deepEqual(theirs, ours, `aggregated ${aggregated}`);
    }
    await kube.control('POST', 'discovery', { aggregated: true });
  });
});

describe('connector clusters', () => {
  const scope = fileScope();
  let conn;
  let locked;
  let engine;
  let clients;

  before(async () => {
    conn = await startConnector(scope);
    locked = await startConnector(scope, { script: { manifest: { json: { readOnly: true } } } });
    engine = await startServingEngine(scope);
    clients = clientsOf(engine);
    assert.equal((await clients['1.1'].addConnectorCluster({ name: 'dev', url: conn.url, apiKey: 'k', writeKey: 'w' })).ok, true);
    assert.equal((await clients['1.1'].addConnectorCluster({ name: 'locked', url: locked.url })).ok, true);
    assert.equal((await clients['1.1'].setContext({ context: 'connector:dev' })).context, 'connector:dev');
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });

  const calls = (double, from) => double.requests().slice(from).filter((r) => r.path === '/call-stream' || r.path === '/call');
  const callBodies = (double, from) => calls(double, from).filter((r) => r.path === '/call').map((r) => r.json);

  test('ListResourceKinds answers the fixed table without asking the connector', async () => {
    const before = conn.requests().length;
    for (const client of Object.values(clients)) {
      const { kinds } = await client.listResourceKinds({ context: 'connector:dev' });
      assert.deepEqual(kinds.map((k) => [k.kind, k.group, k.version, k.plural, k.namespaced]), [
        ['Pod', '', 'v1', 'pods', true],
        ['Deployment', 'apps', 'v1', 'deployments', true],
        ['Service', '', 'v1', 'services', true],
        ['Node', '', 'v1', 'nodes', false],
        ['Namespace', '', 'v1', 'namespaces', false],
        ['ConfigMap', '', 'v1', 'configmaps', true],
        ['Secret', '', 'v1', 'secrets', true],
        ['StatefulSet', 'apps', 'v1', 'statefulsets', true],
        ['DaemonSet', 'apps', 'v1', 'daemonsets', true],
        ['Job', 'batch', 'v1', 'jobs', true],
        ['Ingress', 'networking.k8s.io', 'v1', 'ingresses', true],
      ]);
    }
    assert.equal(conn.requests().length, before);
  });

  test('ListNamespaces reads the names of the items', async () => {
    const cases = [
      [{ items: [{ name: 'a' }, { name: 3 }, {}, 'x', { name: 'b', status: 'Active' }] }, ['a', 'b']],
      [{ items: 5 }, []],
      [{}, []],
      [null, []],
    ];
    for (const [result, names] of cases) {
      conn.script({ ops: { list_namespaces: { call: { json: { result } } } } });
      const from = conn.requests().length;
      assert.deepEqual([...(await clients['2'].listNamespaces({})).namespaces], names, JSON.stringify(result));
      assert.deepEqual(callBodies(conn, from), [{ arguments: {}, name: 'list_namespaces' }]);
    }
    conn.script({ ops: { list_namespaces: { call: { status: 500, json: { error: 'list_namespaces: forbidden' } } } } });
    await rejectsWith(clients['1.1'].listNamespaces({}), Code.Internal, 'list_namespaces: forbidden');
  });

  test('ListResources names the op by the plural and passes the namespace', async () => {
    const cases = [
      ['Ingress', 'list_ingresses'],
      ['Policy', 'list_policies'],
      ['Key', 'list_keys'],
      ['', 'list_s'],
      ['Endpoints', 'list_endpointses'],
      ['NetworkPolicy', 'list_networkpolicies'],
      ['Gateway', 'list_gateways'],
      ['StorageClass', 'list_storageclasses'],
      ['Mesh', 'list_meshes'],
      ['ΣΟΦΙΑ', 'list_σοφιαs'],
    ];
    for (const [kind, op] of cases) {
      conn.script({ ops: { [op]: { call: { json: { result: { items: [] } } } } } });
      const from = conn.requests().length;
      assert.deepEqual((await clients['1.1'].listResources({ kind })).items, [], kind);
      assert.deepEqual(callBodies(conn, from), [{ arguments: {}, name: op }], kind);
    }

    const items = [
      { name: 'web', namespace: 'prod', status: 'Running', ready: '1/1', created: '2024-05-06T07:08:09+02:00', extra: 1 },
      { name: 'n1', status: '', condition: 'Ready' },
      { ready: '' },
    ];
    conn.script({ ops: { list_pods: { call: { json: { result: { items } } } } } });
    const from = conn.requests().length;
    const reply = await clients['2'].listResources({ kind: 'Pod', apiVersion: 'v1', namespace: 'prod' });
    assert.deepEqual(callBodies(conn, from), [{ arguments: { namespace: 'prod' }, name: 'list_pods' }]);
    const rows = reply.items.map(plainRow);
    assert.match(rows[0].age, /^\d+d$/);
    assert.deepEqual(rows.map((r) => ({ ...r, age: '' })), [
      { kind: 'Pod', apiVersion: 'v1', name: 'web', namespace: 'prod', status: 'Running', age: '', created: '2024-05-06T07:08:09+02:00', columns: { Ready: '1/1' } },
      { kind: 'Pod', apiVersion: 'v1', name: 'n1', namespace: '', status: 'Ready', age: '', created: '', columns: { Condition: 'Ready' } },
      { kind: 'Pod', apiVersion: 'v1', name: '', namespace: '', status: '', age: '', created: '', columns: { Ready: '' } },
    ]);

    conn.script({ ops: { list_pods: { call: { json: { result: { items: 'none' } } } } } });
    assert.deepEqual((await clients['2'].listResources({ kind: 'Pod' })).items, []);
    conn.script({ ops: { list_pods: { call: { status: 500, json: { error: 'list_pods: the cluster is down' } } } } });
    await rejectsWith(clients['2'].listResources({ kind: 'Pod' }), Code.Internal, 'list_pods: the cluster is down');
  });

  test('GetResource and DescribeResource give the YAML of the answer', async () => {
    const object = { kind: 'Deployment', metadata: { name: 'web', labels: { v: '1.10' } }, spec: { replicas: 3 } };
    conn.script({ ops: { get_deployment: { call: { json: { result: object } } } } });
    for (const [method, field] of [['getResource', 'yaml'], ['describeResource', 'text']]) {
      for (const [ref, args] of [
        [{ kind: 'Deployment', apiVersion: 'apps/v1', name: 'web', namespace: 'prod' }, { name: 'web', namespace: 'prod' }],
        [{ kind: 'Deployment', name: '' }, { name: '' }],
      ]) {
        const from = conn.requests().length;
        const reply = await clients['1.1'][method]({ ref });
        assert.deepEqual(YAML.parse(reply[field]), object, method);
        assert.ok(reply[field].includes('v: "1.10"'), reply[field]);
        assert.deepEqual(callBodies(conn, from), [{ arguments: args, name: 'get_deployment' }]);
      }
      await rejectsWith(clients['2'][method]({}), Code.InvalidArgument, 'missing resource ref');
    }
    conn.script({ ops: { get_pod: { call: { json: { result: 'just text' } } } } });
    assert.equal((await clients['2'].getResource({ ref: { kind: 'POD', name: 'x' } })).yaml, 'just text\n');
    conn.script({ ops: { get_pod: { call: { status: 404, json: { error: 'pods "x" not found' } } } } });
    await rejectsWith(clients['2'].describeResource({ ref: { kind: 'Pod', name: 'x' } }), Code.Internal, 'pods "x" not found');
  });

  test('ApplyResource sends the parsed manifest; DeleteResource the ref', async () => {
    conn.script({ ops: { apply_manifest: { call: { json: { result: { applied: true } } } }, delete_resource: { call: { json: { result: null } } } } });
    const cases = [
      ['apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\ndata: {n: "1"}\n', { apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'a' }, data: { n: '1' } }],
      ['- 1\n- two\n', [1, 'two']],
      ['just: text\nnum: 0x10\n', { just: 'text', num: 16 }],
    ];
    for (const [yaml, manifest] of cases) {
      const from = conn.requests().length;
      assert.deepEqual(ack(await clients['2'].applyResource({ yaml })), { ok: true, error: '' });
      const sent = calls(conn, from);
      assert.deepEqual(sent.filter((r) => r.path === '/call').map((r) => r.json), [{ arguments: { manifest }, name: 'apply_manifest' }]);
      assert.ok(sent.every((r) => r.headers['x-write-key'] === 'w'));
    }
    await rejectsWith(clients['1.1'].applyResource({ yaml: 'a: 1\n---\nb: 2\n' }), Code.InvalidArgument, /^parse yaml: line 3, column 1: /);

    const deletes = [
      [{ kind: 'Pod', apiVersion: 'v1', name: 'web', namespace: 'prod' }, { apiVersion: 'v1', kind: 'Pod', name: 'web', namespace: 'prod' }],
      [{ kind: 'Node', name: 'n1' }, { apiVersion: '', kind: 'Node', name: 'n1' }],
    ];
    for (const [ref, args] of deletes) {
      const from = conn.requests().length;
      assert.deepEqual(ack(await clients['1.1'].deleteResource({ ref })), { ok: true, error: '' });
      assert.deepEqual(callBodies(conn, from), [{ arguments: args, name: 'delete_resource' }]);
    }

    conn.script({ ops: { apply_manifest: { call: { status: 500, json: { error: 'apply: denied by policy' } } }, delete_resource: { call: { status: 409, json: { error: 'delete: in use' } } } } });
    assert.deepEqual(ack(await clients['2'].applyResource({ yaml: 'a: 1' })), { ok: false, error: 'apply: denied by policy' });
    assert.deepEqual(ack(await clients['2'].deleteResource({ ref: { kind: 'Pod', name: 'x' } })), { ok: false, error: 'delete: in use' });
  });

  test('a read-only connector refuses writes before anything is parsed or sent; reads go on', async () => {
    const from = locked.requests().length;
    for (const yaml of ['apiVersion: v1\nkind: ConfigMap\nmetadata: {name: a}\n', 'not: [valid']) {
      await rejectsWith(clients['1.1'].applyResource({ context: 'connector:locked', yaml }), Code.PermissionDenied, 'cluster is read-only');
    }
    await rejectsWith(
      clients['2'].deleteResource({ context: 'connector:locked', ref: { kind: 'Pod', name: 'x' } }),
      Code.PermissionDenied,
      'cluster is read-only',
    );
    // A missing ref is the first check of all.
    await rejectsWith(clients['2'].deleteResource({ context: 'connector:locked' }), Code.InvalidArgument, 'missing resource ref');
    assert.deepEqual(calls(locked, from), []);

    locked.script({ manifest: { json: { readOnly: true } }, ops: { list_namespaces: { call: { json: { result: { items: [{ name: 'x' }] } } } } } });
    assert.deepEqual([...(await clients['2'].listNamespaces({ context: 'connector:locked' })).namespaces], ['x']);
  });

  test('WatchResources has no connector path, and no context at all fails the same', async () => {
    const first = (request) => openWatch(clients['1.1'], request).next();
    await rejectsWith(first({ context: 'connector:dev', kind: 'Pod' }), Code.FailedPrecondition, 'no such context: connector:dev');
    await rejectsWith(first({ kind: 'Pod' }), Code.FailedPrecondition, 'no such context: connector:dev');
    await clients['2'].setContext({ context: 'connector:locked' });
    const cleared = await clients['2'].removeConnectorCluster({ context: 'connector:locked' });
    assert.equal(cleared.ok, true);
    for (const method of ['listNamespaces', 'listResourceKinds', 'listResources']) {
      await rejectsWith(clients['1.1'][method]({}), Code.FailedPrecondition, 'no current context set');
    }
    await rejectsWith(first({}), Code.FailedPrecondition, 'no current context set');
  });
});
