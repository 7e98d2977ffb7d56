// ListResources benchmark (not run by CI): every ConfigMap of the Kubernetes API double (10,000
// generated beside the sample cluster's) through the engine, over gRPC-Web on HTTP/2, against
// `kubectl get configmaps -A` on the same double. Both in one run, alternating, median of
// BENCH_RUNS (default 5) after one warm-up round each.
//
//   node bench/list_resources.mjs     # BENCH_BUILD_DIR (default build/) holds the release engine;
//                                     # BENCH_CONFIGMAPS (10000) and BENCH_RUNS override
//
// Engine: the wall time of the call as its client sees it, and the engine process's peak
// resident memory (VmHWM, idle memory included) after all its calls. kubectl: the wall time and
// peak resident memory of the whole process (/usr/bin/time). Target: at most a third of
// kubectl's time and memory.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(root, process.env.BENCH_BUILD_DIR || 'build');
process.env.TOLVANE_ENGINE = path.join(buildDir, 'tolvane-kubernetes');
const count = Number(process.env.BENCH_CONFIGMAPS || 10000);
const runs = Number(process.env.BENCH_RUNS || 5);

const { startKubeApi } = await import(path.join(root, 'tests/e2e/lib/doubles.mjs'));
const { fileScope, startServingEngine } = await import(path.join(root, 'tests/e2e/lib/engine.mjs'));
const { engineClient } = await import(path.join(root, 'tests/e2e/lib/proto.mjs'));

const die = (message) => {
  console.error(`bench: ${message}`);
  process.exit(1);
};
if (!fs.existsSync(process.env.TOLVANE_ENGINE)) die(`no engine at ${process.env.TOLVANE_ENGINE}`);
try {
  execFileSync('kubectl', ['version', '--client'], { stdio: 'ignore' });
} catch {
  die('kubectl is needed for the comparison');
}
if (!fs.existsSync('/usr/bin/time')) die('/usr/bin/time is needed (Debian package time)');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const statusKb = (pid, field) => Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const mb = (kb) => (kb / 1024).toFixed(1);

const scope = fileScope();
try {
  const kube = await startKubeApi(scope, ['--generate-configmaps', `${count}:bench`]);
  const engine = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig } });
  const client = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
  const idleKb = statusKb(engine.pid, 'VmRSS');
  const cacheDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-bench-kubectl-'));
  scope.after(() => fs.rmSync(cacheDir, { recursive: true, force: true }));

  const ours = async () => {
    const t0 = process.hrtime.bigint();
    const reply = await client.listResources({ kind: 'ConfigMap', apiVersion: 'v1' });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    return { ms, rows: reply.items.length };
  };
  const kubectl = () =>
    new Promise((resolve, reject) => {
      const timeFile = path.join(cacheDir, 'time');
      const t0 = process.hrtime.bigint();
      const args = ['-f', '%M', '-o', timeFile, 'kubectl', '--kubeconfig', kube.kubeconfig, '--cache-dir', cacheDir, 'get', 'configmaps', '-A', '--no-headers'];
      const child = spawn('/usr/bin/time', args, { stdio: ['ignore', 'pipe', 'inherit'] });
      let rows = 0;
      child.stdout.on('data', (chunk) => {
        for (const byte of chunk) if (byte === 10) rows += 1;
      });
      child.on('exit', (code) => {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        if (code !== 0) return reject(new Error(`kubectl ended with ${code}`));
        resolve({ ms, rows, kb: Number(fs.readFileSync(timeFile, 'utf8').trim().split('\n').at(-1)) });
      });
    });

  const results = { ours: [], kubectl: [] };
  for (let round = 0; round <= runs; round++) {
    const a = await ours();
    const b = await kubectl();
    if (a.rows !== b.rows) die(`the engine listed ${a.rows} ConfigMaps, kubectl ${b.rows}`);
    if (round > 0) {
      results.ours.push(a);
      results.kubectl.push(b);
    }
  }
  const peakKb = statusKb(engine.pid, 'VmHWM');
  client.close();

  const oursMs = median(results.ours.map((r) => r.ms));
  const theirsMs = median(results.kubectl.map((r) => r.ms));
  const theirsKb = median(results.kubectl.map((r) => r.kb));
  const rows = results.ours[0].rows;
  console.log(`\nlist every ConfigMap (${rows}: ${count} generated + the sample cluster's), median of ${runs} runs, ${os.cpus().length} cores, ${new Date().toISOString().slice(0, 10)}`);
  console.log(`${''.padEnd(46)}${'wall ms'.padStart(10)}${'peak RSS MB'.padStart(14)}`);
  console.log(`${'engine ListResources (gRPC-Web, HTTP/2)'.padEnd(46)}${oursMs.toFixed(0).padStart(10)}${mb(peakKb).padStart(14)}`);
  console.log(`${'kubectl get configmaps -A'.padEnd(46)}${theirsMs.toFixed(0).padStart(10)}${mb(theirsKb).padStart(14)}`);
  console.log(`\nengine / kubectl: time ${(oursMs / theirsMs).toFixed(2)}, memory ${(peakKb / theirsKb).toFixed(2)} (target: at most 0.33 each); engine idle RSS ${mb(idleKb)} MB`);
} finally {
  await scope.cleanup();
}
