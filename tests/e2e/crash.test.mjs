// Crash safety: the engine is killed with SIGKILL at a random moment of a burst of client-state,
// cache, connector-record and imported-kubeconfig writes, a hundred times over one home. After
// every kill each of those files parses and holds a value that was written: never older than
// the last write the engine acknowledged, never newer than the last one sent. The next engine
// starts on what the killed one left behind and reads the same values back.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import YAML from 'yaml';
import { startConnector } from './lib/doubles.mjs';
import { fileScope, startEngine, startMakerApi, tempDir } from './lib/engine.mjs';
import { clientsOf, closeAll } from './lib/calls.mjs';

const ROUNDS = 100;
const scope = fileScope();
after(scope.cleanup);

let maker;
let connector;
before(async () => {
  maker = await startMakerApi(scope, { demo: true });
  connector = await startConnector(scope);
});

// Values carry their sequence number first, and padding so that a write takes more than one
// page: a torn write would show as a short or mixed file.
const valueOf = (seq, pad = 9000) => `${seq}:${'x'.repeat(pad)}`;
// The API key travels in two request headers to the connector, whose head must stay small.
const KEY_PAD = 3000;
const seqOf = (value) => Number(String(value).split(':')[0]);

const kubeconfig = (seq) =>
  YAML.stringify({
    apiVersion: 'v1',
    kind: 'Config',
    clusters: [{ name: 'crash', cluster: { server: 'https://127.0.0.1:9' } }],
    users: [{ name: 'crash', user: { token: valueOf(seq) } }],
    contexts: [{ name: 'crash', context: { cluster: 'crash', user: 'crash' } }],
  });

// What each kind of write sends, how the engine answers it, and where and how it lands on disk.
const KINDS = {
  state: {
    send: (c, seq) => c.setClientState({ key: 'crash', value: valueOf(seq) }).then((r) => r.ok || r.error || 'failed'),
    file: (home) => path.join(home, 'kubernetes', 'state', 'client-state.json'),
    read: (text) => JSON.parse(text).crash,
  },
  cache: {
    send: (c, seq) => c.cacheSet({ key: 'crash', value: valueOf(seq) }).then((r) => r.ok || r.error || 'failed'),
    file: (home) =>
      path.join(home, 'kubernetes', 'state', 'cache', crypto.createHash('sha256').update('crash').digest('hex')),
    read: (text) => {
      const entry = JSON.parse(text);
      assert.equal(typeof entry.refreshedAt, 'number');
      return entry.value;
    },
  },
  connector: {
    pad: KEY_PAD,
    send: (c, seq) => c.addConnectorCluster({ name: 'crash', url: connector.url, apiKey: valueOf(seq, KEY_PAD) }).then((r) => r.ok || r.error || 'failed'),
    file: (home) => path.join(home, 'kubernetes', 'connectors', 'crash.json'),
    read: (text) => {
      const record = JSON.parse(text);
      assert.equal(record.name, 'crash');
      return record.apiKey;
    },
  },
  kubeconfig: {
    send: (c, seq) => c.addKubeconfig({ yaml: kubeconfig(seq), name: 'crash' }).then((r) => r.ok || r.error || 'failed'),
    file: (home) => path.join(home, 'kubernetes', 'kubeconfigs', 'crash.yaml'),
    read: (text) => YAML.parse(text).users[0].user.token,
  },
};

// Writes of one kind, one after the other, until the engine dies; records the highest number
// sent and the highest acknowledged.
async function burst(client, kind, seq, record) {
  for (;;) {
    const n = seq.next++;
    record.sent = Math.max(record.sent, n);
    let ok;
    try {
      ok = await KINDS[kind].send(client, n);
    } catch {
      return; // the engine is gone
    }
    assert.equal(ok, true, `${kind} write ${n} failed: ${ok}`);
    record.acked = Math.max(record.acked, n);
  }
}

test(`${ROUNDS} kills during bursts of writes leave every file whole and the next start clean`, { timeout: 240000 }, async (t) => {
  const home = tempDir(t, 'tolvane-crash-');
  const seq = { next: 1 };
  const records = Object.fromEntries(Object.keys(KINDS).map((k) => [k, { sent: 0, acked: 0 }]));
  const started = Date.now();
  let killedMidWrite = 0;

  for (let round = 1; round <= ROUNDS; round++) {
    const engine = startEngine(t, { home, args: ['--oauth=demo-key'], env: { TOLVANE_OAUTH_URL: maker.oauthUrl } });
    await engine.ready();
    const clients = clientsOf(engine, ['2']);
    const client = clients['2'];

    // The engine that starts on a killed engine's files reads back what they hold.
    if (round > 1) {
      const state = await client.getClientState({ key: 'crash' });
      if (fs.existsSync(KINDS.state.file(home))) {
        assert.equal(seqOf(state.value), seqOf(KINDS.state.read(fs.readFileSync(KINDS.state.file(home), 'utf8'))));
      }
      const cached = await client.cacheGet({ key: 'crash' });
      if (fs.existsSync(KINDS.cache.file(home))) assert.ok(cached.found, `round ${round}: the cache entry reads back`);
      const clusters = (await client.listClusters({})).clusters.map((c) => c.context);
      if (fs.existsSync(KINDS.connector.file(home))) assert.ok(clusters.includes('connector:crash'), clusters.join());
      if (fs.existsSync(KINDS.kubeconfig.file(home))) assert.ok(clusters.includes('crash'), clusters.join());
    }

    const before = structuredClone(records);
    const writers = Object.keys(KINDS).map((kind) => burst(client, kind, seq, records[kind]));
    // Let the burst get going, then kill at a random moment inside it.
    await new Promise((resolve) => setTimeout(resolve, 20 + Math.floor(Math.random() * 80)));
    engine.child.kill('SIGKILL');
    await engine.exited;
    await Promise.all(writers);
    closeAll(clients);
    if (Object.keys(KINDS).some((k) => records[k].sent > records[k].acked)) killedMidWrite++;

    for (const [kind, { file, read, pad }] of Object.entries(KINDS)) {
      const name = file(home);
      const { sent, acked } = records[kind];
      if (sent === 0) continue;
      if (!fs.existsSync(name)) {
        assert.equal(before[kind].acked, 0, `round ${round}: ${kind} file gone after a write was acknowledged`);
        continue;
      }
      const text = fs.readFileSync(name, 'utf8');
      let value;
      assert.doesNotThrow(() => (value = read(text)), `round ${round}: ${kind} file does not parse:\n${text.slice(0, 200)}`);
      assert.equal(value, valueOf(seqOf(value), pad), `round ${round}: ${kind} holds a mangled value`);
      const n = seqOf(value);
      assert.ok(n >= acked && n <= sent, `round ${round}: ${kind} holds write ${n}; acknowledged ${acked}, sent ${sent}`);
    }
  }

  // The last start must also take over cleanly: the lock and temporary files left by the kill
  // do not stop it.
  const engine = startEngine(t, { home, args: ['--oauth=demo-key'], env: { TOLVANE_OAUTH_URL: maker.oauthUrl } });
  await engine.ready();
  assert.equal((await engine.stop()).code, 0);

  const writes = seq.next - 1;
  console.log(
    `crash: ${ROUNDS} rounds, ${writes} writes, ${killedMidWrite} rounds killed with a write in flight, ` +
      `${((Date.now() - started) / 1000).toFixed(1)} s`,
  );
  assert.ok(killedMidWrite > ROUNDS / 2, `only ${killedMidWrite} kills landed during a write`);
});
