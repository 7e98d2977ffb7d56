// Clients that stop reading: a followed log, a watch, an exec session, a helm run and a
// connector's log, each of whose sources writes far more than the engine queues for one reply.
// The engine must stop reading the source (the double's writes stall well short of the total),
// stay within a small fixed growth of resident memory meanwhile, and, once the client reads
// again, deliver every item in order. A client that goes away while the engine waits on it
// ends the work at once, with the upstream connection closed.
//
// Resident memory under the sanitizers: freed blocks sit in a quarantine, so this file's engine
// runs with a small one; the growth is then what the engine holds, not what it has freed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startConnector, startKubeApi } from './lib/doubles.mjs';
import { fileScope, startServingEngine, tempDir, testsDir } from './lib/engine.mjs';
import { HTTP_VERSIONS, clientsOf, closeAll, eventually, stalled, openStream, readFlood } from './lib/calls.mjs';

const WIDTH = 150; // characters of each flooded line
const LINES = 200000; // lines of a flooded log: 30 MB of text, a hundred times the engine's bound
// Growth of the engine's resident memory allowed while it holds a stalled reply; the source
// writes 30 MB and more.
const MAX_GROWTH_MIB = 24;

const scope = fileScope();
let kube;
let conn;
let engine;
let clients;
let helmDir;

before(async () => {
  kube = await startKubeApi(scope);
  conn = await startConnector(scope);
  const bin = tempDir(scope, 'tolvane-helm-bin-');
  helmDir = tempDir(scope, 'tolvane-helm-double-');
  fs.symlinkSync(path.join(testsDir, 'doubles', 'helm', 'helm'), path.join(bin, 'helm'));
  const asan = `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=4:thread_local_quarantine_size_kb=64`;
  engine = await startServingEngine(scope, {
    env: { KUBECONFIG: kube.kubeconfig, PATH: `${bin}:${process.env.PATH}`, TOLVANE_HELM_DOUBLE_DIR: helmDir, ASAN_OPTIONS: asan },
  });
  clients = clientsOf(engine);
  const added = await clients['2'].addConnectorCluster({ name: 'dev', url: conn.url, apiKey: 'k' });
  assert.equal(added.ok, true, added.error);
});
after(async () => {
  closeAll(clients);
  await scope.cleanup();
});

const rssKib = () => Number(fs.readFileSync(`/proc/${engine.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]);
const mib = (kib) => (kib / 1024).toFixed(1);
const state = () => kube.control('GET', 'state');

const flooded = (prefix, i) => {
  const t = `${prefix} ${i}`;
  return `${t} ${'.'.repeat(WIDTH - t.length - 1)}`;
};

// Checks the source stopped well short of `total` and the engine's memory stayed within the
// bound while it waits; prints the figures.
async function checkHeld(what, total, progress, rssBefore) {
  const sent = await stalled(progress);
  const held = rssKib();
  console.log(
    `backpressure: ${what}: the source wrote ${sent} of ${total} while the client did not read; ` +
      `engine RSS ${mib(rssBefore)} MiB before, ${mib(held)} MiB while held (+${mib(held - rssBefore)} MiB)`,
  );
  // What the source wrote is also in the sockets' buffers and the client's: some megabytes.
  assert.ok(sent < total / 2, `${what}: the source wrote ${sent} of ${total}: it was not held back`);
  assert.ok(held - rssBefore < MAX_GROWTH_MIB * 1024, `${what}: the engine grew by ${mib(held - rssBefore)} MiB`);
}

const POD = { namespace: 'demo', pod: 'web-7d9f8c6b5d-9mq7r', container: 'nginx' };

describe('a followed log of the API', () => {
  for (const version of HTTP_VERSIONS) {
    test(`HTTP/${version}: held while the client stops reading, then every line in order`, { timeout: 240000 }, async () => {
      const log = openStream(clients[version].getPodLogs, { context: kube.context, ...POD, follow: true, tailLines: 1 });
      try {
        assert.ok(await log.next());
        const before = rssKib();
        const start = (await state()).logFloodLines;
        await kube.control('POST', 'logs', { ...POD, flood: LINES, width: WIDTH });
        await checkHeld(`followed log, HTTP/${version}`, LINES, async () => (await state()).logFloodLines - start, before);
        const started = Date.now();
        for (let i = 0; i < LINES; i++) {
          const item = await log.next();
          const text = item?.chunk.value.text;
          if (text !== flooded('flood line', i)) assert.equal(text, flooded('flood line', i));
        }
        console.log(`backpressure: then ${LINES} lines read in ${((Date.now() - started) / 1000).toFixed(1)} s`);
      } finally {
        log.cancel();
      }
      await eventually(async () => (await state()).logFollowers === 0, 10000, 'the log connection closing');
    });

    test(`HTTP/${version}: a client that goes away while the engine waits on it closes the log connection`, { timeout: 60000 }, async () => {
      const log = openStream(clients[version].getPodLogs, { context: kube.context, ...POD, follow: true, tailLines: 1 });
      assert.ok(await log.next());
      const start = (await state()).logFloodLines;
      await kube.control('POST', 'logs', { ...POD, flood: LINES, width: WIDTH });
      const sent = await stalled(async () => (await state()).logFloodLines - start);
      assert.ok(sent < LINES / 2, `the source wrote ${sent} of ${LINES}`);
      assert.equal((await state()).logFollowers, 1);
      log.cancel();
      await eventually(async () => (await state()).logFollowers === 0, 5000, 'the log connection closing');
    });
  }
});

describe('a watch of the API', () => {
  const PAIRS = 100000; // created and deleted: 200,000 events

  for (const version of HTTP_VERSIONS) {
    test(`HTTP/${version}: held while the client stops reading, then every event in order`, { timeout: 240000 }, async () => {
      const ns = `flood-${version.replace('.', '')}`;
      await clients['2'].applyResource({ yaml: `apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ${ns}\n` });
      await clients['2'].applyResource({ yaml: `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: seed\n  namespace: ${ns}\n` });
      const watch = openStream(clients[version].watchResources, { context: kube.context, kind: 'ConfigMap', apiVersion: 'v1', namespace: ns });
      try {
        const seed = await watch.next();
        assert.equal(seed.row.ref.name, 'seed');
        const before = rssKib();
        await kube.control('POST', 'watch-flood', { namespace: ns, count: PAIRS, width: WIDTH });
        await checkHeld(`watch, HTTP/${version}`, PAIRS, async () => (await state()).watchFlood, before);
        await readFlood(watch, PAIRS);
      } finally {
        watch.cancel();
      }
      await eventually(async () => (await state()).watches === 0, 10000, 'the watch connection closing');
    });
  }
});

describe('a watch closed by the API while its client does not read', () => {
  test('the re-list takes over once the client reads again, and reports what went meanwhile', { timeout: 120000 }, async () => {
    const ns = 'relist';
    await clients['2'].applyResource({ yaml: `apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ${ns}\n` });
    for (const name of ['a', 'b']) {
      await clients['2'].applyResource({ yaml: `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: ${name}\n  namespace: ${ns}\n` });
    }
    const watch = openStream(clients['2'].watchResources, { context: kube.context, kind: 'ConfigMap', apiVersion: 'v1', namespace: ns });
    try {
      const present = new Set();
      const take = (event) => {
        const name = event.row.ref.name;
        if (event.type === 'DELETED') present.delete(name);
        else present.add(name);
        return `${event.type} ${name}`;
      };
      assert.deepEqual([take(await watch.next()), take(await watch.next())], ['ADDED a', 'ADDED b']);
      await kube.control('POST', 'watch-flood', { namespace: ns, count: 60000, width: WIDTH });
      await stalled(async () => (await state()).watchFlood);
      // While the client is held up, the API ends the watch (as at its time-out), forgets the
      // history, and b goes away.
      await kube.control('POST', 'close-watches', {});
      await kube.control('POST', 'compact');
      await kube.request({ method: 'DELETE', path: `/api/v1/namespaces/${ns}/configmaps/b` });
      // The client reads again: what was on its way, in order (each flood-i created, then
      // deleted), then the re-list's answer: a again, and b (and a flood-i whose deletion had
      // not come through) deleted.
      let expect = 0;
      let pending = -1; // a flood-i seen created and not yet deleted
      let sawB = false;
      while (!sawB || pending !== -1) {
        const event = await watch.next();
        assert.ok(event, 'the watch ended');
        const seen = take(event);
        const flood = /^(MODIFIED|DELETED) flood-(\d+)$/.exec(seen);
        if (flood?.[1] === 'MODIFIED') {
          assert.equal(`${Number(flood[2])} ${pending}`, `${expect} -1`, seen);
          pending = expect++;
        } else if (flood) {
          assert.equal(Number(flood[2]), pending, seen);
          pending = -1;
        } else if (seen === 'DELETED b') {
          sawB = true;
        } else {
          assert.equal(seen, 'ADDED a');
        }
      }
      console.log(`backpressure: watch re-listed after ${expect} of 60000 flood objects had been seen`);
      assert.deepEqual([...present].sort(), ['a']);
    } finally {
      watch.cancel();
    }
  });
});

describe('an exec session', () => {
  for (const version of HTTP_VERSIONS) {
    test(`HTTP/${version}: output held while the client stops reading; input still works; then all of it`, { timeout: 240000 }, async () => {
      const command = `flood-${version}`;
      const count = 200000;
      await kube.control('POST', 'exec', { command, flood: { count, width: WIDTH } });
      const session = async () => (await kube.control('GET', 'exec')).items.filter((s) => s.command.at(-1) === command).at(-1);
      const exec = openStream(clients[version].execPod, { namespace: 'default', pod: 'hello', container: '', command, cols: 80, rows: 24 });
      try {
        const started = await exec.next();
        assert.equal(started.event.case, 'started');
        const before = rssKib();
        await checkHeld(`exec output, HTTP/${version}`, count, async () => (await session())?.floodSent ?? 0, before);
        // The session still takes input while its output waits.
        const written = await clients[version].writeExec({ execId: started.event.value.execId, data: Buffer.from('x') });
        assert.equal(written.ok, true);
        let text = '';
        let exit;
        for (;;) {
          const event = await exec.next();
          assert.ok(event, 'the stream ended before its exit item');
          if (event.event.case === 'output') text += Buffer.from(event.event.value.data).toString('latin1');
          else {
            exit = event.event.value;
            break;
          }
        }
        assert.equal(exit.exited, true);
        assert.equal(exit.exitCode, 0);
        const lines = text.split('\r\n');
        assert.equal(lines.pop(), '');
        assert.equal(lines.length, count);
        lines.forEach((line, i) => line !== flooded('flood line', i) && assert.equal(line, flooded('flood line', i)));
      } finally {
        exec.cancel();
      }
    });
  }

  test('a client that goes away while the output waits ends the session', { timeout: 60000 }, async () => {
    const command = 'flood-gone';
    await kube.control('POST', 'exec', { command, flood: { count: 100000, width: WIDTH } });
    const exec = openStream(clients['2'].execPod, { namespace: 'default', pod: 'hello', container: '', command, cols: 80, rows: 24 });
    assert.equal((await exec.next()).event.case, 'started');
    const session = async () => (await kube.control('GET', 'exec')).items.filter((s) => s.command.at(-1) === command).at(-1);
    await stalled(async () => (await session())?.floodSent ?? 0);
    exec.cancel();
    await eventually(async () => (await session())?.connectionClosed, 10000, 'the exec connection closing');
  });
});

describe('a helm run', () => {
  test('both output streams held while the client stops reading, then every line', { timeout: 240000 }, async () => {
    const count = 50000;
    fs.writeFileSync(
      path.join(helmDir, 'script.json'),
      JSON.stringify({ steps: [{ flood: count, stream: 'out', width: WIDTH }, { flood: count, stream: 'err', width: WIDTH }] }),
    );
    fs.rmSync(path.join(helmDir, 'calls.ndjson'), { force: true });
    const calls = () =>
      fs.existsSync(path.join(helmDir, 'calls.ndjson'))
        ? fs.readFileSync(path.join(helmDir, 'calls.ndjson'), 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l))
        : [];
    const run = openStream(clients['2'].helmInstall, { release: 'web', chart: 'repo/web' });
    try {
      const first = await run.next();
      assert.equal(first.event.value.text, flooded('out line', 0));
      const before = rssKib();
      await sleep(2000);
      const held = rssKib();
      console.log(`backpressure: helm: engine RSS ${mib(before)} MiB before, ${mib(held)} MiB after 2 s not read`);
      assert.equal(calls().some((c) => c.ended), false, 'helm wrote everything although nobody read it');
      assert.ok(held - before < MAX_GROWTH_MIB * 1024);
      const out = [first.event.value.text];
      const err = [];
      let done;
      for (;;) {
        const item = await run.next();
        assert.ok(item, 'the run ended without its outcome');
        if (item.event.case === 'line') (item.event.value.stderr ? err : out).push(item.event.value.text);
        else {
          done = item.event.value;
          break;
        }
      }
      assert.equal(await run.next(), null);
      assert.equal(done.ok, true, done.message);
      assert.equal(out.length, count);
      assert.equal(err.length, count);
      out.forEach((l, i) => l !== flooded('out line', i) && assert.equal(l, flooded('out line', i)));
      err.forEach((l, i) => l !== flooded('err line', i) && assert.equal(l, flooded('err line', i)));
    } finally {
      run.cancel();
    }
  });
});

describe("a connector's followed log", () => {
  for (const version of HTTP_VERSIONS) {
    test(`HTTP/${version}: held while the client stops reading, then every line; a client that goes away closes the connection`, { timeout: 240000 }, async () => {
      const total = LINES * (WIDTH + 40); // bytes of the stream, about
      conn.script({ ops: { pod_logs: { stream: { events: [{ t: 'chunk', data: { text: 'first\n' } }], flood: { count: LINES, width: WIDTH } } } } });
      const log = openStream(clients[version].getPodLogs, { context: 'connector:dev', pod: 'p', follow: true });
      try {
        assert.equal((await log.next()).chunk.value.text, 'first');
        const before = rssKib();
        await sleep(2000);
        const held = rssKib();
        console.log(`backpressure: connector log, HTTP/${version}: engine RSS ${mib(before)} MiB before, ${mib(held)} MiB after 2 s not read`);
        assert.ok(held - before < MAX_GROWTH_MIB * 1024, `the engine grew by ${mib(held - before)} MiB`);
        for (let i = 0; i < LINES; i++) {
          const text = (await log.next())?.chunk.value.text;
          if (text !== flooded('flood line', i)) assert.equal(text, flooded('flood line', i));
        }
        assert.equal((await log.next()).chunk.value.text, ''); // the end notice
      } finally {
        log.cancel();
      }

      // Again, and the client goes away while the engine waits on it.
      const seen = conn.requests().length;
      const gone = openStream(clients[version].getPodLogs, { context: 'connector:dev', pod: 'p', follow: true });
      assert.equal((await gone.next()).chunk.value.text, 'first');
      const n = conn.requests().slice(seen).find((r) => r.path === '/call-stream').n;
      await sleep(1000);
      gone.cancel();
      await eventually(() => conn.closed().has(n), 10000, 'the connector connection closing');
      const written = conn.bytesWritten(n);
      console.log(`backpressure: connector log, HTTP/${version}: ${written} of about ${total} bytes written before the client left`);
      assert.ok(written < total / 2);
    });
  }
});

describe('a port forward', () => {
  test('a local side that stops reading: the engine grows nothing, and every byte then arrives in order', { timeout: 120000 }, async () => {
    const forward = await clients['2'].startPortForward({ context: kube.context, namespace: 'demo', pod: 'web-7d9f8c6b5d-4xk2p', podPort: 80, localPort: 0 });
    const socket = net.connect(forward.localPort, '127.0.0.1');
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    try {
      socket.pause(); // the pod port echoes: its answer piles up towards us, unread
      const total = 64 * 1024 * 1024;
      const chunk = Buffer.alloc(64 * 1024);
      const before = rssKib();
      let sent = 0;
      // Writes while the sockets take it; stops when they hold it back (or all is sent).
      await new Promise((resolve) => {
        let quiet = setTimeout(resolve, 2000);
        const pump = () => {
          while (sent < total) {
            chunk.writeUInt32BE(sent / chunk.length, 0);
            sent += chunk.length;
            clearTimeout(quiet);
            quiet = setTimeout(resolve, 2000);
            if (!socket.write(chunk)) return socket.once('drain', pump);
          }
          return resolve();
        };
        pump();
      });
      const held = rssKib();
      console.log(`backpressure: port forward: ${sent} of ${total} bytes written while the answer was not read; engine RSS ${mib(before)} MiB before, ${mib(held)} MiB while held`);
      assert.ok(held - before < MAX_GROWTH_MIB * 1024, `the engine grew by ${mib(held - before)} MiB`);
      // Reading again: every byte comes back, in order.
      let got = 0;
      let pending = Buffer.alloc(0);
      const done = new Promise((resolve, reject) => {
        socket.on('data', (d) => {
          pending = Buffer.concat([pending, d]);
          while (pending.length >= chunk.length) {
            const n = pending.readUInt32BE(0);
            if (n !== got / chunk.length) reject(new Error(`piece ${n} where ${got / chunk.length} was due`));
            pending = pending.subarray(chunk.length);
            got += chunk.length;
          }
          if (got === total) resolve();
        });
        socket.once('error', reject);
      });
      socket.resume();
      await new Promise((resolve) => {
        const pump = () => {
          while (sent < total) {
            chunk.writeUInt32BE(sent / chunk.length, 0);
            sent += chunk.length;
            if (!socket.write(chunk)) return socket.once('drain', pump);
          }
          return resolve();
        };
        pump();
      });
      await done;
    } finally {
      socket.destroy();
      await clients['2'].stopPortForward({ id: forward.id });
    }
  });
});
