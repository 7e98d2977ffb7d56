// Node and metrics benchmark (not run by CI): ListNodes and GetMetrics (pods of every
// namespace) through the engine against `kubectl get nodes` and `kubectl top pods -A`, all on
// one Kubernetes API double with generated nodes, pods and usage.
//
//   node bench/nodes_metrics.mjs    # TOLVANE_ENGINE (default build/tolvane-kubernetes, a
//                                   # RelWithDebInfo build); BENCH_NODES (5000), BENCH_PODS
//                                   # (50000) and BENCH_RUNS (5) override
//
// Each engine figure is one call's wall time at the client, from request to the last row
// decoded, on a warm engine (the engine is a long-lived server; its client for the context is
// made by the warm-up round). Each kubectl figure is the whole process, as a user runs it.
// The runs alternate so that both meet the same machine; the first round only warms up.
//
// Target: at most a third of kubectl's time.
import { spawnSync } from 'node:child_process';
import os from 'node:os';
import { startKubeDouble } from '../tests/doubles/kube_api/launch.mjs';
import { fileScope, startServingEngine } from '../tests/e2e/lib/engine.mjs';
import { engineClient } from '../tests/e2e/lib/proto.mjs';

const nodes = Number(process.env.BENCH_NODES || 5000);
const pods = Number(process.env.BENCH_PODS || 50000);
const runs = Number(process.env.BENCH_RUNS || 5);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const elapsedMs = async (fn) => {
  const t0 = process.hrtime.bigint();
  const out = await fn();
  return { ms: Number(process.hrtime.bigint() - t0) / 1e6, out };
};

const scope = fileScope();
try {
  const args = ['--generate-nodes', String(nodes), '--generate-pods', String(pods), '--generate-metrics'];
  const kube = await startKubeDouble(args, { timeoutMs: 300000 });
  scope.after(() => kube.stop());
  const engine = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig } });
  const client = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
  scope.after(() => client.close());

  const kubectl = (argv) => {
    const r = spawnSync('kubectl', ['--kubeconfig', kube.kubeconfig, ...argv], {
      encoding: 'utf8',
      maxBuffer: 1 << 30,
    });
    if (r.status !== 0) throw new Error(`kubectl ${argv.join(' ')}: ${r.stderr}`);
    return r.stdout.trimEnd().split('\n').length - 1; // rows without the header
  };
  const cases = [
    ['engine ListNodes', async () => (await client.listNodes({ context: 'double' })).nodes.length],
    ['kubectl get nodes', async () => kubectl(['get', 'nodes'])],
    ['engine GetMetrics (pods, all namespaces)', async () => (await client.getMetrics({ context: 'double', scope: 'pods' })).items.length],
    ['kubectl top pods -A', async () => kubectl(['top', 'pods', '-A'])],
  ];

  const times = new Map(cases.map(([name]) => [name, []]));
  const rows = new Map();
  for (let round = 0; round <= runs; round++) {
    for (const [name, fn] of cases) {
      const { ms, out } = await elapsedMs(fn);
      rows.set(name, out);
      if (round > 0) times.get(name).push(ms);
    }
  }

  const line = (a, b, c) => console.log(a.padEnd(44) + String(b).padStart(10) + String(c).padStart(10));
  console.log(`\n${nodes} generated nodes, ${pods} generated pods with usage, median of ${runs} runs, ${os.cpus().length} cores`);
  line('', 'wall ms', 'rows');
  for (const [name] of cases) line(name, median(times.get(name)).toFixed(0), rows.get(name));
  const ratio = (a, b) => (median(times.get(a)) / median(times.get(b))).toFixed(2);
  console.log(`\nListNodes / kubectl get nodes: ${ratio('engine ListNodes', 'kubectl get nodes')}`);
  console.log(
    `GetMetrics / kubectl top pods -A: ${ratio('engine GetMetrics (pods, all namespaces)', 'kubectl top pods -A')}`,
  );
  console.log('(target: at most 0.33 each)');
} finally {
  await scope.cleanup();
}
