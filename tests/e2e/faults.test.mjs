// Faults on the engine's far side, through the real executable: the Kubernetes API double cuts
// connections in the middle of a list, a watch, a followed log and an exec; the connector double
// sends garbage, stops in the middle of a line, sends a line of 100 MB, items without end or a
// reply of 240 MiB; an exec credential
// plugin hangs, prints without end or prints garbage; helm floods its output. Each call ends
// with a clear error or its stream goes on, nothing hangs, and the engine keeps answering
// other calls meanwhile.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Code } from '@connectrpc/connect';
import YAML from 'yaml';
import { startConnector, startKubeApi } from './lib/doubles.mjs';
import { engineCpuSeconds, fileScope, startServingEngine, tempDir, testsDir } from './lib/engine.mjs';
import { clientsOf, closeAll, rejectsWith } from './lib/calls.mjs';

const scope = fileScope();
let kube;
let conn;
let engine;
let clients;
let helmDir;
const PLUGIN_TIMEOUT_MS = 1500;

// An exec credential plugin per fault, each the user of a context of its own on the API double.
const PLUGINS = {
  'plugin-hangs': 'echo run >> "$(dirname "$0")/hangs.runs"\nexec sleep 600',
  'plugin-floods': 'exec yes "not a credential"',
  'plugin-garbage': "printf '{\"kind\": \"ExecCredential\", garbage'",
};

let pluginDir;
function pluginKubeconfig(dir) {
  pluginDir = dir;
  const users = [];
  const contexts = [];
  for (const [name, body] of Object.entries(PLUGINS)) {
    const script = path.join(dir, `${name}.sh`);
    fs.writeFileSync(script, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    users.push({ name, user: { exec: { apiVersion: 'client.authentication.k8s.io/v1', command: script, interactiveMode: 'Never' } } });
    contexts.push({ name, context: { cluster: 'plugins', user: name, namespace: 'demo' } });
  }
  const file = path.join(dir, 'plugins.yaml');
  fs.writeFileSync(
    file,
    YAML.stringify({
      apiVersion: 'v1',
      kind: 'Config',
      clusters: [{ name: 'plugins', cluster: { server: kube.server, 'certificate-authority': kube.ca } }],
      users,
      contexts,
    }),
  );
  return file;
}

before(async () => {
  kube = await startKubeApi(scope);
  conn = await startConnector(scope);
  const dir = tempDir(scope);
  const bin = tempDir(scope, 'tolvane-helm-bin-');
  helmDir = tempDir(scope, 'tolvane-helm-double-');
  fs.symlinkSync(path.join(testsDir, 'doubles', 'helm', 'helm'), path.join(bin, 'helm'));
  engine = await startServingEngine(scope, {
    env: {
      KUBECONFIG: `${kube.kubeconfig}:${pluginKubeconfig(dir)}`,
      PATH: `${bin}:${process.env.PATH}`,
      TOLVANE_HELM_DOUBLE_DIR: helmDir,
      TOLVANE_TEST_EXEC_PLUGIN_TIMEOUT_MS: String(PLUGIN_TIMEOUT_MS),
    },
  });
  clients = clientsOf(engine);
  const added = await clients['2'].addConnectorCluster({ name: 'dev', url: conn.url, apiKey: 'k' });
  assert.equal(added.ok, true, added.error);
});
after(async () => {
  closeAll(clients);
  await scope.cleanup();
});

// The engine answers other calls while a fault plays out: a unary call on each HTTP version and
// a list on the healthy cluster, each well within a generous bound.
async function othersAnswered() {
  const within = (promise, what) =>
    Promise.race([promise, sleep(10000).then(() => assert.fail(`${what} was not answered while a fault played out`))]);
  await within(clients['1.1'].getClientState({ key: 'k' }), 'GetClientState over HTTP/1.1');
  await within(clients['2'].cacheGet({ key: 'k' }), 'CacheGet over HTTP/2');
  const pods = await within(clients['2'].listPods({ context: kube.context, namespace: 'default' }), 'ListPods');
  assert.ok(pods.pods.length > 0);
}

const logItem = (c) => (c.chunk.case === 'line' ? ['line', c.chunk.value.text] : ['notice', c.chunk.value.text]);

async function drain(stream, map = (x) => x) {
  const items = [];
  for await (const item of stream) items.push(map(item));
  return items;
}

// ---- the Kubernetes API cuts connections ----

test('a list cut in the middle of its body fails the call with the cause, and the next list works', async () => {
  await kube.control('POST', 'faults', { path: '/api/v1/namespaces/demo/pods', watch: false, times: 1, cutAfterBytes: 300 });
  const failed = rejectsWith(clients['2'].listPods({ context: kube.context, namespace: 'demo' }), Code.Internal, /^list pods: read body: .+/);
  await othersAnswered();
  await failed;
  const again = await clients['1.1'].listPods({ context: kube.context, namespace: 'demo' });
  assert.ok(again.pods.length > 0);
  await kube.control('DELETE', 'faults');
});

test('a watch whose connection is cut goes on and delivers what happens afterwards', async () => {
  await kube.control('POST', 'faults', { path: '/api/v1/namespaces/faults/configmaps', watch: true, times: 1, dropAfterEvents: 1 });
  const configMap = (name) => `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: ${name}\n  namespace: faults\ndata:\n  a: "1"\n`;
  await clients['2'].applyResource({ yaml: 'apiVersion: v1\nkind: Namespace\nmetadata:\n  name: faults\n' });
  for (const name of ['one', 'two']) assert.equal((await clients['2'].applyResource({ yaml: configMap(name) })).ok, true);
  const abort = new AbortController();
  const events = clients['2'].watchResources({ kind: 'ConfigMap', apiVersion: 'v1', namespace: 'faults' }, { signal: abort.signal })[Symbol.asyncIterator]();
  const seen = new Set();
  const until = async (name) => {
    while (!seen.has(name)) {
      const step = await events.next();
      assert.ok(!step.done, 'the watch ended');
      seen.add(step.value.row.ref.name);
    }
  };
  await until('one');
  await othersAnswered();
  assert.equal((await clients['1.1'].applyResource({ yaml: configMap('three') })).ok, true);
  await until('three');
  abort.abort();
  const requests = (await kube.control('GET', 'requests')).items.filter((r) => r.path === '/api/v1/namespaces/faults/configmaps');
  assert.ok(requests.length >= 2, 'the watch was opened again after the cut');
  await kube.control('DELETE', 'faults');
});

test('a followed log cut mid-way ends with a notice naming the failure', async () => {
  const pod = 'web-7d9f8c6b5d-9mq7r';
  await kube.control('POST', 'faults', { path: `/api/v1/namespaces/demo/pods/${pod}/log`, times: 1, dropAfterMs: 400 });
  const items = drain(clients['1.1'].getPodLogs({ namespace: 'demo', pod, container: 'nginx', follow: true, tailLines: 2 }), logItem);
  await othersAnswered();
  const got = await items;
  assert.equal(got[0][0], 'line');
  const last = got.at(-1);
  assert.equal(last[0], 'notice');
  assert.match(last[1], /^log stream error: .+/);
  await kube.control('DELETE', 'faults');
});

test('an exec whose connection is cut ends its stream with an exit that did not happen', async () => {
  await kube.control('POST', 'faults', { path: '/api/v1/namespaces/default/pods/hello/exec', times: 1, dropAfterMs: 400 });
  const events = [];
  const stream = drain(clients['2'].execPod({ context: kube.context, namespace: 'default', pod: 'hello', command: '' }));
  await othersAnswered();
  for (const e of await stream) events.push(e.event);
  assert.equal(events[0].case, 'started');
  const exit = events.at(-1);
  assert.equal(exit.case, 'exit');
  assert.equal(exit.value.exited, false);
  const ack = await clients['1.1'].writeExec({ execId: events[0].value.execId, data: Buffer.from('x') });
  assert.equal(ack.ok, false, 'the session is gone');
  await kube.control('DELETE', 'faults');
});

// ---- the connector misbehaves ----

const stream = (fields) => ({ stream: fields });
const ITEMS = [
  { t: 'meta', kind: 'list' },
  { t: 'chunk', data: { items: [{ name: 'a', namespace: 'default', status: 'Running' }] } },
  { t: 'chunk', data: { items: [{ name: 'b', namespace: 'default', status: 'Running' }] } },
  { t: 'end' },
];

test('connector garbage between events is skipped and the answer is whole', async () => {
  const garbage = { base64: Buffer.from([0xff, 0xfe, 0x00, 0x7b, 0x0a, 0x5b, 0x5b, 0x0a]).toString('base64') };
  const lines = ITEMS.map((e) => `${JSON.stringify(e)}\n`);
  conn.script({ ops: { list_pods: stream({ pieces: [garbage, lines[0], 'not json at all\n', lines[1], garbage, lines[2], '}}}\n', lines[3]] }) } });
  const pods = await clients['2'].listPods({ context: 'connector:dev' });
  assert.deepEqual(pods.pods.map((p) => p.name), ['a', 'b']);
});

test('a connector that breaks off in the middle of a line fails the call with the cause', async () => {
  const lines = ITEMS.map((e) => JSON.stringify(e));
  conn.script({ ops: { list_pods: stream({ pieces: [`${lines[0]}\n`, lines[1].slice(0, 20)], reset: true }) } });
  await rejectsWith(clients['1.1'].listPods({ context: 'connector:dev' }), Code.Internal, /^read body: .+/);
  await othersAnswered();
});

test('a connector log that stops in the middle of a line holds only that call, and leaving it ends it', async () => {
  conn.script({ ops: { pod_logs: stream({ pieces: ['{"t":"chunk","data":{"text":"one\\n"}}\n', '{"t":"chunk","data":{"te'], hold: true }) } });
  const seen = conn.requests().length;
  const abort = new AbortController();
  const it = clients['2'].getPodLogs({ context: 'connector:dev', pod: 'web', follow: true }, { signal: abort.signal })[Symbol.asyncIterator]();
  assert.deepEqual(logItem((await it.next()).value), ['line', 'one']);
  await othersAnswered();
  abort.abort();
  await it.return?.().catch(() => {});
  // The engine lets go of the connector's connection once the client has left.
  const n = conn.requests().slice(seen).find((r) => r.json?.name === 'pod_logs').n;
  for (let i = 0; !conn.closed().has(n); i++) {
    assert.ok(i < 200, 'the connector connection stayed open after the client left');
    await sleep(50);
  }
});

test('a connector line of 100 MB ends the call with a clear error instead of growing without end', async () => {
  conn.script({ ops: { list_pods: stream({ events: ITEMS.slice(0, 2), longLine: 100 << 20 }) } });
  const seen = conn.requests().length;
  const before = fs.readFileSync(`/proc/${engine.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1];
  const failed = rejectsWith(clients['2'].listPods({ context: 'connector:dev' }), Code.Internal, 'connector stream line longer than 16 MiB');
  await othersAnswered();
  await failed;
  conn.script({ ops: { pod_logs: stream({ events: [{ t: 'chunk', data: { text: 'x\n' } }], longLine: 100 << 20 }) } });
  const items = await drain(clients['1.1'].getPodLogs({ context: 'connector:dev', pod: 'web' }), logItem);
  assert.deepEqual(items, [['line', 'x'], ['notice', 'connector stream line longer than 16 MiB']]);
  // The engine stopped reading soon after the bound: the double got to write only a part of
  // each line before the engine closed the connection.
  const written = [];
  for (const { n } of conn.requests().slice(seen)) {
    for (let i = 0; conn.bytesWritten(n) === undefined; i++) {
      assert.ok(i < 200, `the connection of request ${n} stayed open`);
      await sleep(50);
    }
    written.push(conn.bytesWritten(n));
    assert.ok(conn.bytesWritten(n) < 40 << 20, `${conn.bytesWritten(n)} bytes were taken of a 100 MB line`);
  }
  const rss = fs.readFileSync(`/proc/${engine.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1];
  console.log(
    `faults: of two 100 MB lines the engine took ${written.map((b) => `${(b / 2 ** 20).toFixed(1)} MiB`).join(' and ')}; ` +
      `resident memory ${Math.round(before / 1024)} MiB before, ${Math.round(rss / 1024)} MiB after`,
  );
});

// The engine's peak resident memory from here on (the kernel's high-water mark is reset).
function peakFromHere(pid) {
  const read = (field) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+) kB`))[1]) * 1024;
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const start = read('VmRSS');
  return () => read('VmHWM') - start;
}

const MiB = 2 ** 20;
// A connector's pod item: the members of its row, and the pod as the API server writes it (2.9 kB
// of JSON, 8 kB once parsed).
const ORDINARY_POD = JSON.parse(fs.readFileSync(path.join(testsDir, 'fixtures', 'connector', 'pod-item.json'), 'utf8'));
const listOf = (n) => ({ head: '{"result":{"items":[', unit: `${JSON.stringify(ORDINARY_POD)},`, count: n - 1, tail: `${JSON.stringify(ORDINARY_POD)}]}}` });

test('a connector reply past its bounds ends the call with a clear error, and the engine stays within them', async () => {
  const cases = [
    {
      name: 'a stream of small chunk items without end',
      ops: { list_pods: stream({ events: [ITEMS[0]], flood: { count: 1e12, event: { t: 'chunk', data: { items: Array(2000).fill([]) } } } }) },
      message: 'connector reply larger than 512 MiB once parsed',
    },
    {
      name: 'a 240 MiB "/call" reply of empty arrays',
      ops: { list_pods: { call: { bulk: { head: '{"result":[', unit: '[],', count: (240 * MiB) / 3, tail: '[]]}' } } } },
      message: 'connector reply larger than 512 MiB once parsed',
    },
    {
      name: 'a stream of 240 MiB of text',
      ops: { list_pods: stream({ events: [{ t: 'meta', kind: 'logs' }], flood: { count: (240 * MiB) / 4096, width: 4000 } }) },
      message: 'connector reply larger than 192 MiB',
    },
  ];
  for (const c of cases) {
    conn.script({ ops: c.ops });
    const peak = peakFromHere(engine.pid);
    const failed = rejectsWith(clients['2'].listPods({ context: 'connector:dev' }), Code.Internal, c.message);
    await othersAnswered();
    await failed;
    const grew = peak();
    console.log(`faults: ${c.name}: the engine's peak resident memory grew ${Math.round(grew / MiB)} MiB`);
    // Unbounded, each grew by several GiB; the bounds allow 512 MiB of parsed values.
    assert.ok(grew < 1280 * MiB, `${c.name}: the engine grew ${Math.round(grew / MiB)} MiB`);
  }
});

test('a connector log whose text never ends its line ends with a notice at the line bound', async () => {
  conn.script({ ops: { pod_logs: stream({ events: [{ t: 'chunk', data: { text: 'x\n' } }], flood: { count: 10000, event: { t: 'chunk', data: { text: 'y'.repeat(4000) } } } }) } });
  const items = await drain(clients['1.1'].getPodLogs({ context: 'connector:dev', pod: 'web' }), logItem);
  assert.deepEqual(items, [['line', 'x'], ['notice', 'connector log line longer than 16 MiB']]);
});

test('a connector log line in small pieces costs the engine time in proportion to its bytes', { timeout: 240000 }, async () => {
  // The engine's CPU for a log of 180,000 small events, with `event` as each.
  const cpuFor = async (event) => {
    conn.script({ ops: { pod_logs: stream({ events: [{ t: 'chunk', data: { text: 'x\n' } }], flood: { count: 180000, event } }) } });
    const cpu = engineCpuSeconds(engine);
    const items = await drain(clients['2'].getPodLogs({ context: 'connector:dev', pod: 'web' }), logItem);
    return { items, spent: engineCpuSeconds(engine) - cpu };
  };
  // What the events cost to read when the log does nothing with them: a type it ignores.
  const base = await cpuFor({ t: 'note', data: { text: 'y'.repeat(100) } });
  assert.deepEqual(base.items, [['line', 'x'], ['notice', '']]);
  // 16 MiB of one line in pieces of 100 bytes: searching the whole held text on every piece
  // took half a minute of a core before the line bound ended it.
  const line = await cpuFor({ t: 'chunk', data: { text: 'y'.repeat(100) } });
  console.log(`faults: 180,000 ignored events took ${base.spent.toFixed(2)} s of the engine's CPU; a 16 MiB log line in 100-byte pieces ${line.spent.toFixed(2)} s`);
  assert.deepEqual(line.items, [['line', 'x'], ['notice', 'connector log line longer than 16 MiB']]);
  assert.ok(line.spent < 2 * base.spent + 3, `the line took ${line.spent.toFixed(1)} s of CPU, the same number of ignored events ${base.spent.toFixed(1)} s`);
});

test('a connector reply of 50,000 ordinary pods is answered, streamed or whole', async () => {
  const count = 50000;
  const plans = [
    ['streamed', { stream: { events: [ITEMS[0]], flood: { count, event: { t: 'chunk', data: { items: [ORDINARY_POD] } } } } }],
    ['whole', { call: { bulk: listOf(count) } }],
  ];
  for (const [name, op] of plans) {
    conn.script({ ops: { list_pods: op } });
    const pods = await clients['2'].listPods({ context: 'connector:dev' });
    assert.equal(pods.pods.length, count, name);
    assert.equal(pods.pods[count - 1].name, ORDINARY_POD.name, name);
  }
});

// ---- exec credential plugins ----

test('exec credential plugins that hang, print without end or print garbage fail with a clear error', async () => {
  const cases = [
    ['plugin-hangs', new RegExp(`^list pods: exec plugin ".*plugin-hangs\\.sh" did not finish within ${PLUGIN_TIMEOUT_MS} ms$`)],
    ['plugin-floods', /^list pods: exec plugin ".*plugin-floods\.sh": printed more than 1048576 bytes on its standard output$/],
    ['plugin-garbage', /^list pods: exec plugin ".*plugin-garbage\.sh" printed no ExecCredential/],
  ];
  const runs = () => fs.readFileSync(path.join(pluginDir, 'hangs.runs'), 'utf8').split('\n').length - 1;
  const calls = cases.map(([context, message]) => rejectsWith(clients['2'].listPods({ context, namespace: 'demo' }), Code.Internal, message));
  await othersAnswered();
  await Promise.all(calls);
  assert.equal(runs(), 1);
  // Three callers at once behind the hanging plugin: one run, whose failure all three share.
  const waiting = [0, 1, 2].map((i) =>
    rejectsWith(clients[i % 2 ? '1.1' : '2'].listPods({ context: 'plugin-hangs', namespace: 'demo' }), Code.Internal, cases[0][1]),
  );
  await Promise.all(waiting);
  assert.equal(runs(), 2);
});

// ---- helm floods ----

test('helm flooding its output to a client that reads slowly does not hold up other calls', async () => {
  const lines = 20000;
  fs.writeFileSync(path.join(helmDir, 'script.json'), JSON.stringify({ steps: [{ flood: lines, stream: 'out' }, { flood: lines, stream: 'err' }] }));
  const it = clients['2'].helmInstall({ context: kube.context, release: 'flood', chart: 'c' })[Symbol.asyncIterator]();
  await it.next();
  // The client takes nothing for a while; the engine serves everyone else meanwhile.
  await othersAnswered();
  await sleep(500);
  await othersAnswered();
  let count = 1;
  let last;
  for (let step; !(step = await it.next()).done; count++) last = step.value;
  assert.ok(count >= 2 * lines, `only ${count} items`);
  assert.equal(last.event.case, 'done');
  assert.equal(last.event.value.ok, true);
});
