// Unary calls through a real gRPC-Web client (connect-node) over HTTP/1.1 and HTTP/2.
import assert from 'node:assert/strict';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';
import { Code, ConnectError } from '@connectrpc/connect';
import { fileScope, startServingEngine } from './lib/engine.mjs';
import { engineClient } from './lib/proto.mjs';

const scope = fileScope();
let engine;
before(async () => {
  engine = await startServingEngine(scope);
});
after(scope.cleanup);

for (const httpVersion of ['1.1', '2']) {
  describe(`gRPC-Web over HTTP/${httpVersion}`, () => {
    let client;
    before(() => {
      client = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion });
    });
    after(() => client.close());

    test('CreateSession names the engine and its user', async () => {
      const reply = await client.createSession({});
      assert.match(reply.sessionId, /^ses_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(reply.compatible, true);
      assert.equal(reply.mismatchReason, '');
      assert.equal(reply.engineVersion?.major, 1);
      assert.equal(reply.enginePub, ''); // no client key offered: no sealing
      assert.equal(reply.user, os.userInfo().username);
      assert.equal(reply.engineBuild, '0.0.4');
      assert.equal(reply.updateStaged, false);
    });

    test('GetUpdateStatus reports the running version and nothing staged', async () => {
      const reply = await client.getUpdateStatus({});
      assert.equal(reply.currentVersion, '0.0.4');
      assert.equal(reply.stagedVersion, '');
      assert.equal(reply.updateStaged, false);
    });

    test('CacheSet then CacheGet gives the value back', async () => {
      const key = `e2e-${httpVersion}`;
      const before = Date.now();
      const set = await client.cacheSet({ key, value: '{"rows":[1,2,3]}' });
      assert.equal(set.ok, true);
      const got = await client.cacheGet({ key });
      assert.equal(got.found, true);
      assert.equal(got.value, '{"rows":[1,2,3]}');
      assert.equal(got.refreshedAt, set.refreshedAt);
      // Milliseconds since the epoch, taken during the call.
      assert.ok(Number(set.refreshedAt) >= before && Number(set.refreshedAt) <= Date.now(), String(set.refreshedAt));
      const missing = await client.cacheGet({ key: `${key}-missing` });
      assert.equal(missing.found, false);
    });

    test('SetClientState then GetClientState gives the value back', async () => {
      const key = `layout-${httpVersion}`;
      const set = await client.setClientState({ key, value: 'sidebar=open' });
      assert.equal(set.ok, true);
      const got = await client.getClientState({ key });
      assert.equal(got.found, true);
      assert.equal(got.value, 'sidebar=open');
    });

    test('without the token, or with a wrong one, the call is refused', async () => {
      const cases = [
        [undefined, Code.Unauthenticated, 'no credential presented'],
        ['0'.repeat(48), Code.PermissionDenied, 'invalid credential'],
      ];
      for (const [token, code, message] of cases) {
        const other = engineClient({ port: engine.port, ca: engine.ca, token, httpVersion });
        try {
          await assert.rejects(other.getUpdateStatus({}), (e) => {
            assert.ok(e instanceof ConnectError);
            assert.equal(e.code, code);
            assert.equal(e.rawMessage, message);
            return true;
          });
        } finally {
          other.close();
        }
      }
    });

    test('many calls at once all complete', async () => {
      const replies = await Promise.all(Array.from({ length: 40 }, (_, i) => client.cacheSet({ key: `k${i}`, value: `v${i}` })));
      assert.ok(replies.every((r) => r.ok));
      const got = await Promise.all(Array.from({ length: 40 }, (_, i) => client.cacheGet({ key: `k${i}` })));
      assert.deepEqual(got.map((r) => r.value), Array.from({ length: 40 }, (_, i) => `v${i}`));
    });
  });
}
