// Round trips to a distant API server (not run by CI): the engine's ListPods (a namespace of 10
// pods) and ListResources (ConfigMaps of a namespace: discovery, then the list) against the
// Kubernetes API double behind the delaying proxy of the tests, at 0 and 50 ms a round trip, once
// with the double offering HTTP/2 beside HTTP/1.1 and once with HTTP/1.1 only. Beside each, the
// floor: a keep-alive client (node's http2 where the double offers it, else an https agent that
// keeps its connections) sending the same requests through the same proxy.
//
//   node bench/api_rtt.mjs     # BENCH_ENGINE (an executable) or BENCH_BUILD_DIR (default build/,
//                              # a Release build); BENCH_RUNS (15) timed calls after BENCH_WARMUP (3)
//
// Per row: the medians of the engine's calls as its client sees them (gRPC-Web over HTTP/2,
// loopback) and of the floor's, their ratio, and the connections the proxy accepted per timed
// call of each; at 50 ms the round trips each spent: the median there less the median at 0 ms,
// over 50 ms (what the engine and the double spend on their own is not network). ListResources is measured with the double's
// classic discovery (the two API documents, then one per group version: two rounds, a dozen
// requests) and with aggregated discovery (one round of two requests).
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.TOLVANE_ENGINE =
  process.env.BENCH_ENGINE || path.join(path.resolve(root, process.env.BENCH_BUILD_DIR || 'build'), 'tolvane-kubernetes');
const runs = Number(process.env.BENCH_RUNS || 15);
const warmup = Number(process.env.BENCH_WARMUP || 3);
const RTTS = [0, 50];
const NS = 'ten';

const { fileScope, startServingEngine } = await import(path.join(root, 'tests/e2e/lib/engine.mjs'));
const { engineClient } = await import(path.join(root, 'tests/e2e/lib/proto.mjs'));
const { startRemoteKubeApi, timeTurns } = await import(path.join(root, 'tests/e2e/lib/remote.mjs'));

if (!fs.existsSync(process.env.TOLVANE_ENGINE)) {
  console.error(`bench: no engine at ${process.env.TOLVANE_ENGINE}`);
  process.exit(1);
}

const AGGREGATED = 'application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json';

// A keep-alive client of the double through the proxy, as its admin (client certificate).
function floorClient(kube, proxyPort, useHttp2) {
  const tls = { ca: fs.readFileSync(kube.ca), cert: fs.readFileSync(kube.clientCert), key: fs.readFileSync(kube.clientKey) };
  if (useHttp2) {
    let session = null;
    const connect = () => {
      if (!session || session.closed || session.destroyed) {
        session = http2.connect(`https://127.0.0.1:${proxyPort}`, tls);
        session.on('error', () => {});
      }
      return session;
    };
    return {
      get: (p, accept = 'application/json') =>
        new Promise((resolve, reject) => {
          const stream = connect().request({ ':path': p, accept });
          const chunks = [];
          stream.on('data', (c) => chunks.push(c));
          stream.on('end', () => resolve(JSON.parse(Buffer.concat(chunks))));
          stream.on('error', reject);
        }),
      close: () => session?.close(),
    };
  }
  const agent = new https.Agent({ keepAlive: true, ...tls });
  return {
    get: (p, accept = 'application/json') =>
      new Promise((resolve, reject) => {
        const req = https.request({ host: '127.0.0.1', port: proxyPort, path: p, agent, headers: { accept } }, (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks))));
          res.on('error', reject);
        });
        req.on('error', reject);
        req.end();
      }),
    close: () => agent.destroy(),
  };
}

// What the engine's ListResources asks for, from the floor client: discovery, then the list.
async function floorListResources(c, aggregated) {
  if (aggregated) {
    await Promise.all([c.get('/api', AGGREGATED), c.get('/apis', AGGREGATED)]);
  } else {
    const [core, groups] = await Promise.all([c.get('/api'), c.get('/apis')]);
    const versions = [...core.versions.map((v) => `/api/${v}`), ...groups.groups.map((g) => `/apis/${g.preferredVersion.groupVersion}`)];
    await Promise.all(versions.map((v) => c.get(v)));
  }
  return c.get('/api/v1/namespaces/demo/configmaps');
}

const rows = [];
const used = [];
for (const mode of [
  { name: 'h2 offered', http2: true },
  { name: 'HTTP/1.1 only', http2: false },
]) {
  const scope = fileScope();
  try {
    const remote = await startRemoteKubeApi(scope, { http2: mode.http2, args: ['--generate-pods', `10:${NS}`] });
    const { kube, proxy } = remote;
    const engine = await startServingEngine(scope, { env: { KUBECONFIG: remote.kubeconfig } });
    const client = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
    scope.after(() => client.close());
    const floor = floorClient(kube, proxy.port, mode.http2);
    scope.after(() => floor.close());
    // The connections, streams and requests the double saw from the engine alone.
    const seen = { h2: 0, http1: 0, streams: 0, requests: 0 };
    const counted = async (call) => {
      const a = await kube.control('GET', 'connections');
      const out = await call();
      const b = await kube.control('GET', 'connections');
      seen.h2 += b.alpn.h2 - a.alpn.h2;
      seen.http1 += b.alpn['http/1.1'] - a.alpn['http/1.1'];
      seen.streams += b.streams - a.streams;
      seen.requests += b.requests - a.requests;
      return out;
    };
    const cases = [
      {
        what: 'ListPods (10 pods)',
        engine: () => client.listPods({ context: remote.context, namespace: NS }),
        floor: () => floor.get(`/api/v1/namespaces/${NS}/pods`),
      },
      ...[false, true].map((aggregated) => ({
        what: `ListResources (${aggregated ? 'aggregated' : 'classic'} discovery)`,
        aggregated,
        engine: () => client.listResources({ context: remote.context, kind: 'ConfigMap', namespace: 'demo' }),
        floor: () => floorListResources(floor, aggregated),
      })),
    ];
    for (const c of cases) {
      if (c.aggregated !== undefined) await kube.control('POST', 'discovery', { aggregated: c.aggregated });
      await counted(c.engine);
      // The engine and the floor, at each round trip, take turns call by call.
      const t = await timeTurns(remote, { ours: c.engine, ref: c.floor }, { rtts: RTTS, runs, warmup });
      for (const rtt of RTTS) rows.push({ mode: mode.name, what: c.what, rtt, ours: t.ours[rtt], ref: t.ref[rtt] });
    }
    used.push(
      `${mode.name}: the engine's first call of each kind opened connections to the double: h2 ${seen.h2}, ` +
        `HTTP/1.1 ${seen.http1}; its requests went as ${seen.streams} HTTP/2 streams, ${seen.requests} HTTP/1.1 requests`,
    );
  } finally {
    await scope.cleanup();
  }
}

const pad = (v, n) => String(v).padStart(n);
// Round trips a call spends at 50 ms: its time there less its time at 0 ms, over 50 ms. What the
// engine and the double spend on their own is then not counted as network.
const base = (r) => rows.find((o) => o.rtt === 0 && o.mode === r.mode && o.what === r.what);
const trips = (r, side) => (r[side].ms - base(r)[side].ms) / r.rtt;
console.log(
  `API round trips through the delaying proxy, median of ${runs} warm calls after ${warmup}, ${new Date().toISOString().slice(0, 10)}\n` +
    `engine: ${process.env.TOLVANE_ENGINE}\n`,
);
console.log(
  `${'double'.padEnd(15)}${'call'.padEnd(38)}${pad('rtt', 4)}${pad('engine ms', 11)}${pad('conn/call', 11)}` +
    `${pad('floor ms', 10)}${pad('conn/call', 11)}${pad('ratio', 7)}${pad('round trips: engine', 21)}${pad('floor', 7)}`,
);
for (const r of rows) {
  console.log(
    `${r.mode.padEnd(15)}${r.what.padEnd(38)}${pad(r.rtt, 4)}${pad(r.ours.ms.toFixed(1), 11)}${pad(r.ours.newConnections.toFixed(2), 11)}` +
      `${pad(r.ref.ms.toFixed(1), 10)}${pad(r.ref.newConnections.toFixed(2), 11)}${pad((r.ours.ms / r.ref.ms).toFixed(2), 7)}` +
      `${pad(r.rtt ? trips(r, 'ours').toFixed(2) : '-', 21)}${pad(r.rtt ? trips(r, 'ref').toFixed(2) : '-', 7)}`,
  );
}
console.log(`\n${used.join('\n')}`);

const check = (label, ok, value) => console.log(`  ${label.padEnd(66)}${pad(value, 7)}  ${ok ? 'met' : 'NOT met'}`);
console.log('\ntargets at 50 ms (round trips as above):');
for (const r of rows.filter((o) => o.rtt === 50)) {
  const limit = r.what.startsWith('ListPods') ? 1.2 : 3.3;
  check(`${r.mode}, ${r.what} <= ${limit}`, trips(r, 'ours') <= limit, trips(r, 'ours').toFixed(2));
}
const most = Math.max(...rows.map((r) => r.ours.newConnections));
check('warm calls open no new connection (most per call, any row)', most === 0, most.toFixed(2));
