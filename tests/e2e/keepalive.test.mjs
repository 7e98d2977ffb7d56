// Connections to the API server are kept and reused. The engine reaches the Kubernetes API double
// through a proxy that delays data both ways (tests/doubles/delay_proxy.mjs), once with the
// double offering HTTP/2 (ALPN "h2") beside HTTP/1.1 and once with HTTP/1.1 only. The proxy counts
// the connections the engine opens; the double counts the streams and requests it is sent and
// makes the faults: idle connections closed, GOAWAY, killed connections, upgrades never answered.
//
// Latency is measured as round trips: the median of 9 warm calls with the proxy adding 50 ms a
// round trip, less the median of 9 with it adding none (the two taking turns), over 50 ms. What
// the engine spends on its own (much more in the sanitizer build than in a release build) is then
// not counted as network.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Code } from '@connectrpc/connect';
import { fileScope, startServingEngine } from './lib/engine.mjs';
import { clientsOf, closeAll, rejectsWith, eventually, stalled, openStream, readFlood } from './lib/calls.mjs';
import { engineClient } from './lib/proto.mjs';
import { startRemoteKubeApi, timeTurns } from './lib/remote.mjs';
import { assertStopsListening } from './lib/listeners.mjs';

const RTT = 50; // ms the proxy adds to a round trip where latency counts
const PODS_NS = 'ten'; // the namespace of 10 generated pods
const PODS_PATH = `/api/v1/namespaces/${PODS_NS}/pods`;
const FORWARD = { namespace: 'demo', pod: 'web-7d9f8c6b5d-4xk2p', podPort: 80 };
const LOG_POD = { namespace: 'demo', pod: 'web-7d9f8c6b5d-9mq7r', container: 'nginx' };
// A call in flight is cut this long after it reached the double, which holds its answer longer:
// past the time within which the engine takes a lost request for one that crossed an idle close
// (and sends it again), so the server has clearly been working on it.
const IN_FLIGHT_MS = 2500;
// Idle HTTP/1.1 connections the engine keeps per server (http::kMaxIdleConnectionsPerServer).
const MAX_IDLE_HTTP1 = 32;

const MODES = [
  { name: 'API offering HTTP/2', http2: true },
  { name: 'API speaking HTTP/1.1 only', http2: false },
];

function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => resolve(socket));
    socket.once('error', reject);
  });
}

// Whether this machine has a TCP socket on 127.0.0.1 from `localPort` to `remotePort` that is
// not closed yet (TIME_WAIT, what a closed socket leaves behind, does not count).
function socketOpen(localPort, remotePort) {
  const hex = (p) => `:${p.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs
    .readFileSync('/proc/net/tcp', 'utf8')
    .split('\n')
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .some((f) => f.length > 3 && f[1].endsWith(hex(localPort)) && f[2].endsWith(hex(remotePort)) && f[3] !== '06');
}

const flooded = (i, width) => {
  const t = `flood line ${i}`;
  return `${t} ${'.'.repeat(width - t.length - 1)}`;
};

for (const mode of MODES) {
  describe(mode.name, () => {
    const scope = fileScope();
    let remote;
    let kube;
    let proxy;
    let engine;
    let clients;
    let client;

    before(async () => {
      remote = await startRemoteKubeApi(scope, { http2: mode.http2, args: ['--generate-pods', `10:${PODS_NS}`] });
      ({ kube, proxy } = remote);
      engine = await startServingEngine(scope, { env: { KUBECONFIG: remote.kubeconfig } });
      clients = clientsOf(engine);
      client = clients['2'];
    });
    after(async () => {
      closeAll(clients);
      await scope.cleanup();
    });

    const listPods = async (c = client) => {
      const reply = await c.listPods({ context: remote.context, namespace: PODS_NS });
      assert.equal(reply.pods.length, 10);
      return reply;
    };
    const listResources = () => client.listResources({ context: remote.context, kind: 'ConfigMap', namespace: 'demo' });
    const connections = () => kube.control('GET', 'connections');
    const state = () => kube.control('GET', 'state');
    const lastSeq = async () => (await kube.control('GET', 'requests')).items.at(-1)?.seq ?? 0;
    const seen = async (since, path) => (await kube.control('GET', `requests?since=${since}`)).items.filter((r) => r.path === path);
    // Runs `body` with the proxy adding `rtt` ms a round trip, then none again.
    const withRtt = async (rtt, body) => {
      remote.setRtt(rtt);
      try {
        return await body();
      } finally {
        remote.setRtt(0);
      }
    };

    test('warm calls open no new connection; ListPods takes one round trip, ListResources three', { timeout: 120000 }, async () => {
      const trips = (t, t0) => (t - t0) / RTT;
      // A machine busy with other tests only ever adds time: a measurement over the bound is
      // taken again, up to three times in all, and the best one counts.
      let best;
      for (let attempt = 1; attempt <= 3; attempt++) {
        const before = await connections();
        // Classic discovery: the API's two documents, then one per group version (a dozen
        // requests in two rounds), then the list.
        await kube.control('POST', 'discovery', { aggregated: false });
        let t;
        try {
          t = await timeTurns(remote, { pods: listPods, res: listResources }, { rtts: [0, RTT] });
        } finally {
          await kube.control('POST', 'discovery', { aggregated: true });
        }
        const [pods0, pods, res0, res] = [t.pods[0], t.pods[RTT], t.res[0], t.res[RTT]];
        const after = await connections();
        console.log(
          `keepalive, ${mode.name}, attempt ${attempt}: ListPods ${pods0.ms.toFixed(1)} ms at 0 ms, ${pods.ms.toFixed(1)} ms at ${RTT} ms ` +
            `(${trips(pods.ms, pods0.ms).toFixed(2)} round trips); ListResources ${res0.ms.toFixed(1)} / ${res.ms.toFixed(1)} ms ` +
            `(${trips(res.ms, res0.ms).toFixed(2)} round trips); API connections ${after.accepted - before.accepted} ` +
            `(h2 ${after.alpn.h2 - before.alpn.h2}, HTTP/1.1 ${after.alpn['http/1.1'] - before.alpn['http/1.1']}), ` +
            `HTTP/2 streams ${after.streams - before.streams}, HTTP/1.1 requests ${after.requests - before.requests}`,
        );
        for (const [what, run] of Object.entries({ pods0, res0, pods, res }))
          assert.equal(run.newConnections, 0, `${what}: warm calls opened ${run.newConnections} connections each`);
        // The engine speaks HTTP/2 where the API offers it.
        if (mode.http2) assert.equal(after.alpn['http/1.1'] - before.alpn['http/1.1'], 0);
        else assert.equal(after.alpn.h2, 0);
        const now = { pods: trips(pods.ms, pods0.ms), res: trips(res.ms, res0.ms) };
        best = best ? { pods: Math.min(best.pods, now.pods), res: Math.min(best.res, now.res) } : now;
        if (best.pods <= 1.2 && best.res <= 3.3) break;
      }
      assert.ok(best.pods <= 1.2, `ListPods took ${best.pods.toFixed(2)} round trips`);
      assert.ok(best.res <= 3.3, `ListResources took ${best.res.toFixed(2)} round trips`);
    });

    test('200 calls at once share a bounded number of connections', { timeout: 60000 }, async () => {
      // Two client connections to the engine, 100 calls on each.
      const extra = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
      const burst = async () => {
        const before = proxy.stats().accepted;
        await Promise.all(Array.from({ length: 200 }, (_, i) => listPods(i % 2 ? extra : client)));
        return proxy.stats().accepted - before;
      };
      try {
        await withRtt(RTT, async () => {
          await listPods();
          const first = await burst();
          if (mode.http2) {
            console.log(`keepalive, ${mode.name}: 200 calls at once opened ${first} connections; ${proxy.stats().open} open after`);
            assert.ok(first <= 1, `${first} new connections`);
            assert.ok(proxy.stats().open <= 2, `${proxy.stats().open} connections open`);
            return;
          }
          // HTTP/1.1: a connection per request in flight at most; afterwards only so many are
          // kept, and the next burst takes those.
          assert.ok(first <= 200, `${first} new connections`);
          await sleep(500);
          const kept = proxy.stats().open;
          const second = await burst();
          console.log(`keepalive, ${mode.name}: 200 calls at once opened ${first} connections, ${kept} kept; the next 200 opened ${second}`);
          assert.ok(kept >= 1 && kept <= MAX_IDLE_HTTP1, `${kept} connections kept`);
          assert.ok(second <= 200 - kept, `the second burst opened ${second} connections: the ${kept} kept were not reused`);
          await eventually(() => proxy.stats().open <= MAX_IDLE_HTTP1, 5000, `the idle connections falling to ${MAX_IDLE_HTTP1}`);
        });
      } finally {
        extra.close();
      }
    });

    test('a connection the server closed when idle: a call that meets the close is sent again on a new one', { timeout: 60000 }, async () => {
      const IDLE = 300;
      await kube.control('POST', 'connections', { idleCloseMs: IDLE });
      try {
        await withRtt(RTT, async () => {
          await listPods();
          for (let i = 0; i < 4; i++) {
            // The double closes the connection IDLE ms after its answer; the close reaches the
            // engine RTT/2 later. Sent now, the request goes out before the engine can know and
            // arrives after the close.
            await sleep(IDLE - RTT / 2);
            const before = proxy.stats().accepted;
            await listPods();
            assert.ok(proxy.stats().accepted > before, 'the call did not need a new connection: the server did not close');
          }
          // Well after the close, too.
          await sleep(IDLE + 2 * RTT);
          await listPods();
        });
      } finally {
        await kube.control('POST', 'connections', { idleCloseMs: 0 });
      }
    });

    // In flight, an HTTP/2 stream fails with its connection; over HTTP/1.1 the list's GET goes
    // again on a new connection, as after any end of a kept connection before the answer began.
    const inFlight = mode.http2 ? 'fails' : 'is sent again';
    test(`a killed connection: an idle one is replaced, a call in flight on it ${inFlight}, the next call works`, { timeout: 60000 }, async () => {
      await withRtt(RTT, async () => {
        await listPods();
        proxy.killAll();
        await listPods();
        // In flight: the double holds its answer; the connection is killed meanwhile.
        await kube.control('POST', 'faults', { path: PODS_PATH, delayMs: IN_FLIGHT_MS + 2000, times: 1 });
        const since = await lastSeq();
        const call = listPods();
        await eventually(async () => (await seen(since, PODS_PATH)).length === 1, 5000, 'the request reaching the double');
        await sleep(IN_FLIGHT_MS);
        proxy.killAll();
        if (mode.http2) {
          await rejectsWith(call, Code.Internal, /^list pods: ./);
        } else {
          await call;
          assert.equal((await seen(since, PODS_PATH)).length, 2, 'the GET was not sent again');
        }
        await listPods();
      });
      await kube.control('DELETE', 'faults');
    });

    if (mode.http2) {
      test('GOAWAY: a request refused unprocessed is sent again; one in flight fails on an error, finishes on a graceful close', { timeout: 60000 }, async () => {
        await withRtt(RTT, async () => {
          await listPods();
          // Refused: GOAWAY names the stream before it as the last one processed.
          await kube.control('POST', 'faults', { path: PODS_PATH, goaway: true, times: 1 });
          let since = await lastSeq();
          let before = proxy.stats().accepted;
          await listPods();
          assert.equal((await seen(since, PODS_PATH)).length, 2, 'the refused request was not sent again');
          assert.ok(proxy.stats().accepted > before, 'no new connection after the GOAWAY');

          // In flight when GOAWAY comes with an error and the connection closes: it fails.
          await kube.control('POST', 'faults', { path: PODS_PATH, delayMs: IN_FLIGHT_MS + 2000, times: 1 });
          since = await lastSeq();
          const failed = listPods();
          await eventually(async () => (await seen(since, PODS_PATH)).length === 1, 5000, 'the request reaching the double');
          await sleep(IN_FLIGHT_MS);
          await kube.control('POST', 'connections', { goaway: 'error' });
          await rejectsWith(failed, Code.Internal, /^list pods: ./);
          await listPods();

          // In flight when a graceful GOAWAY comes: it finishes; the next call opens a new connection.
          await kube.control('POST', 'faults', { path: PODS_PATH, delayMs: 1000, times: 1 });
          since = await lastSeq();
          const finishing = listPods();
          await eventually(async () => (await seen(since, PODS_PATH)).length === 1, 5000, 'the request reaching the double');
          before = proxy.stats().accepted;
          await kube.control('POST', 'connections', { goaway: 'graceful' });
          await finishing;
          await listPods();
          assert.ok(proxy.stats().accepted > before, 'the next call went on the connection that was sent GOAWAY');
        });
        await kube.control('DELETE', 'faults');
      });

      test('a followed log to a stalled reader holds the API back over HTTP/2; other calls go on meanwhile', { timeout: 120000 }, async () => {
        const LINES = 200000;
        const WIDTH = 150;
        const before = await connections();
        // The client holds back over HTTP/1.1 to the engine: an HTTP/2 client session that goes
        // with megabytes unread can linger half-closed and keep the test process alive.
        const log = openStream(clients['1.1'].getPodLogs, { context: remote.context, ...LOG_POD, follow: true, tailLines: 1 });
        try {
          assert.ok(await log.next());
          const start = (await state()).logFloodLines;
          await kube.control('POST', 'logs', { ...LOG_POD, flood: LINES, width: WIDTH });
          const sent = await stalled(async () => (await state()).logFloodLines - start);
          console.log(`keepalive: followed log over HTTP/2: the double wrote ${sent} of ${LINES} lines while the client did not read`);
          assert.ok(sent < LINES / 2, `the double wrote ${sent} of ${LINES} lines: it was not held back`);
          // The held stream does not hold its connection: a list on it is answered.
          const opened = proxy.stats().accepted;
          await listPods();
          assert.equal(proxy.stats().accepted, opened, 'the list needed a new connection');
          const now = await connections();
          assert.equal(now.alpn['http/1.1'], before.alpn['http/1.1'], 'the log went over HTTP/1.1');
          // Reading again: the lines go on, in order.
          for (let i = 0; i < 20000; i++) {
            const text = (await log.next())?.chunk.value.text;
            if (text !== flooded(i, WIDTH)) assert.equal(text, flooded(i, WIDTH));
          }
        } finally {
          log.cancel();
        }
        await eventually(async () => (await state()).logFollowers === 0, 10000, 'the log stream closing');
      });

      test('a watch to a stalled reader holds the API back over HTTP/2', { timeout: 120000 }, async () => {
        const PAIRS = 100000;
        const ns = 'keepalive-flood';
        await client.applyResource({ context: remote.context, yaml: `apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ${ns}\n` });
        await client.applyResource({ context: remote.context, yaml: `apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: seed\n  namespace: ${ns}\n` });
        const before = await connections();
        const watch = openStream(clients['1.1'].watchResources, { context: remote.context, kind: 'ConfigMap', apiVersion: 'v1', namespace: ns });
        try {
          assert.equal((await watch.next()).row.ref.name, 'seed');
          await kube.control('POST', 'watch-flood', { namespace: ns, count: PAIRS, width: 150 });
          const made = await stalled(async () => (await state()).watchFlood);
          console.log(`keepalive: watch over HTTP/2: the double made ${made} of ${PAIRS} objects while the client did not read`);
          assert.ok(made < PAIRS / 2, `the double made ${made} of ${PAIRS}: it was not held back`);
          assert.equal((await connections()).alpn['http/1.1'], before.alpn['http/1.1'], 'the watch went over HTTP/1.1');
          await readFlood(watch, 2000);
        } finally {
          watch.cancel();
        }
        await eventually(async () => (await state()).watches === 0, 10000, 'the watch closing');
      });

      test('exec and port forwards still open as WebSocket upgrades on HTTP/1.1 connections', { timeout: 60000 }, async () => {
        const before = await connections();
        const exec = openStream(client.execPod, { context: remote.context, namespace: 'default', pod: 'hello', container: '', command: 'echo upgraded', cols: 80, rows: 24 });
        let out = '';
        try {
          for (;;) {
            const event = await exec.next();
            assert.ok(event, 'the exec stream ended before its exit');
            if (event.event.case === 'output') out += Buffer.from(event.event.value.data).toString();
            if (event.event.case === 'exit') break;
          }
        } finally {
          exec.cancel();
        }
        assert.match(out, /upgraded/);
        const forward = await client.startPortForward({ context: remote.context, ...FORWARD, localPort: 0 });
        assert.equal(forward.error, '');
        try {
          const socket = await connect(forward.localPort);
          const back = new Promise((resolve) => socket.once('data', resolve));
          socket.write('ping');
          assert.equal(String(await back), 'ping');
          socket.destroy();
        } finally {
          await client.stopPortForward({ id: forward.id });
        }
        const now = await connections();
        assert.equal(now.alpn['http/1.1'] - before.alpn['http/1.1'], 2, 'the two upgrades did not each get an HTTP/1.1 connection');
      });
    }

    test('a port forward whose upgrade is never answered frees both sockets when its client goes, and when it is stopped', { timeout: 60000 }, async () => {
      await kube.control('POST', 'faults', { path: `/api/v1/namespaces/${FORWARD.namespace}/pods/${FORWARD.pod}/portforward`, hang: true });
      const forward = await client.startPortForward({ context: remote.context, ...FORWARD, localPort: 0 });
      assert.equal(forward.error, '');
      const port = forward.localPort;
      let stopped = false;
      try {
        const atProxy = proxy.stats().open;
        // The local client goes while the upgrade waits.
        let local = await connect(port);
        local.on('error', () => {});
        const clientPort = local.localPort;
        await eventually(async () => (await state()).hung === 1, 5000, 'the upgrade reaching the double');
        local.destroy();
        await eventually(
          async () => (await state()).hung === 0 && !socketOpen(port, clientPort) && proxy.stats().open <= atProxy,
          2000,
          'both sockets closing after the local client left',
        );

        // StopPortForward while the upgrade waits.
        local = await connect(port);
        local.on('error', () => {});
        const closed = new Promise((resolve) => local.once('close', resolve));
        await eventually(async () => (await state()).hung === 1, 5000, 'the upgrade reaching the double');
        await client.stopPortForward({ id: forward.id });
        stopped = true;
        await eventually(async () => (await state()).hung === 0 && proxy.stats().open <= atProxy, 2000, 'the API socket closing after the stop');
        const gone = await Promise.race([closed.then(() => true), sleep(2000).then(() => false)]);
        assert.ok(gone, 'the local connection stayed open after the stop');
        await assertStopsListening(engine.pid, [port], { ms: 2000, what: 'the stopped forward' });
      } finally {
        await kube.control('DELETE', 'faults');
        if (!stopped) await client.stopPortForward({ id: forward.id }).catch(() => {});
      }
    });
  });
}
