// CompleteExec through the engine: path completion in a connector pod terminal, listed on the
// pod through the connector double's "pod_exec".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Code, ConnectError } from '@connectrpc/connect';
import { startConnector } from './lib/doubles.mjs';
import { fileScope, startServingEngine, tempDir } from './lib/engine.mjs';
import { engineClient } from './lib/proto.mjs';

const scope = fileScope();
let conn;
let engine;
let h1;
let h2;

const TERMINAL = { context: 'connector:shell', namespace: 'demo', pod: 'web-0', container: 'app' };
const LISTING = 'hosts\r\nb/\nhostname\n./\n../\na\nbad\tname\nhosts\n';
const SORTED = ['a', 'b/', 'hostname', 'hosts'];

// A streamed pod_exec that prints `stdout` and ends with the terminal's state.
const execStream = (stdout, state) => ({
  ops: {
    pod_exec: {
      stream: {
        events: [
          { t: 'meta', kind: 'exec', meta: {} },
          { t: 'chunk', data: { stdout } },
          { t: 'end', trailer: { exitCode: 0, ...(state === undefined ? {} : { state }) } },
        ],
      },
    },
  },
});

const plain = (reply) => ({
  candidates: [...reply.candidates],
  prefix: reply.prefix,
  cwd: reply.cwd,
  error: reply.error,
});

// One completion, with the pod_exec arguments the connector received for it.
async function complete(request, client = h2) {
  const before = conn.requests().length;
  const reply = plain(await client.completeExec(request));
  const sent = conn
    .requests()
    .slice(before)
    .filter((r) => r.json?.name === 'pod_exec')
    .map((r) => r.json.arguments);
  return { reply, sent };
}

before(async () => {
  // A kubeconfig without a current context, so an empty context names nothing.
  const dir = tempDir(scope);
  const kubeconfig = path.join(dir, 'config');
  fs.writeFileSync(
    kubeconfig,
    'clusters:\n- name: kc\n  cluster: {server: "https://127.0.0.1:1"}\n' +
      'users:\n- name: u\n  user: {token: t}\n' +
      'contexts:\n- name: kc\n  context: {cluster: kc, user: u}\n',
  );
  conn = await startConnector(scope);
  engine = await startServingEngine(scope, { env: { KUBECONFIG: kubeconfig } });
  h1 = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '1.1' });
  h2 = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
  const added = await h1.addConnectorCluster({ name: 'shell', url: conn.url, apiKey: 'k', writeKey: 'w' });
  assert.equal(added.error, '');
  assert.equal(added.context, TERMINAL.context);
});
after(async () => {
  h1?.close();
  h2?.close();
  await scope.cleanup();
});

test('only connector clusters are served; no context at all is a status', async () => {
  for (const context of ['kc', 'elsewhere']) {
    const { reply, sent } = await complete({ ...TERMINAL, context, line: 'cat /etc/hos' });
    assert.deepEqual(reply, { candidates: [], prefix: '', cwd: '', error: 'completion is only served for connector clusters' });
    assert.deepEqual(sent, []);
  }
  await assert.rejects(h1.completeExec({ ...TERMINAL, context: '', line: 'cat /etc/hos' }), (e) => {
    assert.ok(e instanceof ConnectError, String(e));
    assert.equal(e.code, Code.FailedPrecondition);
    assert.equal(e.rawMessage, 'no current context set');
    return true;
  });
});

test('a path lists its directory on the pod with one quoted ls, and answers every entry sorted', async () => {
  conn.script(execStream(LISTING, { cwd: '/srv', user: 'root' }));
  const cases = [
    ['cat /etc/hos', "ls -1Ap -- '/etc'", 'hos'],
    ['./scr', "ls -1Ap -- '.'", 'scr'],
    ['ls ', "ls -1Ap -- '.'", ''],
    ['cd /us', "ls -1Ap -- '/'", 'us'],
    ['cat a//b', "ls -1Ap -- 'a/'", 'b'],
    ["cat 'my dir'/it\\'s", "ls -1Ap -- 'my dir'", "it's"],
    ['cat "it\'s"/f', "ls -1Ap -- 'it'\\''s'", 'f'],
    ['vi ~/docs/re', "ls -1Ap -- ~/'docs'", 're'],
    ['cd ~/', 'ls -1Ap -- ~/', ''],
    ['ls ~bob/src/x', "ls -1Ap -- ~bob/'src'", 'x'],
    ['ls ~bob/', 'ls -1Ap -- ~bob/', ''],
    // A "~user" part that is no user name is quoted whole, never run.
    ['cat ~x;reboot;/a', "ls -1Ap -- '~x;reboot;'", 'a'],
    ['cat ~$(id)/a', "ls -1Ap -- '~$(id)'", 'a'],
    ['cat ~x`id`/y/z', "ls -1Ap -- '~x`id`/y'", 'z'],
  ];
  for (const [i, [line, command, prefix]] of cases.entries()) {
    const { reply, sent } = await complete({ ...TERMINAL, line }, i % 2 ? h1 : h2);
    assert.deepEqual(reply, { candidates: SORTED, prefix, cwd: '/srv', error: '' }, line);
    assert.deepEqual(sent, [{ name: 'web-0', command, namespace: 'demo', container: 'app' }], line);
  }
});

test('namespace and container are sent only when given; the record\u2019s keys go along', async () => {
  conn.script(execStream('x\n', { cwd: '/' }));
  const before = conn.requests().length;
  const { reply, sent } = await complete({ ...TERMINAL, namespace: '', container: '', line: 'cat /etc/hos' });
  assert.deepEqual(reply, { candidates: ['x'], prefix: 'hos', cwd: '/', error: '' });
  assert.deepEqual(sent, [{ name: 'web-0', command: "ls -1Ap -- '/etc'" }]);
  const [request] = conn.requests().slice(before);
  assert.equal(request.path, '/call-stream');
  assert.equal(request.headers['x-api-key'], 'k');
  assert.equal(request.headers['x-write-key'], 'w');
});

test('a command name being typed is answered at once, without a call', async () => {
  conn.script(execStream(LISTING, { cwd: '/srv' }));
  for (const [line, prefix] of [
    ['gi', 'gi'],
    ['  vi', 'vi'],
    ['my\\ tool', 'my tool'],
  ]) {
    const { reply, sent } = await complete({ ...TERMINAL, line });
    assert.deepEqual(reply, { candidates: [], prefix, cwd: '', error: '' }, line);
    assert.deepEqual(sent, [], line);
  }
});

test('an empty line asks the pod for its working directory with "true", and the answer is not kept', async () => {
  const cases = [
    ['', { cwd: '/srv' }, '/srv'],
    ['   ', { cwd: '/home/app' }, '/home/app'],
    // Not kept: the next empty line asks again, and an answer without a state knows nothing.
    ['', undefined, ''],
    ['\t', { cwd: 42 }, ''],
  ];
  for (const [line, state, cwd] of cases) {
    conn.script(execStream('', state));
    const { reply, sent } = await complete({ ...TERMINAL, line });
    assert.deepEqual(reply, { candidates: [], prefix: '', cwd, error: '' }, JSON.stringify(line));
    assert.deepEqual(sent, [{ name: 'web-0', command: 'true', namespace: 'demo', container: 'app' }]);
  }
});

test('what the connector answers instead of a listing', async () => {
  const cases = [
    // Failures come back as they are worded, with no candidates and no prefix.
    [{ stream: { status: 404, json: { error: 'pods "web-0" not found' } } }, { error: 'pods "web-0" not found' }],
    [{ stream: { events: [{ t: 'meta', kind: 'exec' }, { t: 'error', error: 'container app is not running' }] } }, { error: 'container app is not running' }],
    [{ call: { status: 401 } }, { error: "CLUSTER_UNAUTHORIZED: connector call 'pod_exec' (HTTP 401)" }],
    // A plain call's ready-made result; without a "stdout" text there is nothing to offer.
    [{ call: { json: { result: { stdout: 'z/\ny\n', state: { cwd: '/tmp' } } } } }, { candidates: ['y', 'z/'], prefix: 'hos', cwd: '/tmp' }],
    [{ call: { json: { result: { stdout: ['a'], state: { cwd: '/tmp' } } } } }, { prefix: 'hos', cwd: '/tmp' }],
    [{ call: { json: { result: null } } }, { prefix: 'hos' }],
  ];
  for (const [op, expected] of cases) {
    conn.script({ ops: { pod_exec: op } });
    const { reply, sent } = await complete({ ...TERMINAL, line: 'cat /etc/hos' });
    assert.deepEqual(reply, { candidates: [], prefix: '', cwd: '', error: '', ...expected }, JSON.stringify(op));
    assert.ok(sent.length >= 1, JSON.stringify(op));
  }
});

test('a connector that does not answer within 8 seconds: "completion timed out", and the request is dropped', async () => {
  conn.script({ ops: { pod_exec: { stream: { delayMs: 60000, events: [] } } } });
  const before = conn.requests().length;
  const started = Date.now();
  const { reply, sent } = await complete({ ...TERMINAL, line: 'cat /etc/hos' });
  const elapsed = Date.now() - started;
  assert.deepEqual(reply, { candidates: [], prefix: '', cwd: '', error: 'completion timed out' });
  assert.equal(sent.length, 1);
  assert.ok(elapsed >= 7500, `answered after ${elapsed} ms`);
  const [request] = conn.requests().slice(before);
  for (let i = 0; i < 50 && !conn.closed().has(request.n); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(conn.closed().has(request.n), 'the abandoned request\u2019s connection is closed');
  assert.equal(fs.existsSync(engine.file('engine.log')), false, 'no failure was recorded');
});
