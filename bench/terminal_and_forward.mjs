// Port-forward throughput and keystroke round trip through the engine, against the Kubernetes
// API double (not run by CI).
//
//   node bench/terminal_and_forward.mjs      BENCH_BUILD_DIR (default build), BENCH_MB (default 64),
//                                            BENCH_RUNS (default 5), BENCH_KEYS (default 500)
//
// Throughput: BENCH_MB sent through the double's port-forward echo and read back, each byte
// counted once, as
//   - engine:  a TCP client on a StartPortForward local port (client -> engine -> double -> echo);
//   - direct:  the same copy with the client speaking the WebSocket port-forward protocol to the
//              double itself (client -> double -> echo), the reference;
//   - tcp:     the echo server alone, for scale.
// Keystroke: one byte written with WriteExec to an interactive shell (which echoes it) until its
// ExecOutput item arrives, over HTTP/2.
import net from 'node:net';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { startKubeDouble } from '../tests/doubles/kube_api/launch.mjs';
import { fileScope, repoDir, startServingEngine } from '../tests/e2e/lib/engine.mjs';
import { engineClient } from '../tests/e2e/lib/proto.mjs';

const BUILD = process.env.BENCH_BUILD_DIR || 'build';
const MB = Number(process.env.BENCH_MB || 64);
const RUNS = Number(process.env.BENCH_RUNS || 5);
const KEYS = Number(process.env.BENCH_KEYS || 500);
const POD = { namespace: 'demo', pod: 'web-7d9f8c6b5d-4xk2p', podPort: 80 };
const CHUNK = 64 * 1024;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

// Writes `total` bytes in chunks as the socket drains and resolves once as many came back.
function copyThrough(write, onData, total) {
  return new Promise((resolve) => {
    const chunk = Buffer.alloc(CHUNK, 0x61);
    let got = 0;
    const start = performance.now();
    onData((n) => {
      got += n;
      if (got >= total) resolve(performance.now() - start);
    });
    let sent = 0;
    const pump = () => {
      while (sent < total) {
        const n = Math.min(CHUNK, total - sent);
        sent += n;
        if (!write(chunk.subarray(0, n), pump)) return;
      }
    };
    pump();
  });
}

function tcpCopy(port, total) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', async () => {
      const ms = await copyThrough(
        (b, more) => socket.write(b) || (socket.once('drain', more), false),
        (count) => socket.on('data', (d) => count(d.length)),
        total,
      );
      socket.destroy();
      resolve(ms);
    });
  });
}

function websocketCopy(kube, total) {
  return new Promise((resolve, reject) => {
    const ws = kube.websocket(
      `/api/v1/namespaces/${POD.namespace}/pods/${POD.pod}/portforward?ports=${POD.podPort}`,
      ['v4.channel.k8s.io'],
    );
    ws.on('error', reject);
    ws.on('open', async () => {
      const listeners = [];
      let opened = 0;
      ws.on('message', (m) => {
        if (m[0] !== 0) return;
        if (opened++ === 0) return; // the channel's opening port number
        listeners.forEach((f) => f(m.length - 1));
      });
      const ms = await copyThrough(
        (b, more) => {
          ws.send(Buffer.concat([Buffer.from([0]), b]));
          if (ws.bufferedAmount > 4 * CHUNK) {
            const wait = () => (ws.bufferedAmount > CHUNK ? setImmediate(wait) : more());
            setImmediate(wait);
            return false;
          }
          return true;
        },
        (count) => listeners.push(count),
        total,
      );
      ws.close();
      resolve(ms);
    });
  });
}

async function keystrokes(client, context) {
  const it = client.execPod({ context, namespace: 'default', pod: 'hello', command: '', cols: 80, rows: 24 })[
    Symbol.asyncIterator
  ]();
  const started = (await it.next()).value.event;
  const execId = started.value.execId;
  let prompt = '';
  while (!prompt.includes('# ')) prompt += Buffer.from((await it.next()).value.event.value.data).toString();
  const times = [];
  for (let i = 0; i < KEYS + 20; i++) {
    const t0 = performance.now();
    await client.writeExec({ execId, data: Buffer.from('a') });
    let echoed = '';
    while (!echoed.includes('a')) echoed += Buffer.from((await it.next()).value.event.value.data).toString();
    if (i >= 20) times.push(performance.now() - t0); // the first ones warm up
  }
  await client.closeExec({ execId });
  for (let r = await it.next(); !r.done; r = await it.next());
  return times;
}

async function main() {
  const scope = fileScope();
  try {
    const kube = await startKubeDouble();
    scope.after(() => kube.stop());
    const engine = await startServingEngine(scope, {
      exe: path.join(repoDir, BUILD, 'tolvane-kubernetes'),
      env: { KUBECONFIG: kube.kubeconfig },
    });
    const h2 = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
    scope.after(() => h2.close());
    const forward = await h2.startPortForward({ context: kube.context, ...POD, localPort: 0 });
    const total = MB * 1024 * 1024;

    const rows = { engine: [], direct: [], tcp: [] };
    await tcpCopy(forward.localPort, CHUNK * 16); // warm-up
    for (let r = 0; r < RUNS; r++) {
      rows.engine.push(await tcpCopy(forward.localPort, total));
      rows.direct.push(await websocketCopy(kube, total));
      rows.tcp.push(await tcpCopy(kube.echoPort, total));
    }
    const rate = (ms) => (MB / (ms / 1000)).toFixed(1);
    console.log(`port-forward copy of ${MB} MB each way, median of ${RUNS} runs`);
    console.log('                                          MB/s     ms');
    const line = (name, ms) => console.log(`${name.padEnd(40)}${rate(ms).padStart(6)} ${ms.toFixed(0).padStart(6)}`);
    line('tcp: echo server alone', median(rows.tcp));
    line('direct: WebSocket to the double', median(rows.direct));
    line('engine: StartPortForward local port', median(rows.engine));
    console.log(`engine / direct: ${(median(rows.direct) / median(rows.engine)).toFixed(2)}`);

    const times = await keystrokes(h2, kube.context);
    console.log(
      `\nkeystroke round trip (WriteExec -> ExecOutput), ${KEYS} keys, HTTP/2: ` +
        `median ${median(times).toFixed(3)} ms, p90 ${pct(times, 0.9).toFixed(3)} ms, p99 ${pct(times, 0.99).toFixed(3)} ms`,
    );
    await h2.stopPortForward({ id: forward.id });
  } finally {
    await scope.cleanup();
  }
}

await main();
