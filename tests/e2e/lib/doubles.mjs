// The Kubernetes API double and the connector double as the engine's counterparts in the
// end-to-end suite; each ends with the scope that started it.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { ensureCerts } from '../../doubles/kube_api/certs.mjs';
import { startKubeDouble } from '../../doubles/kube_api/launch.mjs';
import { startDouble, tempDir } from './engine.mjs';

// The Kubernetes API double with its sample cluster (see its header for `args`).
export async function startKubeApi(t, args = []) {
  const kube = await startKubeDouble(args);
  t.after(() => kube.stop());
  return kube;
}

// A test CA and a certificate for 127.0.0.1 signed by it: { caFile, certFile, keyFile }.
export function testCa(t) {
  const dir = tempDir(t, 'tolvane-ca-');
  ensureCerts(dir);
  return {
    caFile: path.join(dir, 'ca.pem'),
    certFile: path.join(dir, 'server.pem'),
    keyFile: path.join(dir, 'server.key'),
  };
}

// A loopback port on which nothing listens (taken from the system, then released).
export async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The connector-service double, over HTTPS when `tls` (from testCa) is given. `script()`
// replaces its script (see tests/doubles/connector.mjs); `requests()` gives the requests it
// has seen, each with its body parsed when it is JSON.
export async function startConnector(t, { tls, script = {} } = {}) {
  const dir = tempDir(t, 'tolvane-connector-');
  const scriptFile = path.join(dir, 'script.json');
  const logFile = path.join(dir, 'requests.ndjson');
  const writeScript = (value) => {
    // Whole or not at all: the double reads the file on every request.
    fs.writeFileSync(`${scriptFile}.tmp`, JSON.stringify(value));
    fs.renameSync(`${scriptFile}.tmp`, scriptFile);
  };
  writeScript(script);
  const args = ['--script', scriptFile, '--log', logFile];
  if (tls) args.push('--cert', tls.certFile, '--key', tls.keyFile);
  const { port, child } = await startDouble(t, 'connector.mjs', args);
  const readLog = () =>
    fs.existsSync(logFile)
      ? fs
          .readFileSync(logFile, 'utf8')
          .split('\n')
          .filter((l) => l)
          .map((l) => JSON.parse(l))
      : [];
  return {
    port,
    url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    script: writeScript,
    requests() {
      return readLog()
        .filter((e) => e.n !== undefined)
        .map((e) => {
          let json;
          try {
            json = JSON.parse(e.body);
          } catch {
            json = undefined;
          }
          const headers = {};
          for (let i = 0; i + 1 < e.headers.length; i += 2) headers[e.headers[i].toLowerCase()] = e.headers[i + 1];
          return { ...e, headers, json };
        });
    },
    // The numbers of the requests whose connection has closed.
    closed() {
      return new Set(readLog().filter((e) => e.closed !== undefined).map((e) => e.closed));
    },
    // The bytes written on the connection of request n once it has closed, else undefined.
    bytesWritten(n) {
      return readLog().find((e) => e.closed === n)?.bytesWritten;
    },
    // Ends the double now (a connector that no longer answers).
    stop() {
      if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      return exited;
    },
  };
}
