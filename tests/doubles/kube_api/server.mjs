// A Kubernetes API server double for tests and the demo: HTTPS on 127.0.0.1, a sample cluster
// from fixture files, and answers shaped as a real API server shapes them.
//
//   node server.mjs [--fixtures DIR|none] [--port N] [--token T]... [--basic USER:PASSWORD]
//                   [--cert-dir DIR] [--dir DIR] [--context NAME] [--bookmark-ms N]
//                   [--history N] [--delay-ms N] [--fault JSON]... [--fail-group GROUP]...
//                   [--generate-pods N[:NAMESPACE]] [--generate-nodes N] [--generate-metrics]
//                   [--generate-configmaps N[:NAMESPACE]] [--classic-discovery] [--http2] [--stay]
//
// --http2: offer HTTP/2 (ALPN "h2") beside HTTP/1.1, as an API server does; without it, HTTP/1.1
// only. Exec and port-forward upgrades are served on HTTP/1.1 connections either way.
//
// Prints one JSON line when it listens:
//   {"port","server","ca","kubeconfig","context","token","clientCert","clientKey","dir","echoPort"}
// and ends when its standard input closes (unless --stay), or on SIGTERM.
//
// Authentication: the client certificate from the kubeconfig (CN kubernetes-admin), a bearer
// token (--token, or the generated one), or basic credentials when --basic is given. Anything
// else gets 401.
//
// Control endpoints (no authentication, JSON), under /__double/:
//   GET    requests[?since=SEQ]   the requests seen (method, path, query, headers, user, status,
//                                  `time` it came and `ended` when its answer closed, and the body
//                                  of those that send one)
//   DELETE requests               forget them
//   GET|POST|DELETE faults        list, add (one rule or a list), clear fault rules:
//          { method?, path, watch?, continue?, limit?, times?, status?, reason?, message?, delayMs?,
//            drop?: true, cutAfterBytes?, dropAfterMs?, dropAfterEvents?, endAfterMs?, goneEvent?: true,
//            holdHeaders?: true, bookmarkAtStart?: true, staleEvent?: true, lineBytes?,
//            repeatContinue?: true, hang?: true, goaway?: true }
//          path: exact, "prefix*", or "^regex". continue: true matches only requests that carry a
//          continue token, false only those that do not; limit: the same for a limit. cutAfterBytes: the answer is sent up to that many
//          bytes of its body, then the connection is cut. dropAfterMs: a followed log, a watch or
//          an exec connection is cut that long after it began; dropAfterEvents: a watch is cut
//          after that many events; endAfterMs: a watch ends cleanly that long after it began (0:
//          at once, empty); goneEvent: a watch answers one ERROR event with a 410 and ends;
//          holdHeaders: a watch's headers go out only with its first byte or its end (as nginx
//          without buffering does), with dropAfterMs a quiet watch's come only with its cut;
//          bookmarkAtStart: a watch sends one BOOKMARK at its own resourceVersion and ends;
//          staleEvent: a watch sends one MODIFIED of an object "stale" at a resourceVersion older
//          than its own and ends; lineBytes: a watch writes one line of that many bytes, without
//          its end, as fast as the connection takes it, then ends. repeatContinue: a list page
//          asked with a continue token carries that same token on. On HTTP/2 a cut resets the request's stream, not the
//          connection. hang: the request (an upgrade too) is never answered; its connection stays
//          until the client closes it (counted as `hung` in state). goaway (HTTP/2): the
//          connection is sent GOAWAY naming the stream before this one as the last it processed,
//          so the request is refused unprocessed; the streams before it finish, then the
//          connection closes. On HTTP/1.1 goaway cuts the connection without an answer.
//   GET    connections           the connections the API's clients made (control requests left
//                                 out): {accepted, open, alpn: {h2, "http/1.1"}, streams (HTTP/2
//                                 requests), requests (HTTP/1.1 requests and upgrades), idleCloseMs}
//   POST   connections {idleCloseMs?, goaway?, kill?}   idleCloseMs: from now on close a
//                                 connection that has had no request in flight for that long
//                                 (HTTP/2: GOAWAY, then the close; 0 or null: never, the default);
//                                 goaway: "graceful" sends every HTTP/2 connection GOAWAY naming
//                                 the last stream it has seen (those in flight finish, then it
//                                 closes), "error" sends GOAWAY with INTERNAL_ERROR and closes it
//                                 at once (the streams in flight fail); kill: every connection is
//                                 closed now, without a word
//   POST   fail-group {group, failing}   make a group's discovery and requests answer 503 (its
//                                 aggregated discovery entry is then Stale and empty)
//   POST   discovery {aggregated}  serve aggregated discovery (apidiscovery.k8s.io v2 and
//                                 v2beta1) to clients that ask for it, or only the classic documents
//   POST   tokens {token, user?, remove?}  accept another bearer token, or stop accepting one
//   POST   logs {namespace, pod, container?, lines?, previous?, end?, flood?, width?, follow?}
//          append lines (texts, or {base64} for exact bytes) / end the log / write `flood` numbered
//          lines to its followers as fast as each connection takes them (texts padded to `width`
//          characters) / follow: {lines, intervalMs} the lines the container keeps writing while
//          followed, one every intervalMs (a busy log)
//   POST   watch-flood {namespace, count, width?}   create and delete `count` ConfigMaps
//          "flood-<i>" (data padded to `width` bytes) one after the other, going on only while
//          every open watch's connection takes what it is sent; answers at once (progress: state)
//   GET    exec                  exec sessions (command, tty, resizes, stdin bytes, exit code)
//   POST   exec {command, stdout?, stderr?, exitCode?, delayMs?, echoStdin?, namespace?, pod?,
//                flood?: {count, width?}}   flood: numbered stdout lines written as the
//                connection takes them (the session's floodSent counts them)
//   POST   exec-protocols {protocols?}   accept only these exec subprotocols (none given: all)
//   GET    portforward           port-forward sessions
//   POST   portforward {port, data?, error?, namespace?, pod?}   a WebSocket forward to this pod
//                                port sends "data", then "error" on the error channel, and closes
//   POST   compact               forget the event history (older watches and continues get 410)
//   POST   bookmark              send a bookmark to every watch that allows them
//   POST   close-watches {drop?} end every open watch (or cut its connection)
//   POST   ticker {namespace, intervalMs?, stop?}   every intervalMs (default 10) the ConfigMap
//                                 "ticker" and the Event "ticker.tick" of the namespace change, so
//                                 that their watches get an event each time; stop: no more changes
//   GET    state                 resourceVersion, compacted resourceVersion, open watches, log
//                                 followers, open exec and port-forward connections, flood lines written to log
//                                 followers, ConfigMaps created by watch-flood, requests held by `hang`
//                                 whose connection is still open
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Duplex } from 'node:stream';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import YAML from 'yaml';
import { ensureCerts } from './certs.mjs';
import { ApiError, errors, errorStatus, statusObject } from './errors.mjs';
import { EXEC_PROTOCOLS, Shell, addFiles, defaultFiles, serveExec } from './exec.mjs';
import { loadFixtures } from './fixtures.mjs';
import { openApiDocument, openApiRoot } from './openapi.mjs';
import { PodLogs } from './logs.mjs';
import {
  PORTFORWARD_WS_PROTOCOLS,
  SPDY_TUNNEL_PROTOCOL,
  parsePorts,
  serveSpdyPortForward,
  serveWebSocketPortForward,
} from './portforward.mjs';
import { Registry } from './resources.mjs';
import { parseFieldSelector, parseLabelSelector, selectorMatches } from './selectors.mjs';
import { Store, normalize, rfc3339 } from './store.mjs';
import { toTable, wantedTransform } from './tables.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const VERSION = {
  major: '1',
  minor: '32',
  gitVersion: 'v1.32.4',
  gitCommit: '59526cd4867447956156ae3a602fcbac10a2c335',
  gitTreeState: 'clean',
  buildDate: '2025-04-22T16:02:27Z',
  goVersion: 'go1.23.6',
  compiler: 'gc',
  platform: 'linux/amd64',
};
const MAX_BODY = 3 * 1024 * 1024;

const NUMBER_OPTIONS = {
  '--port': 'port',
  '--bookmark-ms': 'bookmarkMs',
  '--history': 'history',
  '--delay-ms': 'delayMs',
  '--generate-nodes': 'generateNodes',
};
const TEXT_OPTIONS = {
  '--fixtures': 'fixtures',
  '--basic': 'basic',
  '--cert-dir': 'certDir',
  '--dir': 'dir',
  '--context': 'context',
};

function parseArgs(argv) {
  const o = {
    tokens: [],
    faults: [],
    failGroups: [],
    fixtures: path.join(HERE, 'fixtures'),
    port: 0,
    context: 'double',
    bookmarkMs: 5000,
    history: 10000,
    delayMs: 0,
    stay: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--stay') o.stay = true;
    else if (a === '--http2') o.http2 = true;
    else if (a === '--generate-metrics') o.generateMetrics = true;
    else if (a === '--classic-discovery') o.classicDiscovery = true;
    else if (NUMBER_OPTIONS[a]) {
      const text = val();
      const n = Number(text);
      if (!/^\d+$/.test(text) || !Number.isSafeInteger(n))
        throw new Error(`${a} needs a whole number, not "${text}"`);
      o[NUMBER_OPTIONS[a]] = n;
    } else if (TEXT_OPTIONS[a]) o[TEXT_OPTIONS[a]] = val();
    else if (a === '--token') o.tokens.push(val());
    else if (a === '--fail-group') o.failGroups.push(val());
    else if (a === '--fault') {
      const text = val();
      try {
        o.faults.push(...[].concat(JSON.parse(text)));
      } catch (e) {
        throw new Error(`--fault needs JSON: ${e.message}`);
      }
    } else if (a === '--generate-pods' || a === '--generate-configmaps') {
      const text = val();
      if (!/^\d+(:[a-z0-9]([-a-z0-9]*[a-z0-9])?)?$/.test(text))
        throw new Error(`${a} needs N[:NAMESPACE], not "${text}"`);
      o[a === '--generate-pods' ? 'generatePods' : 'generateConfigMaps'] = text;
    } else throw new Error(`unknown option ${a}`);
  }
  if (o.bookmarkMs < 10) throw new Error('--bookmark-ms must be at least 10');
  if (o.history < 1) throw new Error('--history must be at least 1');
  if (o.basic !== undefined && !o.basic.includes(':')) throw new Error('--basic needs USER:PASSWORD');
  for (const f of o.faults) if (typeof f?.path !== 'string') throw new Error('a --fault needs a "path"');
  return o;
}

// ---------------------------------------------------------------------------------------------
// The cluster and what the control endpoints change.

function makeWorld(opts) {
  const clock = () => Date.now();
  const registry = new Registry();
  const world = {
    clock,
    registry,
    store: new Store(registry, { historyLimit: opts.history, clock }),
    logs: new PodLogs(clock),
    metrics: { nodes: new Map(), pods: new Map(), window: '20.05s' },
    execScripts: [],
    execProtocols: EXEC_PROTOCOLS,
    forwardScripts: [],
    podFiles: [],
    fileSystems: new Map(),
    sessions: { exec: [], portforward: [] },
    requests: [],
    seq: 0,
    faults: [],
    watches: new Set(),
    upgraded: { exec: 0, portforward: 0 },
    hung: 0,
    connections: { accepted: 0, alpn: { h2: 0, 'http/1.1': 0 }, streams: 0, requests: 0, idleCloseMs: 0, open: new Set() },
    tokens: new Map(),
    basic: null,
    delayMs: opts.delayMs,
    aggregatedDiscovery: !opts.classicDiscovery,
  };
  for (const g of opts.failGroups) registry.failingGroups.add(g);
  world.store.hooks.afterChange.push((info, type, obj) => {
    if (info.kind === 'CustomResourceDefinition') syncCrd(world, type, obj);
  });
  return world;
}

function syncCrd(world, type, crd) {
  const spec = crd.spec || {};
  const names = spec.names || {};
  if (!spec.group || !names.plural || !names.kind) return;
  world.registry.remove(spec.group, names.plural);
  if (type === 'DELETED') {
    world.store.buckets.delete(`${spec.group}|${names.plural}`);
    return;
  }
  for (const v of spec.versions || []) {
    if (v.served === false) continue;
    world.registry.add({
      group: spec.group,
      version: v.name,
      resource: names.plural,
      kind: names.kind,
      singular: names.singular,
      namespaced: spec.scope !== 'Cluster',
      shortNames: names.shortNames,
      categories: names.categories,
      subresources: v.subresources?.status ? ['status'] : [],
      status: !!v.subresources?.status,
      generation: true,
      custom: true,
    });
  }
}

function podFileSystem(world, pod) {
  const key = `${pod.metadata.namespace}/${pod.metadata.name}`;
  if (!world.fileSystems.has(key)) {
    const files = defaultFiles(pod.metadata.name);
    for (const doc of world.podFiles) {
      if (doc.namespace === pod.metadata.namespace && doc.pod === pod.metadata.name) addFiles(files, doc.files);
    }
    world.fileSystems.set(key, files);
  }
  return world.fileSystems.get(key);
}

function podEnv(pod, container, tty) {
  const env = {
    PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
    HOSTNAME: pod.metadata.name,
    HOME: '/root',
    KUBERNETES_SERVICE_HOST: '10.96.0.1',
    KUBERNETES_SERVICE_PORT: '443',
  };
  if (tty) env.TERM = 'xterm';
  const spec = (pod.spec?.containers || []).find((c) => c.name === container);
  for (const e of spec?.env || []) if (typeof e.value === 'string') env[e.name] = e.value;
  return env;
}

function findScript(world, pod, container, text) {
  for (let i = world.execScripts.length - 1; i >= 0; i--) {
    const s = world.execScripts[i];
    if (s.command !== text) continue;
    if (s.namespace && s.namespace !== pod.metadata.namespace) continue;
    if (s.pod && s.pod !== pod.metadata.name) continue;
    if (s.container && s.container !== container) continue;
    return s;
  }
  return undefined;
}

// N more worker nodes, "node-00000" on, ready, for listings of large clusters.
function generateNodes(world, count) {
  const nodeInfo = world.registry.find('', 'v1', 'nodes');
  const created = rfc3339(world.clock() - 30 * 86400 * 1000);
  for (let i = 0; i < count; i++) {
    const name = `node-${String(i).padStart(5, '0')}`;
    world.store.load(nodeInfo, {
      apiVersion: 'v1',
      kind: 'Node',
      metadata: {
        name,
        creationTimestamp: created,
        labels: { 'kubernetes.io/hostname': name, 'kubernetes.io/os': 'linux', 'node-role.kubernetes.io/worker': '' },
      },
      spec: i % 7 === 0 ? { taints: [{ key: 'dedicated', value: 'batch', effect: 'NoSchedule' }] } : {},
      status: {
        capacity: { cpu: '16', memory: '65842216Ki', pods: '110' },
        allocatable: { cpu: '15800m', memory: '64691240Ki', pods: '110' },
        conditions: [
          { type: 'MemoryPressure', status: 'False', reason: 'KubeletHasSufficientMemory' },
          { type: 'Ready', status: 'True', reason: 'KubeletReady' },
        ],
        nodeInfo: { kubeletVersion: 'v1.32.4', osImage: 'Debian GNU/Linux 12 (bookworm)' },
      },
    });
  }
}

// Usage for every node and running pod that has none yet, varied by position.
function generateMetrics(world) {
  const { store, registry, metrics } = world;
  store.all(registry.find('', 'v1', 'nodes')).forEach((node, i) => {
    if (!metrics.nodes.has(node.metadata.name))
      metrics.nodes.set(node.metadata.name, { cpu: `${100000000 + i * 7919}n`, memory: `${2000000 + i * 13}Ki` });
  });
  store.all(registry.find('', 'v1', 'pods')).forEach((pod, i) => {
    const key = `${pod.metadata.namespace}/${pod.metadata.name}`;
    if (metrics.pods.has(key)) return;
    const containers = (pod.spec?.containers || []).map((c, j) => ({
      name: c.name,
      usage: { cpu: `${(i % 900) + j + 1}m`, memory: `${((i * 31) % 500) + 16}Mi` },
    }));
    metrics.pods.set(key, containers);
  });
}

// Adds Namespace `ns` unless the world has it.
function ensureNamespace(world, ns) {
  const info = world.registry.find('', 'v1', 'namespaces');
  if (!world.store.peek(info, undefined, ns))
    world.store.load(info, { apiVersion: 'v1', kind: 'Namespace', metadata: { name: ns } });
}

function generatePods(world, spec) {
  const [countText, ns = 'bench'] = spec.split(':');
  const count = Number(countText);
  const podInfo = world.registry.find('', 'v1', 'pods');
  ensureNamespace(world, ns);
  const nodes = world.store.all(world.registry.find('', 'v1', 'nodes')).map((n) => n.metadata.name);
  const created = rfc3339(world.clock() - 3600 * 1000);
  for (let i = 0; i < count; i++) {
    const name = `load-${String(i).padStart(5, '0')}`;
    world.store.load(podInfo, {
      apiVersion: 'v1',
      kind: 'Pod',
      metadata: {
        name,
        namespace: ns,
        labels: { app: 'load', shard: String(i % 10) },
        creationTimestamp: created,
      },
      spec: {
        nodeName: nodes.length ? nodes[i % nodes.length] : undefined,
        containers: [
          { name: 'app', image: 'registry.example/load:1.0', ports: [{ containerPort: 8080, protocol: 'TCP' }] },
        ],
      },
      status: {
        phase: 'Running',
        podIP: `10.244.${Math.floor(i / 250) % 250}.${(i % 250) + 2}`,
        startTime: created,
        containerStatuses: [
          {
            name: 'app',
            ready: true,
            restartCount: i % 3,
            image: 'registry.example/load:1.0',
            started: true,
            state: { running: { startedAt: created } },
          },
        ],
      },
    });
  }
}

// ConfigMaps of a few keys each, as applications keep their settings.
function generateConfigMaps(world, spec) {
  const [countText, ns = 'bench'] = spec.split(':');
  const count = Number(countText);
  const info = world.registry.find('', 'v1', 'configmaps');
  ensureNamespace(world, ns);
  const created = rfc3339(world.clock() - 3600 * 1000);
  for (let i = 0; i < count; i++) {
    world.store.load(info, {
      apiVersion: 'v1',
      kind: 'ConfigMap',
      metadata: {
        name: `settings-${String(i).padStart(5, '0')}`,
        namespace: ns,
        labels: { app: 'load', shard: String(i % 10) },
        creationTimestamp: created,
      },
      data: {
        'log-level': i % 2 ? 'info' : 'debug',
        replicas: String(i % 5),
        'app.properties': `server.port=${8000 + (i % 100)}\nfeature.flag=${i % 3 === 0}\n`,
      },
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Responses.

function baseHeaders() {
  return {
    'Audit-Id': crypto.randomUUID(),
    'Cache-Control': 'no-cache, private',
    'X-Kubernetes-Pf-Flowschema-Uid': FLOW_UID,
    'X-Kubernetes-Pf-Prioritylevel-Uid': LEVEL_UID,
  };
}
const FLOW_UID = crypto.randomUUID();
const LEVEL_UID = crypto.randomUUID();

function wantsYaml(req) {
  const accept = req.headers.accept || '';
  return /application\/yaml/.test(accept) && !/application\/json|\*\/\*/.test(accept);
}

function checkAccept(req) {
  const accept = req.headers.accept;
  if (!accept) return;
  const types = accept.split(',').map((p) => p.split(';')[0].trim());
  if (!types.some((t) => ['application/json', '*/*', 'application/*', 'application/yaml'].includes(t)))
    throw errors.notAcceptable();
}

// The version of aggregated discovery that an Accept header asks for first ("v2" or
// "v2beta1"), or null when it asks for the classic documents.
function wantedDiscovery(accept = '') {
  for (const part of accept.split(',')) {
    const params = Object.fromEntries(
      part
        .split(';')
        .slice(1)
        .map((p) => p.trim().split('=')),
    );
    const json = part.trim().startsWith('application/json');
    if (json && params.g === 'apidiscovery.k8s.io' && params.as === 'APIGroupDiscoveryList' && ['v2', 'v2beta1'].includes(params.v))
      return params.v;
    if (/^\s*(application\/json|\*\/\*)\s*(;|$)/.test(part) && !params.g) return null;
  }
  return null;
}

function send(req, res, code, obj, headers = {}) {
  if (res.headersSent) {
    res.end();
    return;
  }
  const yaml = wantsYaml(req);
  const body = yaml ? YAML.stringify(obj) : JSON.stringify(obj);
  res.writeHead(code, {
    ...baseHeaders(),
    'Content-Type': yaml ? 'application/yaml' : 'application/json',
    'Content-Length': Buffer.byteLength(body),
    ...headers,
  });
  res.end(body);
}

function sendError(req, res, err) {
  if (!(err instanceof ApiError)) {
    console.error(err);
    err = errors.internal(err.message);
  }
  const status = errorStatus(err);
  if (err.listContinue) status.metadata = { continue: err.listContinue };
  send(req, res, err.code, status);
}

function rawError(socket, err) {
  const body = JSON.stringify(errorStatus(err));
  socket.end(
    `HTTP/1.1 ${err.code} ${http.STATUS_CODES[err.code]}\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
  );
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new ApiError(413, 'RequestEntityTooLarge', 'Request entity too large: limit is 3145728'));
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (req.logEntry && text) req.logEntry.body = text;
      resolve(text);
    });
    req.on('error', reject);
  });
}

function decodeBody(req, raw) {
  const type = (req.headers['content-type'] || 'application/json').split(';')[0].trim();
  try {
    if (type === 'application/json') return JSON.parse(raw);
    if (type === 'application/yaml') return YAML.parse(raw);
  } catch (e) {
    throw errors.badRequest(`the object provided is unrecognized: ${e.message}`);
  }
  throw errors.unsupportedMediaType();
}

// Built-in kinds are listed without their type fields, as typed lists encode them.
function listItem(info, obj) {
  if (info.custom) return obj;
  const { kind, apiVersion, ...rest } = obj;
  return rest;
}

function represent(req, info, obj, q) {
  const t = wantedTransform(req.headers.accept);
  if (!t) return obj;
  if (t.as === 'Table') {
    return toTable(info, [obj], {
      include: q.get('includeObject') || 'Metadata',
      tableVersion: t.version,
      listMeta: { resourceVersion: obj.metadata.resourceVersion },
    });
  }
  return { kind: 'PartialObjectMetadata', apiVersion: `meta.k8s.io/${t.version}`, metadata: obj.metadata };
}

function representList(req, info, items, listMeta, q) {
  const t = wantedTransform(req.headers.accept);
  if (t?.as === 'Table') {
    return toTable(info, items, {
      include: q.get('includeObject') || 'Metadata',
      tableVersion: t.version,
      listMeta,
    });
  }
  if (t) {
    return {
      kind: 'PartialObjectMetadataList',
      apiVersion: `meta.k8s.io/${t.version}`,
      metadata: listMeta,
      items: items.map((o) => ({
        kind: 'PartialObjectMetadata',
        apiVersion: `meta.k8s.io/${t.version}`,
        metadata: o.metadata,
      })),
    };
  }
  return {
    kind: info.listKind,
    apiVersion: info.apiVersion,
    metadata: listMeta,
    items: items.map((o) => listItem(info, o)),
  };
}

// ---------------------------------------------------------------------------------------------
// Routing.

function parseRoute(world, pathname) {
  let segs;
  try {
    segs = pathname.split('/').filter(Boolean).map(decodeURIComponent);
  } catch {
    throw errors.badRequest(`invalid path: ${pathname}`);
  }
  let group;
  let version;
  let rest;
  if (segs[0] === 'api') {
    if (segs.length === 1) return { doc: 'api' };
    group = '';
    version = segs[1];
    rest = segs.slice(2);
  } else if (segs[0] === 'apis') {
    if (segs.length === 1) return { doc: 'apis' };
    if (segs.length === 2) return { doc: 'group', group: segs[1] };
    group = segs[1];
    version = segs[2];
    rest = segs.slice(3);
  } else return null;
  if (!rest.length) return { doc: 'resources', group, version };
  let watchPath = false;
  if (rest[0] === 'watch') {
    watchPath = true;
    rest = rest.slice(1);
  }
  let ns;
  if (rest[0] === 'namespaces' && rest.length >= 3 && world.registry.find(group, version, rest[2])?.namespaced) {
    ns = rest[1];
    rest = rest.slice(2);
  }
  if (rest.length > 3) return { group, version, missing: true };
  const info = world.registry.find(group, version, rest[0]);
  return { group, version, info, ns, name: rest[1], sub: rest[2], watchPath, missing: !info };
}

const flag = (q, k) => q.get(k) === 'true' || q.get(k) === '1';

function writeOptions(req, q) {
  const dryRun = q.getAll('dryRun');
  if (dryRun.some((d) => d !== 'All')) throw errors.badRequest(`Invalid dryRun value: ${dryRun.join(',')}`);
  const fv = q.get('fieldValidation');
  if (fv && !['Ignore', 'Warn', 'Strict'].includes(fv)) {
    throw errors.badRequest(`fieldValidation must be one of "Ignore", "Warn", or "Strict", got ${fv}`);
  }
  const fieldManager = q.get('fieldManager') || undefined;
  if (fieldManager && fieldManager.length > 128) {
    throw errors.invalid(
      'PatchOptions',
      '',
      [
        {
          reason: 'FieldValueTooLong',
          field: 'fieldManager',
          message: 'Too long: may not be more than 128 bytes',
        },
      ],
      'meta.k8s.io',
    );
  }
  return {
    dryRun: dryRun.length > 0,
    fieldManager,
    manager: fieldManager,
    force: q.get('force') ?? undefined,
    userAgent: req.headers['user-agent'],
  };
}

async function serveApi(world, req, res, url) {
  const q = url.searchParams;
  if (url.pathname === '/version' || url.pathname === '/version/') return send(req, res, 200, VERSION);
  if (['/healthz', '/livez', '/readyz'].includes(url.pathname)) {
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
    return res.end('ok');
  }
  const { registry } = world;
  if (url.pathname === '/openapi/v3' || url.pathname.startsWith('/openapi/v3/')) {
    if (req.method !== 'GET') throw errors.methodNotAllowed();
    const rest = url.pathname.slice('/openapi/v3'.length).split('/').filter(Boolean);
    if (!rest.length) return send(req, res, 200, openApiRoot(registry));
    if (rest.length === 1 && (rest[0] === 'api' || rest[0] === 'apis')) {
      return send(req, res, 200, {
        openapi: '3.0.0',
        info: { title: 'Kubernetes', version: VERSION.gitVersion },
        paths: {},
      });
    }
    const [group, version] =
      rest[0] === 'api' && rest.length === 2
        ? ['', rest[1]]
        : rest[0] === 'apis' && rest.length === 3
          ? [rest[1], rest[2]]
          : [null];
    if (group === null || !registry.hasGroupVersion(group, version)) throw errors.noRoute();
    return send(req, res, 200, openApiDocument(registry, group, version));
  }
  const route = parseRoute(world, url.pathname);
  if (!route) throw errors.noRoute();
  if (route.doc) {
    if (req.method !== 'GET') throw errors.methodNotAllowed();
    const aggregated = world.aggregatedDiscovery && wantedDiscovery(req.headers.accept);
    if (aggregated && (route.doc === 'api' || route.doc === 'apis')) {
      const doc = registry.aggregated(route.doc === 'api', aggregated);
      return send(req, res, 200, doc, {
        'Content-Type': `application/json;g=apidiscovery.k8s.io;v=${aggregated};as=APIGroupDiscoveryList`,
        Vary: 'Accept',
      });
    }
    if (route.doc === 'api') return send(req, res, 200, registry.apiVersions(`127.0.0.1:${world.port}`));
    if (route.doc === 'apis') return send(req, res, 200, registry.groupList());
    if (route.doc === 'group') {
      const g = registry.group(route.group);
      if (!g) throw errors.noRoute();
      return send(req, res, 200, g);
    }
    if (registry.failingGroups.has(route.group)) throw errors.unavailable();
    const doc = registry.resourceList(route.group, route.version);
    if (!doc) throw errors.noRoute();
    return send(req, res, 200, doc);
  }
  if (registry.failingGroups.has(route.group) && registry.hasGroupVersion(route.group, route.version))
    throw errors.unavailable();
  if (route.missing) throw errors.noRoute();
  const { info, ns, name, sub } = route;
  if (info.namespaced && name !== undefined && ns === undefined) throw errors.noRoute();
  checkAccept(req);
  if (info.metrics) return serveMetrics(world, req, res, route, q);
  const watch = route.watchPath || flag(q, 'watch');
  if (sub) return serveSubresource(world, req, res, route, q);
  const { store } = world;
  const method = req.method;
  if (name === undefined) {
    if (method === 'GET' && watch) return serveWatch(world, req, res, info, ns, q);
    if (method === 'GET') {
      const out = store.list(info, ns, Object.fromEntries(q));
      const meta = { resourceVersion: String(out.rv) };
      if (out.continue) meta.continue = out.continue;
      if (q.has('continue') && ruleFor(world, req, new URL(req.url, 'https://x'), isListRule))
        meta.continue = q.get('continue');
      if (out.remaining !== undefined) meta.remainingItemCount = out.remaining;
      return send(req, res, 200, representList(req, info, out.items, meta, q));
    }
    if (info.namespaced && ns === undefined) throw errors.methodNotAllowed();
    if (method === 'POST') {
      const body = decodeBody(req, await readBody(req));
      const created = store.create(info, ns, body, writeOptions(req, q));
      return send(req, res, 201, represent(req, info, created, q));
    }
    if (method === 'DELETE') {
      const options = await deleteOptions(req, q);
      const out = store.list(info, ns, Object.fromEntries(q));
      const gone = out.items.map((o) => store.remove(info, o.metadata.namespace, o.metadata.name, options));
      return send(req, res, 200, representList(req, info, gone, { resourceVersion: String(store.rv) }, q));
    }
    throw errors.methodNotAllowed();
  }
  if (watch) {
    // A watch of one object is a watch of the collection narrowed to its name.
    if (method !== 'GET') throw errors.methodNotAllowed();
    const narrowed = new URLSearchParams(q);
    const byName = `metadata.name=${name}`;
    narrowed.set('fieldSelector', q.get('fieldSelector') ? `${q.get('fieldSelector')},${byName}` : byName);
    return serveWatch(world, req, res, info, ns, narrowed);
  }
  switch (method) {
    case 'GET':
      return send(req, res, 200, represent(req, info, store.get(info, ns, name), q));
    case 'PUT': {
      const body = decodeBody(req, await readBody(req));
      const out = store.update(info, ns, name, body, writeOptions(req, q));
      return send(req, res, out.created ? 201 : 200, represent(req, info, out.object, q));
    }
    case 'PATCH': {
      const raw = await readBody(req);
      const out = store.patch(info, ns, name, req.headers['content-type'], raw, writeOptions(req, q));
      return send(req, res, out.created ? 201 : 200, represent(req, info, out.object, q));
    }
    case 'DELETE': {
      const options = await deleteOptions(req, q);
      const gone = store.remove(info, ns, name, options);
      if (info.kind === 'Pod' || info.kind === 'Namespace')
        return send(req, res, 200, represent(req, info, gone, q));
      const details = { name };
      if (info.group) details.group = info.group;
      details.kind = info.resource;
      details.uid = gone.metadata.uid;
      return send(req, res, 200, statusObject(200, '', '', details));
    }
    default:
      throw errors.methodNotAllowed();
  }
}

async function deleteOptions(req, q) {
  const raw = await readBody(req);
  let body = {};
  if (raw.trim()) body = decodeBody(req, raw);
  const options = { ...body };
  for (const k of ['propagationPolicy', 'gracePeriodSeconds']) if (q.has(k)) options[k] = q.get(k);
  if (q.getAll('dryRun').length || (body.dryRun || []).length) options.dryRun = true;
  if (q.has('orphanDependents')) options.propagationPolicy = flag(q, 'orphanDependents') ? 'Orphan' : 'Background';
  return options;
}

async function serveSubresource(world, req, res, route, q) {
  const { info, ns, name, sub } = route;
  const { store } = world;
  if (!info.subresources.includes(sub)) throw errors.noRoute();
  if (sub === 'status') {
    const opts = { ...writeOptions(req, q), subresource: 'status' };
    if (req.method === 'GET') return send(req, res, 200, store.get(info, ns, name));
    if (req.method === 'PUT') {
      const out = store.update(info, ns, name, decodeBody(req, await readBody(req)), opts);
      return send(req, res, 200, out.object);
    }
    if (req.method === 'PATCH') {
      const out = store.patch(info, ns, name, req.headers['content-type'], await readBody(req), opts);
      return send(req, res, 200, out.object);
    }
    throw errors.methodNotAllowed();
  }
  if (sub === 'log') {
    if (req.method !== 'GET') throw errors.methodNotAllowed();
    const pod = store.get(info, ns, name);
    const opts = world.logs.resolve(pod, q);
    const stream = opts.follow ? takeStreamFault(world, req, new URL(req.url, 'https://x')) : null;
    return world.logs.serve(pod, opts, res, (follower) => {
      if (stream?.dropAfterMs) setTimeout(() => cutAnswer(res), stream.dropAfterMs).unref();
      res.on('close', () => follower.end());
    });
  }
  if (sub === 'eviction') return serveEviction(world, req, res, route);
  if (sub === 'exec' || sub === 'portforward') throw errors.badRequest('Upgrade request required');
  throw errors.noRoute();
}

// ---------------------------------------------------------------------------------------------
// Watch.

function serveWatch(world, req, res, info, ns, q) {
  const table = wantedTransform(req.headers.accept);
  const include = q.get('includeObject') || 'Metadata';
  const timeoutSeconds = q.has('timeoutSeconds')
    ? Number(q.get('timeoutSeconds'))
    : 1800 + Math.floor(Math.random() * 1800);
  const fault = takeStreamFault(world, req, new URL(req.url, 'https://x'));
  let events = 0;
  let ended = false;
  let handle = null;
  const timers = [];
  const entry = {
    bookmarks: flag(q, 'allowWatchBookmarks'),
    bookmark: () =>
      write('BOOKMARK', {
        kind: info.kind,
        apiVersion: info.apiVersion,
        metadata: { resourceVersion: String(world.store.rv) },
      }),
    finish: () => stop(false),
    drop: () => stop(true),
    res,
  };
  const shape = (type, obj) => {
    if (!table || type === 'BOOKMARK' || type === 'ERROR') return obj;
    if (table.as === 'Table') {
      return toTable(info, [obj], {
        include,
        tableVersion: table.version,
        listMeta: { resourceVersion: obj.metadata.resourceVersion },
      });
    }
    return { kind: 'PartialObjectMetadata', apiVersion: `meta.k8s.io/${table.version}`, metadata: obj.metadata };
  };
  function write(type, obj) {
    if (ended) return;
    res.write(`${JSON.stringify({ type, object: shape(type, obj) })}\n`);
    events++;
    if (fault?.dropAfterEvents && events >= fault.dropAfterEvents) stop(true);
  }
  // Ends the stream: cleanly (the chunked body ends) or by cutting the connection after what
  // was already written (the body then stops short of its end).
  function stop(cut) {
    if (ended) return;
    ended = true;
    handle?.stop();
    world.watches.delete(entry);
    timers.forEach(clearTimeout);
    if (cut) {
      if (!res.headersSent) res.flushHeaders();
      cutAnswer(res, true);
    } else res.end();
  }
  for (const [k, v] of Object.entries(baseHeaders())) res.setHeader(k, v);
  res.setHeader('Content-Type', 'application/json');
  res.statusCode = 200;
  handle = world.store.watch(info, ns, Object.fromEntries(q), { event: write, end: () => stop(false) });
  if (ended) return;
  if (!fault?.holdHeaders) res.flushHeaders();
  res.socket?.setNoDelay(true);
  world.watches.add(entry);
  const from = q.get('resourceVersion') || String(world.store.rv);
  if (fault?.goneEvent) {
    const status = { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', reason: 'Expired', code: 410 };
    write('ERROR', { ...status, message: `too old resource version: ${q.get('resourceVersion') || ''}` });
    stop(false);
    return;
  }
  if (fault?.bookmarkAtStart || fault?.staleEvent) {
    const { kind, apiVersion } = info;
    if (fault.bookmarkAtStart) write('BOOKMARK', { kind, apiVersion, metadata: { resourceVersion: from } });
    else {
      const metadata = { name: 'stale', resourceVersion: String(Math.max(1, Number(from) - 1)) };
      if (ns) metadata.namespace = ns;
      write('MODIFIED', { kind, apiVersion, metadata });
    }
    stop(false);
    return;
  }
  timers.push(setTimeout(() => stop(false), timeoutSeconds * 1000));
  if (fault?.dropAfterMs) timers.push(setTimeout(() => stop(true), fault.dropAfterMs));
  if (fault?.endAfterMs !== undefined) timers.push(setTimeout(() => stop(false), fault.endAfterMs));
  res.on('close', () => {
    if (!ended) {
      ended = true;
      handle?.stop();
      world.watches.delete(entry);
      timers.forEach(clearTimeout);
    }
  });
  if (fault?.lineBytes !== undefined) writeEndlessLine(res, fault.lineBytes, () => stop(false));
}

// Writes the start of one watch line growing to `bytes` bytes, without its newline, as fast as
// the connection takes it; then calls `done`.
function writeEndlessLine(res, bytes, done) {
  const head = '{"type":"ADDED","object":{"metadata":{"name":"endless"},"data":"';
  const block = Buffer.alloc(64 * 1024, 'x');
  let sent = 0;
  const more = () => {
    while (sent < bytes && !res.destroyed && !res.writableEnded) {
      const part = sent === 0 ? Buffer.from(head) : block.subarray(0, Math.min(block.length, bytes - sent));
      sent += part.length;
      if (!res.write(part)) return void res.once('drain', more);
    }
    if (!res.destroyed && !res.writableEnded) done();
  };
  more();
}

// ---------------------------------------------------------------------------------------------
// Eviction.

function podReady(pod) {
  if (pod.status?.phase !== 'Running') return false;
  const cond = (pod.status.conditions || []).find((c) => c.type === 'Ready');
  if (cond) return cond.status === 'True';
  const cs = pod.status.containerStatuses || [];
  return cs.length > 0 && cs.every((c) => c.ready);
}

function scaled(value, total, roundUp) {
  if (typeof value === 'string' && value.endsWith('%')) {
    const v = (Number(value.slice(0, -1)) * total) / 100;
    return roundUp ? Math.ceil(v) : Math.floor(v);
  }
  return Number(value);
}

async function serveEviction(world, req, res, route) {
  const { info, ns, name } = route;
  if (req.method !== 'POST') throw errors.methodNotAllowed();
  const body = decodeBody(req, await readBody(req));
  if (!body || !['policy/v1', 'policy/v1beta1'].includes(body.apiVersion) || body.kind !== 'Eviction') {
    throw errors.badRequest(`the body of the request was in an unknown format: expected an Eviction of policy/v1`);
  }
  if (body.metadata?.name && body.metadata.name !== name) {
    throw errors.badRequest('name in URL does not match name in Eviction object');
  }
  const { store, registry } = world;
  const pod = store.get(info, ns, name);
  const dryRun = (body.deleteOptions?.dryRun || []).includes('All');
  const evict = () => {
    if (!dryRun) store.remove(info, ns, name, body.deleteOptions || {});
    send(req, res, 201, statusObject(201));
  };
  if (['Pending', 'Succeeded', 'Failed'].includes(pod.status?.phase) || pod.metadata.deletionTimestamp)
    return evict();
  const pdbInfo = registry.find('policy', 'v1', 'poddisruptionbudgets');
  const pdbs = store
    .all(pdbInfo)
    .filter((b) => b.metadata.namespace === ns && selectorMatches(b.spec?.selector, pod.metadata.labels));
  if (pdbs.length > 1) {
    throw errors.internal(
      'This pod has more than one PodDisruptionBudget, which the eviction subresource does not support.',
    );
  }
  if (pdbs.length === 1 && podReady(pod)) {
    const pdb = pdbs[0];
    const matching = store
      .all(info)
      .filter((p) => p.metadata.namespace === ns && selectorMatches(pdb.spec.selector, p.metadata.labels));
    const expected = matching.length;
    const healthy = matching.filter(podReady).length;
    let desired;
    if (pdb.spec.minAvailable !== undefined) desired = scaled(pdb.spec.minAvailable, expected, true);
    else if (pdb.spec.maxUnavailable !== undefined)
      desired = Math.max(0, expected - scaled(pdb.spec.maxUnavailable, expected, true));
    else desired = expected;
    if (healthy - desired <= 0) {
      throw new ApiError(
        429,
        'TooManyRequests',
        "Cannot evict pod as it would violate the pod's disruption budget.",
        {
          causes: [
            {
              reason: 'DisruptionBudget',
              message: `The disruption budget ${pdb.metadata.name} needs ${desired} healthy pods and has ${healthy} currently`,
            },
          ],
        },
      );
    }
  }
  return evict();
}

// ---------------------------------------------------------------------------------------------
// Metrics.

function serveMetrics(world, req, res, route, q) {
  const { info, ns, name } = route;
  if (req.method !== 'GET' || flag(q, 'watch') || route.watchPath) throw errors.methodNotAllowed();
  const { store, registry, metrics } = world;
  const labelMatch = parseLabelSelector(q.get('labelSelector'));
  const fieldMatch = parseFieldSelector(q.get('fieldSelector'), '');
  const now = world.clock();
  const stamp = rfc3339(now - 7000);
  const items = [];
  if (info.resource === 'nodes') {
    for (const node of store.all(registry.find('', 'v1', 'nodes'))) {
      const usage = metrics.nodes.get(node.metadata.name);
      if (!usage) continue;
      items.push({
        metadata: { name: node.metadata.name, creationTimestamp: rfc3339(now), labels: node.metadata.labels },
        timestamp: stamp,
        window: metrics.window,
        usage,
      });
    }
  } else {
    for (const pod of store.all(registry.find('', 'v1', 'pods'))) {
      if (ns && pod.metadata.namespace !== ns) continue;
      const containers = metrics.pods.get(`${pod.metadata.namespace}/${pod.metadata.name}`);
      if (!containers || pod.status?.phase !== 'Running') continue;
      items.push({
        metadata: {
          name: pod.metadata.name,
          namespace: pod.metadata.namespace,
          creationTimestamp: rfc3339(now),
          labels: pod.metadata.labels,
        },
        timestamp: stamp,
        window: metrics.window,
        containers,
      });
    }
  }
  items.sort((a, b) =>
    `${a.metadata.namespace}/${a.metadata.name}`.localeCompare(`${b.metadata.namespace}/${b.metadata.name}`),
  );
  const full = (o) => normalize({ kind: info.kind, apiVersion: info.apiVersion, ...o });
  if (name !== undefined) {
    const item = items.find((i) => i.metadata.name === name);
    if (!item) throw errors.notFound(info, name);
    return send(req, res, 200, represent(req, info, full(item), q));
  }
  const selected = items.filter((i) => labelMatch(i.metadata.labels) && fieldMatch(i)).map(full);
  return send(req, res, 200, representList(req, info, selected, {}, q));
}

// ---------------------------------------------------------------------------------------------
// Faults.

function pathMatches(rule, pathname) {
  if (rule.path.startsWith('^')) return new RegExp(rule.path).test(pathname);
  if (rule.path.endsWith('*')) return pathname.startsWith(rule.path.slice(0, -1));
  return pathname === rule.path;
}

function ruleFor(world, req, url, kinds) {
  const watch = flag(url.searchParams, 'watch') || url.pathname.includes('/watch/');
  for (const rule of world.faults) {
    if (!kinds(rule)) continue;
    if (rule.method && rule.method.toUpperCase() !== req.method) continue;
    if (rule.watch !== undefined && rule.watch !== watch) continue;
    if (rule.continue !== undefined && rule.continue !== url.searchParams.has('continue')) continue;
    if (rule.limit !== undefined && rule.limit !== url.searchParams.has('limit')) continue;
    if (!pathMatches(rule, url.pathname)) continue;
    if (rule.times !== undefined) {
      if (rule.times <= 0) continue;
      rule.times -= 1;
    }
    return rule;
  }
  return null;
}

const STREAM_FAULTS = [
  'dropAfterMs',
  'dropAfterEvents',
  'endAfterMs',
  'goneEvent',
  'holdHeaders',
  'bookmarkAtStart',
  'staleEvent',
  'lineBytes',
];
const isStreamRule = (r) => STREAM_FAULTS.some((k) => r[k] !== undefined);
const isListRule = (r) => r.repeatContinue !== undefined;

function takeStreamFault(world, req, url) {
  return ruleFor(world, req, url, isStreamRule);
}

// Applies a request fault. Returns true when the fault answered (or cut, or held) the request.
async function applyFault(world, req, url, answer, cut, res) {
  const rule = ruleFor(world, req, url, (r) => !isStreamRule(r) && !isListRule(r));
  const delay = (rule?.delayMs || 0) + (world.delayMs || 0);
  if (delay) await new Promise((r) => setTimeout(r, delay));
  if (!rule) return false;
  if (rule.hang) {
    // Never answered: held until the client lets go of it.
    world.hung += 1;
    (res ?? req.socket).once('close', () => (world.hung -= 1));
    return true;
  }
  if (rule.goaway && res?.stream) {
    refuseStream(req.socket.doubleConnection, res.stream);
    return true;
  }
  if (rule.drop || rule.goaway) {
    cut();
    return true;
  }
  if (rule.cutAfterBytes !== undefined && res) {
    cutAfterBytes(res, rule.cutAfterBytes);
    return false;
  }
  if (rule.status) {
    const code = rule.status;
    const reason = rule.reason || statusReason(code);
    answer(new ApiError(code, reason, rule.message || defaultMessage(code)));
    return true;
  }
  return false;
}

// Lets the answer's head and the first `limit` bytes of its body out, then cuts the connection:
// the body stops short of its Content-Length or of its last chunk.
function cutAfterBytes(res, limit) {
  let sent = 0;
  let cut = false;
  const write = res.write.bind(res);
  const cutSoon = () => {
    if (cut) return;
    cut = true;
    // The head and the bytes written reach the peer first.
    setTimeout(() => cutAnswer(res), 50);
  };
  res.write = (chunk, encoding, callback) => {
    if (typeof encoding === 'function') callback = encoding;
    const bytes = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, typeof encoding === 'string' ? encoding : 'utf8');
    const part = bytes.subarray(0, Math.max(0, limit - sent));
    sent += part.length;
    if (part.length) write(part);
    else if (!res.headersSent) res.flushHeaders();
    if (sent >= limit) cutSoon();
    if (typeof callback === 'function') callback();
    return true;
  };
  res.end = (chunk, encoding, callback) => {
    if (chunk !== undefined && typeof chunk !== 'function') res.write(chunk, encoding);
    else if (!res.headersSent) res.flushHeaders();
    cutSoon();
    return res;
  };
}

function statusReason(code) {
  return (
    {
      400: 'BadRequest',
      401: 'Unauthorized',
      403: 'Forbidden',
      404: 'NotFound',
      405: 'MethodNotAllowed',
      409: 'Conflict',
      410: 'Gone',
      422: 'Invalid',
      429: 'TooManyRequests',
      500: 'InternalError',
      503: 'ServiceUnavailable',
      504: 'Timeout',
    }[code] || 'Unknown'
  );
}

function defaultMessage(code) {
  if (code === 403) return 'forbidden: the double was told to refuse this request';
  if (code === 429) return 'Too many requests, please try again later.';
  if (code === 503) return 'the server is currently unable to handle the request';
  if (code === 500) return 'Internal error occurred: injected fault';
  return http.STATUS_CODES[code] || 'injected fault';
}

// Cuts an answer short. HTTP/1.1: its connection goes (after what was written when `gently`,
// else at once). HTTP/2: its stream is reset, the connection stays (`gently`: a moment after
// what was written, which a reset would otherwise overtake).
function cutAnswer(res, gently = false) {
  const { stream } = res;
  if (stream) {
    const reset = () => stream.destroyed || stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
    if (gently) setTimeout(reset, 50);
    else reset();
  } else if (gently) res.socket?.end();
  else res.socket?.destroy();
}

// ---------------------------------------------------------------------------------------------
// Connections: counted, closed when idle, sent GOAWAY or reset on demand.

// Records a TLS connection as it is accepted (before HTTP/2 makes its session on it).
function trackConnection(world, socket) {
  const conn = {
    socket,
    session: null,
    alpn: socket.alpnProtocol === 'h2' ? 'h2' : 'http/1.1',
    active: 0, // requests in flight
    api: false, // has carried a request other than a control request
    upgraded: false,
    lastStream: 0, // the highest HTTP/2 stream id seen
    timer: null,
  };
  socket.doubleConnection = conn;
  world.connections.open.add(conn);
  socket.on('close', () => {
    world.connections.open.delete(conn);
    clearTimeout(conn.timer);
  });
  idleFrom(world, conn);
}

function trackSession(world, session) {
  const conn = session.socket.doubleConnection;
  session.on('error', () => {});
  if (!conn) return;
  conn.session = session;
  session.on('stream', (stream) => {
    conn.lastStream = Math.max(conn.lastStream, stream.id);
  });
}

// An API request (or upgrade) begins on `conn`; gives the call that ends it.
function requestBegins(world, conn, { stream = false, upgrade = false } = {}) {
  const c = world.connections;
  if (!conn.api) {
    conn.api = true;
    c.accepted += 1;
    c.alpn[conn.alpn] += 1;
  }
  if (stream) c.streams += 1;
  else c.requests += 1;
  if (upgrade) conn.upgraded = true;
  conn.active += 1;
  clearTimeout(conn.timer);
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    conn.active -= 1;
    idleFrom(world, conn);
  };
}

// Starts the idle clock of a connection with nothing in flight, when idle connections close.
function idleFrom(world, conn) {
  clearTimeout(conn.timer);
  conn.timer = null;
  const ms = world.connections.idleCloseMs;
  if (!ms || conn.active > 0 || conn.upgraded) return;
  conn.timer = setTimeout(() => closeConnection(conn, 'graceful'), ms);
  conn.timer.unref();
}

// graceful: HTTP/2 GOAWAY naming the last stream seen, the streams in flight finish, then the
// close; HTTP/1.1 (only ever idle here) closes. error: GOAWAY with INTERNAL_ERROR and the close
// at once. kill: the connection is closed at once, with nothing said on it.
function closeConnection(conn, how) {
  const { session, socket } = conn;
  if (how === 'kill') {
    socket.destroy();
    return;
  }
  if (!session) {
    socket.destroy();
    return;
  }
  if (session.destroyed) return;
  if (how === 'error') {
    session.destroy(http2.constants.NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (!session.closed) {
    session.goaway(http2.constants.NGHTTP2_NO_ERROR, conn.lastStream);
    session.close();
  }
}

// Refuses an HTTP/2 request unprocessed: GOAWAY names the stream before it as the last one
// processed; the streams before it finish, then the connection closes.
function refuseStream(conn, stream) {
  const { session } = conn;
  session.goaway(http2.constants.NGHTTP2_NO_ERROR, Math.max(0, stream.id - 2));
  stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
  session.close();
}

function connectionCounts(world) {
  const c = world.connections;
  return {
    accepted: c.accepted,
    open: [...c.open].filter((conn) => conn.api).length,
    alpn: { ...c.alpn },
    streams: c.streams,
    requests: c.requests,
    idleCloseMs: c.idleCloseMs,
  };
}

// ---------------------------------------------------------------------------------------------
// Authentication and the request log.

function authenticate(world, req) {
  // A resumed TLS session can report itself authorized without any certificate, so the
  // certificate itself must be there.
  const sock = req.socket;
  const cert = sock.authorized ? sock.getPeerCertificate() : null;
  if (cert?.raw && cert.subject?.CN) return { name: cert.subject.CN, via: 'cert' };
  const h = req.headers.authorization || '';
  const bearer = /^Bearer\s+(.+)$/i.exec(h);
  if (bearer && world.tokens.has(bearer[1].trim()))
    return { name: world.tokens.get(bearer[1].trim()), via: 'token' };
  const basic = /^Basic\s+(.+)$/i.exec(h);
  if (basic && world.basic) {
    const text = Buffer.from(basic[1], 'base64').toString();
    if (text === world.basic) return { name: text.split(':')[0], via: 'basic' };
  }
  return null;
}

function logRequest(world, req, url) {
  const entry = {
    seq: ++world.seq,
    time: new Date().toISOString(),
    method: req.method,
    path: url.pathname,
    query: url.search.replace(/^\?/, ''),
    params: [...url.searchParams.keys()].reduce((o, k) => ({ ...o, [k]: url.searchParams.getAll(k) }), {}),
    headers: { ...req.headers },
    user: null,
    status: null,
  };
  world.requests.push(entry);
  if (world.requests.length > 20000) world.requests.shift();
  return entry;
}

// ---------------------------------------------------------------------------------------------
// Control endpoints.

// One step of the ticker: the namespace's ConfigMap "ticker" and Event "ticker.tick" change.
function tick(world, ns) {
  const { store, registry } = world;
  const n = (world.ticks = (world.ticks ?? 0) + 1);
  const put = (resource, name, body) =>
    store.update(registry.find('', 'v1', resource), ns, name, {
      apiVersion: 'v1',
      ...body,
      metadata: { name, namespace: ns },
    });
  try {
    put('configmaps', 'ticker', { kind: 'ConfigMap', data: { tick: String(n) } });
    put('events', 'ticker.tick', {
      kind: 'Event',
      involvedObject: { apiVersion: 'v1', kind: 'ConfigMap', name: 'ticker', namespace: ns },
      reason: 'Tick',
      message: `tick ${n}`,
      type: 'Normal',
      count: n,
      lastTimestamp: rfc3339(world.clock()),
    });
  } catch (e) {
    // The namespace went away: the ticker has nothing left to change.
    clearInterval(world.ticker);
    world.ticker = null;
    console.error(`double: ticker stopped: ${e.message}`);
  }
}

async function serveControl(world, req, res, url) {
  const what = url.pathname.slice('/__double/'.length);
  const json = (code, obj) => {
    res.writeHead(code, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(obj));
  };
  let body;
  if (req.method === 'POST') {
    const raw = await readBody(req);
    try {
      body = raw.trim() ? JSON.parse(raw) : {};
    } catch (e) {
      return json(400, { error: `bad JSON: ${e.message}` });
    }
  }
  const { store, registry } = world;
  switch (`${req.method} ${what}`) {
    case 'GET requests': {
      const since = Number(url.searchParams.get('since') || 0);
      return json(200, { items: world.requests.filter((r) => r.seq > since) });
    }
    case 'DELETE requests':
      world.requests = [];
      return json(200, {});
    case 'GET faults':
      return json(200, { items: world.faults });
    case 'POST faults': {
      const rules = [].concat(body);
      for (const r of rules) if (typeof r.path !== 'string') return json(400, { error: 'a fault needs a path' });
      world.faults.push(...rules);
      return json(200, { items: world.faults });
    }
    case 'DELETE faults':
      world.faults = [];
      return json(200, {});
    case 'POST discovery':
      if (typeof body.aggregated === 'boolean') world.aggregatedDiscovery = body.aggregated;
      return json(200, { aggregated: world.aggregatedDiscovery });
    case 'POST fail-group':
      if (body.failing === false) registry.failingGroups.delete(body.group);
      else registry.failingGroups.add(body.group);
      return json(200, { failing: [...registry.failingGroups] });
    case 'POST logs': {
      const podInfo = registry.find('', 'v1', 'pods');
      const pod = store.peek(podInfo, body.namespace || 'default', body.pod);
      if (!pod) return json(404, { error: 'no such pod' });
      const container = body.container || pod.spec.containers[0].name;
      if (body.lines?.length)
        world.logs.append(pod.metadata.namespace, pod.metadata.name, container, body.lines, !!body.previous);
      if (body.flood) world.logs.flood(pod.metadata.namespace, pod.metadata.name, container, body.flood, body.width ?? 0);
      if (body.follow) world.logs.setFollow(pod.metadata.namespace, pod.metadata.name, container, body.follow);
      if (body.end) world.logs.end(pod.metadata.namespace, pod.metadata.name, container);
      return json(200, {});
    }
    case 'POST tokens':
      if (typeof body.token !== 'string' || !body.token) return json(400, { error: 'a token is needed' });
      if (body.remove) world.tokens.delete(body.token);
      else world.tokens.set(body.token, body.user || 'token-user');
      return json(200, { tokens: world.tokens.size });
    case 'GET exec':
      return json(200, { items: world.sessions.exec });
    case 'POST exec':
      if (typeof body.command !== 'string') return json(400, { error: 'an exec script needs a command' });
      world.execScripts.push(body);
      return json(200, {});
    case 'GET portforward':
      return json(200, { items: world.sessions.portforward });
    case 'POST portforward':
      if (!Number.isInteger(body.port)) return json(400, { error: 'a port-forward script needs a port' });
      world.forwardScripts.push(body);
      return json(200, {});
    case 'POST exec-protocols':
      world.execProtocols = Array.isArray(body.protocols) ? body.protocols : EXEC_PROTOCOLS;
      return json(200, { protocols: world.execProtocols });
    case 'POST compact':
      store.compact();
      return json(200, { compactedResourceVersion: String(store.compactedRv) });
    case 'POST bookmark':
      for (const w of world.watches) if (w.bookmarks) w.bookmark();
      return json(200, {});
    case 'POST close-watches':
      for (const w of [...world.watches]) (body.drop ? w.drop : w.finish)();
      return json(200, {});
    case 'POST ticker':
      if (!body.stop) {
        if (typeof body.namespace !== 'string') return json(400, { error: 'a ticker needs a namespace' });
        if (!store.peek(registry.find('', 'v1', 'namespaces'), undefined, body.namespace))
          return json(404, { error: 'no such namespace' });
      }
      clearInterval(world.ticker);
      world.ticker = null;
      if (body.stop) return json(200, {});
      world.ticker = setInterval(() => tick(world, body.namespace), Math.max(1, body.intervalMs ?? 10));
      world.ticker.unref();
      return json(200, {});
    case 'POST watch-flood': {
      const count = Number(body.count);
      if (!Number.isSafeInteger(count) || count < 1) return json(400, { error: 'a watch flood needs a count' });
      const info = registry.find('', 'v1', 'configmaps');
      const ns = body.namespace || 'default';
      const pad = 'x'.repeat(Math.max(0, Number(body.width) || 0));
      // Stops while any watch's connection holds more than this unsent.
      const HELD = 256 * 1024;
      // A new flood stops the one before it.
      const flood = (world.watchFloods = (world.watchFloods ?? 0) + 1);
      let made = 0;
      let waiting = false;
      const resume = () => {
        if (!waiting) return;
        waiting = false;
        setImmediate(step);
      };
      const step = () => {
        const start = made;
        while (made < count && world.watchFloods === flood) {
          const name = `flood-${made}`;
          store.create(info, ns, { apiVersion: 'v1', kind: 'ConfigMap', metadata: { name, namespace: ns }, data: { pad } });
          store.remove(info, ns, name);
          world.watchFlood = ++made;
          const full = [...world.watches].find((w) => w.res && !w.res.destroyed && w.res.writableLength > HELD);
          if (full) {
            waiting = true;
            return full.res.once('drain', resume).once('close', resume);
          }
          if (made - start >= 500) return setImmediate(step);
        }
        return undefined;
      };
      world.watchFlood = 0;
      setImmediate(step);
      return json(200, {});
    }
    case 'GET connections':
      return json(200, connectionCounts(world));
    case 'POST connections': {
      const c = world.connections;
      if (body.goaway !== undefined && !['graceful', 'error'].includes(body.goaway))
        return json(400, { error: 'goaway is "graceful" or "error"' });
      if (body.idleCloseMs !== undefined) {
        const ms = body.idleCloseMs ?? 0;
        if (!Number.isSafeInteger(ms) || ms < 0) return json(400, { error: 'idleCloseMs needs a whole number' });
        c.idleCloseMs = ms;
        for (const conn of c.open) idleFrom(world, conn);
      }
      // Never the connection this request came on.
      const others = [...c.open].filter((conn) => conn !== req.socket.doubleConnection);
      if (body.goaway) for (const conn of others) if (conn.session) closeConnection(conn, body.goaway);
      if (body.kill) for (const conn of others) closeConnection(conn, 'kill');
      return json(200, connectionCounts(world));
    }
    case 'GET state':
      return json(200, {
        resourceVersion: String(store.rv),
        compactedResourceVersion: String(store.compactedRv),
        watches: world.watches.size,
        logFollowers: world.logs.followerCount(),
        execConnections: world.upgraded.exec,
        portForwardConnections: world.upgraded.portforward,
        logFloodLines: world.logs.floodSent(),
        watchFlood: world.watchFlood ?? 0,
        hung: world.hung,
      });
    default:
      return json(404, { error: `no control endpoint ${req.method} ${what}` });
  }
}

// ---------------------------------------------------------------------------------------------
// Upgrades: exec and port-forward.

// Counts an accepted exec or port-forward connection until it closes, for tests that check that
// a client let go of every one.
function countOpen(world, kind, socket) {
  world.upgraded[kind] += 1;
  socket.once('close', () => (world.upgraded[kind] -= 1));
}

function handleUpgrade(world, wss, req, socket, head) {
  const url = new URL(req.url, 'https://double');
  const entry = logRequest(world, req, url);
  socket.on('error', () => {});
  const conn = socket.doubleConnection;
  if (conn) socket.once('close', requestBegins(world, conn, { upgrade: true }));
  const refuse = (err) => {
    entry.status = err.code;
    rawError(socket, err);
  };
  (async () => {
    const user = authenticate(world, req);
    entry.user = user?.name ?? null;
    if (!user) return refuse(errors.unauthorized());
    if (await applyFault(world, req, url, refuse, () => socket.destroy())) return undefined;
    const route = parseRoute(world, url.pathname);
    if (
      !route ||
      route.doc ||
      route.missing ||
      !route.info ||
      route.info.kind !== 'Pod' ||
      !['exec', 'portforward'].includes(route.sub)
    ) {
      return refuse(errors.noRoute());
    }
    if (route.ns === undefined) return refuse(errors.noRoute());
    const pod = world.store.get(route.info, route.ns, route.name);
    const q = url.searchParams;
    const upgrade = (req.headers.upgrade || '').toLowerCase();
    const offered = (req.headers['sec-websocket-protocol'] || '')
      .split(',')
      .map((s) => s.trim())
      .filter(Boolean);
    if (route.sub === 'exec') {
      const argv = q.getAll('command');
      if (!argv.length)
        return refuse(errors.badRequest('you must specify at least one command for the container'));
      const containers = (pod.spec?.containers || []).map((c) => c.name);
      let container = q.get('container');
      if (!container) {
        if (containers.length !== 1) {
          return refuse(
            errors.badRequest(
              `a container name must be specified for pod ${pod.metadata.name}, choose one of: [${containers.join(' ')}]`,
            ),
          );
        }
        container = containers[0];
      }
      if (!containers.includes(container)) {
        return refuse(errors.badRequest(`container ${container} is not valid for pod ${pod.metadata.name}`));
      }
      const state = (pod.status?.containerStatuses || []).find((c) => c.name === container);
      if (!state?.state?.running) {
        return refuse(errors.badRequest(`unable to upgrade connection: container not found ("${container}")`));
      }
      const stdin = flag(q, 'stdin');
      const stdout = flag(q, 'stdout');
      const tty = flag(q, 'tty');
      const stderr = flag(q, 'stderr') && !tty;
      if (!stdin && !stdout && !flag(q, 'stderr')) {
        return refuse(errors.badRequest('you must specify at least 1 of stdin, stdout, stderr'));
      }
      if (upgrade !== 'websocket')
        return refuse(errors.badRequest('unable to upgrade connection: only WebSocket exec is served'));
      const protocol = offered.find((p) => world.execProtocols.includes(p));
      if (!protocol) {
        return refuse(
          errors.badRequest(
            `unable to upgrade connection: unable to negotiate protocol: client supports [${offered.join(' ')}], server accepts [${world.execProtocols.join(' ')}]`,
          ),
        );
      }
      req.kubeProtocol = protocol;
      delete req.headers['sec-websocket-protocol'];
      const session = {
        id: world.sessions.exec.length + 1,
        protocol,
        namespace: route.ns,
        pod: route.name,
        container,
        command: argv,
        tty,
        stdin,
        stdout,
        stderr,
        resizes: [],
        stdinBytes: 0,
        exitCode: undefined,
        closedByClient: false,
        stdinClosed: false,
      };
      world.sessions.exec.push(session);
      const shell = new Shell({
        podName: pod.metadata.name,
        files: podFileSystem(world, pod),
        env: podEnv(pod, container, tty),
        scripts: (text) => findScript(world, pod, container, text),
        size: { cols: 80, rows: 24 },
        tty,
      });
      entry.status = 101;
      countOpen(world, 'exec', socket);
      const stream = takeStreamFault(world, req, url);
      wss.handleUpgrade(req, socket, head, (ws) => {
        if (stream?.dropAfterMs) setTimeout(() => socket.destroy(), stream.dropAfterMs).unref();
        serveExec(ws, { protocol, argv, stdin, stdout, stderr, tty, shell, session });
      });
      return undefined;
    }
    // Port forwarding.
    const phase = pod.status?.phase;
    if (phase !== 'Running') {
      return refuse(
        errors.badRequest(
          `unable to upgrade connection: pod ${pod.metadata.name} is not running (phase ${phase || 'unknown'})`,
        ),
      );
    }
    const session = {
      id: world.sessions.portforward.length + 1,
      protocol: null,
      namespace: route.ns,
      pod: route.name,
      ports: [],
      bytesIn: 0,
      connections: 0,
    };
    if (upgrade === 'spdy/3.1') {
      session.protocol = 'SPDY/3.1';
      world.sessions.portforward.push(session);
      entry.status = 101;
      countOpen(world, 'portforward', socket);
      socket.write(
        'HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n' +
          'X-Stream-Protocol-Version: portforward.k8s.io\r\n\r\n',
      );
      if (head?.length) socket.unshift(head);
      serveSpdyPortForward(socket, { pod, echoPort: world.echoPort, session });
      return undefined;
    }
    if (upgrade !== 'websocket') return refuse(errors.badRequest('Upgrade request required'));
    let protocol;
    if (offered.includes(SPDY_TUNNEL_PROTOCOL)) protocol = SPDY_TUNNEL_PROTOCOL;
    else protocol = offered.find((p) => PORTFORWARD_WS_PROTOCOLS.includes(p));
    if (!protocol) {
      return refuse(
        errors.badRequest(
          `unable to upgrade connection: unable to negotiate protocol: client supports [${offered.join(' ')}], server accepts [${[SPDY_TUNNEL_PROTOCOL, ...PORTFORWARD_WS_PROTOCOLS].join(' ')}]`,
        ),
      );
    }
    let ports = [];
    if (protocol !== SPDY_TUNNEL_PROTOCOL) {
      const parsed = parsePorts(q);
      if (parsed.error) return refuse(errors.badRequest(parsed.error));
      if (!parsed.ports.length) return refuse(errors.badRequest('query parameter "port" is required'));
      ports = parsed.ports;
    }
    session.protocol = protocol;
    session.ports = ports;
    world.sessions.portforward.push(session);
    req.kubeProtocol = protocol;
    delete req.headers['sec-websocket-protocol'];
    entry.status = 101;
    countOpen(world, 'portforward', socket);
    wss.handleUpgrade(req, socket, head, (ws) => {
      if (protocol === SPDY_TUNNEL_PROTOCOL) {
        const transport = new Duplex({
          read() {},
          write(chunk, enc, cb) {
            if (ws.readyState === ws.OPEN) ws.send(chunk, { binary: true }, () => cb());
            else cb();
          },
        });
        ws.on('message', (d) => transport.push(Buffer.isBuffer(d) ? d : Buffer.concat(d)));
        ws.on('close', () => {
          transport.push(null);
          transport.destroy();
        });
        ws.on('error', () => {});
        transport.on('error', () => {});
        serveSpdyPortForward(transport, { pod, echoPort: world.echoPort, session });
      } else {
        const script = (port) =>
          world.forwardScripts.findLast(
            (s) =>
              s.port === port &&
              (!s.namespace || s.namespace === pod.metadata.namespace) &&
              (!s.pod || s.pod === pod.metadata.name),
          );
        serveWebSocketPortForward(ws, { pod, ports, echoPort: world.echoPort, session, script });
      }
    });
    return undefined;
  })().catch((err) => {
    if (err instanceof ApiError) refuse(err);
    else {
      console.error(err);
      refuse(errors.internal(err.message));
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Start.

function writeKubeconfig(file, { server, certs, token, context, basic }) {
  const b64 = (buf) => Buffer.from(buf).toString('base64');
  const users = [
    {
      name: `${context}-admin`,
      user: { 'client-certificate-data': b64(certs.clientCert), 'client-key-data': b64(certs.clientKey) },
    },
    { name: `${context}-token`, user: { token } },
  ];
  const contexts = [
    { name: context, context: { cluster: context, user: `${context}-admin`, namespace: 'default' } },
    { name: `${context}-token`, context: { cluster: context, user: `${context}-token`, namespace: 'demo' } },
  ];
  if (basic) {
    const [username, ...pw] = basic.split(':');
    users.push({ name: `${context}-basic`, user: { username, password: pw.join(':') } });
    contexts.push({ name: `${context}-basic`, context: { cluster: context, user: `${context}-basic` } });
  }
  const doc = {
    apiVersion: 'v1',
    kind: 'Config',
    clusters: [{ name: context, cluster: { server, 'certificate-authority-data': b64(certs.ca) } }],
    users,
    contexts,
    'current-context': context,
    preferences: {},
  };
  fs.writeFileSync(file, YAML.stringify(doc), { mode: 0o600 });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const ownDir = !opts.dir;
  const dir = opts.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'kube-api-double-'));
  if (ownDir) startupDir = dir;
  fs.mkdirSync(dir, { recursive: true });
  const certs = ensureCerts(opts.certDir || path.join(dir, 'certs'));
  const world = makeWorld(opts);
  const token = opts.tokens[0] || crypto.randomBytes(24).toString('hex');
  for (const t of opts.tokens.length ? opts.tokens : [token]) world.tokens.set(t, 'token-user');
  world.basic = opts.basic || null;
  world.faults.push(...opts.faults);
  if (opts.fixtures !== 'none') loadFixtures(opts.fixtures, world);
  else {
    for (const ns of ['default', 'kube-system', 'kube-public', 'kube-node-lease']) ensureNamespace(world, ns);
  }
  if (opts.generateNodes) generateNodes(world, opts.generateNodes);
  if (opts.generatePods) generatePods(world, opts.generatePods);
  if (opts.generateMetrics) generateMetrics(world);
  if (opts.generateConfigMaps) generateConfigMaps(world, opts.generateConfigMaps);

  const echo = net.createServer((s) => {
    s.on('error', () => {});
    s.pipe(s);
  });
  await new Promise((r) => echo.listen(0, '127.0.0.1', r));
  world.echoPort = echo.address().port;

  // The subprotocol is chosen before the handshake ("SPDY/3.1+portforward.k8s.io" is not a
  // token the WebSocket library accepts, so it never sees the header) and added to the answer.
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
  wss.on('headers', (headers, req) => {
    if (req.kubeProtocol) headers.push(`Sec-WebSocket-Protocol: ${req.kubeProtocol}`);
  });
  const tls = { key: certs.key, cert: certs.cert, ca: certs.ca, requestCert: true, rejectUnauthorized: false };
  const serve = (req, res) => {
    const url = new URL(req.url, 'https://double');
    const conn = req.socket.doubleConnection;
    if (conn && !url.pathname.startsWith('/__double/'))
      res.once('close', requestBegins(world, conn, { stream: !!res.stream }));
    if (url.pathname.startsWith('/__double/')) {
      serveControl(world, req, res, url).catch((e) => {
        res.writeHead(500);
        res.end(String(e));
      });
      return;
    }
    const entry = logRequest(world, req, url);
    req.logEntry = entry;
    res.on('finish', () => (entry.status = res.statusCode));
    res.on('close', () => {
      entry.status = entry.status ?? res.statusCode;
      entry.ended = new Date().toISOString();
    });
    (async () => {
      const user = authenticate(world, req);
      entry.user = user?.name ?? null;
      if (!user) throw errors.unauthorized();
      if (
        await applyFault(
          world,
          req,
          url,
          (err) => sendError(req, res, err),
          () => cutAnswer(res),
          res,
        )
      )
        return;
      await serveApi(world, req, res, url);
    })().catch((err) => {
      // The stream or connection may be gone already (a GOAWAY, a kill).
      try {
        if (!res.headersSent) sendError(req, res, err);
        else res.destroy();
      } catch {
        // nothing left to answer on
      }
    });
  };
  // HTTP/2 beside HTTP/1.1 (chosen by ALPN), or HTTP/1.1 alone. A real API server allows 250
  // streams at once on a connection.
  const server = opts.http2
    ? http2.createSecureServer({ ...tls, allowHTTP1: true, settings: { maxConcurrentStreams: 250 } }, serve)
    : https.createServer({ ...tls, requestTimeout: 0, keepAliveTimeout: 30000 }, serve);
  // Watches and followed logs last as long as they like; an idle HTTP/1.1 connection is kept 30 s.
  server.requestTimeout = 0;
  server.keepAliveTimeout = 30000;
  server.prependListener('secureConnection', (socket) => trackConnection(world, socket));
  if (opts.http2) server.on('session', (session) => trackSession(world, session));
  server.on('upgrade', (req, socket, head) => handleUpgrade(world, wss, req, socket, head));
  server.on('tlsClientError', () => {});
  await new Promise((r) => server.listen(opts.port, '127.0.0.1', r));
  world.port = server.address().port;
  const bookmarks = setInterval(() => {
    for (const w of world.watches) if (w.bookmarks) w.bookmark();
  }, opts.bookmarkMs);
  bookmarks.unref();

  const serverUrl = `https://127.0.0.1:${world.port}`;
  const kubeconfig = path.join(dir, 'kubeconfig');
  writeKubeconfig(kubeconfig, { server: serverUrl, certs, token, context: opts.context, basic: opts.basic });
  process.stdout.write(
    `${JSON.stringify({
      port: world.port,
      server: serverUrl,
      ca: certs.caFile,
      kubeconfig,
      context: opts.context,
      token,
      clientCert: certs.clientCertFile,
      clientKey: certs.clientKeyFile,
      dir,
      echoPort: world.echoPort,
    })}\n`,
  );

  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    world.logs.stop();
    clearInterval(world.ticker);
    for (const w of [...world.watches]) w.drop();
    server.closeAllConnections?.();
    server.close();
    echo.close();
    if (ownDir) fs.rmSync(dir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (!opts.stay) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

// The directory made for this run, removed again when the start fails.
let startupDir = null;

main().catch((e) => {
  if (startupDir) fs.rmSync(startupDir, { recursive: true, force: true });
  process.stderr.write(`kube api double: ${e.message}\n`);
  process.exit(1);
});
