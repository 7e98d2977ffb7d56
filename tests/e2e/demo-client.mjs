#!/usr/bin/env node
// A small gRPC-Web client for the demo: it finds the engine through its runtime files, calls a
// few methods and prints what they answer.
//
//   node demo-client.mjs <runtime dir>
import fs from 'node:fs';
import path from 'node:path';
import { ConnectError, Code } from '@connectrpc/connect';
import { engineClient } from './lib/proto.mjs';
import { request } from './lib/raw.mjs';

const runtime = process.argv[2];
if (!runtime) {
  process.stderr.write('usage: demo-client.mjs <runtime dir>\n');
  process.exit(2);
}
const file = (name) => path.join(runtime, name);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The served certificate when the engine fetched one, else its local authority.
function trustAnchor() {
  for (const name of ['engine-fullchain.pem', 'ca-cert.pem']) {
    if (fs.existsSync(file(name))) return { name, pem: fs.readFileSync(file(name)) };
  }
  return undefined;
}

// Waits until the engine answers over TLS: the endpoint file comes before the certificate.
async function connectInfo() {
  const endpoint = new URL(fs.readFileSync(file('appserver.endpoint'), 'utf8'));
  const port = Number(endpoint.port);
  for (let attempt = 0; ; attempt++) {
    const anchor = trustAnchor();
    if (anchor) {
      try {
        const r = await request({ port, ca: anchor.pem, http: '2', method: 'GET', path: '/tolvane/handshake', servername: endpoint.hostname });
        if (r.status === 200) return { endpoint, port, anchor, token: r.body.toString() };
      } catch (e) {
        if (attempt >= 150) throw e;
      }
    }
    if (attempt >= 150) throw new Error('the engine did not answer within 30 seconds');
    await sleep(200);
  }
}

const show = (label, value) => process.stdout.write(`  ${label.padEnd(16)} ${value}\n`);

// A failed call is shown as its status; the demo goes on.
async function shown(label, call, describe) {
  try {
    show(label, describe(await call()));
  } catch (e) {
    if (!(e instanceof ConnectError)) throw e;
    show(label, `status ${e.code} (${Code[e.code]}): ${e.rawMessage}`);
  }
}

const clusterLine = (c) =>
  `${c.current ? '*' : ' '} ${c.context}: cluster ${c.cluster || '-'} at ${c.server || '-'}, namespace ${c.namespace || '-'}, ` +
  `user ${c.user || '-'}${c.connected ? ', connected' : ''}${c.readOnly ? ', read-only' : ''}`;

// The contexts of the engine's kubeconfig, and the current one probed.
async function clusterCalls(client) {
  await shown('ListClusters', () => client.listClusters({}), (r) =>
    [`${r.clusters.length} cluster(s)`, ...r.clusters.map((c) => `${' '.repeat(19)}${clusterLine(c)}`)].join('\n'),
  );
  await shown('GetContext', () => client.getContext({}), (r) => r.context || '(no current context)');
  await shown('ConnectCluster', () => client.connectCluster({}), (r) =>
    r.ok ? `connected, server ${r.serverVersion || '(version unknown)'}` : `failed: ${r.error}`,
  );
  await shown('ClusterHealth', () => client.clusterHealth({}), (r) =>
    r.healthy
      ? `healthy, server ${r.serverVersion}, ${r.nodesReady} of ${r.nodesTotal} node(s) ready`
      : `not healthy: ${r.error}`,
  );
}

async function main() {
  const { endpoint, port, anchor, token } = await connectInfo();
  const fromFile = fs.readFileSync(file('handshake.token'), 'utf8');
  process.stdout.write(`\ndemo client → ${endpoint.origin} (trusting ${anchor.name}; token from /tolvane/handshake ${token === fromFile ? 'matches' : 'DIFFERS FROM'} handshake.token)\n`);

  const client = engineClient({ port, ca: anchor.pem, token, httpVersion: '2', host: endpoint.hostname });
  try {
    const session = await client.createSession({});
    show('CreateSession', `session ${session.sessionId}, user ${session.user}, engine build ${session.engineBuild}, compatible ${session.compatible}`);

    const update = await client.getUpdateStatus({});
    show('GetUpdateStatus', `running ${update.currentVersion}, staged ${update.updateStaged ? update.stagedVersion : '(nothing)'}`);

    await clusterCalls(client);

    const set = await client.cacheSet({ key: 'demo', value: `hello at ${new Date().toISOString()}` });
    show('CacheSet', `ok ${set.ok}, refreshed at ${set.refreshedAt}`);
    const got = await client.cacheGet({ key: 'demo' });
    show('CacheGet', `found ${got.found}: "${got.value}"`);
  } finally {
    client.close();
  }
}

main().catch((e) => {
  process.stderr.write(`demo client: ${e.message}\n`);
  process.exit(1);
});
