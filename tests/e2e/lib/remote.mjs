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

// Times each of `calls` (name: function) at each round trip of `rtts`, taking turns call by call
// (every name at every round trip, then again), so that all of them see the same machine:
// `warmup` turns untimed, then `runs` timed. Gives, by name and round trip, the median time (ms)
// and the connections the proxy accepted per timed call.
export async function timeTurns(remote, calls, { rtts = [0, 50], runs = 9, warmup = 2 } = {}) {
  const out = {};
  for (const name of Object.keys(calls)) {
    out[name] = {};
    for (const rtt of rtts) out[name][rtt] = { times: [], opened: 0 };
  }
  try {
    for (let turn = 0; turn < warmup + runs; turn++) {
      for (const rtt of rtts) {
        remote.setRtt(rtt);
        for (const [name, call] of Object.entries(calls)) {
          const before = remote.proxy.stats().accepted;
          const t0 = process.hrtime.bigint();
          await call();
          const ms = Number(process.hrtime.bigint() - t0) / 1e6;
          if (turn < warmup) continue;
          out[name][rtt].times.push(ms);
          out[name][rtt].opened += remote.proxy.stats().accepted - before;
        }
      }
    }
  } finally {
    remote.setRtt(0);
  }
  for (const byRtt of Object.values(out)) {
    for (const r of Object.values(byRtt)) {
      r.ms = median(r.times);
      r.newConnections = r.opened / runs;
    }
  }
  return out;
}
