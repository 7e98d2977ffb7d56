// Loads a sample cluster from a directory of YAML or JSON files (read in name order).
//
// Kubernetes objects (also inside a List) go into the store. Documents of apiVersion
// "double.test/v1" script the rest:
//   PodLogs     namespace, pod, container, lines, previous, follow: { lines, intervalMs }: while a
//               client follows, the follow lines are written one per interval, round and round
//   Metrics     nodes: [{ name, usage }], pods: [{ namespace, name, containers: [{ name, usage }] }]
//   ExecScript  command (argument list joined by spaces, or an sh -c text), stdout, stderr,
//               exitCode, delayMs, echoStdin; optional namespace, pod, container
//   PodFiles    namespace, pod, files: { "/path": "content", "/dir/": "" }
//   HelmRelease namespace, release: the release document Helm stores (becomes a Secret)
//
// Any string value "now", "now-90s", "now-2h30m" or "now-3d" becomes that time.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import YAML from 'yaml';

const DOUBLE_API = 'double.test/v1';
const UNIT = { s: 1, m: 60, h: 3600, d: 86400 };
const MICRO_TIME = new Set(['eventTime', 'lastObservedTime', 'renewTime', 'acquireTime']);

export function relativeTime(text, nowMs, micro = false) {
  const m = /^now(?:-((?:\d+[smhd])+))?$/.exec(text);
  if (!m) return null;
  let secs = 0;
  for (const [, n, u] of (m[1] || '').matchAll(/(\d+)([smhd])/g)) secs += Number(n) * UNIT[u];
  const iso = new Date(Math.floor(nowMs / 1000) * 1000 - secs * 1000).toISOString();
  return micro ? iso.replace('.000Z', '.000000Z') : iso.replace('.000Z', 'Z');
}

function resolveTimes(value, nowMs, key = '') {
  if (typeof value === 'string') return relativeTime(value, nowMs, MICRO_TIME.has(key)) ?? value;
  if (Array.isArray(value)) return value.map((v) => resolveTimes(v, nowMs));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = resolveTimes(v, nowMs, k);
    return out;
  }
  return value;
}

// Helm keeps a release as base64 text of a gzip of its JSON, inside the Secret's data (which
// the API base64-encodes once more).
export function helmReleaseSecret(namespace, release) {
  const json = JSON.stringify({ ...release, namespace: release.namespace ?? namespace });
  const payload = zlib.gzipSync(Buffer.from(json)).toString('base64');
  const status = release.info?.status ?? 'deployed';
  const version = release.version ?? 1;
  return {
    apiVersion: 'v1',
    kind: 'Secret',
    metadata: {
      name: `sh.helm.release.v1.${release.name}.v${version}`,
      namespace,
      labels: { name: release.name, owner: 'helm', status, version: String(version) },
    },
    type: 'helm.sh/release.v1',
    data: { release: Buffer.from(payload).toString('base64') },
  };
}

export function readFixtureDocs(dir) {
  const docs = [];
  const files = fs
    .readdirSync(dir)
    .filter((f) => /\.(ya?ml|json)$/.test(f))
    .sort();
  for (const f of files) {
    const text = fs.readFileSync(path.join(dir, f), 'utf8');
    const parsed = YAML.parseAllDocuments(text);
    for (const d of parsed) {
      if (d.errors.length) throw new Error(`${f}: ${d.errors[0].message}`);
      const js = d.toJS();
      if (js === null || js === undefined) continue;
      if (js.kind === 'List' && Array.isArray(js.items)) docs.push(...js.items.map((x) => ({ file: f, doc: x })));
      else docs.push({ file: f, doc: js });
    }
  }
  return docs;
}

// Sorts documents so that namespaces and definitions come before what lives in them.
function rank(doc) {
  if (doc.kind === 'Namespace') return 0;
  if (doc.kind === 'CustomResourceDefinition') return 1;
  if (doc.apiVersion === DOUBLE_API) return 3;
  return 2;
}

export function loadFixtures(dir, world) {
  const now = world.clock();
  const docs = readFixtureDocs(dir).map((d) => ({ ...d, doc: resolveTimes(d.doc, now) }));
  docs.sort((a, b) => rank(a.doc) - rank(b.doc));
  for (const { file, doc } of docs) {
    if (doc.apiVersion === DOUBLE_API) {
      loadScript(doc, world, file);
      continue;
    }
    if (!doc.apiVersion || !doc.kind) throw new Error(`${file}: a document without apiVersion or kind`);
    const info = world.registry.byKind(doc.apiVersion, doc.kind);
    if (!info || info.metrics) throw new Error(`${file}: no resource serves ${doc.apiVersion} ${doc.kind}`);
    world.store.load(info, doc);
  }
}

function loadScript(doc, world, file) {
  switch (doc.kind) {
    case 'PodLogs':
      world.logs.load(doc);
      break;
    case 'Metrics':
      world.metrics.window = doc.window ?? world.metrics.window;
      for (const n of doc.nodes || []) world.metrics.nodes.set(n.name, n.usage);
      for (const p of doc.pods || []) world.metrics.pods.set(`${p.namespace}/${p.name}`, p.containers);
      break;
    case 'ExecScript':
      world.execScripts.push(doc);
      break;
    case 'PodFiles':
      world.podFiles.push(doc);
      break;
    case 'HelmRelease': {
      const info = world.registry.find('', 'v1', 'secrets');
      world.store.load(info, helmReleaseSecret(doc.namespace, doc.release));
      break;
    }
    default:
      throw new Error(`${file}: unknown document kind ${doc.kind}`);
  }
}
