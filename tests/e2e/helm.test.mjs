// The Helm methods through the engine: HelmList against the Kubernetes API double's release
// records, and HelmInstall, HelmUpgrade and HelmUninstall running the helm double
// (tests/doubles/helm/helm, first on the engine's PATH), over HTTP/1.1 and HTTP/2.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import zlib from 'node:zlib';
import { after, before, beforeEach, describe, test } from 'node:test';
import { Code } from '@connectrpc/connect';
import { closedPort, startConnector, startKubeApi } from './lib/doubles.mjs';
import { fileScope, startServingEngine, tempDir, testsDir } from './lib/engine.mjs';
import { clientsOf, closeAll, rejectsWith } from './lib/calls.mjs';

const HELM_DOUBLE = path.join(testsDir, 'doubles', 'helm', 'helm');
const VALUES_FILE = /^tolvane-helm-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.yaml$/;
const REPLACEMENT = '\ufffd';

const pick = (message, fields) => Object.fromEntries(fields.map((f) => [f, message[f]]));
const RELEASE_FIELDS = ['name', 'namespace', 'revision', 'status', 'updated', 'chart', 'appVersion'];

// A stream's items as { out, err, lines, done, order }: order lists "line"/"done" as they came.
async function collect(stream) {
  const run = { out: [], err: [], done: [], order: [] };
  for await (const item of stream) {
    const { case: kind, value } = item.event;
    run.order.push(kind);
    if (kind === 'line') (value.stderr ? run.err : run.out).push(value.text);
    else run.done.push(pick(value, ['ok', 'message']));
  }
  return run;
}

function assertDoneLast(run, done) {
  assert.deepEqual(run.done, [done]);
  assert.equal(run.order.at(-1), 'done');
}

describe('helm', () => {
  const scope = fileScope();
  let kube;
  let engine;
  let clients;
  let bin; // first on the engine's PATH; holds the helm double, or not
  let doubleDir; // the double's script and its record of calls
  let tmp; // the engine's TMPDIR

  const helmPath = () => path.join(bin, 'helm');
  const useDouble = () => {
    fs.rmSync(helmPath(), { force: true });
    fs.symlinkSync(HELM_DOUBLE, helmPath());
  };
  const script = (value) => fs.writeFileSync(path.join(doubleDir, 'script.json'), JSON.stringify(value));
  const calls = () => {
    const file = path.join(doubleDir, 'calls.ndjson');
    if (!fs.existsSync(file)) return [];
    return fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .filter((l) => l)
      .map((l) => JSON.parse(l))
      .filter((c) => c.args);
  };
  const ended = (pid) =>
    fs.existsSync(path.join(doubleDir, 'calls.ndjson')) &&
    fs
      .readFileSync(path.join(doubleDir, 'calls.ndjson'), 'utf8')
      .split('\n')
      .some((l) => l && JSON.parse(l).pid === pid && JSON.parse(l).ended);
  const lastCall = () => calls().at(-1);

  before(async () => {
    kube = await startKubeApi(scope);
    bin = tempDir(scope, 'tolvane-helm-bin-');
    doubleDir = tempDir(scope, 'tolvane-helm-double-');
    tmp = tempDir(scope, 'tolvane-helm-tmp-');
    engine = await startServingEngine(scope, {
      env: {
        KUBECONFIG: kube.kubeconfig,
        PATH: `${bin}:${process.env.PATH}`,
        TMPDIR: tmp,
        TOLVANE_HELM_DOUBLE_DIR: doubleDir,
      },
    });
    clients = clientsOf(engine);
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });
  beforeEach(() => {
    useDouble();
    script({});
    fs.rmSync(path.join(doubleDir, 'calls.ndjson'), { force: true });
  });

  describe('HelmList', () => {
    // The release documents as stored, read back through the API double's own listing.
    async function storedReleases() {
      const list = (await kube.request({ path: '/api/v1/secrets?labelSelector=owner%3Dhelm' })).json;
      return list.items
        .filter((s) => s.type === 'helm.sh/release.v1')
        .map((s) => {
          const text = Buffer.from(s.data.release, 'base64').toString();
          return JSON.parse(zlib.gunzipSync(Buffer.from(text, 'base64')).toString());
        });
    }

    test('lists the latest revision of each release, by namespace then name', async () => {
      const stored = await storedReleases();
      const web = stored.find((r) => r.name === 'web' && r.version === 2);
      const monitoring = stored.find((r) => r.name === 'monitoring');
      const expected = [
        {
          name: 'web',
          namespace: 'demo',
          revision: 2,
          status: 'deployed',
          updated: web.info.last_deployed,
          chart: 'web-1.5.0',
          appVersion: '1.27.3',
        },
        {
          name: 'monitoring',
          namespace: 'kube-system',
          revision: 1,
          status: 'deployed',
          updated: monitoring.info.last_deployed,
          chart: 'metrics-server-3.12.2',
          appVersion: '0.7.2',
        },
      ];
      for (const [httpVersion, client] of Object.entries(clients)) {
        const cases = [
          [{}, expected],
          [{ namespace: 'apps', allNamespaces: true }, expected],
          [{ context: 'double', namespace: 'demo' }, expected.slice(0, 1)],
          [{ namespace: 'kube-system' }, expected.slice(1)],
          [{ namespace: 'default' }, []],
        ];
        for (const [request, rows] of cases) {
          const reply = await client.helmList(request);
          assert.deepEqual(
            reply.releases.map((r) => pick(r, RELEASE_FIELDS)),
            rows,
            `${httpVersion} ${JSON.stringify(request)}`,
          );
        }
      }
    });

    test('records of another type or that do not decode are left out; a newer revision wins', async () => {
      const secret = (name, type, release, namespace = 'default') => ({
        apiVersion: 'v1',
        kind: 'Secret',
        metadata: { name, namespace, labels: { owner: 'helm', name } },
        type,
        data: { release: Buffer.from(release).toString('base64') },
      });
      const record = (doc) => zlib.gzipSync(Buffer.from(JSON.stringify(doc))).toString('base64');
      const created = [
        secret('other-type', 'Opaque', record({ name: 'opaque', version: 1 })),
        secret('not-base64', 'helm.sh/release.v1', '{"name": "plain"}'),
        secret('not-gzip', 'helm.sh/release.v1', Buffer.from('{"name": "plain"}').toString('base64')),
        secret('api-3', 'helm.sh/release.v1', record({ name: 'api', namespace: 'default', version: 3, chart: { metadata: { name: 'api' } } })),
        secret('api-1', 'helm.sh/release.v1', record({ name: 'api', namespace: 'default', version: 1 })),
      ];
      for (const body of created) {
        const r = await kube.request({
          method: 'POST',
          path: '/api/v1/namespaces/default/secrets',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify(body),
        });
        assert.equal(r.status, 201, JSON.stringify(r.json));
      }
      try {
        const reply = await clients['2'].helmList({ namespace: 'default' });
        assert.deepEqual(
          reply.releases.map((r) => pick(r, ['name', 'namespace', 'revision', 'chart'])),
          [{ name: 'api', namespace: 'default', revision: 3, chart: 'api' }],
        );
        // The engine asked once, by label, without paging.
        const requests = (await kube.control('GET', 'requests')).items.filter((q) => q.path.endsWith('/secrets'));
        assert.deepEqual(pick(requests.at(-1), ['method', 'path', 'params']), {
          method: 'GET',
          path: '/api/v1/namespaces/default/secrets',
          params: { labelSelector: ['owner=helm'] },
        });
      } finally {
        for (const body of created) {
          await kube.request({ method: 'DELETE', path: `/api/v1/namespaces/default/secrets/${body.metadata.name}` });
        }
      }
    });

    test('contexts without a Kubernetes client answer FAILED_PRECONDITION', async () => {
      await rejectsWith(clients['1.1'].helmList({ context: 'nope' }), Code.FailedPrecondition, 'no such context: nope');
      await rejectsWith(
        clients['2'].helmList({ context: 'connector:x' }),
        Code.FailedPrecondition,
        'no such context: connector:x',
      );
    });

    test('kubectl reads the release records as the engine does', { skip: !hasKubectl() }, () => {
      const out = execFileSync('kubectl', ['--kubeconfig', kube.kubeconfig, 'get', 'secrets', '-A', '-l', 'owner=helm', '-o', 'json']);
      const names = JSON.parse(out).items.map((s) => `${s.metadata.namespace}/${s.metadata.name}:${s.type}`);
      assert.deepEqual(names.sort(), [
        'demo/sh.helm.release.v1.web.v1:helm.sh/release.v1',
        'demo/sh.helm.release.v1.web.v2:helm.sh/release.v1',
        'kube-system/sh.helm.release.v1.monitoring.v1:helm.sh/release.v1',
      ]);
    });
  });

  describe('runs', () => {
    test('HelmInstall with nothing optional: exactly the release, the chart and the context', async () => {
      script({ steps: [{ out: 'NAME: web\nSTATUS: deployed\r\n' }, { err: 'WARNING: insecure\n' }, { out: 'last' }] });
      for (const client of Object.values(clients)) {
        fs.rmSync(path.join(doubleDir, 'calls.ndjson'), { force: true });
        const run = await collect(client.helmInstall({ release: 'web', chart: 'repo/web' }));
        assert.deepEqual(run.out, ['NAME: web', 'STATUS: deployed', 'last']);
        assert.deepEqual(run.err, ['WARNING: insecure']);
        assertDoneLast(run, { ok: true, message: 'helm completed' });
        const call = lastCall();
        assert.deepEqual(call.args, ['install', 'web', 'repo/web', '--kube-context', 'double']);
        assert.equal(call.values, null);
        // The engine's own environment reaches the tool.
        assert.equal(call.env.KUBECONFIG, kube.kubeconfig);
        assert.equal(call.env.TMPDIR, tmp);
      }
    });

    test('HelmUpgrade with namespace, version and values: the file is private, exact and removed', async () => {
      const values = 'image:\n  tag: "1.27.3"\npassword: s3cr3t \u00e9\n\n';
      for (const client of Object.values(clients)) {
        const run = await collect(
          client.helmUpgrade({
            context: 'double-token',
            namespace: 'team',
            release: 'web',
            chart: 'repo/web',
            version: '1.2.3',
            values,
          }),
        );
        assertDoneLast(run, { ok: true, message: 'helm completed' });
        const call = lastCall();
        const file = call.values.path;
        assert.equal(path.dirname(file), tmp);
        assert.match(path.basename(file), VALUES_FILE);
        assert.deepEqual(call.args, [
          'upgrade', '--install', 'web', 'repo/web', '--namespace', 'team', '--create-namespace',
          '--version', '1.2.3', '--values', file, '--kube-context', 'double-token',
        ]);
        assert.equal(call.values.content, values);
        assert.equal(call.values.mode, 0o600);
        assert.equal(fs.existsSync(file), false, 'removed after the run');
      }
      assert.deepEqual(fs.readdirSync(tmp), []);
    });

    test('values made only of white space write no file', async () => {
      const run = await collect(clients['1.1'].helmInstall({ release: 'web', chart: 'c', values: ' \n\t ' }));
      assertDoneLast(run, { ok: true, message: 'helm completed' });
      assert.deepEqual(lastCall().args, ['install', 'web', 'c', '--kube-context', 'double']);
      assert.equal(lastCall().values, null);
    });

    test('an imported context is handed over with the file that defines it', async () => {
      const port = await closedPort();
      const yaml = `clusters:
- name: elsewhere
  cluster: {server: "https://127.0.0.1:${port}"}
users:
- name: someone
  user: {token: t}
contexts:
- name: elsewhere
  context: {cluster: elsewhere, user: someone}
- name: double
  context: {cluster: elsewhere, user: someone}
`;
      const added = await clients['2'].addKubeconfig({ yaml, name: 'for helm' });
      assert.equal(added.ok, true, added.error);
      const file = path.join(engine.home, 'kubernetes', 'kubeconfigs', 'for-helm.yaml');
      await collect(clients['2'].helmInstall({ context: 'elsewhere', release: 'web', chart: 'c' }));
      assert.deepEqual(lastCall().args, ['install', 'web', 'c', '--kube-context', 'elsewhere', '--kubeconfig', file]);
      // "double" stays the user's own context: no file is named for it.
      assert.equal(
        (await clients['1.1'].helmUninstall({ context: 'double', release: 'web' })).ok,
        true,
      );
      assert.deepEqual(lastCall().args, ['uninstall', 'web', '--kube-context', 'double']);
    });

    test('names that helm would read as options are refused before anything runs', async () => {
      const cases = [
        ['helmInstall', { release: '--dry-run', chart: 'c' }, 'release name must not begin with "-": --dry-run'],
        ['helmUpgrade', { release: 'web', chart: '--kubeconfig=/tmp/x' }, 'chart must not begin with "-": --kubeconfig=/tmp/x'],
        ['helmInstall', { release: '-n', chart: '-n', values: 'a: 1' }, 'release name must not begin with "-": -n'],
        ['helmUninstall', { release: '--no-hooks' }, 'release name must not begin with "-": --no-hooks'],
      ];
      for (const [method, request, message] of cases) {
        const call = method === 'helmUninstall' ? clients['1.1'][method](request) : collect(clients['2'][method](request));
        await rejectsWith(call, Code.InvalidArgument, message);
      }
      assert.deepEqual(calls(), []);
      assert.deepEqual(fs.readdirSync(tmp), []);

      // A "-" inside a name is no option.
      const run = await collect(clients['2'].helmInstall({ release: 'web-', chart: 'repo/-web' }));
      assertDoneLast(run, { ok: true, message: 'helm completed' });
      assert.deepEqual(lastCall().args, ['install', 'web-', 'repo/-web', '--kube-context', 'double']);
    });

    test('connector and unknown contexts answer FAILED_PRECONDITION before anything runs', async (t) => {
      const connectorDouble = await startConnector(t);
      const added = await clients['1.1'].addConnectorCluster({ name: 'remote', url: connectorDouble.url, apiKey: 'k' });
      assert.equal(added.ok, true, added.error);
      const connector = added.context;
      const seen = connectorDouble.requests().length;
      for (const [context, message] of [
        [connector, `no such context: ${connector}`],
        ['nope', 'no such context: nope'],
      ]) {
        await rejectsWith(
          collect(clients['2'].helmInstall({ context, release: 'web', chart: 'c', values: 'a: 1' })),
          Code.FailedPrecondition,
          message,
        );
        await rejectsWith(
          collect(clients['1.1'].helmUpgrade({ context, release: 'web', chart: 'c' })),
          Code.FailedPrecondition,
          message,
        );
        await rejectsWith(clients['2'].helmUninstall({ context, release: 'web' }), Code.FailedPrecondition, message);
      }
      assert.deepEqual(calls(), []);
      assert.equal(connectorDouble.requests().length, seen, 'nothing reached the connector');
      assert.deepEqual(fs.readdirSync(tmp), []);
    });

    test('a failing run ends the stream normally with the exit status', async () => {
      const cases = [
        [{ steps: [{ err: 'Error: chart not found\n' }], exitCode: 1 }, 'helm exited with exit status: 1'],
        [{ steps: [{ out: 'half\n' }], signal: 'SIGKILL' }, 'helm exited with signal: 9 (SIGKILL)'],
      ];
      for (const [value, message] of cases) {
        script(value);
        const run = await collect(clients['2'].helmUpgrade({ release: 'web', chart: 'c', values: 'x: 1' }));
        assertDoneLast(run, { ok: false, message });
        assert.deepEqual(fs.readdirSync(tmp), []);
      }
    });

    test('a flood of output on both streams arrives complete, and invalid UTF-8 does not stop it', async () => {
      const lines = 30000;
      script({
        steps: [
          { outBase64: Buffer.from('bad \xff\xfe bytes\n', 'latin1').toString('base64') },
          { flood: lines, stream: 'out' },
          { errBase64: Buffer.from([0xe2, 0x82, 0x0a]).toString('base64') },
          { flood: lines, stream: 'err' },
        ],
      });
      for (const client of Object.values(clients)) {
        const run = await collect(client.helmInstall({ release: 'web', chart: 'c' }));
        assert.equal(run.out.length, lines + 1);
        assert.equal(run.out[0], `bad ${REPLACEMENT}${REPLACEMENT} bytes`);
        assert.equal(run.err.length, lines + 1);
        assert.equal(run.err[0], REPLACEMENT);
        for (let i = 0; i < lines; i++) {
          assert.equal(run.out[i + 1], `out line ${i}`);
          assert.equal(run.err[i + 1], `err line ${i}`);
        }
        assertDoneLast(run, { ok: true, message: 'helm completed' });
      }
    });

    test('a client that leaves mid-run does not stop the run, which drains its output and cleans up', async () => {
      for (const client of Object.values(clients)) {
        const gate = path.join(doubleDir, `gate-${Math.random()}`);
        script({ steps: [{ out: 'started\n' }, { waitFor: gate }, { flood: 50000, stream: 'out' }, { flood: 50000, stream: 'err' }] });
        const controller = new AbortController();
        const stream = client.helmInstall({ release: 'web', chart: 'c', values: 'k: v\n' }, { signal: controller.signal });
        const first = await stream[Symbol.asyncIterator]().next();
        assert.equal(first.value.event.value.text, 'started');
        controller.abort();
        const { pid, values } = lastCall();
        fs.writeFileSync(gate, '');
        // Far more than a pipe holds is written after the client left: it ends only if the
        // engine keeps reading.
        while (!ended(pid)) await sleep(50);
        while (fs.existsSync(values.path)) await sleep(50);
      }
    });

    test('HelmUninstall answers with the outcome, never the tool\u2019s output', async () => {
      script({ steps: [{ out: 'release "web" uninstalled\n' }] });
      const ok = await clients['2'].helmUninstall({ namespace: 'demo', release: 'web', keepHistory: true });
      assert.deepEqual(pick(ok, ['ok', 'error']), { ok: true, error: 'helm completed' });
      assert.deepEqual(lastCall().args, ['uninstall', 'web', '--namespace', 'demo', '--keep-history', '--kube-context', 'double']);

      script({ steps: [{ err: 'Error: uninstall: Release not loaded: web: release: not found\n' }], exitCode: 1 });
      const failed = await clients['1.1'].helmUninstall({ release: 'web' });
      assert.deepEqual(pick(failed, ['ok', 'error']), { ok: false, error: 'helm exited with exit status: 1' });
      assert.deepEqual(lastCall().args, ['uninstall', 'web', '--kube-context', 'double']);

      // Output far larger than the pipes, with bytes that are no text, on both streams.
      script({
        steps: [
          { outBase64: Buffer.from([0xff, 0x0a]).toString('base64') },
          { errBase64: Buffer.from([0xc3, 0x0a]).toString('base64') },
          { flood: 50000, stream: 'out' },
          { flood: 50000, stream: 'err' },
        ],
      });
      const flooded = await clients['2'].helmUninstall({ release: 'web' });
      assert.deepEqual(pick(flooded, ['ok', 'error']), { ok: true, error: 'helm completed' });
    });

    test('helm missing or not executable: the outcome says so, no status, no values file left', async () => {
      const cases = [
        ['missing', () => fs.rmSync(helmPath()), 'helm binary not found on PATH'],
        [
          'not executable',
          () => {
            fs.rmSync(helmPath(), { force: true });
            fs.writeFileSync(helmPath(), '#!/bin/sh\nexit 0\n', { mode: 0o644 });
          },
          'spawn helm: Permission denied',
        ],
      ];
      for (const [what, arrange, message] of cases) {
        arrange();
        for (const client of Object.values(clients)) {
          const install = await collect(client.helmInstall({ release: 'web', chart: 'c', values: 'password: x' }));
          assert.deepEqual(install.order, ['done'], what);
          assertDoneLast(install, { ok: false, message });
          const upgrade = await collect(client.helmUpgrade({ release: 'web', chart: 'c' }));
          assertDoneLast(upgrade, { ok: false, message });
          const uninstall = await client.helmUninstall({ release: 'web' });
          assert.deepEqual(pick(uninstall, ['ok', 'error']), { ok: false, error: message });
          assert.deepEqual(fs.readdirSync(tmp), [], what);
        }
      }
    });

    test('a values file that cannot be written answers INTERNAL before anything runs', async () => {
      const moved = `${tmp}.away`;
      fs.renameSync(tmp, moved);
      try {
        await rejectsWith(
          collect(clients['2'].helmInstall({ release: 'web', chart: 'c', values: 'a: 1' })),
          Code.Internal,
          /^write helm values: \S/,
        );
      } finally {
        fs.renameSync(moved, tmp);
      }
      assert.deepEqual(calls(), []);
    });
  });
});

function hasKubectl() {
  try {
    execFileSync('sh', ['-c', 'command -v kubectl'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
