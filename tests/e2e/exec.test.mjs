// The pod terminal through the engine: interactive sessions on a kubeconfig context against the
// Kubernetes API double (write, resize, exit code, close, a caller that goes away), and single
// commands on a connector cluster with the shell state carried between them, over HTTP/1.1
// and HTTP/2.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Code } from '@connectrpc/connect';
import { startConnector, startKubeApi } from './lib/doubles.mjs';
import { fileScope, startServingEngine } from './lib/engine.mjs';
import { HTTP_VERSIONS, clientsOf, closeAll, rejectsWith } from './lib/calls.mjs';

const SHELL = { namespace: 'default', pod: 'hello', container: '', command: '', cols: 80, rows: 24 };

// An ExecEvent as { case, ...fields }.
function plain(event) {
  const { case: kind, value } = event.event;
  if (kind === 'started') return { case: kind, execId: value.execId };
  if (kind === 'output') return { case: kind, data: Buffer.from(value.data).toString('latin1') };
  return { case: kind, exitCode: value.exitCode, exited: value.exited, error: value.error, cwd: value.cwd };
}

// An ExecPod stream read step by step.
class Terminal {
  constructor(client, request, options) {
    this.it = client.execPod(request, options)[Symbol.asyncIterator]();
    this.output = '';
    this.events = [];
  }

  async next() {
    const { value, done } = await this.it.next();
    if (done) return null;
    const event = plain(value);
    this.events.push(event);
    if (event.case === 'output') this.output += event.data;
    return event;
  }

  // Reads until the output holds `text`; fails if the stream ends first.
  async waitFor(text) {
    while (!this.output.includes(text)) {
      const event = await this.next();
      assert.ok(event && event.case === 'output', `no "${text}" in ${JSON.stringify(this.output)}`);
    }
  }

  // Every remaining event; the last one must be the exit.
  async rest() {
    const events = [];
    for (let e; (e = await this.next()) !== null; ) events.push(e);
    return events;
  }
}

// Polls the double's record of an exec session until `done` holds (or gives the last record).
async function sessionOnce(kube, find, done) {
  let session;
  for (let i = 0; i < 200; i++) {
    session = (await kube.control('GET', 'exec')).items.filter(find).at(-1);
    if (session && done(session)) return session;
    await sleep(50);
  }
  return session;
}

describe('kubeconfig sessions', () => {
  const scope = fileScope();
  let kube;
  let engine;
  let clients;
  let context;

  before(async () => {
    kube = await startKubeApi(scope);
    context = kube.context;
    engine = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig } });
    clients = clientsOf(engine);
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });

  for (const httpVersion of HTTP_VERSIONS) {
    test(`an interactive shell over HTTP/${httpVersion}: keystrokes, resize, exit code`, async () => {
      const client = clients[httpVersion];
      const term = new Terminal(client, { ...SHELL, context, cols: 120, rows: 40 });
      const started = await term.next();
      assert.equal(started.case, 'started');
      assert.match(started.execId, /^exec_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      const execId = started.execId;

      assert.deepEqual(await ackOf(client.writeExec({ execId, data: Buffer.from('stty size\r') })), ack(true));
      await term.waitFor('40 120');
      // Sizes are kept to 1..2000.
      assert.equal((await client.resizeExec({ execId, cols: 5000, rows: 0 })).ok, true);
      assert.equal((await client.writeExec({ execId, data: Buffer.from('stty size\r') })).ok, true);
      await term.waitFor('1 2000');
      assert.equal((await client.writeExec({ execId, data: new Uint8Array() })).ok, true);
      assert.equal((await client.writeExec({ execId, data: Buffer.from('exit 5\r') })).ok, true);
      const rest = await term.rest();
      assert.deepEqual(rest.at(-1), { case: 'exit', exitCode: 5, exited: true, error: 'error', cwd: '' });
      assert.equal(term.events.filter((e) => e.case === 'started').length, 1);
      // The session has left with its process.
      assert.deepEqual(await ackOf(client.writeExec({ execId, data: Buffer.from('x') })), ack(false));
      assert.deepEqual(await ackOf(client.resizeExec({ execId, cols: 10, rows: 10 })), ack(false));
      assert.deepEqual(await ackOf(client.closeExec({ execId })), ack(false));

      const session = await sessionOnce(kube, (s) => s.resizes.length === 2 && s.resizes[0].width === 120, () => true);
      assert.deepEqual(session.command, ['/bin/sh']);
      assert.equal(session.tty, true);
      assert.deepEqual(session.resizes, [
        { width: 120, height: 40 },
        { width: 2000, height: 1 },
      ]);
    });
  }

  test('keystrokes and pasted text arrive unchanged and in order; big output arrives whole', async () => {
    const client = clients['2'];
    const term = new Terminal(client, { ...SHELL, context });
    const { execId } = await term.next();
    for (let i = 0; i < 40; i++) {
      assert.equal((await client.writeExec({ execId, data: Buffer.from(`echo k${i}\r`) })).ok, true);
    }
    await term.waitFor('\nk39\r\n'); // the output, not the echo of the typed line
    const echoed = [...term.output.matchAll(/^k(\d+)\r$/gm)].map((m) => Number(m[1]));
    assert.deepEqual(echoed, [...Array(40).keys()]);

    // One paste of many lines, then a command whose output spans many items.
    const paste = Array.from({ length: 300 }, (_, i) => `echo pasted-${i}-${'x'.repeat(50)}\r`).join('');
    assert.equal((await client.writeExec({ execId, data: Buffer.from(paste) })).ok, true);
    await term.waitFor(`\npasted-299-${'x'.repeat(50)}\r\n`);
    const pasted = [...term.output.matchAll(/^pasted-(\d+)-x+\r$/gm)].map((m) => Number(m[1]));
    assert.deepEqual(pasted, [...Array(300).keys()]);

    assert.equal((await client.writeExec({ execId, data: Buffer.from('seq 1 20000; exit\r') })).ok, true);
    const rest = await term.rest();
    const outputs = term.events.filter((e) => e.case === 'output');
    assert.ok(outputs.every((e) => e.data.length >= 1 && e.data.length <= 16384));
    const lines = Array.from({ length: 20000 }, (_, i) => `${i + 1}\r\n`).join('');
    assert.ok(term.output.includes(lines));
    assert.deepEqual(rest.at(-1), { case: 'exit', exitCode: 0, exited: true, error: 'success', cwd: '' });
  });

  test('CloseExec ends the session on the pod side; the stream ends with its exit and the id is gone', async () => {
    for (const httpVersion of HTTP_VERSIONS) {
      const client = clients[httpVersion];
      const term = new Terminal(client, { ...SHELL, context });
      const { execId } = await term.next();
      assert.deepEqual(await ackOf(client.closeExec({ execId })), ack(true));
      assert.deepEqual(await ackOf(client.closeExec({ execId })), ack(false));
      assert.deepEqual(await ackOf(client.writeExec({ execId, data: Buffer.from('echo late\r') })), ack(false));
      const rest = await term.rest();
      assert.deepEqual(rest.at(-1), { case: 'exit', exitCode: 0, exited: true, error: 'success', cwd: '' });
      const session = await sessionOnce(kube, () => true, (s) => s.stdinClosed);
      assert.equal(session.stdinClosed, true);
      assert.equal(session.exitCode, 0);
    }
  });

  test('a caller that goes away ends its session on the pod side', async () => {
    for (const httpVersion of HTTP_VERSIONS) {
      const client = clients[httpVersion];
      const controller = new AbortController();
      const term = new Terminal(client, { ...SHELL, context }, { signal: controller.signal });
      const { execId } = await term.next();
      controller.abort();
      const session = (await sessionOnce(kube, () => true, (s) => s.stdinClosed)) ?? {};
      assert.equal(session.stdinClosed, true, httpVersion);
      let ok = true;
      for (let i = 0; i < 100 && ok; i++) {
        ok = (await client.writeExec({ execId, data: Buffer.from('x') })).ok;
        if (ok) await sleep(50);
      }
      assert.equal(ok, false, httpVersion);
    }
  });

  test('what cannot start is a status; unknown ids are a plain false', async () => {
    const client = clients['1.1'];
    const drain = async (request) => {
      for await (const _ of client.execPod(request)) {
        // nothing: the call fails before its first item
      }
    };
    await rejectsWith(drain({ ...SHELL, context, pod: 'nope' }), Code.Internal, 'exec into nope: pods "nope" not found');
    await rejectsWith(drain({ ...SHELL, context: 'elsewhere' }), Code.FailedPrecondition, 'no such context: elsewhere');
    for (const execId of ['', 'exec_00000000-0000-4000-8000-000000000000', 'nope']) {
      assert.deepEqual(await ackOf(client.writeExec({ execId, data: Buffer.from('x') })), ack(false));
      assert.deepEqual(await ackOf(client.resizeExec({ execId, cols: 80, rows: 24 })), ack(false));
      assert.deepEqual(await ackOf(client.closeExec({ execId })), ack(false));
    }
  });
});

describe('connector commands', () => {
  const scope = fileScope();
  let conn;
  let engine;
  let clients;
  const TERMINAL = { context: 'connector:shell', namespace: 'demo', pod: 'web-0', container: 'app', cols: 80, rows: 24 };

  const stream = (events, extra = {}) => ({ ops: { pod_exec: { stream: { events, ...extra } } } });
  const run = async (client, request) => {
    const events = [];
    for await (const e of client.execPod(request)) events.push(plain(e));
    return events;
  };
  const sentArguments = (from) =>
    conn
      .requests()
      .slice(from)
      .filter((r) => r.json?.name === 'pod_exec')
      .map((r) => r.json.arguments);

  before(async () => {
    conn = await startConnector(scope);
    engine = await startServingEngine(scope);
    clients = clientsOf(engine);
    const added = await clients['1.1'].addConnectorCluster({ name: 'shell', url: conn.url, apiKey: 'k', writeKey: 'w' });
    assert.equal(added.error, '');
  });
  after(async () => {
    closeAll(clients);
    await scope.cleanup();
  });

  test('one command: its output, then its exit with the working directory; the state goes to the next command', async () => {
    for (const httpVersion of HTTP_VERSIONS) {
      const client = clients[httpVersion];
      const terminal = { ...TERMINAL, pod: `web-${httpVersion}` };
      const state = { cwd: `/tmp/${httpVersion}`, env: { A: '1' } };
      conn.script(
        stream([
          { t: 'meta', kind: 'exec', meta: {} },
          { t: 'chunk', data: { stdout: 'hello\n' } },
          { t: 'chunk', data: { stdout: 'out-only', stderr: 'not this' } },
          { t: 'chunk', data: { stderr: 'warn\n' } },
          { t: 'chunk', data: { items: [1] } },
          { t: 'end', trailer: { exitCode: 3, state } },
        ]),
      );
      const from = conn.requests().length;
      const events = await run(client, { ...terminal, command: 'ls' });
      assert.deepEqual(events, [
        { case: 'output', data: 'hello\n' },
        { case: 'output', data: 'out-only' },
        { case: 'output', data: 'warn\n' },
        { case: 'exit', exitCode: 3, exited: true, error: '', cwd: state.cwd },
      ]);
      // The next command on the same terminal carries the state; another container has none.
      await run(client, { ...terminal, command: 'pwd' });
      await run(client, { ...terminal, container: 'sidecar', command: '  pwd  ' });
      assert.deepEqual(sentArguments(from), [
        { command: 'ls', container: 'app', name: terminal.pod, namespace: 'demo' },
        { command: 'pwd', container: 'app', name: terminal.pod, namespace: 'demo', state },
        { command: '  pwd  ', container: 'sidecar', name: terminal.pod, namespace: 'demo' },
      ]);
    }
  });

  test('the ways a command ends', async () => {
    const client = clients['2'];
    const exit = (fields) => ({ case: 'exit', exitCode: 0, exited: false, error: '', cwd: '', ...fields });
    const cases = [
      ['end without trailer', stream([{ t: 'end' }]), [exit({})]],
      ['fractional exit code', stream([{ t: 'end', trailer: { exitCode: 2.5 } }]), [exit({})]],
      ['exit code beyond 32 bits', stream([{ t: 'end', trailer: { exitCode: 2 ** 32 + 1 } }]), [exit({ exitCode: 1, exited: true })]],
      ['negative exit code', stream([{ t: 'end', trailer: { exitCode: -2 } }]), [exit({ exitCode: -2, exited: true })]],
      ['error event', stream([{ t: 'chunk', data: { stdout: 'a' } }, { t: 'error', error: 'pod gone' }]), [{ case: 'output', data: 'a' }, exit({ error: 'pod gone' })]],
      ['error event without text', stream([{ t: 'error', error: 7 }]), [exit({ error: 'stream error' })]],
      ['stream cut short', stream([{ t: 'chunk', data: { stdout: 'partial' } }]), [{ case: 'output', data: 'partial' }, exit({})]],
      ['refused by the service', { ops: { pod_exec: { stream: { status: 404, json: { error: 'no pod web-0' } } } } }, [exit({ error: 'no pod web-0' })]],
      ['no streamed call', { ops: {} }, [exit({ error: '__connector_stream_unsupported__' })]],
    ];
    for (const [name, script, expected] of cases) {
      conn.script(script);
      assert.deepEqual(await run(client, { ...TERMINAL, pod: 'ends', command: 'x' }), expected, name);
    }
  });

  test('an end without a state keeps the state stored before', async () => {
    const client = clients['1.1'];
    const terminal = { ...TERMINAL, pod: 'keeps' };
    conn.script(stream([{ t: 'end', trailer: { exitCode: 0, state: { cwd: '/srv' } } }]));
    await run(client, { ...terminal, command: 'cd /srv' });
    conn.script(stream([{ t: 'end', trailer: { exitCode: 0 } }]));
    await run(client, { ...terminal, command: 'true' });
    const from = conn.requests().length;
    await run(client, { ...terminal, command: 'pwd' });
    assert.deepEqual(sentArguments(from)[0].state, { cwd: '/srv' });
  });

  test('big output arrives in items of at most 16 KiB', async () => {
    const text = 'y'.repeat(50000);
    conn.script(stream([{ t: 'chunk', data: { stdout: text } }, { t: 'end', trailer: { exitCode: 0 } }]));
    const events = await run(clients['2'], { ...TERMINAL, command: 'big' });
    const outputs = events.filter((e) => e.case === 'output');
    assert.equal(outputs.map((e) => e.data).join(''), text);
    assert.ok(outputs.every((e) => e.data.length <= 16384));
  });

  test('a caller that goes away closes the request to the connector', async () => {
    for (const httpVersion of HTTP_VERSIONS) {
      conn.script(stream([{ t: 'chunk', data: { stdout: 'running\n' } }], { hold: true }));
      const from = conn.requests().length;
      const controller = new AbortController();
      const term = new Terminal(clients[httpVersion], { ...TERMINAL, command: 'tail -f log' }, { signal: controller.signal });
      assert.deepEqual(await term.next(), { case: 'output', data: 'running\n' });
      const [request] = conn.requests().slice(from);
      controller.abort();
      await assert.rejects(term.next());
      let closed = false;
      for (let i = 0; i < 200 && !closed; i++) {
        closed = conn.closed().has(request.n);
        if (!closed) await sleep(50);
      }
      assert.ok(closed, `request ${request.n} still open over HTTP/${httpVersion}`);
    }
  });
});

function ack(ok) {
  return { ok, error: '' };
}

async function ackOf(promise) {
  const reply = await promise;
  return { ok: reply.ok, error: reply.error };
}
