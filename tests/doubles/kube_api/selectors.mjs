// Label and field selectors as list and watch requests carry them.
import { errors } from './errors.mjs';

function splitTop(text) {
  const parts = [];
  let depth = 0;
  let cur = '';
  for (const ch of text) {
    if (ch === '(') depth++;
    if (ch === ')') depth--;
    if (ch === ',' && depth === 0) {
      parts.push(cur);
      cur = '';
    } else cur += ch;
  }
  parts.push(cur);
  return parts.map((p) => p.trim()).filter((p) => p.length);
}

const KEY = /^([a-z0-9A-Z]([-a-z0-9A-Z_.]*[a-z0-9A-Z])?\/)?[a-z0-9A-Z]([-a-z0-9A-Z_.]*[a-z0-9A-Z])?$/;
const VALUE = /^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$/;

function checkKey(key, whole) {
  if (!KEY.test(key))
    throw errors.badRequest(`unable to parse requirement: invalid label key "${key}" in "${whole}"`);
}

function checkValue(value, whole) {
  if (!VALUE.test(value) || value.length > 63) {
    throw errors.badRequest(`unable to parse requirement: invalid label value: "${value}" in "${whole}"`);
  }
}

// Returns a predicate over a label map.
export function parseLabelSelector(text) {
  if (!text) return () => true;
  const reqs = [];
  for (const part of splitTop(text)) {
    let m;
    if ((m = part.match(/^(\S+?)\s+(in|notin)\s*\((.*)\)$/))) {
      checkKey(m[1], part);
      const values = m[3]
        .split(',')
        .map((v) => v.trim())
        .filter((v) => v.length);
      values.forEach((v) => checkValue(v, part));
      const [key, op] = [m[1], m[2]];
      reqs.push((l) =>
        op === 'in' ? values.includes(l[key]) && key in l : !(key in l) || !values.includes(l[key]),
      );
    } else if ((m = part.match(/^(\S+?)\s*(==|!=|=)\s*(\S*)$/))) {
      checkKey(m[1], part);
      checkValue(m[3], part);
      const [key, op, value] = [m[1], m[2], m[3]];
      reqs.push((l) => (op === '!=' ? l[key] !== value : key in l && l[key] === value));
    } else if ((m = part.match(/^!\s*(\S+)$/))) {
      checkKey(m[1], part);
      const key = m[1];
      reqs.push((l) => !(key in l));
    } else if ((m = part.match(/^(\S+)$/))) {
      checkKey(m[1], part);
      const key = m[1];
      reqs.push((l) => key in l);
    } else {
      throw errors.badRequest(`unable to parse requirement: found '${part}', expected: identifier`);
    }
  }
  return (labels) => reqs.every((r) => r(labels || {}));
}

function dig(obj, path) {
  let cur = obj;
  for (const p of path.split('.')) {
    if (cur == null || typeof cur !== 'object') return undefined;
    cur = cur[p];
  }
  return cur;
}

// The fields each kind can be selected on, beyond metadata.name and metadata.namespace.
const FIELDS = {
  Pod: [
    'spec.nodeName',
    'spec.restartPolicy',
    'spec.schedulerName',
    'spec.serviceAccountName',
    'spec.hostNetwork',
    'status.phase',
    'status.podIP',
    'status.nominatedNodeName',
  ],
  Event: [
    'involvedObject.kind',
    'involvedObject.namespace',
    'involvedObject.name',
    'involvedObject.uid',
    'involvedObject.apiVersion',
    'involvedObject.resourceVersion',
    'involvedObject.fieldPath',
    'reason',
    'reportingComponent',
    'source',
    'type',
  ],
  Node: ['spec.unschedulable'],
  Secret: ['type'],
  Namespace: ['status.phase'],
  ReplicaSet: ['status.replicas'],
  Job: ['status.successful'],
};

function fieldValue(obj, field) {
  if (obj.kind === 'Event' && field === 'source')
    return dig(obj, 'source.component') ?? obj.reportingComponent ?? '';
  const v = dig(obj, field);
  if (v === undefined || v === null) {
    if (field === 'spec.unschedulable' || field === 'spec.hostNetwork') return 'false';
    return '';
  }
  return String(v);
}

// Returns a predicate over a whole object of the given kind.
export function parseFieldSelector(text, kind) {
  if (!text) return () => true;
  const allowed = ['metadata.name', 'metadata.namespace', ...(FIELDS[kind] || [])];
  const reqs = [];
  for (const part of splitTop(text)) {
    const m = part.match(/^([^=!]+?)\s*(==|!=|=)\s*(.*)$/);
    if (!m) throw errors.badRequest(`invalid selector: '${text}'; can't understand '${part}'`);
    const [field, op, value] = [m[1].trim(), m[2], m[3].trim()];
    if (!allowed.includes(field)) throw errors.badRequest(`field label not supported: ${field}`);
    reqs.push((o) => (op === '!=' ? fieldValue(o, field) !== value : fieldValue(o, field) === value));
  }
  return (obj) => reqs.every((r) => r(obj));
}

// Whether a label selector object (matchLabels / matchExpressions) selects the labels.
export function selectorMatches(selector, labels) {
  if (!selector) return false;
  labels = labels || {};
  for (const [k, v] of Object.entries(selector.matchLabels || {})) if (labels[k] !== v) return false;
  for (const e of selector.matchExpressions || []) {
    const has = e.key in labels;
    const values = e.values || [];
    if (e.operator === 'In' && !(has && values.includes(labels[e.key]))) return false;
    if (e.operator === 'NotIn' && has && values.includes(labels[e.key])) return false;
    if (e.operator === 'Exists' && !has) return false;
    if (e.operator === 'DoesNotExist' && has) return false;
  }
  return true;
}
