// A followed log through the engine as fast as it comes (not run by CI; bench/grpc_load.sh runs it).
//
// Starts the Kubernetes API double and the engine, opens GetPodLogs with follow over gRPC-Web on
// HTTP/2, has the double write BENCH_LINES lines to the log as fast as the connection takes them,
// and counts the message frames that reach the client. The client is node's http2 module reading
// the gRPC-Web frames from the data and counting them, without decoding the messages, so that the
// client is not what limits the figure. Prints one line: "lines seconds lines_per_s vmhwm_kb".
//
//   node bench/follow_log.mjs     # BENCH_ENGINE (default build/tolvane-kubernetes), BENCH_LINES (500000)
import http2 from 'node:http2';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.TOLVANE_ENGINE ||= process.env.BENCH_ENGINE || path.join(root, 'build', 'tolvane-kubernetes');
const { startKubeDouble } = await import(path.join(root, 'tests/doubles/kube_api/launch.mjs'));
const { fileScope, startServingEngine } = await import(path.join(root, 'tests/e2e/lib/engine.mjs'));
const { encode, servicePath } = await import(path.join(root, 'tests/e2e/lib/proto.mjs'));

const lines = Number(process.env.BENCH_LINES || 500000);
const target = { namespace: 'demo', pod: 'api-5f6d7c8b9-x2x4z', container: 'log-shipper' };
const hwmKb = (pid) => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

const scope = fileScope();
try {
  const kube = await startKubeDouble();
  scope.after(() => kube.stop());
  const engine = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig } });

  const session = http2.connect(`https://127.0.0.1:${engine.port}`, { ca: engine.ca, servername: 'localhost' });
  scope.after(() => session.destroy());
  const message = encode('LogsRequest', { ...target, follow: true, tailLines: 1 });
  const body = Buffer.alloc(5 + message.length);
  body.writeUInt32BE(message.length, 1);
  message.copy(body, 5);
  const stream = session.request({
    ':method': 'POST',
    ':path': servicePath('GetPodLogs'),
    'content-type': 'application/grpc-web+proto',
    'x-tolvane-local-token': engine.token,
  });
  stream.end(body);

  // Message frames (flag 0) counted as they complete; the first is the one history line.
  let frames = 0;
  let pending = Buffer.alloc(0);
  let need = 5; // bytes of the frame under way that are still to come, its prefix included
  let inPrefix = true;
  let onFrames = () => {};
  stream.on('data', (data) => {
    let at = 0;
    while (at < data.length) {
      if (inPrefix) {
        const take = Math.min(need, data.length - at);
        pending = pending.length ? Buffer.concat([pending, data.subarray(at, at + take)]) : data.subarray(at, at + take);
        at += take;
        need -= take;
        if (need > 0) break;
        if (pending[0] & 0x80) throw new Error(`the log ended: ${pending.toString()}`);
        need = pending.readUInt32BE(1);
        pending = Buffer.alloc(0);
        inPrefix = false;
      }
      const take = Math.min(need, data.length - at);
      at += take;
      need -= take;
      if (need === 0) {
        frames++;
        need = 5;
        inPrefix = true;
      }
    }
    onFrames();
  });
  const until = (count) =>
    new Promise((resolve, reject) => {
      stream.once('error', reject);
      stream.once('end', () => reject(new Error(`the log ended after ${frames} frames`)));
      onFrames = () => {
        if (frames >= count) resolve();
      };
      onFrames();
    });

  await until(1); // the history line: the follow is open
  const t0 = process.hrtime.bigint();
  await kube.control('POST', 'logs', { ...target, flood: lines });
  await until(1 + lines);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`${lines} ${seconds.toFixed(3)} ${Math.round(lines / seconds)} ${hwmKb(engine.pid)}`);
  stream.close();
} finally {
  await scope.cleanup();
}
