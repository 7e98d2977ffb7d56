// Server-side printing: the meta.k8s.io Table a client gets when it asks for "as=Table"
// (kubectl get does), with the columns the API server prints for the common kinds.

// Age text in the API server's short form (5s, 3m20s, 4h, 12d, 2y30d).
export function humanAge(fromIso, nowMs = Date.now()) {
  if (!fromIso) return '<unknown>';
  const ms = nowMs - Date.parse(fromIso);
  if (Number.isNaN(ms)) return '<unknown>';
  const s = Math.floor(ms / 1000);
  if (s < -1) return '<invalid>';
  if (s < 0) return '0s';
  if (s < 120) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 10) return s % 60 === 0 ? `${m}m` : `${m}m${s % 60}s`;
  if (m < 180) return `${m}m`;
  const h = Math.floor(s / 3600);
  if (h < 8) return m % 60 === 0 ? `${h}h` : `${h}h${m % 60}m`;
  if (h < 48) return `${h}h`;
  if (h < 24 * 8) return h % 24 === 0 ? `${Math.floor(h / 24)}d` : `${Math.floor(h / 24)}d${h % 24}h`;
  if (h < 24 * 365 * 2) return `${Math.floor(h / 24)}d`;
  const y = Math.floor(h / 24 / 365);
  if (h < 24 * 365 * 8) {
    const d = Math.floor(h / 24) % 365;
    return d === 0 ? `${y}y` : `${y}y${d}d`;
  }
  return `${y}y`;
}

const col = (name, type, description, priority = 0, format = '') => ({
  name,
  type,
  format,
  description,
  priority,
});
const NAME = col('Name', 'string', 'Name must be unique within a namespace.', 0, 'name');
const AGE = col(
  'Age',
  'string',
  'CreationTimestamp is a timestamp representing the server time when this object was created.',
);
const none = (v) => (v === undefined || v === null || v === '' ? '<none>' : v);

function podStatus(pod) {
  const st = pod.status || {};
  let reason = st.reason || st.phase || '';
  let initializing = false;
  const inits = st.initContainerStatuses || [];
  for (let i = 0; i < inits.length; i++) {
    const c = inits[i];
    if (c.state?.terminated && c.state.terminated.exitCode === 0) continue;
    initializing = true;
    if (c.state?.terminated) {
      const t = c.state.terminated;
      reason = t.reason
        ? `Init:${t.reason}`
        : t.signal
          ? `Init:Signal:${t.signal}`
          : `Init:ExitCode:${t.exitCode}`;
    } else if (c.state?.waiting?.reason && c.state.waiting.reason !== 'PodInitializing') {
      reason = `Init:${c.state.waiting.reason}`;
    } else reason = `Init:${i}/${(pod.spec?.initContainers || []).length}`;
    break;
  }
  if (!initializing) {
    let hasRunning = false;
    const cs = st.containerStatuses || [];
    for (let i = cs.length - 1; i >= 0; i--) {
      const c = cs[i];
      if (c.state?.waiting?.reason) reason = c.state.waiting.reason;
      else if (c.state?.terminated) {
        const t = c.state.terminated;
        reason = t.reason || (t.signal ? `Signal:${t.signal}` : `ExitCode:${t.exitCode}`);
      } else if (c.ready && c.state?.running) hasRunning = true;
    }
    if (reason === 'Completed' && hasRunning) reason = 'Running';
  }
  if (pod.metadata.deletionTimestamp) reason = 'Terminating';
  return reason;
}

function podCells(pod, now) {
  const cs = pod.status?.containerStatuses || [];
  const ready = cs.filter((c) => c.ready).length;
  const total = (pod.spec?.containers || []).length;
  let restarts = 0;
  let last = 0;
  for (const c of cs) {
    restarts += c.restartCount || 0;
    const fin = c.lastState?.terminated?.finishedAt;
    if (fin && Date.parse(fin) > last) last = Date.parse(fin);
  }
  const restartText =
    restarts && last ? `${restarts} (${humanAge(new Date(last).toISOString(), now)} ago)` : restarts;
  const gates = pod.spec?.readinessGates?.length
    ? `${(pod.status?.conditions || []).filter((c) => pod.spec.readinessGates.some((g) => g.conditionType === c.type) && c.status === 'True').length}/${pod.spec.readinessGates.length}`
    : '<none>';
  return [
    pod.metadata.name,
    `${ready}/${total}`,
    podStatus(pod),
    restartText,
    humanAge(pod.metadata.creationTimestamp, now),
    none(pod.status?.podIP),
    none(pod.spec?.nodeName),
    none(pod.status?.nominatedNodeName),
    gates,
  ];
}

function nodeCells(node, now) {
  const conds = node.status?.conditions || [];
  const ready = conds.find((c) => c.type === 'Ready');
  let status = !ready
    ? 'Unknown'
    : ready.status === 'True'
      ? 'Ready'
      : ready.status === 'False'
        ? 'NotReady'
        : 'Unknown';
  if (node.spec?.unschedulable) status += ',SchedulingDisabled';
  const roles = [];
  for (const [k, v] of Object.entries(node.metadata.labels || {})) {
    if (k.startsWith('node-role.kubernetes.io/') && k.length > 24) roles.push(k.slice(24));
    else if (k === 'kubernetes.io/role' && v) roles.push(v);
  }
  const addr = (t) => (node.status?.addresses || []).find((a) => a.type === t)?.address;
  const info = node.status?.nodeInfo || {};
  return [
    node.metadata.name,
    status,
    roles.length ? [...new Set(roles)].sort().join(',') : '<none>',
    humanAge(node.metadata.creationTimestamp, now),
    info.kubeletVersion || '',
    none(addr('InternalIP')),
    none(addr('ExternalIP')),
    info.osImage || '<unknown>',
    info.kernelVersion || '<unknown>',
    info.containerRuntimeVersion || '<unknown>',
  ];
}

function servicePorts(svc) {
  const ports = svc.spec?.ports || [];
  if (!ports.length) return '<none>';
  return ports
    .map((p) =>
      p.nodePort ? `${p.port}:${p.nodePort}/${p.protocol || 'TCP'}` : `${p.port}/${p.protocol || 'TCP'}`,
    )
    .join(',');
}

function serviceExternal(svc) {
  const t = svc.spec?.type;
  const ingress = (svc.status?.loadBalancer?.ingress || []).map((i) => i.ip || i.hostname);
  const ext = svc.spec?.externalIPs || [];
  if (t === 'LoadBalancer') return [...ingress, ...ext].join(',') || '<pending>';
  if (t === 'ExternalName') return svc.spec.externalName;
  return ext.length ? ext.join(',') : '<none>';
}

function selectorText(sel) {
  if (!sel) return '<none>';
  const parts = Object.entries(sel.matchLabels || sel)
    .filter(([, v]) => typeof v === 'string')
    .map(([k, v]) => `${k}=${v}`);
  for (const e of sel.matchExpressions || [])
    parts.push(`${e.key} ${e.operator.toLowerCase()} (${(e.values || []).join(',')})`);
  return parts.length ? parts.join(',') : '<none>';
}

function eventCells(ev, now) {
  const first = ev.firstTimestamp ? humanAge(ev.firstTimestamp, now) : humanAge(ev.eventTime, now);
  let last = ev.lastTimestamp ? humanAge(ev.lastTimestamp, now) : first;
  let count = ev.count || 1;
  if (ev.series) {
    last = humanAge(ev.series.lastObservedTime, now);
    count = ev.series.count;
  }
  const obj = ev.involvedObject || {};
  const source = ev.source?.component
    ? ev.source.host
      ? `${ev.source.component}, ${ev.source.host}`
      : ev.source.component
    : ev.reportingComponent || '';
  return [
    last,
    ev.type || '',
    ev.reason || '',
    `${(obj.kind || '').toLowerCase()}/${obj.name || ''}`,
    obj.fieldPath || '',
    source,
    (ev.message || '').trim(),
    first,
    count,
    ev.metadata.name,
  ];
}

const CONVERTERS = {
  Pod: {
    columns: [
      NAME,
      col('Ready', 'string', 'The aggregate readiness state of this pod for accepting traffic.'),
      col('Status', 'string', 'The aggregate status of the containers in this pod.'),
      col(
        'Restarts',
        'string',
        'The number of times the containers in this pod have been restarted and when the last container in this pod has restarted.',
      ),
      AGE,
      col(
        'IP',
        'string',
        'IP address allocated to the pod. Routable at least within the cluster. Empty if not yet allocated.',
        1,
      ),
      col('Node', 'string', 'NodeName is a request to schedule this pod onto a specific node.', 1),
      col(
        'Nominated Node',
        'string',
        'nominatedNodeName is set only when this pod preempts other pods on the node.',
        1,
      ),
      col(
        'Readiness Gates',
        'string',
        'If specified, all readiness gates will be evaluated for pod readiness.',
        1,
      ),
    ],
    cells: podCells,
  },
  Node: {
    columns: [
      NAME,
      col('Status', 'string', 'The status of the node'),
      col('Roles', 'string', 'The roles of the node'),
      AGE,
      col('Version', 'string', 'Kubelet Version reported by the node.'),
      col('Internal-IP', 'string', 'List of addresses reachable to the node.', 1),
      col('External-IP', 'string', 'List of addresses reachable to the node.', 1),
      col(
        'OS-Image',
        'string',
        'OS Image reported by the node from /etc/os-release (e.g. Debian GNU/Linux 7 (wheezy)).',
        1,
      ),
      col(
        'Kernel-Version',
        'string',
        "Kernel Version reported by the node from 'uname -r' (e.g. 3.16.0-0.bpo.4-amd64).",
        1,
      ),
      col(
        'Container-Runtime',
        'string',
        'ContainerRuntime Version reported by the node through runtime remote API (e.g. containerd://1.4.2).',
        1,
      ),
    ],
    cells: nodeCells,
  },
  Namespace: {
    columns: [NAME, col('Status', 'string', 'The status of the namespace'), AGE],
    cells: (o, now) => [o.metadata.name, o.status?.phase || 'Active', humanAge(o.metadata.creationTimestamp, now)],
  },
  Service: {
    columns: [
      NAME,
      col('Type', 'string', 'type determines how the Service is exposed.'),
      col('Cluster-IP', 'string', 'clusterIP is the IP address of the service and is usually assigned randomly.'),
      col(
        'External-IP',
        'string',
        'externalIPs is a list of IP addresses for which nodes in the cluster will also accept traffic for this service.',
      ),
      col('Port(s)', 'string', 'The list of ports that are exposed by this service.'),
      AGE,
      col(
        'Selector',
        'string',
        'Route service traffic to pods with label keys and values matching this selector.',
        1,
      ),
    ],
    cells: (o, now) => [
      o.metadata.name,
      o.spec?.type || 'ClusterIP',
      none(o.spec?.clusterIP),
      serviceExternal(o),
      servicePorts(o),
      humanAge(o.metadata.creationTimestamp, now),
      selectorText(o.spec?.selector),
    ],
  },
  Deployment: {
    columns: [
      NAME,
      col('Ready', 'string', 'Number of the pod with ready state'),
      col(
        'Up-to-date',
        'integer',
        'Total number of non-terminated pods targeted by this deployment that have the desired template spec.',
      ),
      col(
        'Available',
        'integer',
        'Total number of available pods (ready for at least minReadySeconds) targeted by this deployment.',
      ),
      AGE,
      col('Containers', 'string', 'Names of each container in the template.', 1),
      col('Images', 'string', 'Images referenced by each container in the template.', 1),
      col(
        'Selector',
        'string',
        'Label selector for pods. Existing ReplicaSets whose pods are selected by this will be the ones affected by this deployment.',
        1,
      ),
    ],
    cells: (o, now) => {
      const cs = o.spec?.template?.spec?.containers || [];
      return [
        o.metadata.name,
        `${o.status?.readyReplicas || 0}/${o.spec?.replicas ?? 1}`,
        o.status?.updatedReplicas || 0,
        o.status?.availableReplicas || 0,
        humanAge(o.metadata.creationTimestamp, now),
        cs.map((c) => c.name).join(','),
        cs.map((c) => c.image).join(','),
        selectorText(o.spec?.selector),
      ];
    },
  },
  ReplicaSet: {
    columns: [
      NAME,
      col('Desired', 'integer', 'Replicas is the number of desired replicas.'),
      col('Current', 'integer', 'Replicas is the most recently observed number of replicas.'),
      col('Ready', 'integer', 'The number of ready replicas for this replica set.'),
      AGE,
    ],
    cells: (o, now) => [
      o.metadata.name,
      o.spec?.replicas ?? 1,
      o.status?.replicas || 0,
      o.status?.readyReplicas || 0,
      humanAge(o.metadata.creationTimestamp, now),
    ],
  },
  Event: {
    columns: [
      col('Last Seen', 'string', 'Time when last event occurred'),
      col('Type', 'string', 'Type of this event (Normal, Warning), new types could be added in the future.'),
      col(
        'Reason',
        'string',
        "This should be a short, machine understandable string that gives the reason for the transition into the object's current status.",
      ),
      col('Object', 'string', 'The object that this event is about.'),
      col('Subobject', 'string', 'The subobject that this event is about.', 1),
      col(
        'Source',
        'string',
        'The component reporting this event. Should be a short machine understandable string.',
        1,
      ),
      col('Message', 'string', 'A human-readable description of the status of this operation.'),
      col(
        'First Seen',
        'string',
        'The time at which the event was first recorded. (Time of server receipt is in TypeMeta.)',
        1,
      ),
      col('Count', 'string', 'The number of times this event has occurred.', 1),
      col('Name', 'string', 'Name must be unique within a namespace.', 1, 'name'),
    ],
    cells: eventCells,
  },
  Secret: {
    columns: [
      NAME,
      col('Type', 'string', 'The type of the secret'),
      col('Data', 'string', 'The number of entries in the secret'),
      AGE,
    ],
    cells: (o, now) => [
      o.metadata.name,
      o.type || 'Opaque',
      Object.keys(o.data || {}).length,
      humanAge(o.metadata.creationTimestamp, now),
    ],
  },
  ConfigMap: {
    columns: [NAME, col('Data', 'string', 'Number of data in configmap'), AGE],
    cells: (o, now) => [
      o.metadata.name,
      Object.keys(o.data || {}).length + Object.keys(o.binaryData || {}).length,
      humanAge(o.metadata.creationTimestamp, now),
    ],
  },
  PodDisruptionBudget: {
    columns: [
      NAME,
      col(
        'Min Available',
        'string',
        'The minimum number of pods that must be available simultaneously. This can be either an integer or a string specifying a percentage, e.g. "28%".',
      ),
      col(
        'Max Unavailable',
        'string',
        'The maximum number of pods that may be unavailable. This can be either an integer or a string specifying a percentage, e.g. "28%".',
      ),
      col('Allowed Disruptions', 'integer', 'Number of pod disruptions that are currently allowed.'),
      AGE,
    ],
    cells: (o, now) => [
      o.metadata.name,
      o.spec?.minAvailable ?? 'N/A',
      o.spec?.maxUnavailable ?? 'N/A',
      o.status?.disruptionsAllowed || 0,
      humanAge(o.metadata.creationTimestamp, now),
    ],
  },
};

const DEFAULT = {
  columns: [
    NAME,
    col(
      'Created At',
      'date',
      'CreationTimestamp is a timestamp representing the server time when this object was created.',
    ),
  ],
  cells: (o) => [o.metadata.name, o.metadata.creationTimestamp],
};

const CUSTOM = {
  columns: [NAME, AGE],
  cells: (o, now) => [o.metadata.name, humanAge(o.metadata.creationTimestamp, now)],
};

function rowObject(obj, include) {
  if (include === 'None') return undefined;
  if (include === 'Object') return obj;
  return { kind: 'PartialObjectMetadata', apiVersion: 'meta.k8s.io/v1', metadata: obj.metadata };
}

export function toTable(
  info,
  objects,
  { include = 'Metadata', listMeta = {}, tableVersion = 'v1', now = Date.now() } = {},
) {
  const conv = CONVERTERS[info.kind] && !info.custom ? CONVERTERS[info.kind] : info.custom ? CUSTOM : DEFAULT;
  const rows = objects.map((o) => {
    const row = { cells: conv.cells(o, now), object: rowObject(o, include) };
    if (row.object === undefined) delete row.object;
    return row;
  });
  return {
    kind: 'Table',
    apiVersion: `meta.k8s.io/${tableVersion}`,
    metadata: listMeta,
    columnDefinitions: conv.columns,
    rows,
  };
}

// Which representation the Accept header asks for: { as: 'Table'|'PartialObjectMetadata'|..., version } or null.
export function wantedTransform(accept) {
  if (!accept) return null;
  for (const part of accept.split(',')) {
    const [type, ...params] = part.split(';').map((s) => s.trim());
    if (type !== 'application/json' && type !== '*/*') continue;
    const p = Object.fromEntries(params.map((x) => x.split('=').map((s) => s.trim())));
    if (!p.as) return null;
    if (
      p.g === 'meta.k8s.io' &&
      ['v1', 'v1beta1'].includes(p.v) &&
      ['Table', 'PartialObjectMetadata', 'PartialObjectMetadataList'].includes(p.as)
    )
      return { as: p.as, version: p.v };
  }
  return null;
}
