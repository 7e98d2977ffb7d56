// The cluster methods through the engine: the user's kubeconfig contexts against the Kubernetes
// API double, and connector clusters against the connector double, over HTTP/1.1 and HTTP/2.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Code } from '@connectrpc/connect';
import { closedPort, startConnector, startKubeApi, testCa } from './lib/doubles.mjs';
import { fileScope, startServingEngine, tempDir } from './lib/engine.mjs';
import { HTTP_VERSIONS, clientsOf, closeAll, rejectsWith } from './lib/calls.mjs';

// Reply messages carry a type name; tests compare their fields.
const pick = (message, fields) => Object.fromEntries(fields.map((f) => [f, message[f]]));
const ROW_FIELDS = ['context', 'cluster', 'server', 'namespace', 'user', 'connected', 'current', 'isConnector', 'readOnly'];
const plainRow = (r) => ({ ...pick(r, ROW_FIELDS), forceExec: [...r.forceExec] });
const row = (fields) => ({
  cluster: '',
  server: '',
  namespace: 'default',
  user: '',
  connected: false,
  current: false,
  isConnector: false,
  readOnly: false,
  forceExec: [],
  ...fields,
});

async function rows(client) {
  return (await client.listClusters({})).clusters.map(plainRow);
}

async function rowOf(client, context) {
  return (await rows(client)).find((r) => r.context === context);
}

const mode = (file) => fs.statSync(file).mode & 0o777;

describe('kubeconfig contexts', () => {
  const scope = fileScope();
  let kube;
  let engine;
  let clients;
  let deadServer;
  let kubeconfigsDir;

  before(async () => {
    kube = await startKubeApi(scope);
    // One node of three is not ready.
    const patched = await kube.request({
      method: 'PATCH',
      path: '/api/v1/nodes/double-worker2/status',
      headers: { 'content-type': 'application/merge-patch+json' },
      body: JSON.stringify({ status: { conditions: [{ type: 'Ready', status: 'False', reason: 'KubeletNotReady' }] } }),
    });
    assert.equal(patched.status, 200);

    // A second file that clashes with the double's on the cluster "double", the context
    // "double" and the current context, and adds contexts of its own.
    const dir = tempDir(scope);
    deadServer = `https://127.0.0.1:${await closedPort()}`;
    const second = path.join(dir, 'second.yaml');
    fs.writeFileSync(
      second,
      `apiVersion: v1
kind: Config
current-context: dead
clusters:
- name: double
  cluster: {server: "https://127.0.0.1:1"}
- name: dead
  cluster: {server: "${deadServer}", insecure-skip-tls-verify: true}
users:
- name: dead-user
  user: {token: not-used}
contexts:
- name: double
  context: {cluster: dead, user: dead-user, namespace: clash}
- name: dead
  context: {cluster: dead, user: dead-user}
- name: blank-ns
  context: {cluster: nowhere, user: dead-user, namespace: ""}
- name: bare
`,
    );
    const missing = path.join(dir, 'missing.yaml');
    engine = await startServingEngine(scope, { env: { KUBECONFIG: [kube.kubeconfig, second, missing].join(':') } });
    kubeconfigsDir = path.join(engine.home, 'kubernetes', 'kubeconfigs');
    clients = clientsOf(engine);
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });

  const expectedRows = () => [
    row({ context: 'double', cluster: 'double', server: kube.server, user: 'double-admin', current: true }),
    row({ context: 'double-token', cluster: 'double', server: kube.server, namespace: 'demo', user: 'double-token' }),
    row({ context: 'dead', cluster: 'dead', server: deadServer, user: 'dead-user' }),
    row({ context: 'blank-ns', cluster: 'nowhere', namespace: '', user: 'dead-user' }),
    row({ context: 'bare' }),
  ];

  for (const httpVersion of HTTP_VERSIONS) {
    test(`ListClusters and GetContext over HTTP/${httpVersion}: the merged files, first definition winning`, async () => {
      const client = clients[httpVersion];
      assert.deepEqual(await rows(client), expectedRows());
      assert.equal((await client.getContext({})).context, 'double');
    });
  }

  test('SetContext switches the current context; an unknown name is refused and changes nothing', async () => {
    const client = clients['1.1'];
    assert.equal((await client.setContext({ context: 'double-token' })).context, 'double-token');
    assert.equal((await client.getContext({})).context, 'double-token');
    assert.deepEqual(
      (await rows(client)).filter((r) => r.current).map((r) => r.context),
      ['double-token'],
    );
    for (const context of ['x', '', 'double ', 'connector:x']) {
      await rejectsWith(client.setContext({ context }), Code.InvalidArgument, `no such context: ${context}`);
      assert.equal((await client.getContext({})).context, 'double-token');
    }
    assert.equal((await clients['2'].setContext({ context: 'double' })).context, 'double');
    assert.equal((await clients['2'].getContext({})).context, 'double');
  });

  test('ConnectCluster reaches the API server and the context shows connected', async () => {
    const reply = await clients['1.1'].connectCluster({ context: 'double' });
    assert.deepEqual(pick(reply, ['ok', 'serverVersion', 'error']), { ok: true, serverVersion: 'v1.32.4', error: '' });
    // An empty context means the current one.
    const current = await clients['2'].connectCluster({});
    assert.deepEqual(pick(current, ['ok', 'serverVersion', 'error']), { ok: true, serverVersion: 'v1.32.4', error: '' });
    const seen = (await kube.control('GET', 'requests')).items.filter((r) => r.path === '/version');
    assert.ok(seen.length >= 2 && seen.every((r) => r.status === 200), JSON.stringify(seen));

    const after = await rows(clients['1.1']);
    assert.deepEqual(
      after.filter((r) => r.connected).map((r) => r.context),
      ['double'],
    );
  });

  test('ClusterHealth reports the version and counts the nodes, ready or not', async () => {
    for (const httpVersion of HTTP_VERSIONS) {
      const reply = await clients[httpVersion].clusterHealth({ context: 'double-token' });
      assert.deepEqual(pick(reply, ['healthy', 'serverVersion', 'nodesTotal', 'nodesReady', 'error']), {
        healthy: true,
        serverVersion: 'v1.32.4',
        nodesTotal: 3,
        nodesReady: 2,
        error: '',
      });
    }
    const { items: requests } = await kube.control('GET', 'requests');
    assert.ok(
      requests.some((r) => r.path === '/api/v1/nodes' && r.user === 'token-user'),
      'the nodes were listed with the context\u2019s own credentials',
    );
  });

  test('a server that does not answer: connected without a version, and not healthy', async () => {
    const connect = await clients['2'].connectCluster({ context: 'dead' });
    assert.deepEqual(pick(connect, ['ok', 'serverVersion', 'error']), { ok: true, serverVersion: '', error: '' });
    const health = await clients['1.1'].clusterHealth({ context: 'dead' });
    assert.equal(health.healthy, false);
    assert.match(health.error, /^api unreachable: \S/);
    assert.deepEqual(pick(health, ['serverVersion', 'nodesTotal', 'nodesReady']), {
      serverVersion: '',
      nodesTotal: 0,
      nodesReady: 0,
    });
    assert.equal((await rowOf(clients['1.1'], 'dead')).connected, true);
  });

  test('a context whose client cannot be built, or no context at all, is reported in the reply', async () => {
    const cases = [
      ['blank-ns', /^build config for context blank-ns: \S/],
      ['bare', /^build config for context bare: \S/],
      ['nope', /^no such context: nope$/],
      ['connector:x', /^no such context: connector:x$/],
    ];
    for (const [context, error] of cases) {
      const connect = await clients['1.1'].connectCluster({ context });
      assert.equal(connect.ok, false, context);
      assert.match(connect.error, error);
      assert.equal(connect.serverVersion, '');
      const health = await clients['2'].clusterHealth({ context });
      assert.equal(health.healthy, false, context);
      assert.match(health.error, error);
    }
    // Nothing was cached for them.
    for (const context of ['blank-ns', 'bare']) assert.equal((await rowOf(clients['2'], context)).connected, false);
  });

  test('GetConnector finds nothing for a kubeconfig context', async () => {
    for (const context of ['double', '']) {
      const reply = await clients['2'].getConnector({ context });
      assert.deepEqual(pick(reply, ['found', 'name', 'baseUrl']), { found: false, name: '', baseUrl: '' }, context);
    }
  });

  test('AddKubeconfig stores the text as given, 0600, and merges its contexts after the others', async () => {
    const port = await closedPort();
    const yaml = `# imported by hand
apiVersion: v1
kind: Config
clusters:
  - name: imported
    cluster:
      server: https://127.0.0.1:${port}
users:
  - name: imported-user
    user: {token: t}
contexts:
  - name: imported
    context: {cluster: imported, user: imported-user, namespace: team-a}
  - name: double   # loses to the user's own context of that name
    context: {cluster: imported, user: imported-user}
current-context: imported
`;
    const reply = await clients['2'].addKubeconfig({ yaml, name: 'my import' });
    assert.deepEqual(pick(reply, ['ok', 'error']), { ok: true, error: '' });
    assert.deepEqual([...reply.contexts], ['imported', 'double']);
    const file = path.join(kubeconfigsDir, 'my-import.yaml');
    assert.equal(fs.readFileSync(file, 'utf8'), yaml);
    assert.equal(mode(file), 0o600);
    assert.equal(mode(kubeconfigsDir), 0o700);

    assert.deepEqual(await rows(clients['1.1']), [
      ...expectedRows().map((r) => ({ ...r, connected: ['double', 'double-token', 'dead'].includes(r.context) })),
      row({ context: 'imported', cluster: 'imported', server: `https://127.0.0.1:${port}`, namespace: 'team-a', user: 'imported-user' }),
    ]);
    // A current context was set, so the import's does not replace it.
    assert.equal((await clients['1.1'].getContext({})).context, 'double');
    assert.equal((await clients['1.1'].setContext({ context: 'imported' })).context, 'imported');
    assert.equal((await clients['1.1'].setContext({ context: 'double' })).context, 'double');

    // Without a name, the file is named after the first context.
    const unnamed = 'contexts:\n- name: my ctx\n  context: {cluster: imported, user: imported-user}\n';
    const second = await clients['1.1'].addKubeconfig({ yaml: unnamed, name: '' });
    assert.deepEqual(pick(second, ['ok', 'error']), { ok: true, error: '' });
    assert.deepEqual([...second.contexts], ['my ctx']);
    assert.equal(fs.readFileSync(path.join(kubeconfigsDir, 'my-ctx.yaml'), 'utf8'), unnamed);
    assert.equal((await rowOf(clients['2'], 'my ctx')).server, `https://127.0.0.1:${port}`);
  });

  test('AddKubeconfig refuses text that is no kubeconfig or has no contexts, and writes nothing', async () => {
    const before = fs.readdirSync(kubeconfigsDir).sort();
    const rowsBefore = await rows(clients['1.1']);
    const cases = [
      ['clusters: [\n', 'broken', /^invalid kubeconfig: \S/],
      ['contexts: {a: b}\n', 'wrong-type', /^invalid kubeconfig: \S/],
      ['apiVersion: v1\nkind: Config\nclusters: []\ncontexts: []\n', 'empty', /^kubeconfig contains no contexts$/],
      ['', 'nothing', /^kubeconfig contains no contexts$/],
    ];
    for (const [yaml, name, error] of cases) {
      const reply = await clients['2'].addKubeconfig({ yaml, name });
      assert.equal(reply.ok, false, name);
      assert.match(reply.error, error, name);
      assert.deepEqual([...reply.contexts], [], name);
    }
    assert.deepEqual(fs.readdirSync(kubeconfigsDir).sort(), before);
    assert.deepEqual(await rows(clients['1.1']), rowsBefore);
  });

  test('AddKubeconfig of another kind fails the merge but keeps its file', async () => {
    const yaml = 'apiVersion: v1\nkind: Other\ncontexts:\n- name: other\n  context: {cluster: c, user: u}\n';
    const reply = await clients['1.1'].addKubeconfig({ yaml, name: 'other' });
    assert.equal(reply.ok, false);
    assert.match(reply.error, /^merge kubeconfig: \S/);
    assert.equal(fs.readFileSync(path.join(kubeconfigsDir, 'other.yaml'), 'utf8'), yaml);
    assert.equal(await rowOf(clients['1.1'], 'other'), undefined);
  });
});

describe('connector clusters', () => {
  const scope = fileScope();
  let ca;
  let conn; // over HTTP
  let secure; // over HTTPS, with a certificate from a CA that only the engine's SSL_CERT_FILE names
  let engine;
  let clients;
  let env;
  let connectorsDir;
  const record = (name) => path.join(connectorsDir, name);

  before(async () => {
    ca = testCa(scope);
    conn = await startConnector(scope);
    secure = await startConnector(scope, { tls: ca });
    // No KUBECONFIG and no ~/.kube/config in the engine's home: no contexts, no current one.
    env = { SSL_CERT_FILE: ca.caFile };
    engine = await startServingEngine(scope, { env });
    connectorsDir = path.join(engine.home, 'kubernetes', 'connectors');
    clients = clientsOf(engine);
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });

  test('without a kubeconfig there are no clusters and no current context', async () => {
    for (const client of Object.values(clients)) {
      assert.deepEqual(await rows(client), []);
      assert.equal((await client.getContext({})).context, '');
      const connect = await client.connectCluster({});
      assert.deepEqual(pick(connect, ['ok', 'serverVersion', 'error']), {
        ok: false,
        serverVersion: '',
        error: 'no current context set',
      });
      const health = await client.clusterHealth({ context: '' });
      assert.deepEqual(pick(health, ['healthy', 'error']), { healthy: false, error: 'no current context set' });
    }
  });

  test('AddConnectorCluster checks the name, then the URL, before any request', async () => {
    const cases = [
      ['dev', 'HTTPS://x', 'connector url must start with http:// or https://'],
      ['dev', 'ftp://x', 'connector url must start with http:// or https://'],
      ['dev', '', 'connector url must start with http:// or https://'],
      ['dev', ' http:/x', 'connector url must start with http:// or https://'],
      [' \t ', 'ftp://x', 'connector name is required'],
      ['', conn.url, 'connector name is required'],
    ];
    for (const [name, url, error] of cases) {
      const reply = await clients['1.1'].addConnectorCluster({ name, url, apiKey: 'k' });
      assert.deepEqual(pick(reply, ['ok', 'context', 'readOnly', 'error']), { ok: false, context: '', readOnly: false, error }, `${name} ${url}`);
    }
    assert.deepEqual(conn.requests(), []);
    assert.equal(fs.existsSync(connectorsDir) && fs.readdirSync(connectorsDir).length > 0, false);
  });

  test('AddConnectorCluster probes the manifest with the credentials, then stores the trimmed record, 0600', async () => {
    conn.script({ manifest: { json: { readOnly: true, readOnlyCapable: true, forceExec: ['sh'] } } });
    const reply = await clients['2'].addConnectorCluster({
      name: '  dev  ',
      url: `  ${conn.url}//  `,
      apiKey: ' key ',
      authToken: 'tok',
      writeKey: 'wk',
    });
    assert.deepEqual(pick(reply, ['ok', 'context', 'readOnly', 'error']), {
      ok: true,
      context: 'connector:dev',
      readOnly: true,
      error: '',
    });
    const probes = conn.requests();
    assert.deepEqual(
      probes.map((r) => [r.method, r.path, r.headers['x-api-key'], r.headers.authorization, r.headers['x-write-key']]),
      [['GET', '/manifest', 'key', 'Bearer tok', 'wk']],
    );
    const file = record('dev.json');
    assert.equal(
      fs.readFileSync(file, 'utf8'),
      JSON.stringify(
        { name: 'dev', baseUrl: conn.url, apiKey: 'key', authToken: 'tok', writeKey: 'wk', readOnly: true },
        null,
        2,
      ),
    );
    assert.equal(mode(file), 0o600);
    assert.equal(mode(connectorsDir), 0o700);

    // The same name again replaces the record.
    conn.script({});
    const again = await clients['1.1'].addConnectorCluster({ name: 'dev', url: conn.url, apiKey: 'key2' });
    assert.deepEqual(pick(again, ['ok', 'context', 'readOnly', 'error']), {
      ok: true,
      context: 'connector:dev',
      readOnly: false,
      error: '',
    });
    assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), {
      name: 'dev',
      baseUrl: conn.url,
      apiKey: 'key2',
      authToken: '',
      writeKey: '',
      readOnly: false,
    });
    assert.deepEqual(fs.readdirSync(connectorsDir), ['dev.json']);
  });

  test('AddConnectorCluster reports a connector that refuses the credentials, and keeps nothing', async () => {
    conn.script({ manifest: { status: 401, json: { error: 'bad key' } } });
    const reply = await clients['1.1'].addConnectorCluster({ name: 'locked', url: conn.url, apiKey: 'wrong' });
    assert.deepEqual(pick(reply, ['ok', 'context', 'readOnly', 'error']), {
      ok: false,
      context: '',
      readOnly: false,
      error: 'connector unreachable: CLUSTER_UNAUTHORIZED: connector manifest (HTTP 401)',
    });
    conn.script({});
    const nowhere = await clients['2'].addConnectorCluster({ name: 'nowhere', url: `http://127.0.0.1:${await closedPort()}` });
    assert.equal(nowhere.ok, false);
    assert.match(nowhere.error, /^connector unreachable: connector manifest: \S/);
    assert.deepEqual(fs.readdirSync(connectorsDir), ['dev.json']);
    assert.deepEqual((await rows(clients['2'])).map((r) => r.context), ['connector:dev']);
  });

  test('AddConnectorCluster over HTTPS trusts the roots the engine was given', async () => {
    secure.script({ ops: { cluster_info: { call: { json: { result: { version: 'v1.31.0', nodes: { total: 2, ready: 2 } } } } } } });
    const reply = await clients['2'].addConnectorCluster({ name: 'secure', url: secure.url, apiKey: 's' });
    assert.deepEqual(pick(reply, ['ok', 'context', 'error']), { ok: true, context: 'connector:secure', error: '' });
    const connect = await clients['1.1'].connectCluster({ context: 'connector:secure' });
    assert.deepEqual(pick(connect, ['ok', 'serverVersion', 'error']), { ok: true, serverVersion: 'v1.31.0', error: '' });
  });

  test('ListClusters follows each manifest in both directions; a failing probe leaves the row as it was', async () => {
    const devRow = (fields) =>
      row({
        context: 'connector:dev',
        cluster: 'dev',
        server: conn.url,
        user: 'connector',
        connected: true,
        isConnector: true,
        ...fields,
      });
    const steps = [
      [{ manifest: { json: { readOnly: true, forceExec: ['sh', 'bash'] } } }, devRow({ readOnly: true, forceExec: ['sh', 'bash'] })],
      // The flag stays from the last manifest that arrived, not from the record file.
      [{ manifest: { status: 500, json: { error: 'down' } } }, devRow({ readOnly: true })],
      [{ manifest: { json: { readOnly: false } } }, devRow({ readOnly: false })],
      [{ manifest: { json: { readOnly: true } } }, devRow({ readOnly: true })],
    ];
    for (const [i, [script, expected]] of steps.entries()) {
      conn.script(script);
      assert.deepEqual(await rowOf(clients[HTTP_VERSIONS[i % 2]], 'connector:dev'), expected, JSON.stringify(script));
    }
    assert.equal(JSON.parse(fs.readFileSync(record('dev.json'), 'utf8')).readOnly, false, 'the record keeps its flag');

    // A connector that has gone away keeps its row.
    const gone = await startConnector(scope, { script: { manifest: { json: { readOnly: true } } } });
    assert.equal((await clients['1.1'].addConnectorCluster({ name: 'gone', url: gone.url })).ok, true);
    await gone.stop();
    const all = await rows(clients['2']);
    assert.deepEqual(all.find((r) => r.context === 'connector:gone'), row({
      context: 'connector:gone',
      cluster: 'gone',
      server: gone.url,
      user: 'connector',
      connected: true,
      isConnector: true,
      readOnly: true,
    }));
    assert.deepEqual(all.map((r) => r.context).sort(), ['connector:dev', 'connector:gone', 'connector:secure']);
  });

  test('ConnectCluster and ClusterHealth read cluster_info', async () => {
    const cases = [
      [{ version: 'v1.30.2', nodes: { total: 4, ready: 3 } }, 'v1.30.2', 4, 3],
      [{ version: 130 }, '', 0, 0],
      [{ version: 'v1', nodes: { total: -1, ready: '2' } }, 'v1', 0, 0],
      [null, '', 0, 0],
    ];
    for (const [result, version, total, ready] of cases) {
      conn.script({ ops: { cluster_info: { call: { json: { result } } } } });
      const before = conn.requests().length;
      const connect = await clients['1.1'].connectCluster({ context: 'connector:dev' });
      assert.deepEqual(pick(connect, ['ok', 'serverVersion', 'error']), { ok: true, serverVersion: version, error: '' }, JSON.stringify(result));
      const health = await clients['2'].clusterHealth({ context: 'connector:dev' });
      assert.deepEqual(
        pick(health, ['healthy', 'serverVersion', 'nodesTotal', 'nodesReady', 'error']),
        { healthy: true, serverVersion: version, nodesTotal: total, nodesReady: ready, error: '' },
        JSON.stringify(result),
      );
      const calls = conn.requests().slice(before).filter((r) => r.path === '/call');
      assert.deepEqual(calls.map((r) => r.json), [
        { arguments: {}, name: 'cluster_info' },
        { arguments: {}, name: 'cluster_info' },
      ]);
      assert.ok(calls.every((r) => r.headers['x-api-key'] === 'key2'), 'the record\u2019s key goes along');
    }

    conn.script({ ops: { cluster_info: { call: { status: 500, json: { error: 'cluster_info: the cluster is down' } } } } });
    const connect = await clients['2'].connectCluster({ context: 'connector:dev' });
    assert.deepEqual(pick(connect, ['ok', 'serverVersion', 'error']), {
      ok: false,
      serverVersion: '',
      error: 'cluster_info: the cluster is down',
    });
    const health = await clients['1.1'].clusterHealth({ context: 'connector:dev' });
    assert.deepEqual(pick(health, ['healthy', 'error']), { healthy: false, error: 'cluster_info: the cluster is down' });
  });

  test('GetConnector gives a registered connector\u2019s record and nothing for anything else', async () => {
    const found = await clients['2'].getConnector({ context: 'connector:dev' });
    assert.deepEqual(pick(found, ['found', 'name', 'baseUrl', 'apiKey', 'authToken', 'writeKey']), {
      found: true,
      name: 'dev',
      baseUrl: conn.url,
      apiKey: 'key2',
      authToken: '',
      writeKey: '',
    });
    for (const context of ['', 'dev', 'connector:', 'connector:nope', 'connector:dev ']) {
      const reply = await clients['1.1'].getConnector({ context });
      assert.deepEqual(
        pick(reply, ['found', 'name', 'baseUrl', 'apiKey', 'authToken', 'writeKey']),
        { found: false, name: '', baseUrl: '', apiKey: '', authToken: '', writeKey: '' },
        context,
      );
    }
  });

  test('RemoveConnectorCluster forgets the cluster and its file; the current context goes with it', async () => {
    assert.equal((await clients['1.1'].setContext({ context: 'connector:dev' })).context, 'connector:dev');
    assert.equal((await rowOf(clients['2'], 'connector:dev')).current, true);
    const reply = await clients['2'].removeConnectorCluster({ context: 'connector:dev' });
    assert.deepEqual(pick(reply, ['ok', 'error']), { ok: true, error: '' });
    assert.equal(fs.existsSync(record('dev.json')), false);
    assert.equal((await clients['1.1'].getContext({})).context, '');
    assert.equal(await rowOf(clients['1.1'], 'connector:dev'), undefined);
    assert.equal((await clients['2'].getConnector({ context: 'connector:dev' })).found, false);

    for (const context of ['connector:dev', 'connector:nope', '', 'secure']) {
      const missing = await clients['1.1'].removeConnectorCluster({ context });
      assert.deepEqual(pick(missing, ['ok', 'error']), { ok: false, error: `no such connector cluster: ${context}` });
    }
    assert.deepEqual(fs.readdirSync(connectorsDir).sort(), ['gone.json', 'secure.json']);
  });

  test('two names that would share one record file: the second is refused and the first stays whole', async () => {
    conn.script({});
    const first = await clients['1.1'].addConnectorCluster({ name: 'a b', url: conn.url, apiKey: 'first' });
    assert.deepEqual(pick(first, ['ok', 'context', 'error']), { ok: true, context: 'connector:a b', error: '' });
    const text = fs.readFileSync(record('a-b.json'), 'utf8');

    const second = await clients['2'].addConnectorCluster({ name: 'a-b', url: secure.url, apiKey: 'second' });
    assert.equal(second.ok, false);
    assert.equal(second.context, '');
    assert.match(second.error, /a-b\.json/, 'the error names the file both would use');
    assert.ok(second.error.includes('a b'), 'and the connector that has it');
    assert.equal(fs.readFileSync(record('a-b.json'), 'utf8'), text);
    const contexts = (await rows(clients['1.1'])).map((r) => r.context);
    assert.ok(contexts.includes('connector:a b'));
    assert.ok(!contexts.includes('connector:a-b'));

    const remove = await clients['2'].removeConnectorCluster({ context: 'connector:a-b' });
    assert.deepEqual(pick(remove, ['ok', 'error']), { ok: false, error: 'no such connector cluster: connector:a-b' });
    assert.equal(fs.readFileSync(record('a-b.json'), 'utf8'), text);
  });

  test('after a restart with the same home the records are there again, with their stored flags', async () => {
    closeAll(clients);
    assert.deepEqual(await engine.stop('SIGINT'), { code: 0, signal: null });
    assert.equal(fs.existsSync(engine.file('engine.log')), false, 'no failure was recorded');
    engine = await startServingEngine(scope, { home: engine.home, env });
    clients = clientsOf(engine);

    secure.script({
      manifest: { json: { readOnly: false } },
      ops: { cluster_info: { call: { json: { result: { version: 'v1.31.0' } } } } },
    });
    const found = await clients['2'].getConnector({ context: 'connector:gone' });
    assert.deepEqual(pick(found, ['found', 'name', 'apiKey']), { found: true, name: 'gone', apiKey: '' });
    // The gone connector was added while its manifest said read-only; the record says so too.
    const listed = await rows(clients['1.1']);
    assert.deepEqual(
      listed.map((r) => [r.context, r.readOnly, r.isConnector]).sort(),
      [
        ['connector:a b', false, true],
        ['connector:gone', true, true],
        ['connector:secure', false, true],
      ],
    );
    assert.equal((await clients['2'].getContext({})).context, '');
    const connect = await clients['2'].connectCluster({ context: 'connector:secure' });
    assert.deepEqual(pick(connect, ['ok', 'serverVersion', 'error']), { ok: true, serverVersion: 'v1.31.0', error: '' });
  });
});
