// The in-memory object store: one resourceVersion counter for everything, an event history
// for watches and consistent paging, and the server-side behaviour of create, update, patch,
// apply and delete.
import crypto from 'node:crypto';
import YAML from 'yaml';
import { errors } from './errors.mjs';
import { clone, deepEqual, isObject, jsonPatch, mergePatch, recordUpdate, serverSideApply } from './apply.mjs';
import { parseFieldSelector, parseLabelSelector } from './selectors.mjs';

export const rfc3339 = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');

const NAME_CHARS = 'bcdfghjklmnpqrstvwxz2456789';
const METADATA_ORDER = [
  'name',
  'generateName',
  'namespace',
  'uid',
  'resourceVersion',
  'generation',
  'creationTimestamp',
  'deletionTimestamp',
  'deletionGracePeriodSeconds',
  'labels',
  'annotations',
  'ownerReferences',
  'finalizers',
  'managedFields',
];

// kind, apiVersion, metadata first and metadata in the order the API server writes it.
export function normalize(obj) {
  const md = obj.metadata || {};
  const meta = {};
  for (const k of METADATA_ORDER) if (md[k] !== undefined) meta[k] = md[k];
  for (const k of Object.keys(md)) if (!(k in meta)) meta[k] = md[k];
  const out = { kind: obj.kind, apiVersion: obj.apiVersion, metadata: meta };
  for (const k of Object.keys(obj)) if (!(k in out)) out[k] = obj[k];
  return out;
}

const keyOf = (ns, name) => (ns ? `${ns}/${name}` : name);
const grOf = (info) => `${info.group}|${info.resource}`;

export function encodeContinue(rv, startKey) {
  return Buffer.from(JSON.stringify({ v: 'meta.k8s.io/v1', rv, start: `${startKey}\u0000` })).toString(
    'base64url',
  );
}

function decodeContinue(token) {
  try {
    const t = JSON.parse(Buffer.from(token, 'base64url').toString('utf8'));
    if (t.v !== 'meta.k8s.io/v1' || typeof t.rv !== 'number' || typeof t.start !== 'string') throw new Error('x');
    return t;
  } catch {
    throw errors.badRequest(
      `continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)`,
    );
  }
}

function parseRv(text, what = 'resourceVersion') {
  if (!/^\d+$/.test(text)) throw errors.badRequest(`invalid ${what}: ${text}`);
  return Number(text);
}

export class Store {
  constructor(registry, { historyLimit = 10000, clock = () => Date.now() } = {}) {
    this.registry = registry;
    this.historyLimit = historyLimit;
    this.clock = clock;
    this.rv = 1;
    this.buckets = new Map(); // gr -> Map(key -> object)
    this.history = []; // { rv, gr, key, type, object, prev }
    this.compactedRv = 1; // every event after this one is still in history
    this.watchers = new Set();
    this.hooks = { afterChange: [] };
  }

  now() {
    return rfc3339(this.clock());
  }

  bucket(info) {
    const gr = grOf(info);
    if (!this.buckets.has(gr)) this.buckets.set(gr, new Map());
    return this.buckets.get(gr);
  }

  get(info, ns, name) {
    const obj = this.bucket(info).get(keyOf(ns, name));
    if (!obj) throw errors.notFound(info, name);
    return clone(obj);
  }

  peek(info, ns, name) {
    return this.bucket(info).get(keyOf(ns, name));
  }

  all(info) {
    return [...this.bucket(info).values()];
  }

  // Forgets the history: later watches and continue tokens from before now get 410 Gone.
  compact() {
    this.compactedRv = this.rv;
    this.history = [];
  }

  commit(info, type, obj, prev) {
    this.rv += 1;
    const key = keyOf(obj.metadata.namespace, obj.metadata.name);
    obj.metadata.resourceVersion = String(this.rv);
    obj = normalize(obj);
    const bucket = this.bucket(info);
    if (type === 'DELETED') bucket.delete(key);
    else bucket.set(key, obj);
    const ev = { rv: this.rv, gr: grOf(info), key, type, object: obj, prev };
    this.history.push(ev);
    while (this.history.length > this.historyLimit) this.compactedRv = this.history.shift().rv;
    for (const w of [...this.watchers]) w.deliver(ev);
    for (const h of this.hooks.afterChange) h(info, type, obj, prev);
    return obj;
  }

  // Loads an object as it is (fixtures): the server fields are filled in, nothing else changes.
  load(info, obj) {
    obj = normalize(clone(obj));
    obj.apiVersion = info.apiVersion;
    obj.kind = info.kind;
    const md = obj.metadata;
    if (!info.namespaced) delete md.namespace;
    else if (!md.namespace) md.namespace = 'default';
    md.uid = md.uid || crypto.randomUUID();
    md.creationTimestamp = md.creationTimestamp || this.now();
    if (info.generation && md.generation === undefined) md.generation = 1;
    this.defaults(info, obj, undefined);
    const prev = this.peek(info, md.namespace, md.name);
    return this.commit(info, prev ? 'MODIFIED' : 'ADDED', normalize(obj), prev);
  }

  // The objects of a resource as they were at resourceVersion `rv`.
  snapshot(info, rv) {
    if (rv < this.compactedRv) return null;
    const gr = grOf(info);
    const state = new Map(this.bucket(info));
    for (let i = this.history.length - 1; i >= 0 && this.history[i].rv > rv; i--) {
      const ev = this.history[i];
      if (ev.gr !== gr) continue;
      if (ev.prev) state.set(ev.key, ev.prev);
      else state.delete(ev.key);
    }
    return state;
  }

  list(info, ns, q) {
    const labelMatch = parseLabelSelector(q.labelSelector);
    const fieldMatch = parseFieldSelector(q.fieldSelector, info.kind);
    const limit = q.limit ? Number(q.limit) : 0;
    if (q.limit && (!Number.isInteger(limit) || limit < 0)) throw errors.badRequest(`invalid limit: ${q.limit}`);
    let atRv = this.rv;
    let start = '';
    if (q.continue) {
      if (q.resourceVersion && q.resourceVersion !== '0') {
        throw errors.badRequest('specifying resource version is not allowed when using continue');
      }
      const token = decodeContinue(q.continue);
      // A token offered with a 410 carries no resourceVersion: it goes on from the current state.
      atRv = token.rv > 0 ? token.rv : this.rv;
      start = token.start;
    } else if (q.resourceVersion && q.resourceVersion !== '0') {
      const want = parseRv(q.resourceVersion);
      if (want > this.rv) throw errors.tooLarge(want, this.rv);
      if (q.resourceVersionMatch === 'Exact') atRv = want;
      else if (q.resourceVersionMatch && q.resourceVersionMatch !== 'NotOlderThan') {
        throw errors.badRequest(`invalid resourceVersionMatch: ${q.resourceVersionMatch}`);
      }
    }
    const state = this.snapshot(info, atRv);
    if (!state) {
      if (q.continue) {
        const err = errors.expired(
          'The provided continue parameter is too old to display a consistent list result. You can start a new ' +
            'list without the continue parameter, or use the continue token in this response to retrieve the ' +
            'remainder of the results. Continuing with the provided token results in an inconsistent list - ' +
            'objects that were created, modified, or deleted between the time the first chunk was returned and ' +
            'now may show up in the list.',
        );
        err.details = undefined;
        err.listContinue = encodeContinue(-1, start.replace(/\u0000$/, ''));
        throw err;
      }
      throw errors.expired(`too old resource version: ${atRv} (${this.compactedRv})`);
    }
    const keys = [...state.keys()].filter((k) => k > start).sort();
    const matched = [];
    let next = null;
    let remaining = 0;
    for (const k of keys) {
      const obj = state.get(k);
      if (ns && obj.metadata.namespace !== ns) continue;
      if (!labelMatch(obj.metadata.labels) || !fieldMatch(obj)) continue;
      if (limit && matched.length === limit) {
        if (!next)
          next = encodeContinue(atRv, keyOf(matched.at(-1).metadata.namespace, matched.at(-1).metadata.name));
        remaining++;
        continue;
      }
      matched.push(clone(obj));
    }
    const selectors = !!(q.labelSelector || q.fieldSelector);
    return { items: matched, rv: atRv, continue: next, remaining: next && !selectors ? remaining : undefined };
  }

  requireNamespace(info, ns) {
    if (!info.namespaced) return;
    const nsInfo = this.registry.find('', 'v1', 'namespaces');
    if (!this.peek(nsInfo, undefined, ns)) throw errors.notFound(nsInfo, ns);
  }

  // Server defaults a create gets; `prev` is the stored object on updates.
  defaults(info, obj, prev) {
    const md = obj.metadata;
    if (info.kind === 'Namespace') {
      md.labels = { ...(md.labels || {}), 'kubernetes.io/metadata.name': md.name };
      obj.spec = obj.spec || { finalizers: ['kubernetes'] };
      obj.status = obj.status || { phase: 'Active' };
    }
    if (info.kind === 'Pod' && !obj.status) obj.status = { phase: 'Pending', qosClass: 'BestEffort' };
    if (info.kind === 'Service') {
      const spec = (obj.spec = obj.spec || {});
      spec.type = spec.type || 'ClusterIP';
      if (spec.type !== 'ExternalName' && !spec.clusterIP) {
        spec.clusterIP = prev?.spec?.clusterIP || this.allocateIp();
        spec.clusterIPs = [spec.clusterIP];
      }
      for (const p of spec.ports || []) {
        p.protocol = p.protocol || 'TCP';
        if (p.targetPort === undefined) p.targetPort = p.port;
      }
      spec.sessionAffinity = spec.sessionAffinity || 'None';
      obj.status = obj.status || { loadBalancer: {} };
    }
  }

  allocateIp() {
    this.nextIp = (this.nextIp || 10) + 1;
    return `10.96.${Math.floor(this.nextIp / 250)}.${this.nextIp % 250}`;
  }

  // Checks a written body against the URL and returns it normalized.
  prepareBody(info, ns, name, body) {
    if (!isObject(body)) throw errors.badRequest('the object provided is not a JSON object');
    if (
      body.apiVersion &&
      body.apiVersion !== info.apiVersion &&
      !(info.apiVersion === 'v1' && body.apiVersion === '')
    ) {
      throw errors.badRequest(
        `the API version in the data (${body.apiVersion}) does not match the expected API version (${info.apiVersion})`,
      );
    }
    if (body.kind && body.kind !== info.kind) {
      throw errors.badRequest(
        `the kind in the data (${body.kind}) does not match the expected kind (${info.kind})`,
      );
    }
    const obj = normalize(clone(body));
    obj.kind = info.kind;
    obj.apiVersion = info.apiVersion;
    const md = obj.metadata;
    if (info.namespaced) {
      if (md.namespace && ns && md.namespace !== ns) {
        throw errors.badRequest(
          'the namespace of the provided object does not match the namespace sent on the request',
        );
      }
      if (ns) md.namespace = ns;
    } else delete md.namespace;
    if (name !== undefined && md.name && md.name !== name) {
      throw errors.badRequest(`the name of the object (${md.name}) does not match the name on the URL (${name})`);
    }
    if (name !== undefined) md.name = name;
    return obj;
  }

  validateName(info, obj) {
    const name = obj.metadata.name;
    if (!name) {
      throw errors.invalid(
        info.kind,
        '',
        [
          {
            reason: 'FieldValueRequired',
            message: 'Required value: name or generateName is required',
            field: 'metadata.name',
          },
        ],
        info.group,
      );
    }
    if (!/^[a-z0-9]([-a-z0-9.]*[a-z0-9])?$/.test(name) || name.length > 253) {
      throw errors.invalid(
        info.kind,
        name,
        [
          {
            reason: 'FieldValueInvalid',
            message: `Invalid value: "${name}": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character`,
            field: 'metadata.name',
          },
        ],
        info.group,
      );
    }
  }

  // Turns a prepared object into the stored one: server fields from `prev`, status handling.
  finish(info, obj, prev, { subresource, manager, userAgent, managedFields }) {
    const now = this.now();
    if (prev && info.status && subresource === 'status') {
      // A status write changes the status and nothing else.
      const status = obj.status;
      obj = clone(prev);
      if (status === undefined) delete obj.status;
      else obj.status = status;
    }
    const md = obj.metadata;
    if (prev) {
      md.uid = prev.metadata.uid;
      md.creationTimestamp = prev.metadata.creationTimestamp;
      if (prev.metadata.deletionTimestamp) md.deletionTimestamp = prev.metadata.deletionTimestamp;
      if (info.status && subresource !== 'status') {
        if (prev.status !== undefined) obj.status = clone(prev.status);
        else delete obj.status;
      }
      if (info.generation) {
        md.generation = prev.metadata.generation || 1;
        if (!deepEqual(prev.spec, obj.spec)) md.generation += 1;
      }
    } else {
      md.uid = crypto.randomUUID();
      md.creationTimestamp = now;
      if (info.generation) md.generation = 1;
      if (info.status && subresource !== 'status') delete obj.status;
    }
    delete md.resourceVersion;
    delete md.selfLink;
    this.defaults(info, obj, prev);
    const fields =
      managedFields ||
      recordUpdate({
        before: prev,
        after: obj,
        manager: manager || defaultManager(userAgent),
        apiVersion: info.apiVersion,
        now,
        subresource,
      });
    if (fields.length) md.managedFields = fields;
    else delete md.managedFields;
    return normalize(obj);
  }

  create(info, ns, body, opts = {}) {
    const obj = this.prepareBody(info, ns, undefined, body);
    if (info.namespaced && !obj.metadata.namespace)
      throw errors.badRequest('the server could not find the requested resource');
    if (!obj.metadata.name && obj.metadata.generateName) {
      let suffix = '';
      for (let i = 0; i < 5; i++) suffix += NAME_CHARS[crypto.randomInt(NAME_CHARS.length)];
      obj.metadata.name = obj.metadata.generateName + suffix;
    }
    this.validateName(info, obj);
    this.requireNamespace(info, obj.metadata.namespace);
    if (this.peek(info, obj.metadata.namespace, obj.metadata.name))
      throw errors.alreadyExists(info, obj.metadata.name);
    const stored = this.finish(info, obj, undefined, opts);
    if (opts.dryRun) return stored;
    return clone(this.commit(info, 'ADDED', stored, undefined));
  }

  checkResourceVersion(info, obj, prev) {
    const want = obj.metadata.resourceVersion;
    if (want && want !== prev.metadata.resourceVersion) {
      throw errors.conflict(
        info,
        prev.metadata.name,
        'the object has been modified; please apply your changes to the latest version and try again',
      );
    }
  }

  update(info, ns, name, body, opts = {}) {
    const obj = this.prepareBody(info, ns, name, body);
    const prev = this.peek(info, obj.metadata.namespace, name);
    if (!prev) {
      if (opts.subresource) throw errors.notFound(info, name);
      return {
        created: true,
        object: this.create(info, ns, { ...body, metadata: { ...body.metadata, name } }, opts),
      };
    }
    this.checkResourceVersion(info, obj, prev);
    const stored = this.finish(info, obj, prev, opts);
    return { created: false, object: this.store(info, stored, prev, opts) };
  }

  store(info, stored, prev, opts) {
    if (opts.dryRun) return stored;
    // A write that changes nothing keeps the resourceVersion, as etcd is not touched.
    const same = deepEqual(
      { ...stored, metadata: { ...stored.metadata, resourceVersion: undefined, managedFields: undefined } },
      { ...prev, metadata: { ...prev.metadata, resourceVersion: undefined, managedFields: undefined } },
    );
    if (same && deepEqual(stored.metadata.managedFields, prev.metadata.managedFields)) return clone(prev);
    return clone(this.commit(info, 'MODIFIED', stored, prev));
  }

  patch(info, ns, name, contentType, raw, opts = {}) {
    const type = (contentType || '').split(';')[0].trim();
    if (type === 'application/apply-patch+yaml') return this.apply(info, ns, name, raw, opts);
    let patch;
    try {
      patch = JSON.parse(raw || 'null');
    } catch (e) {
      throw errors.badRequest(`error decoding patch: ${e.message}`);
    }
    const prev = this.peek(info, ns, name);
    if (!prev) throw errors.notFound(info, name);
    const base = clone(prev);
    let next;
    if (type === 'application/merge-patch+json') next = mergePatch(base, patch, false);
    else if (type === 'application/strategic-merge-patch+json') {
      if (info.custom) throw errors.unsupportedMediaType();
      next = mergePatch(base, patch, true);
    } else if (type === 'application/json-patch+json') next = jsonPatch(base, patch);
    else throw errors.unsupportedMediaType();
    if (!isObject(next)) throw errors.badRequest('the patch did not produce an object');
    next.metadata = next.metadata || {};
    if (next.metadata.name !== name) {
      throw errors.badRequest(
        `the name of the object (${next.metadata.name}) does not match the name on the URL (${name})`,
      );
    }
    const obj = this.prepareBody(info, ns, name, next);
    if (isObject(patch) && patch.metadata?.resourceVersion) this.checkResourceVersion(info, obj, prev);
    const stored = this.finish(info, obj, prev, opts);
    return { created: false, object: this.store(info, stored, prev, opts) };
  }

  apply(info, ns, name, raw, opts) {
    if (!opts.fieldManager) {
      throw errors.badRequest('PATCH requests with apply content type must have fieldManager set');
    }
    let config;
    try {
      const docs = YAML.parseAllDocuments(raw || '');
      const errs = docs.flatMap((d) => d.errors);
      if (errs.length) throw errs[0];
      if (docs.length !== 1) throw new Error(`expected exactly one document, found ${docs.length}`);
      config = docs[0].toJS();
    } catch (e) {
      throw errors.badRequest(`error decoding YAML: ${e.message}`);
    }
    if (!isObject(config)) throw errors.badRequest('error decoding YAML: the body is not an object');
    if (!config.apiVersion || !config.kind) {
      throw errors.badRequest(
        'invalid object type: ' + (config.apiVersion || '') + ', Kind=' + (config.kind || ''),
      );
    }
    const obj = this.prepareBody(info, ns, name, config);
    const forced = opts.force === 'true' || opts.force === '1' || opts.force === true;
    if (opts.force !== undefined && !forced && opts.force !== 'false' && opts.force !== '0') {
      throw errors.badRequest(`invalid force: ${opts.force}`);
    }
    const prev = this.peek(info, obj.metadata.namespace, name);
    if (!prev) {
      this.validateName(info, obj);
      this.requireNamespace(info, obj.metadata.namespace);
    }
    const applied = clone(config);
    delete applied.apiVersion;
    delete applied.kind;
    if (applied.metadata) {
      delete applied.metadata.namespace;
      delete applied.metadata.resourceVersion;
    }
    if (info.status && opts.subresource !== 'status') delete applied.status;
    if (opts.subresource === 'status') {
      for (const k of Object.keys(applied)) if (k !== 'status' && k !== 'metadata') delete applied[k];
    }
    const result = serverSideApply({
      live: prev,
      config: applied,
      manager: opts.fieldManager,
      force: forced,
      apiVersion: info.apiVersion,
      now: this.now(),
      subresource: opts.subresource,
    });
    if (result.error) {
      result.error.details = {
        name,
        ...(info.group ? { group: info.group } : {}),
        kind: info.resource,
        ...result.error.details,
      };
      throw result.error;
    }
    const merged = result.object;
    merged.apiVersion = info.apiVersion;
    merged.kind = info.kind;
    merged.metadata = { ...(merged.metadata || {}), name };
    if (info.namespaced) merged.metadata.namespace = obj.metadata.namespace;
    const stored = this.finish(info, normalize(merged), prev, { ...opts, managedFields: result.managedFields });
    if (!prev) {
      if (opts.dryRun) return { created: true, object: stored };
      return { created: true, object: clone(this.commit(info, 'ADDED', stored, undefined)) };
    }
    return { created: false, object: this.store(info, stored, prev, opts) };
  }

  // Deletes one object and, unless orphaned, what it owns. Returns the deleted object.
  remove(info, ns, name, opts = {}) {
    const prev = this.peek(info, ns, name);
    if (!prev) throw errors.notFound(info, name);
    const pre = opts.preconditions || {};
    if (pre.uid && pre.uid !== prev.metadata.uid) {
      throw errors.conflict(
        info,
        name,
        `Precondition failed: UID in precondition: ${pre.uid}, UID in object meta: ${prev.metadata.uid}`,
      );
    }
    if (pre.resourceVersion && pre.resourceVersion !== prev.metadata.resourceVersion) {
      throw errors.conflict(
        info,
        name,
        `Precondition failed: ResourceVersion in precondition: ${pre.resourceVersion}, ResourceVersion in object meta: ${prev.metadata.resourceVersion}`,
      );
    }
    const policy = opts.propagationPolicy;
    if (policy && !['Orphan', 'Background', 'Foreground'].includes(policy)) {
      throw errors.invalid(
        'DeleteOptions',
        '',
        [
          {
            reason: 'FieldValueNotSupported',
            field: 'propagationPolicy',
            message: `Unsupported value: "${policy}": supported values: "Foreground", "Background", "Orphan", "nil"`,
          },
        ],
        'meta.k8s.io',
      );
    }
    const gone = clone(prev);
    gone.metadata.deletionTimestamp = this.now();
    if (info.kind === 'Pod') gone.metadata.deletionGracePeriodSeconds = Number(opts.gracePeriodSeconds ?? 30);
    if (opts.dryRun) return gone;
    if (info.kind === 'Namespace') {
      for (const r of this.registry.resources) {
        if (!r.namespaced || r.metrics) continue;
        for (const o of this.all(r).filter((x) => x.metadata.namespace === name))
          this.remove(r, o.metadata.namespace, o.metadata.name, {});
      }
      gone.status = { phase: 'Terminating' };
    }
    this.commit(info, 'DELETED', normalize(clone(gone)), prev);
    this.cascade(prev, policy === 'Orphan');
    return gone;
  }

  cascade(owner, orphan) {
    const uid = owner.metadata.uid;
    for (const r of this.registry.resources) {
      if (r.metrics) continue;
      for (const o of this.all(r)) {
        const refs = o.metadata.ownerReferences || [];
        if (!refs.some((ref) => ref.uid === uid)) continue;
        if (orphan) {
          const next = clone(o);
          next.metadata.ownerReferences = refs.filter((ref) => ref.uid !== uid);
          if (!next.metadata.ownerReferences.length) delete next.metadata.ownerReferences;
          this.commit(r, 'MODIFIED', next, o);
        } else this.remove(r, o.metadata.namespace, o.metadata.name, {});
      }
    }
  }

  // Starts a watch. `sink.event(type, object)` gets each event; returns a handle with stop().
  watch(info, ns, q, sink) {
    const labelMatch = parseLabelSelector(q.labelSelector);
    const fieldMatch = parseFieldSelector(q.fieldSelector, info.kind);
    const gr = grOf(info);
    const matches = (o) =>
      !!o && (!ns || o.metadata.namespace === ns) && labelMatch(o.metadata.labels) && fieldMatch(o);
    const initial = q.sendInitialEvents === 'true' || q.sendInitialEvents === '1';
    if (q.sendInitialEvents !== undefined && q.resourceVersionMatch !== 'NotOlderThan') {
      throw errors.invalid(
        'ListOptions',
        '',
        [
          {
            reason: 'FieldValueForbidden',
            field: 'sendInitialEvents',
            message:
              'Forbidden: sendInitialEvents is forbidden for watch unless resourceVersionMatch is set to NotOlderThan',
          },
        ],
        'meta.k8s.io',
      );
    }
    if (initial && !(q.allowWatchBookmarks === 'true' || q.allowWatchBookmarks === '1')) {
      throw errors.invalid(
        'ListOptions',
        '',
        [
          {
            reason: 'FieldValueForbidden',
            field: 'allowWatchBookmarks',
            message: 'Forbidden: allowWatchBookmarks must be set to true when sendInitialEvents is set',
          },
        ],
        'meta.k8s.io',
      );
    }
    const rvText = q.resourceVersion || '';
    const watcher = {
      deliver: (ev) => {
        if (ev.gr !== gr) return;
        const was = matches(ev.prev);
        const is = ev.type !== 'DELETED' && matches(ev.object);
        if (ev.type === 'DELETED') {
          if (was) sink.event('DELETED', clone(ev.object));
        } else if (was && is) sink.event('MODIFIED', clone(ev.object));
        else if (is) sink.event('ADDED', clone(ev.object));
        else if (was) sink.event('DELETED', clone(ev.object));
      },
    };
    if (rvText === '' || rvText === '0' || initial) {
      for (const k of [...this.bucket(info).keys()].sort()) {
        const o = this.bucket(info).get(k);
        if (matches(o)) sink.event('ADDED', clone(o));
      }
      if (initial) {
        sink.event('BOOKMARK', {
          kind: info.kind,
          apiVersion: info.apiVersion,
          metadata: { resourceVersion: String(this.rv), annotations: { 'k8s.io/initial-events-end': 'true' } },
        });
      }
    } else {
      const from = parseRv(rvText);
      if (from > this.rv) throw errors.tooLarge(from, this.rv);
      if (from < this.compactedRv) {
        sink.event('ERROR', {
          kind: 'Status',
          apiVersion: 'v1',
          metadata: {},
          status: 'Failure',
          message: `too old resource version: ${from} (${this.compactedRv})`,
          reason: 'Expired',
          code: 410,
        });
        sink.end();
        return { stop() {} };
      }
      for (const ev of this.history) if (ev.rv > from) watcher.deliver(ev);
    }
    this.watchers.add(watcher);
    return { stop: () => this.watchers.delete(watcher) };
  }
}

function defaultManager(userAgent) {
  const ua = (userAgent || 'unknown').split('/')[0];
  return ua.length > 128 ? ua.slice(0, 128) : ua;
}
