// Container logs: scripted lines per pod and container, the previous run's lines, and lines
// that keep arriving while a client follows (from a script, or sent through the control API).
import { errors } from './errors.mjs';

// The kubelet's timestamp form: RFC 3339 with nine fraction digits, in UTC.
export function logTimestamp(ms) {
  return new Date(ms).toISOString().replace(/\.(\d{3})Z$/, '.$1000000Z');
}

function podState(pod, container) {
  const all = [...(pod.status?.containerStatuses || []), ...(pod.status?.initContainerStatuses || [])];
  return all.find((c) => c.name === container);
}

export class PodLogs {
  constructor(clock = () => Date.now()) {
    this.clock = clock;
    this.entries = new Map();
    this.floodLines = 0;
  }

  entry(ns, pod, container) {
    const key = `${ns}/${pod}/${container}`;
    if (!this.entries.has(key)) {
      this.entries.set(key, {
        current: [],
        previous: [],
        followers: new Set(),
        script: [],
        next: 0,
        intervalMs: 500,
        timer: null,
        ended: false,
      });
    }
    return this.entries.get(key);
  }

  // Fixture lines: text, or { text, ago } with `ago` in seconds before now. Without ages the
  // lines are spread over the last minutes, one every ten seconds.
  load(doc) {
    const e = this.entry(doc.namespace, doc.pod, doc.container);
    const now = this.clock();
    const stamp = (lines) =>
      lines.map((l, i) => {
        const item = typeof l === 'string' ? { text: l } : l;
        const ago = item.ago ?? (lines.length - i) * 10;
        return { ms: now - ago * 1000, text: item.text };
      });
    e.current = stamp(doc.lines || []);
    e.previous = stamp(doc.previous || []);
    e.script = [...(doc.follow?.lines || [])];
    e.intervalMs = doc.follow?.intervalMs ?? 500;
  }

  // From now on, while someone follows, the container writes `lines` one every `intervalMs`.
  setFollow(ns, pod, container, { lines = [], intervalMs } = {}) {
    const e = this.entry(ns, pod, container);
    e.script = [...lines];
    if (intervalMs !== undefined) e.intervalMs = Math.max(1, intervalMs);
    clearInterval(e.timer);
    e.timer = null;
    if (e.followers.size) this.startScript(e, ns, pod, container);
  }

  // The followers of every log, for tests that check a client's departure.
  followerCount() {
    let n = 0;
    for (const e of this.entries.values()) n += e.followers.size;
    return n;
  }

  // Writes `count` numbered lines to every follower of the log as fast as each connection
  // takes them (waiting for 'drain'), without keeping them; for throughput benchmarks and
  // back-pressure tests. With `width`, each line's text is padded with dots to that length.
  flood(ns, pod, container, count, width = 0) {
    const e = this.entry(ns, pod, container);
    for (const f of e.followers) f.flood?.(count, width);
  }

  // The flood lines handed to the followers' connections so far (all floods, all followers).
  floodSent() {
    return this.floodLines;
  }

  // Lines are texts, or { base64 } for exact bytes (a line that is not UTF-8).
  append(ns, pod, container, texts, previous = false) {
    const e = this.entry(ns, pod, container);
    const lines = texts.map((text) => ({
      ms: this.clock(),
      text: typeof text === 'string' ? text : Buffer.from(text.base64, 'base64'),
    }));
    (previous ? e.previous : e.current).push(...lines);
    if (!previous) for (const f of e.followers) lines.forEach((l) => f.line(l));
  }

  // The container stopped: followers see the end of the log.
  end(ns, pod, container) {
    const e = this.entry(ns, pod, container);
    e.ended = true;
    clearInterval(e.timer);
    e.timer = null;
    for (const f of [...e.followers]) f.end();
  }

  // While someone follows, the container writes the scripted lines one by one, round and round.
  startScript(e, ns, pod, container) {
    if (e.timer || !e.script.length || e.ended) return;
    e.timer = setInterval(() => {
      if (!e.followers.size) {
        clearInterval(e.timer);
        e.timer = null;
        return;
      }
      const text = e.script[e.next % e.script.length];
      e.next += 1;
      this.append(ns, pod, container, [text]);
    }, e.intervalMs);
    e.timer.unref();
  }

  stop() {
    for (const e of this.entries.values()) clearInterval(e.timer);
  }

  // Checks the request and picks the container; throws the API server's refusals.
  resolve(pod, q) {
    const name = pod.metadata.name;
    const containers = (pod.spec?.containers || []).map((c) => c.name);
    const others = [...(pod.spec?.initContainers || []), ...(pod.spec?.ephemeralContainers || [])].map(
      (c) => c.name,
    );
    let container = q.get('container');
    if (!container) {
      if (containers.length === 1) container = containers[0];
      else {
        let msg = `a container name must be specified for pod ${name}, choose one of: [${containers.join(' ')}]`;
        if (others.length) msg += ` or one of the init containers: [${others.join(' ')}]`;
        throw errors.badRequest(msg);
      }
    }
    if (!containers.includes(container) && !others.includes(container)) {
      throw errors.badRequest(`container ${container} is not valid for pod ${name}`);
    }
    const invalid = [];
    const num = (k) => (q.has(k) ? Number(q.get(k)) : undefined);
    const sinceSeconds = num('sinceSeconds');
    const tailLines = num('tailLines');
    const limitBytes = num('limitBytes');
    if (sinceSeconds !== undefined && !(sinceSeconds >= 1)) {
      invalid.push({
        reason: 'FieldValueInvalid',
        field: 'sinceSeconds',
        message: `Invalid value: ${q.get('sinceSeconds')}: must be greater than 0`,
      });
    }
    if (tailLines !== undefined && !(tailLines >= 0)) {
      invalid.push({
        reason: 'FieldValueInvalid',
        field: 'tailLines',
        message: `Invalid value: ${q.get('tailLines')}: must be greater than or equal to 0`,
      });
    }
    if (limitBytes !== undefined && !(limitBytes >= 1)) {
      invalid.push({
        reason: 'FieldValueInvalid',
        field: 'limitBytes',
        message: `Invalid value: ${q.get('limitBytes')}: must be greater than 0`,
      });
    }
    if (sinceSeconds !== undefined && q.has('sinceTime')) {
      invalid.push({
        reason: 'FieldValueForbidden',
        field: '',
        message: 'Forbidden: at most one of `sinceTime` or `sinceSeconds` may be specified',
      });
    }
    let sinceMs;
    if (q.has('sinceTime')) {
      sinceMs = Date.parse(q.get('sinceTime'));
      if (Number.isNaN(sinceMs))
        throw errors.badRequest(
          `parsing time "${q.get('sinceTime')}" as "2006-01-02T15:04:05Z07:00": cannot parse`,
        );
    }
    if (invalid.length) throw errors.invalid('PodLogOptions', name, invalid);
    const flag = (k) => q.get(k) === 'true' || q.get(k) === '1';
    const previous = flag('previous');
    const state = podState(pod, container);
    const e = this.entry(pod.metadata.namespace, name, container);
    if (previous) {
      if (!e.previous.length && !(state?.restartCount > 0)) {
        throw errors.badRequest(`previous terminated container "${container}" in pod "${name}" not found`);
      }
    } else if (
      !state ||
      (state.state?.waiting && state.state.waiting.reason !== 'CrashLoopBackOff' && !e.current.length)
    ) {
      const reason =
        state?.state?.waiting?.reason ||
        (pod.status?.phase === 'Pending' ? 'ContainerCreating' : 'PodInitializing');
      throw errors.badRequest(`container "${container}" in pod "${name}" is waiting to start: ${reason}`);
    }
    if (sinceSeconds !== undefined) sinceMs = this.clock() - sinceSeconds * 1000;
    return {
      container,
      previous,
      follow: flag('follow') && !previous && !!state?.state?.running,
      timestamps: flag('timestamps'),
      tailLines,
      limitBytes,
      sinceMs,
      entry: e,
    };
  }

  // Writes the log to an HTTP response; followers stay until the client goes or the log ends.
  serve(pod, opts, res, onFollower) {
    const { entry: e, timestamps } = opts;
    const fmt = (l) => {
      const stamp = timestamps ? `${logTimestamp(l.ms)} ` : '';
      return typeof l.text === 'string' ? `${stamp}${l.text}\n` : Buffer.concat([Buffer.from(stamp), l.text, Buffer.from('\n')]);
    };
    let lines = opts.previous ? e.previous : e.current;
    if (opts.sinceMs !== undefined) lines = lines.filter((l) => l.ms >= opts.sinceMs);
    if (opts.tailLines !== undefined) lines = opts.tailLines === 0 ? [] : lines.slice(-opts.tailLines);
    let budget = opts.limitBytes ?? Infinity;
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-cache, private' });
    res.flushHeaders();
    const write = (text) => {
      if (budget <= 0) return false;
      const buf = Buffer.from(text);
      const part = buf.length > budget ? buf.subarray(0, budget) : buf;
      budget -= part.length;
      res.write(part);
      return budget > 0;
    };
    for (const l of lines) if (!write(fmt(l))) break;
    if (!opts.follow || e.ended || budget <= 0) {
      res.end();
      return;
    }
    const follower = {
      line: (l) => {
        if (!write(fmt(l))) follower.end();
      },
      end: () => {
        e.followers.delete(follower);
        if (!res.writableEnded) res.end();
      },
      flood: (count, width) => {
        let sent = 0;
        const text = (i) => {
          const t = `flood line ${i}`;
          return width > t.length ? t + ' ' + '.'.repeat(width - t.length - 1) : t;
        };
        const step = () => {
          while (sent < count && !res.writableEnded && !res.destroyed) {
            const n = Math.min(1000, count - sent);
            const stamp = timestamps ? `${logTimestamp(this.clock())} ` : '';
            let batch = '';
            for (let i = 0; i < n; i++) batch += `${stamp}${text(sent + i)}\n`;
            sent += n;
            this.floodLines += n;
            if (!res.write(batch)) return res.once('drain', step);
          }
        };
        step();
      },
    };
    e.followers.add(follower);
    onFollower?.(follower);
    res.on('close', () => e.followers.delete(follower));
    this.startScript(e, pod.metadata.namespace, pod.metadata.name, opts.container);
  }
}
