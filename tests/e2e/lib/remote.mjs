// The Kubernetes API double as a distant server: behind the delaying proxy, with a kubeconfig
// whose server is the proxy. Shared by the keep-alive tests and the round-trip benchmark.
import fs from 'node:fs';
import path from 'node:path';
import YAML from 'yaml';
import { startDelayProxy } from '../../doubles/delay_proxy.mjs';
import { startKubeApi } from './doubles.mjs';
import { tempDir } from './engine.mjs';

// `http2`: the double offers HTTP/2 beside HTTP/1.1 (else HTTP/1.1 only). `rttMs`: the round
// trip the proxy adds (half of it each way). `args`: more options of the double.
// Gives { kube, proxy, kubeconfig, context, setRtt(ms) }; all of it ends with `scope`.
export async function startRemoteKubeApi(scope, { http2 = false, rttMs = 0, args = [] } = {}) {
  const kube = await startKubeApi(scope, [...(http2 ? ['--http2'] : []), ...args]);
  const proxy = await startDelayProxy({ port: kube.port, delayMs: rttMs / 2 });
  scope.after(() => proxy.close());
  // The double's certificate names 127.0.0.1, so the proxy's address verifies as the server's.
  const config = YAML.parse(fs.readFileSync(kube.kubeconfig, 'utf8'));
  for (const c of config.clusters) c.cluster.server = `https://127.0.0.1:${proxy.port}`;
  const kubeconfig = path.join(tempDir(scope, 'tolvane-remote-'), 'kubeconfig');
  fs.writeFileSync(kubeconfig, YAML.stringify(config), { mode: 0o600 });
  return { kube, proxy, kubeconfig, context: kube.context, setRtt: (ms) => proxy.setDelay(ms / 2) };
}

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// Runs `call` `warmup` times, then `runs` times one after the other; gives the median time of
// the timed runs (ms) and the connections the proxy accepted during them, per call.
export async function timeCalls(proxy, call, { runs = 9, warmup = 2 } = {}) {
  for (let i = 0; i < warmup; i++) await call();
  const before = proxy.stats().accepted;
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    await call();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return { ms: median(times), times, newConnections: (proxy.stats().accepted - before) / runs };
}
