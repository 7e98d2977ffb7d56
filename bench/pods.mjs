// Pod benchmarks through the engine (not run by CI), both in one run:
//
//  1. ListPods of every pod (10,000 generated beside the sample cluster's) over gRPC-Web on
//     HTTP/2, rows decoded by the client, against `kubectl get pods -A` (its default table) on
//     the same Kubernetes API double: wall time of each, and peak memory of each (the engine's
//     VmHWM, kubectl's maximum resident set). Target: at most a third of kubectl's time and memory.
//  2. A followed log that the double writes as fast as the connection takes it: lines per
//     second reaching an HTTP/2 client. Target: at least 200,000 lines/s.
//
//   node bench/pods.mjs     # BENCH_ENGINE (default build/tolvane-kubernetes, a RelWithDebInfo
//                           # build), BENCH_PODS (10000), BENCH_RUNS (3), BENCH_LINES (1000000)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.TOLVANE_ENGINE ||= process.env.BENCH_ENGINE || path.join(root, 'build', 'tolvane-kubernetes');
const { startKubeDouble } = await import(path.join(root, 'tests/doubles/kube_api/launch.mjs'));
const { fileScope, startServingEngine } = await import(path.join(root, 'tests/e2e/lib/engine.mjs'));
const { engineClient } = await import(path.join(root, 'tests/e2e/lib/proto.mjs'));

const pods = Number(process.env.BENCH_PODS || 10000);
const runs = Number(process.env.BENCH_RUNS || 3);
const lines = Number(process.env.BENCH_LINES || 1000000);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const mb = (kb) => (kb / 1024).toFixed(1);
const hwmKb = (pid) => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const rssKb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

const scope = fileScope();
try {
  const kube = await startKubeDouble(['--generate-pods', String(pods)]);
  scope.after(() => kube.stop());
  const engine = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig } });
  const client = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
  scope.after(() => client.close());

  // ---- 1. ListPods against kubectl ----
  const idleKb = rssKb(engine.pid);
  const ours = [];
  let listed = 0;
  for (let i = 0; i <= runs; i++) {
    const t0 = process.hrtime.bigint();
    const reply = await client.listPods({});
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    listed = reply.pods.length;
    if (i > 0) ours.push(ms); // the first call warms the connection and the client cache
  }
  const engineHwm = hwmKb(engine.pid);

  const kubectl = [];
  const kubectlKb = [];
  let kubectlRows = 0;
  for (let i = 0; i <= runs; i++) {
    const timeFile = path.join(os.tmpdir(), `tolvane-bench-time-${process.pid}`);
    const t0 = process.hrtime.bigint();
    const out = spawnSync('/usr/bin/time', ['-f', '%M', '-o', timeFile, 'kubectl', '--kubeconfig', kube.kubeconfig, 'get', 'pods', '-A'], {
      maxBuffer: 1 << 30,
    });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (out.status !== 0) throw new Error(`kubectl failed: ${out.stderr}`);
    kubectlRows = out.stdout.toString().trim().split('\n').length - 1;
    if (i > 0) {
      kubectl.push(ms);
      kubectlKb.push(Number(fs.readFileSync(timeFile, 'utf8').trim().split('\n').at(-1)));
    }
    fs.rmSync(timeFile, { force: true });
  }
  if (kubectlRows !== listed) throw new Error(`kubectl shows ${kubectlRows} pods, ListPods ${listed}`);

  console.log(`ListPods of every pod (${listed}), median of ${runs} runs, ${os.cpus().length} cores, ${new Date().toISOString().slice(0, 10)}`);
  console.log(`${''.padEnd(44)}${'wall ms'.padStart(10)}${'peak MB'.padStart(10)}`);
  console.log(`${'engine ListPods, gRPC-Web over HTTP/2'.padEnd(44)}${median(ours).toFixed(0).padStart(10)}${mb(engineHwm).padStart(10)}`);
  console.log(`${'kubectl get pods -A'.padEnd(44)}${median(kubectl).toFixed(0).padStart(10)}${mb(median(kubectlKb)).padStart(10)}`);
  console.log(
    `engine / kubectl: time ${(median(ours) / median(kubectl)).toFixed(2)}, memory ${(engineHwm / median(kubectlKb)).toFixed(2)}` +
      ` (target: at most 0.33 each); engine idle RSS before the calls ${mb(idleKb)} MB`,
  );

  // ---- 2. A followed log as fast as it comes ----
  const controller = new AbortController();
  const stream = client.getPodLogs(
    { namespace: 'demo', pod: 'api-5f6d7c8b9-x2x4z', container: 'log-shipper', follow: true, tailLines: 1 },
    { signal: controller.signal },
  );
  const iterator = stream[Symbol.asyncIterator]();
  await iterator.next(); // the history line: the follow is open
  let received = 0;
  const t0 = process.hrtime.bigint();
  await kube.control('POST', 'logs', { namespace: 'demo', pod: 'api-5f6d7c8b9-x2x4z', container: 'log-shipper', flood: lines });
  while (received < lines) {
    const { value, done } = await iterator.next();
    if (done) throw new Error(`the log ended after ${received} lines`);
    if (value.chunk.case === 'line') received++;
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  controller.abort();
  console.log();
  console.log(
    `followed log over HTTP/2: ${received} lines in ${seconds.toFixed(2)} s = ${Math.round(received / seconds)} lines/s` +
      ` (target: at least 200000); engine VmHWM now ${mb(hwmKb(engine.pid))} MB`,
  );
} finally {
  await scope.cleanup();
}
