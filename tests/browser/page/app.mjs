// The hosted page: does what the browser client does, with the gRPC-Web transport of
// connect-web, and shows each answer in the page. The query names the engine and the run:
//   ?engine=https://HOST:PORT            a signed-in client (handshake, session, sealed calls)
//   ?engine=...&mode=foreign&token=T     a page whose origin the engine does not allow
import { createFileRegistry, fromBinary } from '@bufbuild/protobuf';
import { FileDescriptorSetSchema } from '@bufbuild/protobuf/wkt';
import { ConnectError, createClient } from '@connectrpc/connect';
import { createGrpcWebTransport } from '@connectrpc/connect-web';
import descriptorSet from 'tolvane:descriptor-set';
import { clientKeys, fromBase64, toBase64 } from './seal.mjs';
import { sealedFetch } from './sealed_fetch.mjs';

const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fromBase64(descriptorSet)));
const Kubernetes = registry.getService('tolvane.kubernetes.v1.Kubernetes');
const params = new URLSearchParams(location.search);
const engine = params.get('engine');
document.getElementById('origin').textContent = `served from ${location.origin}`;

function show(id, text) {
  let row = document.getElementById(id);
  if (!row) {
    const dl = document.getElementById('answers');
    const dt = dl.appendChild(document.createElement('dt'));
    dt.textContent = id;
    row = dl.appendChild(document.createElement('dd'));
    row.id = id;
  }
  row.textContent = text;
}

// How a failed call looks: the gRPC status code and message as the engine sent them.
const failure = (e) => (e instanceof ConnectError ? `status ${e.code}: ${e.rawMessage}` : `error: ${e}`);

function client({ token, session, counts }) {
  const transport = createGrpcWebTransport({
    baseUrl: engine,
    fetch: session ? sealedFetch(session, counts) : undefined,
    interceptors: [
      (next) => (req) => {
        if (token !== undefined) req.header.set('x-tolvane-local-token', token);
        return next(req);
      },
    ],
  });
  return createClient(Kubernetes, transport);
}

async function signedIn() {
  const handshake = await fetch(`${engine}/tolvane/handshake`);
  const token = await handshake.text();
  show('handshake', `${handshake.status} ${handshake.headers.get('content-type')}, token of ${token.length} characters`);

  const keys = await clientKeys();
  const created = await client({ token }).createSession({
    clientVersion: { major: 1, minor: 3 },
    clientPub: toBase64(keys.pub),
  });
  const enginePub = fromBase64(created.enginePub);
  show('session', `${created.compatible ? 'compatible' : 'incompatible'}, engine ${created.engineBuild}, engine key of ${enginePub.length} bytes`);
  show('session-id', created.sessionId);

  const counts = { sealed: 0, opened: 0 };
  const sealed = client({ token, session: { id: created.sessionId, enginePub, keys }, counts });

  const clusters = await sealed.listClusters({});
  show('clusters', clusters.clusters.map((c) => `${c.context}${c.current ? ' (current)' : ''} ${c.server}`).join('; '));

  const connect = await sealed.connectCluster({ context: 'double' });
  show('connect', connect.ok ? `connected to ${connect.serverVersion}` : `not connected: ${connect.error}`);

  const health = await sealed.clusterHealth({ context: 'double-token' });
  show('health', `${health.healthy ? 'healthy' : 'unhealthy'} ${health.serverVersion}, ${health.nodesReady} of ${health.nodesTotal} nodes ready`);

  // A server stream: each message is opened as it arrives.
  const lines = [];
  try {
    for await (const chunk of sealed.getPodLogs({ context: 'double', namespace: 'default', pod: 'hello', container: 'hello' })) {
      if (chunk.chunk.case === 'line') lines.push(chunk.chunk.value.text);
      else if (chunk.chunk.case === 'notice') lines.push(`notice: ${chunk.chunk.value.text}`);
      show('logs', lines.join(' | '));
    }
    show('logs-end', `ended after ${lines.length} messages`);
  } catch (e) {
    show('logs-end', failure(e));
  }

  show('sealing', `${counts.sealed} requests sealed, ${counts.opened} replies opened`);

  try {
    await client({}).listClusters({});
    show('no-token', 'answered without the token');
  } catch (e) {
    show('no-token', failure(e));
  }
}

// From an origin the engine does not allow, even a page that holds the token gets no answer.
async function foreign() {
  try {
    const r = await fetch(`${engine}/tolvane/handshake`);
    show('foreign-handshake', `answered ${r.status}`);
  } catch (e) {
    show('foreign-handshake', `refused: ${e.name}`);
  }
  try {
    await client({ token: params.get('token') }).listClusters({});
    show('foreign-call', 'answered');
  } catch (e) {
    show('foreign-call', failure(e));
  }
}

(params.get('mode') === 'foreign' ? foreign() : signedIn()).then(
  () => (document.body.dataset.state = 'done'),
  (e) => {
    show('error', failure(e));
    document.body.dataset.state = 'failed';
  },
);
