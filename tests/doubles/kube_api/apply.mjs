// Field ownership for server-side apply, and the merge, strategic-merge and JSON patches.
//
// A field path is a list of segments: "f:name" for a map key, "k:{...}" for an element of a
// list keyed by name (or port), as managedFields' FieldsV1 writes them. Other lists are atomic.
import { ApiError, errors } from './errors.mjs';

export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const clone = (v) => (v === undefined ? undefined : structuredClone(v));

export function deepEqual(a, b) {
  if (a === b) return true;
  if (typeof a !== typeof b || a === null || b === null || typeof a !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === b.length && a.every((x, i) => deepEqual(x, b[i]));
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  return ka.length === kb.length && ka.every((k) => Object.hasOwn(b, k) && deepEqual(a[k], b[k]));
}

function listKey(el) {
  if (!isObject(el)) return null;
  if (typeof el.name === 'string') return { name: el.name };
  if (el.containerPort !== undefined) return { containerPort: el.containerPort, protocol: el.protocol || 'TCP' };
  if (el.port !== undefined) return { port: el.port, protocol: el.protocol || 'TCP' };
  return null;
}

const keyedList = (v) => Array.isArray(v) && v.length > 0 && v.every((e) => listKey(e) !== null);
const keySegment = (el) => `k:${JSON.stringify(listKey(el))}`;

// Fields that belong to the server, never to a manager.
function skipped(path) {
  const top = path[0];
  if (top === 'f:apiVersion' || top === 'f:kind') return true;
  if (top === 'f:metadata') {
    const f = path[1];
    return [
      'f:name',
      'f:namespace',
      'f:uid',
      'f:resourceVersion',
      'f:generation',
      'f:creationTimestamp',
      'f:managedFields',
      'f:selfLink',
      'f:deletionTimestamp',
      'f:deletionGracePeriodSeconds',
    ].includes(f);
  }
  return false;
}

export function leaves(value, path = [], out = []) {
  if (isObject(value)) {
    const keys = Object.keys(value);
    if (keys.length === 0 && path.length) out.push(path);
    for (const k of keys) {
      const p = [...path, `f:${k}`];
      if (path.length === 0 && skipped(p)) continue;
      if (path.length === 1 && skipped(p)) continue;
      leaves(value[k], p, out);
    }
  } else if (keyedList(value)) {
    for (const el of value) leaves(el, [...path, keySegment(el)], out);
  } else if (path.length) {
    out.push(path);
  }
  return out;
}

const pathKey = (p) => p.join('\u0001');

export function getAt(obj, path) {
  let cur = obj;
  for (const seg of path) {
    if (cur === undefined || cur === null) return undefined;
    if (seg.startsWith('f:')) {
      if (!isObject(cur)) return undefined;
      cur = cur[seg.slice(2)];
    } else {
      if (!Array.isArray(cur)) return undefined;
      cur = cur.find((el) => keySegment(el) === seg);
    }
  }
  return cur;
}

export function removeAt(obj, path) {
  let cur = obj;
  for (let i = 0; i < path.length - 1; i++) {
    cur = getAt(cur, [path[i]]);
    if (cur === undefined || cur === null) return;
  }
  const last = path[path.length - 1];
  if (last.startsWith('f:') && isObject(cur)) delete cur[last.slice(2)];
  else if (Array.isArray(cur)) {
    const i = cur.findIndex((el) => keySegment(el) === last);
    if (i >= 0) cur.splice(i, 1);
  }
}

// Removes a field and then the maps that its removal left empty (never a top-level member).
function removePruning(obj, path) {
  removeAt(obj, path);
  for (let i = path.length - 1; i >= 2; i--) {
    const parent = getAt(obj, path.slice(0, i));
    if (!isObject(parent) || Object.keys(parent).length) break;
    removeAt(obj, path.slice(0, i));
  }
}

// Fields whose value is a map (rather than a struct): their owner also owns the map itself,
// which FieldsV1 writes as ".".
const MAP_FIELDS = new Set([
  'f:labels',
  'f:annotations',
  'f:data',
  'f:binaryData',
  'f:stringData',
  'f:matchLabels',
  'f:nodeSelector',
  'f:capacity',
  'f:allocatable',
  'f:limits',
  'f:requests',
  'f:selector',
]);

export function toFieldsV1(paths) {
  const root = {};
  for (const p of paths) {
    let cur = root;
    p.forEach((seg, i) => {
      if (!cur[seg]) cur[seg] = {};
      cur = cur[seg];
      const inner = i < p.length - 1;
      if (inner && (seg.startsWith('k:') || MAP_FIELDS.has(seg)) && !cur['.']) cur['.'] = {};
      if (!inner && seg.startsWith('k:') && !cur['.']) cur['.'] = {};
    });
  }
  return root;
}

export function fromFieldsV1(fields, path = [], out = []) {
  const keys = Object.keys(fields || {}).filter((k) => k !== '.');
  if (!keys.length && path.length) out.push(path);
  for (const k of keys) fromFieldsV1(fields[k], [...path, k], out);
  return out;
}

// ".spec.template.spec.containers[name="app"].image" from a path.
export function describePath(path) {
  let s = '';
  for (const seg of path) {
    if (seg.startsWith('f:')) s += `.${seg.slice(2)}`;
    else {
      const key = JSON.parse(seg.slice(2));
      s += `[${Object.entries(key)
        .map(([k, v]) => `${k}=${JSON.stringify(v)}`)
        .join(',')}]`;
    }
  }
  return s;
}

// Merges src into dst (both plain values); keyed lists merge element by element.
export function mergeInto(dst, src) {
  if (!isObject(dst) || !isObject(src)) return clone(src);
  for (const [k, v] of Object.entries(src)) {
    if (isObject(v) && isObject(dst[k])) dst[k] = mergeInto(dst[k], v);
    else if (keyedList(v) && keyedList(dst[k])) {
      const out = dst[k];
      for (const el of v) {
        const i = out.findIndex((x) => keySegment(x) === keySegment(el));
        if (i >= 0) out[i] = mergeInto(out[i], el);
        else out.push(clone(el));
      }
      // The applied list fixes the order of the elements it names.
      const named = v.map(keySegment);
      out.sort((a, b) => {
        const ia = named.indexOf(keySegment(a));
        const ib = named.indexOf(keySegment(b));
        return (ia < 0 ? Infinity : ia) - (ib < 0 ? Infinity : ib);
      });
    } else dst[k] = clone(v);
  }
  return dst;
}

// Server-side apply of `config` by `manager` onto `live` (undefined when creating).
// Returns the new object (without server fields) and its managedFields.
export function serverSideApply({ live, config, manager, force, apiVersion, now, subresource }) {
  const managed = clone(live?.metadata?.managedFields || []).map((e) => ({
    entry: e,
    paths: fromFieldsV1(e.fieldsV1),
  }));
  const applied = leaves(config);
  const appliedKeys = new Set(applied.map(pathKey));
  const conflicts = [];
  if (live) {
    for (const m of managed) {
      if (m.entry.manager === manager && m.entry.operation === 'Apply') continue;
      if ((m.entry.subresource || '') !== (subresource || '')) continue;
      for (const p of m.paths) {
        if (!appliedKeys.has(pathKey(p))) continue;
        if (deepEqual(getAt(live, p), getAt(config, p))) continue;
        conflicts.push({ manager: m.entry.manager, apiVersion: m.entry.apiVersion, path: p });
      }
    }
  }
  if (conflicts.length && !force) {
    const causes = conflicts.map((c) => ({
      type: 'FieldManagerConflict',
      message: `conflict with "${c.manager}" using ${c.apiVersion}`,
      field: describePath(c.path),
    }));
    let message;
    if (conflicts.length === 1) {
      message = `Apply failed with 1 conflict: ${causes[0].message}: ${causes[0].field}`;
    } else {
      const byManager = new Map();
      for (let i = 0; i < conflicts.length; i++) {
        const m = `conflicts with "${conflicts[i].manager}" using ${conflicts[i].apiVersion}`;
        if (!byManager.has(m)) byManager.set(m, []);
        byManager.get(m).push(causes[i].field);
      }
      message =
        `Apply failed with ${conflicts.length} conflicts: ` +
        [...byManager].map(([m, fields]) => `${m}:\n${fields.map((f) => `- ${f}`).join('\n')}`).join('\n');
    }
    const err = errors.conflict({ resource: '', group: '' }, '', '');
    err.message = message;
    err.details = { causes };
    return { error: err };
  }

  const result = live ? clone(live) : {};
  // Fields this manager applied before and no longer names go, unless someone else owns them.
  const mine = managed.find(
    (m) =>
      m.entry.manager === manager &&
      m.entry.operation === 'Apply' &&
      (m.entry.subresource || '') === (subresource || ''),
  );
  if (mine && live) {
    const others = new Set(managed.filter((m) => m !== mine).flatMap((m) => m.paths.map(pathKey)));
    for (const p of mine.paths) {
      if (appliedKeys.has(pathKey(p)) || others.has(pathKey(p))) continue;
      removePruning(result, p);
    }
  }
  mergeInto(result, config);

  // Forced fields change hands; the applier owns exactly what it applied.
  for (const m of managed) {
    if (m === mine) continue;
    m.paths = m.paths.filter(
      (p) =>
        !(
          appliedKeys.has(pathKey(p)) &&
          conflicts.some((c) => c.manager === m.entry.manager && pathKey(c.path) === pathKey(p))
        ),
    );
  }
  const entries = managed
    .filter((m) => m !== mine && m.paths.length)
    .map((m) => {
      m.entry.fieldsV1 = toFieldsV1(m.paths);
      return m.entry;
    });
  const own = {
    manager,
    operation: 'Apply',
    apiVersion,
    time: now,
    fieldsType: 'FieldsV1',
    fieldsV1: toFieldsV1(applied),
  };
  if (subresource) own.subresource = subresource;
  entries.push(own);
  return { object: result, managedFields: entries };
}

// Records an Update by `manager`: it takes the fields whose value changed from `before` to `after`.
export function recordUpdate({ before, after, manager, apiVersion, now, subresource }) {
  const managed = clone(before?.metadata?.managedFields || []).map((e) => ({
    entry: e,
    paths: fromFieldsV1(e.fieldsV1),
  }));
  const changed = leaves(after).filter((p) => !before || !deepEqual(getAt(before, p), getAt(after, p)));
  const afterKeys = new Set(leaves(after).map(pathKey));
  const changedKeys = new Set(changed.map(pathKey));
  let mine = managed.find(
    (m) =>
      m.entry.manager === manager &&
      m.entry.operation === 'Update' &&
      (m.entry.subresource || '') === (subresource || ''),
  );
  for (const m of managed) {
    if (m === mine) continue;
    m.paths = m.paths.filter((p) => afterKeys.has(pathKey(p)) && !changedKeys.has(pathKey(p)));
  }
  if (!mine && changed.length) {
    mine = { entry: { manager, operation: 'Update', apiVersion, time: now, fieldsType: 'FieldsV1' }, paths: [] };
    if (subresource) mine.entry.subresource = subresource;
    managed.push(mine);
  }
  if (mine) {
    const keys = new Set(mine.paths.map(pathKey));
    mine.paths = mine.paths.filter((p) => afterKeys.has(pathKey(p)));
    for (const p of changed) if (!keys.has(pathKey(p))) mine.paths.push(p);
    if (changed.length) mine.entry.time = now;
  }
  return managed
    .filter((m) => m.paths.length)
    .map((m) => {
      m.entry.fieldsV1 = toFieldsV1(m.paths);
      return m.entry;
    });
}

// RFC 7386 merge patch; with `strategic`, lists of named elements merge by name and
// "$patch": "delete" elements remove their match.
export function mergePatch(target, patch, strategic = false) {
  if (!isObject(patch)) return clone(patch);
  const out = isObject(target) ? clone(target) : {};
  for (const [k, v] of Object.entries(patch)) {
    if (k.startsWith('$')) continue;
    if (v === null) delete out[k];
    else if (
      strategic &&
      Array.isArray(v) &&
      Array.isArray(out[k]) &&
      v.every((e) => listKey(e) !== null) &&
      out[k].every((e) => listKey(e) !== null)
    ) {
      const list = out[k];
      for (const el of v) {
        const i = list.findIndex((x) => keySegment(x) === keySegment(el));
        if (el.$patch === 'delete') {
          if (i >= 0) list.splice(i, 1);
        } else if (i >= 0) list[i] = mergePatch(list[i], el, true);
        else list.push(mergePatch({}, el, true));
      }
    } else if (isObject(v)) out[k] = mergePatch(out[k], v, strategic);
    else out[k] = clone(v);
  }
  return out;
}

function pointer(path) {
  if (path === '') return [];
  if (!path.startsWith('/'))
    throw errors.badRequest(`the server rejected our request due to an error in our request`);
  return path
    .slice(1)
    .split('/')
    .map((s) => s.replace(/~1/g, '/').replace(/~0/g, '~'));
}

// A patch that does not apply to the object is refused as invalid.
const patchError = (text) =>
  new ApiError(422, 'Invalid', `the server rejected our request due to an error in our request: ${text}`);

function parentOf(doc, segs, op) {
  let cur = doc;
  for (const s of segs.slice(0, -1)) {
    cur = Array.isArray(cur) ? cur[Number(s)] : cur?.[s];
    if (cur === undefined || cur === null || typeof cur !== 'object') {
      throw patchError(`${op} operation does not apply: doc is missing path: /${segs.join('/')}`);
    }
  }
  return cur;
}

// RFC 6902 JSON patch.
export function jsonPatch(target, ops) {
  if (!Array.isArray(ops)) throw errors.badRequest('json patch must be a list of operations');
  let doc = clone(target);
  for (const o of ops) {
    const segs = pointer(o.path ?? '');
    const get = (s) => {
      let cur = doc;
      for (const x of s) cur = Array.isArray(cur) ? cur[Number(x)] : cur?.[x];
      return cur;
    };
    const add = (s, value) => {
      if (!s.length) {
        doc = value;
        return;
      }
      const parent = parentOf(doc, s, o.op);
      const last = s[s.length - 1];
      if (Array.isArray(parent)) parent.splice(last === '-' ? parent.length : Number(last), 0, value);
      else parent[last] = value;
    };
    const remove = (s) => {
      const parent = parentOf(doc, s, o.op);
      const last = s[s.length - 1];
      if (Array.isArray(parent)) {
        if (Number(last) >= parent.length)
          throw patchError(`remove operation does not apply: doc is missing path: ${o.path}`);
        parent.splice(Number(last), 1);
      } else {
        if (!Object.hasOwn(parent, last))
          throw patchError(`remove operation does not apply: doc is missing path: ${o.path}`);
        delete parent[last];
      }
    };
    switch (o.op) {
      case 'add':
        add(segs, clone(o.value));
        break;
      case 'remove':
        remove(segs);
        break;
      case 'replace':
        if (get(segs) === undefined)
          throw patchError(`replace operation does not apply: doc is missing key: ${o.path}`);
        remove(segs);
        add(segs, clone(o.value));
        break;
      case 'test':
        if (!deepEqual(get(segs), o.value)) throw patchError(`testing value ${o.path} failed: test failed`);
        break;
      case 'move':
      case 'copy': {
        const from = pointer(o.from ?? '');
        const v = clone(get(from));
        if (v === undefined)
          throw patchError(`${o.op} operation does not apply: doc is missing from path: ${o.from}`);
        if (o.op === 'move') remove(from);
        add(segs, v);
        break;
      }
      default:
        throw errors.badRequest(`Unexpected kind: ${o.op}`);
    }
  }
  return doc;
}
