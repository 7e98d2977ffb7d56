// A small OpenAPI v3 description: the paths and operations of every served resource with the
// parameters and group-version-kind extensions clients read (kubectl apply looks for the
// fieldValidation parameter of each kind's PATCH before it relies on server-side validation).
// There are no schemas.
import crypto from 'node:crypto';

const param = (name, description) => ({
  name,
  in: 'query',
  description,
  schema: { type: 'string', uniqueItems: true },
});
const WRITE_PARAMS = [
  param('dryRun', 'When present, indicates that modifications should not be persisted.'),
  param(
    'fieldManager',
    'fieldManager is a name associated with the actor or entity that is making these changes.',
  ),
  param(
    'fieldValidation',
    'fieldValidation instructs the server on how to handle objects in the request containing unknown or duplicate fields.',
  ),
];
const LIST_PARAMS = [
  'allowWatchBookmarks',
  'continue',
  'fieldSelector',
  'labelSelector',
  'limit',
  'resourceVersion',
  'resourceVersionMatch',
  'sendInitialEvents',
  'timeoutSeconds',
  'watch',
].map((n) => param(n, n));

function operation(r, action, id, params) {
  return {
    tags: [`${r.group ? r.group.split('.')[0] : 'core'}_${r.version}`],
    operationId: id,
    parameters: params,
    responses: { 200: { description: 'OK' } },
    'x-kubernetes-action': action,
    'x-kubernetes-group-version-kind': { group: r.group, version: r.version, kind: r.kind },
  };
}

function pathsOf(r) {
  const base = r.group ? `/apis/${r.group}/${r.version}` : `/api/${r.version}`;
  const scope = r.namespaced ? `${base}/namespaces/{namespace}/${r.resource}` : `${base}/${r.resource}`;
  const name = r.kind;
  const paths = {};
  const collection = { get: operation(r, 'list', `list${name}`, LIST_PARAMS) };
  const item = { get: operation(r, 'get', `read${name}`, []) };
  if (!r.metrics) {
    collection.post = operation(r, 'post', `create${name}`, WRITE_PARAMS);
    item.put = operation(r, 'put', `replace${name}`, WRITE_PARAMS);
    item.patch = operation(r, 'patch', `patch${name}`, [
      ...WRITE_PARAMS,
      param('force', 'Force is going to "force" Apply requests.'),
    ]);
    item.delete = operation(r, 'delete', `delete${name}`, [
      param('dryRun', 'dryRun'),
      param('propagationPolicy', 'propagationPolicy'),
    ]);
  }
  paths[scope] = collection;
  paths[`${scope}/{name}`] = item;
  return paths;
}

export function openApiDocument(registry, group, version) {
  const paths = {};
  for (const r of registry.resources) {
    if (r.group === group && r.version === version) Object.assign(paths, pathsOf(r));
  }
  return {
    openapi: '3.0.0',
    info: { title: 'Kubernetes', version: 'v1.32.4' },
    paths,
    components: { schemas: {} },
  };
}

const hashOf = (doc) => crypto.createHash('sha512').update(JSON.stringify(doc)).digest('hex').toUpperCase();

export function openApiRoot(registry) {
  const paths = { api: {}, apis: {} };
  const seen = new Set();
  for (const r of registry.resources) {
    const key = r.group ? `apis/${r.group}/${r.version}` : `api/${r.version}`;
    if (seen.has(key)) continue;
    seen.add(key);
    paths[key] = {
      serverRelativeURL: `/openapi/v3/${key}?hash=${hashOf(openApiDocument(registry, r.group, r.version))}`,
    };
  }
  for (const k of ['api', 'apis']) paths[k] = { serverRelativeURL: `/openapi/v3/${k}?hash=${hashOf({ k })}` };
  return { paths };
}
