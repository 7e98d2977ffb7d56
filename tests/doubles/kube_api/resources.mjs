// The API resources the double serves and the discovery documents built from them.
// Custom resources join the table when a CustomResourceDefinition is stored.
import crypto from 'node:crypto';

const RW = ['create', 'delete', 'deletecollection', 'get', 'list', 'patch', 'update', 'watch'];
const STATUS_VERBS = ['get', 'patch', 'update'];

// group, version, plural, kind, namespaced, short names, categories, subresources, flags
// (s: a status subresource; g: metadata.generation; m: a read-only metrics resource)
// prettier-ignore
const BUILTIN = [
  ['', 'v1', 'namespaces', 'Namespace', false, ['ns'], [], ['status'], 's'],
  ['', 'v1', 'nodes', 'Node', false, ['no'], [], ['status'], 's'],
  ['', 'v1', 'pods', 'Pod', true, ['po'], ['all'], ['status', 'log', 'exec', 'portforward', 'eviction'], 's'],
  ['', 'v1', 'services', 'Service', true, ['svc'], ['all'], ['status'], 's'],
  ['', 'v1', 'endpoints', 'Endpoints', true, ['ep'], [], [], ''],
  ['', 'v1', 'events', 'Event', true, ['ev'], [], [], ''],
  ['', 'v1', 'configmaps', 'ConfigMap', true, ['cm'], [], [], ''],
  ['', 'v1', 'secrets', 'Secret', true, [], [], [], ''],
  ['', 'v1', 'serviceaccounts', 'ServiceAccount', true, ['sa'], [], [], ''],
  ['', 'v1', 'persistentvolumeclaims', 'PersistentVolumeClaim', true, ['pvc'], [], ['status'], 's'],
  ['', 'v1', 'persistentvolumes', 'PersistentVolume', false, ['pv'], [], ['status'], 's'],
  ['apps', 'v1', 'deployments', 'Deployment', true, ['deploy'], ['all'], ['status'], 'sg'],
  ['apps', 'v1', 'replicasets', 'ReplicaSet', true, ['rs'], ['all'], ['status'], 'sg'],
  ['apps', 'v1', 'statefulsets', 'StatefulSet', true, ['sts'], ['all'], ['status'], 'sg'],
  ['apps', 'v1', 'daemonsets', 'DaemonSet', true, ['ds'], ['all'], ['status'], 'sg'],
  ['batch', 'v1', 'jobs', 'Job', true, [], ['all'], ['status'], 'sg'],
  ['batch', 'v1', 'cronjobs', 'CronJob', true, ['cj'], ['all'], ['status'], 'sg'],
  ['policy', 'v1', 'poddisruptionbudgets', 'PodDisruptionBudget', true, ['pdb'], [], ['status'], 'sg'],
  ['networking.k8s.io', 'v1', 'ingresses', 'Ingress', true, ['ing'], [], ['status'], 'sg'],
  ['networking.k8s.io', 'v1', 'networkpolicies', 'NetworkPolicy', true, ['netpol'], [], [], 'g'],
  ['apiextensions.k8s.io', 'v1', 'customresourcedefinitions', 'CustomResourceDefinition', false, ['crd', 'crds'],
    ['api-extensions'], ['status'], 'sg'],
  ['metrics.k8s.io', 'v1beta1', 'nodes', 'NodeMetrics', false, [], [], [], 'm'],
  ['metrics.k8s.io', 'v1beta1', 'pods', 'PodMetrics', true, [], [], [], 'm'],
];

// Verbs and kinds of the subresources as discovery lists them.
const SUBRESOURCE = {
  status: (r) => ({ kind: r.kind, verbs: STATUS_VERBS }),
  log: () => ({ kind: 'Pod', verbs: ['get'] }),
  exec: () => ({ kind: 'PodExecOptions', verbs: ['create', 'get'] }),
  portforward: () => ({ kind: 'PodPortForwardOptions', verbs: ['create', 'get'] }),
  eviction: () => ({ kind: 'Eviction', verbs: ['create'], group: 'policy', version: 'v1' }),
};

function storageHash(text) {
  return crypto.createHash('sha256').update(text).digest().subarray(0, 8).toString('base64');
}

export class Registry {
  constructor() {
    this.resources = []; // in discovery order
    this.failingGroups = new Set();
    for (const entry of BUILTIN) {
      const [group, version, resource, kind, namespaced, shortNames, categories, subresources, flags] = entry;
      const [status, generation, metrics] = ['s', 'g', 'm'].map((f) => flags.includes(f));
      this.add({
        group,
        version,
        resource,
        kind,
        namespaced,
        shortNames,
        categories,
        subresources,
        status,
        generation,
        metrics,
      });
    }
  }

  add(r) {
    const entry = {
      group: r.group,
      version: r.version,
      resource: r.resource,
      kind: r.kind,
      singular: r.singular || r.kind.toLowerCase(),
      namespaced: r.namespaced,
      shortNames: r.shortNames || [],
      categories: r.categories || [],
      subresources: r.subresources || [],
      verbs: r.metrics ? ['get', 'list'] : RW,
      status: !!r.status,
      generation: !!r.generation,
      metrics: !!r.metrics,
      custom: !!r.custom,
      columns: r.columns || null,
    };
    entry.apiVersion = entry.group ? `${entry.group}/${entry.version}` : entry.version;
    entry.listKind = `${entry.kind}List`;
    const i = this.resources.findIndex(
      (x) => x.group === entry.group && x.version === entry.version && x.resource === entry.resource,
    );
    if (i >= 0) this.resources[i] = entry;
    else this.resources.push(entry);
    return entry;
  }

  remove(group, resource) {
    this.resources = this.resources.filter((x) => !(x.group === group && x.resource === resource));
  }

  find(group, version, resource) {
    return this.resources.find((x) => x.group === group && x.version === version && x.resource === resource);
  }

  byKind(apiVersion, kind) {
    return this.resources.find((x) => x.apiVersion === apiVersion && x.kind === kind);
  }

  groups() {
    const out = new Map();
    for (const r of this.resources) {
      if (!r.group) continue;
      if (!out.has(r.group)) out.set(r.group, []);
      const versions = out.get(r.group);
      if (!versions.includes(r.version)) versions.push(r.version);
    }
    return out;
  }

  hasGroupVersion(group, version) {
    return this.resources.some((x) => x.group === group && x.version === version);
  }

  apiVersions(serverAddress) {
    return {
      kind: 'APIVersions',
      versions: ['v1'],
      serverAddressByClientCIDRs: [{ clientCIDR: '0.0.0.0/0', serverAddress }],
    };
  }

  groupDoc(group, versions) {
    const list = versions.map((v) => ({ groupVersion: `${group}/${v}`, version: v }));
    return { name: group, versions: list, preferredVersion: list[0] };
  }

  groupList() {
    const groups = [];
    for (const [group, versions] of this.groups()) groups.push(this.groupDoc(group, versions));
    return { kind: 'APIGroupList', apiVersion: 'v1', groups };
  }

  group(group) {
    const versions = this.groups().get(group);
    if (!versions) return null;
    return { kind: 'APIGroup', apiVersion: 'v1', ...this.groupDoc(group, versions) };
  }

  // The aggregated discovery document (apidiscovery.k8s.io, kind APIGroupDiscoveryList) of the
  // core group (`core`) or of every named group, versions in order of preference. A failing
  // group keeps its versions, marked Stale and without resources, as a server marks an
  // aggregated API whose backend does not answer.
  aggregated(core, discoveryVersion = 'v2') {
    const versionDoc = (group, version) => {
      const stale = this.failingGroups.has(group);
      const resources = [];
      for (const r of stale ? [] : this.resources) {
        if (r.group !== group || r.version !== version) continue;
        const responseKind = { group, version, kind: r.kind };
        const entry = { resource: r.resource, responseKind, scope: r.namespaced ? 'Namespaced' : 'Cluster' };
        entry.singularResource = r.singular;
        entry.verbs = r.verbs;
        if (r.shortNames.length) entry.shortNames = r.shortNames;
        if (r.categories.length) entry.categories = r.categories;
        const subresources = r.subresources.map((sub) => {
          const s = SUBRESOURCE[sub](r);
          return {
            subresource: sub,
            responseKind: { group: s.group ?? group, version: s.version ?? version, kind: s.kind },
            verbs: s.verbs,
          };
        });
        if (subresources.length) entry.subresources = subresources;
        resources.push(entry);
      }
      return { version, resources, freshness: stale ? 'Stale' : 'Current' };
    };
    const items = core
      ? [{ metadata: { creationTimestamp: null }, versions: [versionDoc('', 'v1')] }]
      : [...this.groups()].map(([group, versions]) => ({
          metadata: { name: group, creationTimestamp: null },
          versions: versions.map((v) => versionDoc(group, v)),
        }));
    return { kind: 'APIGroupDiscoveryList', apiVersion: `apidiscovery.k8s.io/${discoveryVersion}`, metadata: {}, items };
  }

  resourceList(group, version) {
    const resources = [];
    for (const r of this.resources) {
      if (r.group !== group || r.version !== version) continue;
      const main = {
        name: r.resource,
        singularName: r.singular,
        namespaced: r.namespaced,
        kind: r.kind,
        verbs: r.verbs,
      };
      if (r.shortNames.length) main.shortNames = r.shortNames;
      if (r.categories.length) main.categories = r.categories;
      if (!r.metrics) main.storageVersionHash = storageHash(`${r.apiVersion}/${r.kind}`);
      resources.push(main);
      for (const sub of r.subresources) {
        const s = SUBRESOURCE[sub](r);
        const entry = { name: `${r.resource}/${sub}`, singularName: '', namespaced: r.namespaced };
        if (s.group) entry.group = s.group;
        if (s.version) entry.version = s.version;
        entry.kind = s.kind;
        entry.verbs = s.verbs;
        resources.push(entry);
      }
    }
    if (!resources.length) return null;
    if (!group) return { kind: 'APIResourceList', groupVersion: version, resources };
    return { kind: 'APIResourceList', apiVersion: 'v1', groupVersion: `${group}/${version}`, resources };
  }
}
