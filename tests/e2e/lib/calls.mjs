// What most end-to-end files need around calls: an engine on the API double, a client per HTTP
// version and the check of a failed call's status.
import assert from 'node:assert/strict';
import { ConnectError } from '@connectrpc/connect';
import { startKubeApi } from './doubles.mjs';
import { startServingEngine } from './engine.mjs';
import { engineClient } from './proto.mjs';

export const HTTP_VERSIONS = ['1.1', '2'];

// A client of `engine` per HTTP version, keyed by version.
export function clientsOf(engine, versions = HTTP_VERSIONS) {
  return Object.fromEntries(
    versions.map((httpVersion) => [httpVersion, engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion })]),
  );
}

// The Kubernetes API double with its sample cluster, an engine serving on its kubeconfig, and a
// client of that engine per HTTP version; all stop with `scope`.
export async function startOnKubeApi(scope) {
  const kube = await startKubeApi(scope);
  const engine = await startServingEngine(scope, { env: { KUBECONFIG: kube.kubeconfig } });
  return { kube, engine, clients: clientsOf(engine) };
}

export const closeAll = (clients) => Object.values(clients ?? {}).forEach((c) => c.close());

// Awaits `promise` and checks that it failed with status `code` and the text `message` (a
// string, matched whole, or a RegExp).
export async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof ConnectError, String(e));
    assert.equal(e.code, code, e.rawMessage);
    if (message instanceof RegExp) assert.match(e.rawMessage, message);
    else assert.equal(e.rawMessage, message);
    return true;
  });
}
