// What most end-to-end files need around calls: an engine on the API double, a client per HTTP
// version and the check of a failed call's status.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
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

// Waits until `check` holds, asking every `every` ms, for at most `ms`; gives what it gave.
export async function eventually(check, ms, what, every = 100) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, `${what} did not happen within ${ms} ms`);
    await sleep(every);
  }
}

// Polls `progress` until it has not moved for a second and a half (at most 60 s): where the
// source stopped.
export async function stalled(progress) {
  let last = await progress();
  let since = Date.now();
  const deadline = Date.now() + 60000;
  while (Date.now() - since < 1500 && Date.now() < deadline) {
    await sleep(250);
    const now = await progress();
    if (now !== last) {
      last = now;
      since = Date.now();
    }
  }
  return last;
}

// Reads the events of a watch over the double's flood, `pairs` objects each made and deleted,
// and checks they come whole and in order. The engine reports a change seen on the watch (a
// creation too) as MODIFIED.
export async function readFlood(watch, pairs) {
  for (let i = 0; i < pairs; i++) {
    for (const type of ['MODIFIED', 'DELETED']) {
      const event = await watch.next();
      const got = `${event?.type} ${event?.row.ref.name}`;
      if (got !== `${type} flood-${i}`) assert.equal(got, `${type} flood-${i}`);
    }
  }
}

// A server stream read item by item; `cancel()` abandons the call.
export function openStream(call, request) {
  const abort = new AbortController();
  const it = call(request, { signal: abort.signal })[Symbol.asyncIterator]();
  return {
    next: async () => {
      const step = await it.next();
      return step.done ? null : step.value;
    },
    cancel: () => {
      abort.abort();
      it.return?.().catch(() => {});
    },
  };
}
