// The Kubernetes API double answers as a real API server does: checked through plain HTTPS and
// WebSocket requests, and, where kubectl is installed, by kubectl itself against the double's
// kubeconfig.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { startKubeDouble } from '../doubles/kube_api/launch.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function configMap(name, data, extra = {}) {
  return { apiVersion: 'v1', kind: 'ConfigMap', metadata: { name, namespace: 'demo', ...extra }, data };
}

async function apply(kube, p, body, query = 'fieldManager=tests') {
  return kube.request({
    method: 'PATCH',
    path: `${p}?${query}`,
    headers: { 'content-type': 'application/apply-patch+yaml' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

// Collects the messages of a channel-protocol WebSocket until it closes.
function channelSession(ws) {
  const frames = [];
  const done = new Promise((resolve, reject) => {
    ws.on('message', (d) => frames.push(Buffer.from(d)));
    ws.on('close', (code) => resolve(code));
    ws.on('error', reject);
  });
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (req, res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () =>
        reject(Object.assign(new Error(`upgrade refused: ${res.statusCode}`), { status: res.statusCode, body })),
      );
    });
    ws.once('error', reject);
  });
  const channel = (n) => Buffer.concat(frames.filter((f) => f[0] === n).map((f) => f.subarray(1)));
  return { frames, done, opened, channel, status: () => JSON.parse(channel(3).toString() || 'null') };
}

const execPath = (pod, params) => {
  const q = new URLSearchParams();
  for (const [k, v] of params) q.append(k, v);
  return `/api/v1/namespaces/${pod.ns}/pods/${pod.name}/exec?${q}`;
};

describe('kube api double over https', { timeout: 60000 }, () => {
  let kube;
  before(async () => {
    kube = await startKubeDouble(['--bookmark-ms', '200', '--basic', 'admin:s3cret']);
  });
  after(async () => {
    assert.equal(await kube.stop(), 0);
  });

  test('authentication: client certificate, token and basic credentials pass, anything else gets 401', async () => {
    const cases = [
      ['cert', 200, 'kubernetes-admin'],
      ['token', 200, 'token-user'],
      [{ basic: 'admin:s3cret' }, 200, 'admin'],
      [{ basic: 'admin:wrong' }, 401, null],
      [{ token: 'not-the-token' }, 401, null],
      ['none', 401, null],
    ];
    await kube.control('DELETE', 'requests');
    for (const [auth, status] of cases) {
      const r = await kube.request({ path: '/api/v1/namespaces', auth });
      assert.equal(r.status, status, JSON.stringify(auth));
      if (status === 401) {
        assert.deepEqual(r.json, {
          kind: 'Status',
          apiVersion: 'v1',
          metadata: {},
          status: 'Failure',
          message: 'Unauthorized',
          reason: 'Unauthorized',
          code: 401,
        });
      } else assert.equal(r.json.kind, 'NamespaceList');
    }
    const { items } = await kube.control('GET', 'requests');
    assert.deepEqual(
      items.map((i) => [i.user, i.status]),
      cases.map(([, status, user]) => [user, status]),
    );
    assert.equal(items[1].headers.authorization, `Bearer ${kube.token}`);
    // Tokens come and go, as with a credential plugin whose token expires.
    await kube.control('POST', 'tokens', { token: 'fresh', user: 'plugin-user' });
    assert.equal((await kube.request({ path: '/api/v1/namespaces', auth: { token: 'fresh' } })).status, 200);
    await kube.control('POST', 'tokens', { token: 'fresh', remove: true });
    assert.equal((await kube.request({ path: '/api/v1/namespaces', auth: { token: 'fresh' } })).status, 401);
  });

  test('version and discovery documents', async () => {
    const v = (await kube.request({ path: '/version' })).json;
    assert.equal(v.gitVersion, 'v1.32.4');
    assert.deepEqual((await kube.request({ path: '/api' })).json.versions, ['v1']);
    const groups = (await kube.request({ path: '/apis' })).json;
    assert.equal(groups.kind, 'APIGroupList');
    const apps = groups.groups.find((g) => g.name === 'apps');
    assert.deepEqual(apps.preferredVersion, { groupVersion: 'apps/v1', version: 'v1' });
    const core = (await kube.request({ path: '/api/v1' })).json;
    assert.equal(core.kind, 'APIResourceList');
    const byName = Object.fromEntries(core.resources.map((r) => [r.name, r]));
    assert.deepEqual(byName.pods.shortNames, ['po']);
    assert.equal(byName.pods.namespaced, true);
    assert.equal(byName.nodes.namespaced, false);
    assert.ok(byName.pods.verbs.includes('watch'));
    assert.deepEqual(byName['pods/eviction'], {
      name: 'pods/eviction',
      singularName: '',
      namespaced: true,
      group: 'policy',
      version: 'v1',
      kind: 'Eviction',
      verbs: ['create'],
    });
    assert.deepEqual(byName['pods/exec'].verbs, ['create', 'get']);
    const metrics = (await kube.request({ path: '/apis/metrics.k8s.io/v1beta1' })).json;
    assert.deepEqual(
      metrics.resources.map((r) => [r.name, r.kind, r.verbs.join(',')]),
      [
        ['nodes', 'NodeMetrics', 'get,list'],
        ['pods', 'PodMetrics', 'get,list'],
      ],
    );
    const missing = await kube.request({ path: '/apis/example.com/v1' });
    assert.equal(missing.status, 404);
    assert.equal(missing.json.reason, 'NotFound');
  });

  test('a failing discovery group answers 503 while /apis still lists it', async () => {
    await kube.control('POST', 'fail-group', { group: 'metrics.k8s.io' });
    try {
      const r = await kube.request({ path: '/apis/metrics.k8s.io/v1beta1' });
      assert.equal(r.status, 503);
      assert.equal(r.json.reason, 'ServiceUnavailable');
      assert.equal((await kube.request({ path: '/apis/metrics.k8s.io/v1beta1/nodes' })).status, 503);
      const groups = (await kube.request({ path: '/apis' })).json.groups.map((g) => g.name);
      assert.ok(groups.includes('metrics.k8s.io'));
    } finally {
      await kube.control('POST', 'fail-group', { group: 'metrics.k8s.io', failing: false });
    }
    assert.equal((await kube.request({ path: '/apis/metrics.k8s.io/v1beta1' })).status, 200);
  });

  test('list pages with limit and continue are a consistent snapshot', async () => {
    const full = (await kube.request({ path: '/api/v1/pods' })).json;
    assert.equal(full.kind, 'PodList');
    assert.equal(full.items[0].kind, undefined, 'typed list items carry no kind');
    const names = full.items.map((p) => `${p.metadata.namespace}/${p.metadata.name}`);
    assert.deepEqual(names, [...names].sort());
    const seen = [];
    let token = '';
    let first = true;
    let rv;
    for (let page = 0; page < 20; page++) {
      const r = (
        await kube.request({
          path: `/api/v1/pods?limit=5${token ? `&continue=${encodeURIComponent(token)}` : ''}`,
        })
      ).json;
      rv = rv ?? r.metadata.resourceVersion;
      assert.equal(r.metadata.resourceVersion, rv, 'every page is served at the first page resourceVersion');
      seen.push(...r.items.map((p) => `${p.metadata.namespace}/${p.metadata.name}`));
      if (first) {
        // Changes after the first page must not show in the later pages.
        await apply(kube, '/api/v1/namespaces/demo/pods/zz-late', {
          apiVersion: 'v1',
          kind: 'Pod',
          metadata: { name: 'zz-late', namespace: 'demo' },
          spec: { containers: [{ name: 'c', image: 'busybox' }] },
        });
        first = false;
      }
      if (!r.metadata.continue) {
        assert.equal(r.metadata.remainingItemCount, undefined);
        break;
      }
      assert.equal(r.metadata.remainingItemCount, names.length - seen.length);
      token = r.metadata.continue;
    }
    assert.deepEqual(seen, names);
    const now = (await kube.request({ path: '/api/v1/namespaces/demo/pods/zz-late' })).json;
    assert.equal(now.status.phase, 'Pending');
    await kube.request({ method: 'DELETE', path: '/api/v1/namespaces/demo/pods/zz-late' });
  });

  test('label and field selectors, and their refusals', async () => {
    const names = async (p) => (await kube.request({ path: p })).json.items.map((i) => i.metadata.name);
    assert.equal((await names('/api/v1/namespaces/demo/pods?labelSelector=app%3Dweb')).length, 3);
    assert.deepEqual(await names('/api/v1/pods?labelSelector=app%20in%20(api,migrate)'), [
      'api-5f6d7c8b9-x2x4z',
      'migrate-2xq8h',
    ]);
    assert.deepEqual(
      await names('/api/v1/pods?fieldSelector=spec.nodeName%3Ddouble-worker2,status.phase%3DRunning'),
      ['api-5f6d7c8b9-x2x4z', 'web-7d9f8c6b5d-9mq7r', 'kube-proxy-tq6wd'],
    );
    assert.deepEqual(await names('/api/v1/namespaces/demo/events?fieldSelector=involvedObject.kind%3DJob'), [
      'migrate.181a0b1c2d3e4f90',
    ]);
    assert.deepEqual(await names('/api/v1/namespaces?fieldSelector=metadata.name%3Ddemo'), ['demo']);
    const bad = await kube.request({ path: '/api/v1/pods?fieldSelector=spec.bogus%3Dx' });
    assert.equal(bad.status, 400);
    assert.equal(bad.json.message, 'field label not supported: spec.bogus');
    const badLabel = await kube.request({ path: '/api/v1/pods?labelSelector=%3D%3Dx' });
    assert.equal(badLabel.status, 400);
    assert.match(badLabel.json.message, /unable to parse requirement/);
  });

  test('watch from a resourceVersion: events in order, bookmarks, selector transitions, timeout', async () => {
    const list = (await kube.request({ path: '/api/v1/namespaces/demo/configmaps' })).json;
    const from = list.metadata.resourceVersion;
    const watch = kube.stream(
      `/api/v1/namespaces/demo/configmaps?watch=1&resourceVersion=${from}&allowWatchBookmarks=true&labelSelector=tier%3Dfront&timeoutSeconds=3`,
    );
    await watch.response;
    assert.equal(watch.status, 200);
    assert.equal(watch.headers['content-type'], 'application/json');
    await apply(
      kube,
      '/api/v1/namespaces/demo/configmaps/w1',
      configMap('w1', { a: '1' }, { labels: { tier: 'front' } }),
    );
    await apply(
      kube,
      '/api/v1/namespaces/demo/configmaps/w1',
      configMap('w1', { a: '2' }, { labels: { tier: 'front' } }),
    );
    await apply(
      kube,
      '/api/v1/namespaces/demo/configmaps/w1',
      configMap('w1', { a: '2' }, { labels: { tier: 'back' } }),
    );
    await apply(
      kube,
      '/api/v1/namespaces/demo/configmaps/w1',
      configMap('w1', { a: '2' }, { labels: { tier: 'front' } }),
    );
    await kube.request({ method: 'DELETE', path: '/api/v1/namespaces/demo/configmaps/w1' });
    const seen = [];
    let bookmarks = 0;
    let lastRv = Number(from);
    const started = Date.now();
    for (let ev; (ev = await watch.event()) !== null;) {
      const rv = Number(ev.object.metadata.resourceVersion);
      assert.ok(rv >= lastRv, 'resourceVersions never go back');
      lastRv = rv;
      if (ev.type === 'BOOKMARK') {
        bookmarks++;
        assert.deepEqual(Object.keys(ev.object), ['kind', 'apiVersion', 'metadata']);
        assert.equal(ev.object.kind, 'ConfigMap');
      } else seen.push([ev.type, ev.object.data?.a, ev.object.metadata.labels?.tier]);
    }
    assert.deepEqual(seen, [
      ['ADDED', '1', 'front'],
      ['MODIFIED', '2', 'front'],
      ['DELETED', '2', 'back'],
      ['ADDED', '2', 'front'],
      ['DELETED', '2', 'front'],
    ]);
    assert.ok(bookmarks >= 2, `bookmarks: ${bookmarks}`);
    assert.equal(watch.error, null, 'the stream ends cleanly at timeoutSeconds');
    assert.ok(Date.now() - started < 8000);
  });

  test('watch without a resourceVersion and with sendInitialEvents starts from the current state', async () => {
    const plain = kube.stream('/api/v1/namespaces?watch=true');
    const names = [];
    for (let i = 0; i < 5; i++) names.push((await plain.event()).object.metadata.name);
    assert.deepEqual(names, ['default', 'demo', 'kube-node-lease', 'kube-public', 'kube-system']);
    plain.close();
    const initial = kube.stream(
      '/api/v1/namespaces?watch=1&sendInitialEvents=true&resourceVersionMatch=NotOlderThan&allowWatchBookmarks=true',
    );
    const types = [];
    let ev;
    do {
      ev = await initial.event();
      types.push(ev.type);
    } while (ev.type !== 'BOOKMARK');
    assert.deepEqual(types, ['ADDED', 'ADDED', 'ADDED', 'ADDED', 'ADDED', 'BOOKMARK']);
    assert.equal(ev.object.metadata.annotations['k8s.io/initial-events-end'], 'true');
    initial.close();
    const refused = await kube.request({ path: '/api/v1/namespaces?watch=1&sendInitialEvents=true' });
    assert.equal(refused.status, 422);
  });

  test('server-side apply: create, update, field removal, conflicts and force', async () => {
    const p = '/api/v1/namespaces/demo/configmaps/ssa';
    const created = await apply(
      kube,
      p,
      'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: ssa\n  labels: {app: web}\ndata:\n  a: "1"\n  b: "2"\n',
      'fieldManager=alice',
    );
    assert.equal(created.status, 201);
    assert.equal(created.json.metadata.namespace, 'demo');
    assert.ok(created.json.metadata.uid);
    assert.deepEqual(
      created.json.metadata.managedFields.map((m) => [m.manager, m.operation]),
      [['alice', 'Apply']],
    );
    assert.deepEqual(created.json.metadata.managedFields[0].fieldsV1, {
      'f:data': { '.': {}, 'f:a': {}, 'f:b': {} },
      'f:metadata': { 'f:labels': { '.': {}, 'f:app': {} } },
    });
    const updated = await apply(
      kube,
      p,
      configMap('ssa', { a: '1' }, { labels: { app: 'web' } }),
      'fieldManager=alice',
    );
    assert.equal(updated.status, 200);
    assert.deepEqual(updated.json.data, { a: '1' }, 'a field the manager stopped applying is removed');
    assert.ok(Number(updated.json.metadata.resourceVersion) > Number(created.json.metadata.resourceVersion));
    const conflict = await apply(kube, p, configMap('ssa', { a: 'bob' }), 'fieldManager=bob');
    assert.equal(conflict.status, 409);
    assert.equal(conflict.json.reason, 'Conflict');
    assert.equal(conflict.json.message, 'Apply failed with 1 conflict: conflict with "alice" using v1: .data.a');
    assert.deepEqual(conflict.json.details.causes, [
      { type: 'FieldManagerConflict', message: 'conflict with "alice" using v1', field: '.data.a' },
    ]);
    const same = await apply(kube, p, configMap('ssa', { a: '1' }), 'fieldManager=bob');
    assert.equal(same.status, 200, 'applying the same value shares the field');
    const forced = await apply(kube, p, configMap('ssa', { a: 'bob' }), 'fieldManager=bob&force=true');
    assert.equal(forced.status, 200);
    assert.equal(forced.json.data.a, 'bob');
    const alice = forced.json.metadata.managedFields.find((m) => m.manager === 'alice');
    assert.deepEqual(alice.fieldsV1, { 'f:metadata': { 'f:labels': { '.': {}, 'f:app': {} } } });
    const refusals = [
      [p, configMap('ssa', {}), '', 400, /fieldManager/],
      [
        '/api/v1/namespaces/demo/configmaps/other',
        configMap('ssa', {}),
        'fieldManager=x',
        400,
        /does not match the name on the URL/,
      ],
      [
        '/api/v1/namespaces/nowhere/configmaps/ssa',
        { apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'ssa' } },
        'fieldManager=x',
        404,
        /namespaces "nowhere" not found/,
      ],
      [p, 'a: [1\n', 'fieldManager=x', 400, /error decoding YAML/],
      [p, 'kind: ConfigMap\n---\nkind: ConfigMap\n', 'fieldManager=x', 400, /error decoding YAML/],
    ];
    for (const [path_, body, query, status, message] of refusals) {
      const r = await apply(kube, path_, body, query);
      assert.equal(r.status, status, JSON.stringify(body));
      assert.match(r.json.message, message);
    }
    await kube.request({ method: 'DELETE', path: p });
  });

  test('create, replace, patch, the status subresource and collection deletes', async () => {
    const base = '/api/v1/namespaces/demo/configmaps';
    const made = await kube.request({
      method: 'POST',
      path: base,
      body: {
        apiVersion: 'v1',
        kind: 'ConfigMap',
        metadata: { generateName: 'gen-', labels: { batch: 'x' } },
        data: { a: '1' },
      },
    });
    assert.equal(made.status, 201);
    assert.match(made.json.metadata.name, /^gen-[a-z0-9]{5}$/);
    const name = made.json.metadata.name;
    const item = `${base}/${name}`;
    const cases = [
      [
        'duplicate create',
        { method: 'POST', path: base, body: { metadata: { name }, data: {} } },
        409,
        'AlreadyExists',
      ],
      [
        'stale replace',
        { method: 'PUT', path: item, body: { metadata: { name, resourceVersion: '1' }, data: {} } },
        409,
        'Conflict',
      ],
      [
        'kind mismatch',
        { method: 'PUT', path: item, body: { apiVersion: 'v1', kind: 'Secret', metadata: { name } } },
        400,
        'BadRequest',
      ],
      [
        'failed json patch test',
        {
          method: 'PATCH',
          path: item,
          headers: { 'content-type': 'application/json-patch+json' },
          body: JSON.stringify([{ op: 'test', path: '/data/a', value: '2' }]),
        },
        422,
        'Invalid',
      ],
      ['bad name', { method: 'POST', path: base, body: { metadata: { name: 'Bad_Name' } } }, 422, 'Invalid'],
    ];
    for (const [what, req, status, reason] of cases) {
      const r = await kube.request(req);
      assert.equal(r.status, status, what);
      assert.equal(r.json.reason, reason, what);
    }
    const replaced = await kube.request({ method: 'PUT', path: item, body: { ...made.json, data: { a: '2' } } });
    assert.equal(replaced.status, 200);
    assert.deepEqual(replaced.json.data, { a: '2' });
    const patched = await kube.request({
      method: 'PATCH',
      path: item,
      headers: { 'content-type': 'application/json-patch+json' },
      body: JSON.stringify([
        { op: 'test', path: '/data/a', value: '2' },
        { op: 'add', path: '/data/b', value: '3' },
      ]),
    });
    assert.deepEqual(patched.json.data, { a: '2', b: '3' });
    const yaml = await kube.request({ path: item, headers: { accept: 'application/yaml' } });
    assert.equal(yaml.headers['content-type'], 'application/yaml');
    assert.match(yaml.text, /^kind: ConfigMap\napiVersion: v1\nmetadata:\n {2}name: gen-/);
    // A status write changes only the status; a main-resource write leaves the status alone.
    const pod = '/api/v1/namespaces/default/pods/hello';
    const st = await kube.request({
      method: 'PATCH',
      path: `${pod}/status`,
      headers: { 'content-type': 'application/merge-patch+json' },
      body: JSON.stringify({ metadata: { labels: { ignored: 'yes' } }, status: { phase: 'Failed' } }),
    });
    assert.equal(st.json.status.phase, 'Failed');
    assert.equal(st.json.metadata.labels.ignored, undefined);
    const main = await kube.request({
      method: 'PATCH',
      path: pod,
      headers: { 'content-type': 'application/merge-patch+json' },
      body: JSON.stringify({ status: { phase: 'Running' } }),
    });
    assert.equal(main.json.status.phase, 'Failed');
    await kube.request({
      method: 'PATCH',
      path: `${pod}/status`,
      headers: { 'content-type': 'application/merge-patch+json' },
      body: JSON.stringify({ status: { phase: 'Running' } }),
    });
    // A watch of one object, then a collection delete by label.
    const one = kube.stream(`${item}?watch=1&resourceVersion=${patched.json.metadata.resourceVersion}`);
    await one.response;
    const gone = await kube.request({ method: 'DELETE', path: `${base}?labelSelector=batch%3Dx` });
    assert.equal(gone.json.kind, 'ConfigMapList');
    assert.deepEqual(
      gone.json.items.map((i) => i.metadata.name),
      [name],
    );
    const ev = await one.event();
    assert.equal(ev.type, 'DELETED');
    assert.equal(ev.object.metadata.name, name);
    one.close();
  });

  test('cordon by strategic merge patch and by server-side apply; status stays out of main-resource writes', async () => {
    const node = '/api/v1/nodes/double-worker';
    const patched = await kube.request({
      method: 'PATCH',
      path: node,
      headers: { 'content-type': 'application/strategic-merge-patch+json' },
      body: JSON.stringify({ spec: { unschedulable: true } }),
    });
    assert.equal(patched.status, 200);
    assert.equal(patched.json.spec.unschedulable, true);
    assert.equal(patched.json.status.nodeInfo.kubeletVersion, 'v1.32.4');
    const uncordon = await apply(
      kube,
      node,
      { apiVersion: 'v1', kind: 'Node', spec: { unschedulable: false }, status: { phase: 'x' } },
      'fieldManager=tolvane&force=true',
    );
    assert.equal(uncordon.status, 200);
    assert.equal(uncordon.json.spec.unschedulable, false);
    assert.equal(uncordon.json.status.phase, undefined);
    const wrongType = await kube.request({
      method: 'PATCH',
      path: node,
      headers: { 'content-type': 'text/plain' },
      body: '{}',
    });
    assert.equal(wrongType.status, 415);
  });

  test('pod logs: tail, timestamps, since, previous, containers and refusals', async () => {
    const log = (p) => kube.request({ path: `/api/v1/namespaces/demo/pods/${p}` });
    const tail = await log('api-5f6d7c8b9-x2x4z/log?container=api&tailLines=2&timestamps=true');
    assert.equal(tail.status, 200);
    assert.equal(tail.headers['content-type'], 'text/plain');
    const lines = tail.text.split('\n');
    assert.equal(lines.length, 3);
    assert.equal(lines[2], '');
    assert.match(lines[0], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z level=info msg="connected to database"$/);
    assert.match(lines[1], /level=warn msg="slow query" duration=1.2s$/);
    assert.equal(
      (await log('web-7d9f8c6b5d-4xk2p/log?sinceSeconds=60')).text,
      '10.244.2.30 - - "GET /api/items HTTP/1.1" 404 153 "-" "api/2.4.1"\n',
    );
    const since = encodeURIComponent(new Date(Date.now() - 150 * 1000).toISOString());
    assert.equal((await log(`web-7d9f8c6b5d-4xk2p/log?sinceTime=${since}`)).text.split('\n').length, 3);
    assert.equal((await log('web-7d9f8c6b5d-4xk2p/log?tailLines=0')).text, '');
    assert.equal((await log('web-7d9f8c6b5d-4xk2p/log?limitBytes=5')).text, '/dock');
    assert.match((await log('web-7d9f8c6b5d-9mq7r/log?previous=true')).text, /exited on signal 9\n$/);
    assert.match(
      (await log('worker-6b8d9f7c5-zp4lq/log')).text,
      /connection refused\n$/,
      'a crash-looping container shows its last run',
    );
    const refusals = [
      [
        'api-5f6d7c8b9-x2x4z/log',
        400,
        'a container name must be specified for pod api-5f6d7c8b9-x2x4z, choose one of: [api log-shipper]',
      ],
      ['api-5f6d7c8b9-x2x4z/log?container=nope', 400, 'container nope is not valid for pod api-5f6d7c8b9-x2x4z'],
      [
        'web-7d9f8c6b5d-4xk2p/log?previous=true',
        400,
        'previous terminated container "nginx" in pod "web-7d9f8c6b5d-4xk2p" not found',
      ],
      ['trainer-gpu/log', 400, 'container "trainer" in pod "trainer-gpu" is waiting to start: ContainerCreating'],
      [
        'web-7d9f8c6b5d-4xk2p/log?sinceSeconds=-300',
        422,
        'PodLogOptions "web-7d9f8c6b5d-4xk2p" is invalid: sinceSeconds: Invalid value: -300: must be greater than 0',
      ],
      ['nope/log', 404, 'pods "nope" not found'],
    ];
    for (const [p, status, message] of refusals) {
      const r = await log(p);
      assert.equal(r.status, status, p);
      assert.equal(r.json.message, message);
    }
  });

  test('followed logs keep the stream open and carry new lines', async () => {
    const s = kube.stream('/api/v1/namespaces/demo/pods/web-7d9f8c6b5d-tz5wn/log?follow=true&tailLines=0');
    await s.response;
    await kube.control('POST', 'logs', {
      namespace: 'demo',
      pod: 'web-7d9f8c6b5d-tz5wn',
      lines: ['first new line', 'second new line'],
    });
    assert.equal(await s.next(), 'first new line');
    assert.equal(await s.next(), 'second new line');
    await kube.control('POST', 'logs', { namespace: 'demo', pod: 'web-7d9f8c6b5d-tz5wn', end: true });
    assert.equal(await s.next(), null);
    const scripted = kube.stream('/api/v1/namespaces/default/pods/hello/log?follow=true&tailLines=1');
    assert.equal(await scripted.next(), 'tick');
    assert.equal(await scripted.next(2000), 'tick', 'the container writes while it is followed');
    scripted.close();
  });

  test('eviction: 429 under a disruption budget, 201 otherwise, 404 for a missing pod', async () => {
    const evict = (ns, name) =>
      kube.request({
        method: 'POST',
        path: `/api/v1/namespaces/${ns}/pods/${name}/eviction`,
        body: { apiVersion: 'policy/v1', kind: 'Eviction', metadata: { name, namespace: ns } },
      });
    const blocked = await evict('demo', 'web-7d9f8c6b5d-4xk2p');
    assert.equal(blocked.status, 429);
    assert.deepEqual(blocked.json, {
      kind: 'Status',
      apiVersion: 'v1',
      metadata: {},
      status: 'Failure',
      message: "Cannot evict pod as it would violate the pod's disruption budget.",
      reason: 'TooManyRequests',
      details: {
        causes: [
          {
            reason: 'DisruptionBudget',
            message: 'The disruption budget web-pdb needs 3 healthy pods and has 3 currently',
          },
        ],
      },
      code: 429,
    });
    const done = await evict('demo', 'migrate-2xq8h');
    assert.equal(done.status, 201);
    assert.deepEqual(done.json, { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Success', code: 201 });
    assert.equal((await kube.request({ path: '/api/v1/namespaces/demo/pods/migrate-2xq8h' })).status, 404);
    assert.equal((await evict('demo', 'migrate-2xq8h')).status, 404);
    await apply(
      kube,
      '/apis/policy/v1/namespaces/demo/poddisruptionbudgets/web-pdb',
      {
        apiVersion: 'policy/v1',
        kind: 'PodDisruptionBudget',
        metadata: { name: 'web-pdb' },
        spec: { minAvailable: 2, selector: { matchLabels: { app: 'web' } } },
      },
      'fieldManager=tests&force=true',
    );
    assert.equal((await evict('demo', 'web-7d9f8c6b5d-4xk2p')).status, 201);
    assert.equal((await evict('demo', 'web-7d9f8c6b5d-tz5wn')).status, 429, 'two healthy pods left, two needed');
  });

  test('delete: Status for most kinds, the object for pods, cascading to owned objects', async () => {
    await apply(kube, '/api/v1/namespaces/demo/configmaps/gone', configMap('gone', { x: '1' }));
    const gone = await kube.request({ method: 'DELETE', path: '/api/v1/namespaces/demo/configmaps/gone' });
    assert.equal(gone.status, 200);
    assert.equal(gone.json.kind, 'Status');
    assert.equal(gone.json.status, 'Success');
    assert.equal(gone.json.details.name, 'gone');
    const missing = await kube.request({ method: 'DELETE', path: '/api/v1/namespaces/demo/configmaps/gone' });
    assert.equal(missing.status, 404);
    assert.equal(missing.json.message, 'configmaps "gone" not found');
    const pod = await kube.request({ method: 'DELETE', path: '/api/v1/namespaces/demo/pods/trainer-gpu' });
    assert.equal(pod.json.kind, 'Pod');
    assert.ok(pod.json.metadata.deletionTimestamp);
    const orphan = await kube.request({
      method: 'DELETE',
      path: '/apis/apps/v1/namespaces/kube-system/deployments/coredns?propagationPolicy=Orphan',
    });
    assert.equal(orphan.status, 200);
    const rs = (
      await kube.request({ path: '/apis/apps/v1/namespaces/kube-system/replicasets/coredns-668d6bf9bc' })
    ).json;
    assert.equal(rs.metadata.ownerReferences, undefined, 'orphans lose the reference to their owner');
    const api = await kube.request({
      method: 'DELETE',
      path: '/apis/apps/v1/namespaces/demo/deployments/api',
      body: { kind: 'DeleteOptions', apiVersion: 'v1', propagationPolicy: 'Background' },
    });
    assert.equal(api.json.details.group, 'apps');
    assert.equal(
      (await kube.request({ path: '/apis/apps/v1/namespaces/demo/replicasets/api-5f6d7c8b9' })).status,
      404,
    );
    assert.equal((await kube.request({ path: '/api/v1/namespaces/demo/pods/api-5f6d7c8b9-x2x4z' })).status, 404);
  });

  test('metrics.k8s.io nodes and pods', async () => {
    const nodes = (await kube.request({ path: '/apis/metrics.k8s.io/v1beta1/nodes' })).json;
    assert.equal(nodes.kind, 'NodeMetricsList');
    assert.equal(nodes.apiVersion, 'metrics.k8s.io/v1beta1');
    assert.deepEqual(
      nodes.items.map((n) => [n.metadata.name, n.usage.cpu]),
      [
        ['double-control-plane', '412338102n'],
        ['double-worker', '1207115448n'],
        ['double-worker2', '2854001200n'],
      ],
    );
    assert.equal(nodes.items[0].window, '20.05s');
    const pods = (await kube.request({ path: '/apis/metrics.k8s.io/v1beta1/namespaces/kube-system/pods' })).json;
    assert.ok(pods.items.every((p) => p.metadata.namespace === 'kube-system' && Array.isArray(p.containers)));
    const one = (await kube.request({ path: '/apis/metrics.k8s.io/v1beta1/namespaces/default/pods/hello' })).json;
    assert.deepEqual(one.containers, [{ name: 'hello', usage: { cpu: '1m', memory: '512Ki' } }]);
    assert.equal((await kube.request({ path: '/apis/metrics.k8s.io/v1beta1/nodes?watch=1' })).status, 405);
  });

  test('Helm release Secrets hold base64 of gzip of the release JSON', async () => {
    const list = (await kube.request({ path: '/api/v1/secrets?labelSelector=owner%3Dhelm' })).json;
    const rows = list.items
      .filter((s) => s.type === 'helm.sh/release.v1')
      .map((s) => {
        const inner = Buffer.from(s.data.release, 'base64').toString();
        assert.match(inner, /^[A-Za-z0-9+/]+=*$/);
        const release = JSON.parse(zlib.gunzipSync(Buffer.from(inner, 'base64')).toString());
        return [
          s.metadata.namespace,
          release.name,
          release.version,
          release.info.status,
          `${release.chart.metadata.name}-${release.chart.metadata.version}`,
        ];
      });
    assert.deepEqual(rows, [
      ['demo', 'web', 1, 'superseded', 'web-1.4.0'],
      ['demo', 'web', 2, 'deployed', 'web-1.5.0'],
      ['kube-system', 'monitoring', 1, 'deployed', 'metrics-server-3.12.2'],
    ]);
  });

  test('custom resources appear with their definition', async () => {
    const crd = {
      apiVersion: 'apiextensions.k8s.io/v1',
      kind: 'CustomResourceDefinition',
      metadata: { name: 'widgets.example.com' },
      spec: {
        group: 'example.com',
        scope: 'Namespaced',
        names: { plural: 'widgets', singular: 'widget', kind: 'Widget', shortNames: ['wd'] },
        versions: [{ name: 'v1', served: true, storage: true, schema: { openAPIV3Schema: { type: 'object' } } }],
      },
    };
    assert.equal(
      (await apply(kube, '/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com', crd))
        .status,
      201,
    );
    const doc = (await kube.request({ path: '/apis/example.com/v1' })).json;
    assert.deepEqual(
      doc.resources.map((r) => [r.name, r.kind, r.namespaced, r.shortNames]),
      [['widgets', 'Widget', true, ['wd']]],
    );
    const made = await apply(kube, '/apis/example.com/v1/namespaces/demo/widgets/w', {
      apiVersion: 'example.com/v1',
      kind: 'Widget',
      metadata: { name: 'w' },
      spec: { size: 3 },
    });
    assert.equal(made.status, 201);
    assert.equal(made.json.metadata.generation, 1);
    const list = (await kube.request({ path: '/apis/example.com/v1/widgets' })).json;
    assert.equal(list.kind, 'WidgetList');
    assert.equal(list.items[0].kind, 'Widget');
    await kube.request({
      method: 'DELETE',
      path: '/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com',
    });
    assert.equal((await kube.request({ path: '/apis/example.com/v1' })).status, 404);
  });

  test('fault injection: a status on a path, a number of times, a delay, a dropped connection; the request log', async () => {
    await kube.control('POST', 'faults', [
      { path: '/api/v1/namespaces/demo/services', method: 'GET', status: 403, times: 1 },
      { path: '/api/v1/namespaces/demo/endpoints', delayMs: 300 },
      { path: '^/api/v1/namespaces/kube-public/', drop: true },
    ]);
    try {
      const refused = await kube.request({ path: '/api/v1/namespaces/demo/services' });
      assert.equal(refused.status, 403);
      assert.equal(refused.json.reason, 'Forbidden');
      assert.equal(
        (await kube.request({ path: '/api/v1/namespaces/demo/services' })).status,
        200,
        'the rule was used up',
      );
      const t0 = Date.now();
      assert.equal((await kube.request({ path: '/api/v1/namespaces/demo/endpoints' })).status, 200);
      assert.ok(Date.now() - t0 >= 280);
      await assert.rejects(
        kube.request({ path: '/api/v1/namespaces/kube-public/configmaps' }),
        /socket hang up|ECONNRESET/,
      );
    } finally {
      await kube.control('DELETE', 'faults');
    }
    const since = (await kube.control('GET', 'requests')).items.at(-1).seq;
    await kube.request({
      path: '/api/v1/pods?limit=3&labelSelector=app%3Dweb',
      headers: { accept: 'application/json', 'user-agent': 'probe/1' },
    });
    const [entry] = (await kube.control('GET', `requests?since=${since}`)).items;
    assert.equal(entry.method, 'GET');
    assert.equal(entry.path, '/api/v1/pods');
    assert.deepEqual(entry.params, { limit: ['3'], labelSelector: ['app=web'] });
    assert.equal(entry.headers['user-agent'], 'probe/1');
    assert.equal(entry.status, 200);
  });
});

describe('kube api double: streams and history', { timeout: 60000 }, () => {
  let kube;
  before(async () => {
    kube = await startKubeDouble([
      '--bookmark-ms',
      '60000',
      '--generate-pods',
      '25:load',
      '--fail-group',
      'batch',
      '--fault',
      JSON.stringify({ path: '/api/v1/namespaces/kube-public/secrets', status: 403, message: 'no secrets here' }),
    ]);
  });
  after(async () => {
    await kube.stop();
  });

  test('faults given on the command line', async () => {
    const refused = await kube.request({ path: '/api/v1/namespaces/kube-public/secrets' });
    assert.equal(refused.status, 403);
    assert.equal(refused.json.message, 'no secrets here');
    assert.equal((await kube.request({ path: '/apis/batch/v1' })).status, 503);
    assert.equal((await kube.request({ path: '/apis/batch/v1/jobs' })).status, 503);
  });

  test('generated pods fill a namespace for load', async () => {
    const list = (await kube.request({ path: '/api/v1/namespaces/load/pods' })).json;
    assert.equal(list.items.length, 25);
    assert.equal(list.items[0].metadata.name, 'load-00000');
    assert.ok(list.items.every((p) => p.status.phase === 'Running' && p.spec.nodeName));
  });

  test('a watch from a compacted resourceVersion gets 410 Gone as an ERROR event, a continue gets 410', async () => {
    const page = (await kube.request({ path: '/api/v1/pods?limit=2' })).json;
    const rv = page.metadata.resourceVersion;
    await apply(kube, '/api/v1/namespaces/demo/configmaps/bump', configMap('bump', { a: '1' }));
    await kube.control('POST', 'compact');
    const w = kube.stream(`/api/v1/namespaces/demo/pods?watch=1&resourceVersion=${rv}`);
    const ev = await w.event();
    assert.equal(w.status, 200);
    assert.equal(ev.type, 'ERROR');
    assert.equal(ev.object.code, 410);
    assert.equal(ev.object.reason, 'Expired');
    assert.match(ev.object.message, new RegExp(`^too old resource version: ${rv} \\(\\d+\\)$`));
    assert.equal(await w.next(), null, 'the stream ends after the error');
    const cont = await kube.request({
      path: `/api/v1/pods?limit=2&continue=${encodeURIComponent(page.metadata.continue)}`,
    });
    assert.equal(cont.status, 410);
    assert.equal(cont.json.reason, 'Expired');
    assert.ok(cont.json.metadata.continue, 'the 410 offers a token to go on inconsistently');
    const rest = (
      await kube.request({
        path: `/api/v1/pods?limit=100&continue=${encodeURIComponent(cont.json.metadata.continue)}`,
      })
    ).json;
    assert.equal(rest.items.length, 12 + 25 - 2);
  });

  test('dropped and closed watch streams', async () => {
    await kube.control('POST', 'faults', { path: '/api/v1/namespaces', watch: true, dropAfterEvents: 2 });
    const dropped = kube.stream('/api/v1/namespaces?watch=1');
    assert.ok(await dropped.event());
    assert.ok(await dropped.event());
    assert.equal(await dropped.next(), null);
    assert.ok(dropped.error, 'the connection was cut, not ended');
    await kube.control('DELETE', 'faults');
    const closed = kube.stream('/api/v1/namespaces/demo/pods?watch=1&resourceVersion=0');
    for (let i = 0; i < 7; i++) assert.equal((await closed.event()).type, 'ADDED');
    assert.equal((await kube.control('GET', 'state')).watches, 1);
    await kube.control('POST', 'close-watches');
    assert.equal(await closed.next(), null);
    assert.equal(closed.error, null);
  });

  test('exec over v4.channel.k8s.io: output, exit codes through the error channel, stdin, resize', async () => {
    const web = { ns: 'demo', name: 'web-7d9f8c6b5d-4xk2p' };
    const run = async (params, protocols = ['v4.channel.k8s.io'], feed) => {
      const ws = kube.websocket(execPath(web, params), protocols);
      const s = channelSession(ws);
      await s.opened;
      if (feed) await feed(ws);
      await s.done;
      return { ...s, protocol: ws.protocol };
    };
    const echo = await run([
      ['command', 'echo'],
      ['command', 'hi'],
      ['stdout', 'true'],
      ['stderr', 'true'],
    ]);
    assert.equal(echo.protocol, 'v4.channel.k8s.io');
    assert.equal(echo.channel(1).toString(), 'hi\n');
    assert.deepEqual(echo.status(), { metadata: {}, status: 'Success' });
    const fail = await run([
      ['command', 'sh'],
      ['command', '-c'],
      ['command', 'ls /nope; exit 3'],
      ['stdout', 'true'],
      ['stderr', 'true'],
    ]);
    assert.equal(fail.channel(2).toString(), "ls: cannot access '/nope': No such file or directory\n");
    assert.deepEqual(fail.status(), {
      metadata: {},
      status: 'Failure',
      message:
        'command terminated with non-zero exit code: error executing command [sh -c ls /nope; exit 3], exit code 3',
      reason: 'NonZeroExitCode',
      details: { causes: [{ reason: 'ExitCode', message: '3' }] },
    });
    const files = await run([
      ['command', 'ls'],
      ['command', '/usr/share/nginx/html'],
      ['stdout', 'true'],
    ]);
    assert.equal(files.channel(1).toString(), '50x.html\nindex.html\n');
    const missing = await run([
      ['command', 'nosuch'],
      ['stdout', 'true'],
    ]);
    assert.equal(missing.status().code, 500);
    assert.equal(missing.status().reason, 'InternalError');
    // v4 has no half-close: stdin ends when the client closes, with no status.
    const cat = await run(
      [
        ['command', 'cat'],
        ['stdin', 'true'],
        ['stdout', 'true'],
      ],
      ['v4.channel.k8s.io'],
      async (ws) => {
        ws.send(Buffer.concat([Buffer.from([0]), Buffer.from('round trip\n')]));
        await sleep(150);
        ws.close();
      },
    );
    assert.equal(cat.channel(1).toString(), 'round trip\n');
    // v5 closes stdin with [255, 0] and still gets the status.
    const v5 = await run(
      [
        ['command', 'cat'],
        ['stdin', 'true'],
        ['stdout', 'true'],
      ],
      ['v5.channel.k8s.io', 'v4.channel.k8s.io'],
      async (ws) => {
        ws.send(Buffer.concat([Buffer.from([0]), Buffer.from('five\n')]));
        ws.send(Buffer.from([255, 0]));
      },
    );
    assert.equal(v5.protocol, 'v5.channel.k8s.io');
    assert.equal(v5.channel(1).toString(), 'five\n');
    assert.deepEqual(v5.status(), { metadata: {}, status: 'Success' });
    const tty = await run(
      [
        ['command', 'sh'],
        ['stdin', 'true'],
        ['stdout', 'true'],
        ['tty', 'true'],
      ],
      ['v4.channel.k8s.io'],
      async (ws) => {
        ws.send(Buffer.concat([Buffer.from([4]), Buffer.from(JSON.stringify({ Width: 120, Height: 40 }))]));
        ws.send(Buffer.concat([Buffer.from([0]), Buffer.from('stty size\r')]));
        await sleep(50);
        ws.send(Buffer.concat([Buffer.from([0]), Buffer.from('exit 7\r')]));
      },
    );
    assert.equal(tty.channel(1).toString(), '# stty size\r\n40 120\r\n# exit 7\r\n');
    assert.equal(tty.status().details.causes[0].message, '7');
    const sessions = (await kube.control('GET', 'exec')).items;
    assert.deepEqual(sessions.at(-1).resizes, [{ width: 120, height: 40 }]);
    assert.equal(sessions.at(-1).exitCode, 7);
  });

  test('exec and port-forward refusals happen before the upgrade', async () => {
    const cases = [
      [
        execPath({ ns: 'demo', name: 'web-7d9f8c6b5d-4xk2p' }, [
          ['command', 'ls'],
          ['stdout', 'true'],
        ]),
        'none',
        401,
      ],
      [
        execPath({ ns: 'demo', name: 'nope' }, [
          ['command', 'ls'],
          ['stdout', 'true'],
        ]),
        'cert',
        404,
      ],
      [
        execPath({ ns: 'demo', name: 'api-5f6d7c8b9-x2x4z' }, [
          ['command', 'ls'],
          ['stdout', 'true'],
        ]),
        'cert',
        400,
      ],
      [
        execPath({ ns: 'demo', name: 'worker-6b8d9f7c5-zp4lq' }, [
          ['command', 'ls'],
          ['stdout', 'true'],
        ]),
        'cert',
        400,
      ],
      [execPath({ ns: 'demo', name: 'web-7d9f8c6b5d-4xk2p' }, [['stdout', 'true']]), 'cert', 400],
      ['/api/v1/namespaces/demo/pods/trainer-gpu/portforward?ports=80', 'cert', 400],
    ];
    for (const [p, auth, status] of cases) {
      const s = channelSession(kube.websocket(p, ['v4.channel.k8s.io'], { auth }));
      await assert.rejects(s.opened, (e) => e.status === status || (console.error(e), false), p);
    }
  });

  test('port-forward over v4.channel.k8s.io reaches the echo target; an undeclared port is refused', async () => {
    const ws = kube.websocket('/api/v1/namespaces/demo/pods/web-7d9f8c6b5d-9mq7r/portforward?ports=80', [
      'v4.channel.k8s.io',
    ]);
    const s = channelSession(ws);
    await s.opened;
    for (let i = 0; i < 100 && s.frames.length < 2; i++) await sleep(10);
    assert.deepEqual(
      s.frames.slice(0, 2).map((f) => [...f]),
      [
        [0, 80, 0],
        [1, 80, 0],
      ],
    );
    ws.send(Buffer.concat([Buffer.from([0]), Buffer.from('ping over the tunnel')]));
    for (let i = 0; i < 100 && s.channel(0).length < 22; i++) await sleep(10);
    assert.equal(s.channel(0).subarray(2).toString(), 'ping over the tunnel');
    ws.close();
    await s.done;
    const refused = channelSession(
      kube.websocket('/api/v1/namespaces/demo/pods/web-7d9f8c6b5d-9mq7r/portforward?ports=9999', [
        'v4.channel.k8s.io',
      ]),
    );
    await refused.opened;
    await refused.done;
    assert.match(
      refused.channel(1).subarray(2).toString(),
      /^error forwarding port 9999 to pod .*connection refused/,
    );
  });

  test('server-side Table answers for kubectl-style requests', async () => {
    const accept = 'application/json;as=Table;v=v1;g=meta.k8s.io,application/json';
    const t = (await kube.request({ path: '/api/v1/namespaces/demo/pods?limit=500', headers: { accept } })).json;
    assert.equal(t.kind, 'Table');
    assert.equal(t.apiVersion, 'meta.k8s.io/v1');
    assert.deepEqual(
      t.columnDefinitions.filter((c) => c.priority === 0).map((c) => c.name),
      ['Name', 'Ready', 'Status', 'Restarts', 'Age'],
    );
    const rows = Object.fromEntries(t.rows.map((r) => [r.cells[0], r.cells.slice(1, 4)]));
    assert.deepEqual(rows['worker-6b8d9f7c5-zp4lq'].slice(0, 2), ['0/1', 'CrashLoopBackOff']);
    assert.match(String(rows['web-7d9f8c6b5d-9mq7r'][2]), /^2 \(20h ago\)$/);
    assert.deepEqual(rows['migrate-2xq8h'].slice(0, 2), ['0/1', 'Completed']);
    assert.equal(t.rows[0].object.kind, 'PartialObjectMetadata');
    const nodes = (await kube.request({ path: '/api/v1/nodes', headers: { accept } })).json;
    assert.deepEqual(
      nodes.rows.map((r) => r.cells.slice(0, 3)),
      [
        ['double-control-plane', 'Ready', 'control-plane'],
        ['double-worker', 'Ready', 'worker'],
        ['double-worker2', 'Ready', 'worker'],
      ],
    );
  });
});

// kubectl against the double: each command succeeds, prints what a real cluster would, and says
// nothing on stderr.
const kubectl =
  spawnSync('kubectl', ['version', '--client'], { encoding: 'utf8' }).status === 0 ? 'kubectl' : null;

describe(
  'kubectl against the double',
  { skip: kubectl ? false : 'kubectl is not installed', timeout: 90000 },
  () => {
    let kube;
    let env;
    let home;
    before(async () => {
      kube = await startKubeDouble(['--bookmark-ms', '60000']);
      home = fs.mkdtempSync(path.join(os.tmpdir(), 'kubectl-home-'));
      env = { ...process.env, KUBECONFIG: kube.kubeconfig, HOME: home };
    });
    after(async () => {
      await kube.stop();
      fs.rmSync(home, { recursive: true, force: true });
    });

    const run = (args, input) => {
      const r = spawnSync(kubectl, args, { env, input, encoding: 'utf8', timeout: 20000 });
      return { code: r.status, out: r.stdout, err: r.stderr };
    };

    // Starts kubectl and resolves with its output once `until` matches it; then kills it.
    const runUntil = (args, until, during) =>
      new Promise((resolve, reject) => {
        const child = spawn(kubectl, args, { env });
        let out = '';
        let err = '';
        let fired = false;
        const timer = setTimeout(() => {
          child.kill();
          reject(new Error(`kubectl ${args.join(' ')}: timed out; out=${out} err=${err}`));
        }, 15000);
        child.stdout.on('data', (d) => {
          out += d;
          if (!fired && during && during.when.test(out)) {
            fired = true;
            during.then().catch(reject);
          }
          if (until.test(out)) {
            clearTimeout(timer);
            child.kill();
            resolve({ out, err: () => err });
          }
        });
        child.stderr.on('data', (d) => (err += d));
      });

    test('get pods -A prints the table a cluster prints', () => {
      const r = run(['get', 'pods', '-A']);
      assert.equal(r.code, 0, r.err);
      assert.equal(r.err, '');
      const lines = r.out.trimEnd().split('\n');
      assert.match(lines[0], /^NAMESPACE\s+NAME\s+READY\s+STATUS\s+RESTARTS\s+AGE$/);
      assert.equal(lines.length, 13);
      assert.match(
        r.out,
        /\ndemo\s+worker-6b8d9f7c5-zp4lq\s+0\/1\s+CrashLoopBackOff\s+5 \(\d+m\d*s? ago\)\s+3h(\d+m)?\n/,
      );
      assert.match(r.out, /\ndemo\s+migrate-2xq8h\s+0\/1\s+Completed\s+0\s+24h\n/);
      assert.match(r.out, /\ndemo\s+api-5f6d7c8b9-x2x4z\s+2\/2\s+Running\s+0\s+6d\n/);
    });

    test('get pods -w prints the list, then a row per change', async () => {
      const { out, err } = await runUntil(['get', 'pods', '-n', 'default', '-w'], /hello.*\n.*hello.*\n/, {
        when: /hello/,
        then: () =>
          kube.request({
            method: 'PATCH',
            path: '/api/v1/namespaces/default/pods/hello',
            headers: { 'content-type': 'application/merge-patch+json' },
            body: '{"metadata":{"labels":{"seen":"yes"}}}',
          }),
      });
      const lines = out.trimEnd().split('\n');
      assert.match(lines[0], /^NAME\s+READY\s+STATUS\s+RESTARTS\s+AGE$/);
      assert.match(lines[1], /^hello\s+1\/1\s+Running\s+0\s+25m$/);
      assert.match(lines[2], /^hello\s+1\/1\s+Running\s+0\s+25m$/);
      assert.equal(err(), '');
    });

    test('apply --server-side creates, updates and reports conflicts', () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kubectl-apply-'));
      const file = path.join(dir, 'cm.yaml');
      fs.writeFileSync(
        file,
        'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: from-kubectl\n  namespace: demo\ndata:\n  color: blue\n',
      );
      let r = run(['apply', '--server-side', '-f', file]);
      assert.equal(r.code, 0, r.err);
      assert.equal(r.out, 'configmap/from-kubectl serverside-applied\n');
      assert.equal(r.err, '');
      fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('blue', 'red'));
      r = run(['apply', '--server-side', '--field-manager', 'someone-else', '-f', file]);
      assert.equal(r.code, 1);
      assert.match(r.err, /Apply failed with 1 conflict: conflict with "kubectl" using v1: \.data\.color/);
      r = run(['apply', '--server-side', '-f', file]);
      assert.equal(r.code, 0, r.err);
      r = run(['get', 'configmap', 'from-kubectl', '-n', 'demo', '-o', 'jsonpath={.data.color}']);
      assert.equal(r.out, 'red');
      fs.rmSync(dir, { recursive: true, force: true });
    });

    test('logs -f prints the log and keeps following', async () => {
      const { out, err } = await runUntil(
        ['logs', '-f', '-n', 'demo', 'web-7d9f8c6b5d-tz5wn'],
        /appended by the test\n/,
        {
          when: /ready for start up\n/,
          then: () =>
            kube.control('POST', 'logs', {
              namespace: 'demo',
              pod: 'web-7d9f8c6b5d-tz5wn',
              lines: ['appended by the test'],
            }),
        },
      );
      assert.equal(
        out,
        '/docker-entrypoint.sh: Configuration complete; ready for start up\nappended by the test\n',
      );
      assert.equal(err(), '');
    });

    test('exec runs commands, passes stdin and exit codes', () => {
      let r = run(['exec', '-n', 'demo', 'web-7d9f8c6b5d-4xk2p', '--', 'echo', 'hi']);
      assert.equal(r.code, 0, r.err);
      assert.equal(r.out, 'hi\n');
      assert.equal(r.err, '');
      r = run(['exec', '-i', '-n', 'default', 'hello', '--', 'cat'], 'through stdin\n');
      assert.equal(r.out, 'through stdin\n');
      r = run(['exec', '-n', 'demo', 'web-7d9f8c6b5d-4xk2p', '--', 'sh', '-c', 'echo out; echo err >&2; exit 4']);
      assert.equal(r.code, 4);
      assert.equal(r.out, 'out\n');
      assert.equal(r.err, 'err\ncommand terminated with exit code 4\n');
    });

    test('api-resources lists the served resources', () => {
      const r = run(['api-resources']);
      assert.equal(r.code, 0, r.err);
      assert.equal(r.err, '');
      assert.match(r.out, /^NAME\s+SHORTNAMES\s+APIVERSION\s+NAMESPACED\s+KIND\n/);
      assert.match(r.out, /\npods\s+po\s+v1\s+true\s+Pod\n/);
      assert.match(r.out, /\ndeployments\s+deploy\s+apps\/v1\s+true\s+Deployment\n/);
      assert.match(r.out, /\npoddisruptionbudgets\s+pdb\s+policy\/v1\s+true\s+PodDisruptionBudget\n/);
    });

    test('top nodes and top pods read the metrics API', () => {
      let r = run(['top', 'nodes']);
      assert.equal(r.code, 0, r.err);
      assert.equal(r.err, '');
      assert.match(r.out, /^NAME\s+CPU\(cores\)\s+CPU\(%\)\s+MEMORY\(bytes\)\s+MEMORY\(%\)\s*\n/);
      assert.match(r.out, /\ndouble-worker2\s+2855m\s+36%\s+13578Mi\s+91%/);
      r = run(['top', 'pods', '-n', 'demo']);
      assert.equal(r.code, 0, r.err);
      assert.match(r.out, /\napi-5f6d7c8b9-x2x4z\s+350m\s+96Mi/);
    });

    test('cordon and uncordon', () => {
      let r = run(['cordon', 'double-worker2']);
      assert.equal(r.code, 0, r.err);
      assert.equal(r.out, 'node/double-worker2 cordoned\n');
      r = run(['get', 'node', 'double-worker2']);
      assert.match(r.out, /\ndouble-worker2\s+Ready,SchedulingDisabled\s+worker\s+/);
      r = run(['uncordon', 'double-worker2']);
      assert.equal(r.out, 'node/double-worker2 uncordoned\n');
    });

    test('port-forward carries a connection to the pod port', async () => {
      const port = await new Promise((resolve) => {
        const srv = net.createServer().listen(0, '127.0.0.1', () => {
          const p = srv.address().port;
          srv.close(() => resolve(p));
        });
      });
      const child = spawn(kubectl, ['port-forward', '-n', 'demo', 'pod/web-7d9f8c6b5d-4xk2p', `${port}:80`], {
        env,
      });
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => (out += d));
      child.stderr.on('data', (d) => (err += d));
      try {
        for (let i = 0; i < 150 && !out.includes('Forwarding from 127.0.0.1'); i++) await sleep(20);
        assert.match(out, new RegExp(`Forwarding from 127\\.0\\.0\\.1:${port} -> 80`));
        const echoed = await new Promise((resolve, reject) => {
          const s = net.connect(port, '127.0.0.1', () => s.write('hello pod\n'));
          let got = '';
          s.on('data', (d) => {
            got += d;
            if (got.includes('\n')) {
              s.end();
              resolve(got);
            }
          });
          s.on('error', reject);
        });
        assert.equal(echoed, 'hello pod\n');
        for (let i = 0; i < 50 && !out.includes('Handling connection'); i++) await sleep(10);
        assert.match(out, new RegExp(`Handling connection for ${port}`));
        assert.equal(err, '');
      } finally {
        child.kill();
      }
    });
  },
);
