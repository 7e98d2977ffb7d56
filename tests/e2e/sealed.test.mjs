// A sealed session end to end: the client side on Node's crypto, the wire as raw frames.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fileScope, startServingEngine } from './lib/engine.mjs';
import { decode, encode } from './lib/proto.mjs';
import { call, frame, frames } from './lib/raw.mjs';
import { keyPair, open, seal } from './lib/seal.mjs';

const scope = fileScope();
let engine;
before(async () => {
  engine = await startServingEngine(scope);
});
after(scope.cleanup);

for (const http of ['1.1', '2']) {
  describe(`sealed session over HTTP/${http}`, () => {
    const keys = keyPair();
    let session; // { id, enginePub }

    const rpc = (method, body, headers = {}) =>
      call({ port: engine.port, ca: engine.ca, http, method, token: engine.token, rawBody: body, headers });
    const inSession = (method, body) => rpc(method, body, { 'x-tolvane-session': session.id });

    // The reply's frames: every data frame must hold an envelope that opens with our key.
    function openReply(reply, name) {
      assert.equal(reply.status, 200);
      const all = frames(reply.body);
      const data = all.filter((f) => !(f.flag & 0x80));
      assert.equal(all.at(-1).payload.toString(), 'grpc-status: 0\r\n'); // the trailer frame is never sealed
      return data.map((f) => {
        assert.equal(f.flag, 0);
        const envelope = JSON.parse(f.payload.toString());
        assert.deepEqual(Object.keys(envelope), ['v', 'alg', 'epk', 'n', 'ct']);
        return decode(name, open(keys.secret, f.payload.toString()));
      });
    }

    before(async () => {
      const request = encode('CreateSessionRequest', { clientPub: keys.pub.toString('base64') });
      const reply = await rpc('CreateSession', frame(0, request));
      const [data] = frames(reply.body);
      assert.equal(data.flag, 0);
      const created = decode('CreateSessionReply', data.payload); // CreateSession itself is never sealed
      assert.match(created.sessionId, /^ses_/);
      assert.equal(Buffer.from(created.enginePub, 'base64').length, 32);
      session = { id: created.sessionId, enginePub: Buffer.from(created.enginePub, 'base64') };
    });

    test('a sealed request is opened and its reply sealed to the client', async () => {
      const set = encode('CacheSetRequest', { key: `sealed-${http}`, value: 'secret value' });
      const [setReply] = openReply(await inSession('CacheSet', frame(0, seal(session.enginePub, set))), 'CacheSetReply');
      assert.equal(setReply.ok, true);
      // The key travelled only inside the envelope: finding the value proves the engine opened it.
      const get = encode('CacheGetRequest', { key: `sealed-${http}` });
      const [got] = openReply(await inSession('CacheGet', frame(0, seal(session.enginePub, get))), 'CacheGetReply');
      assert.equal(got.found, true);
      assert.equal(got.value, 'secret value');
    });

    test('plain request frames in a session still get a sealed reply', async () => {
      const [status] = openReply(await inSession('GetUpdateStatus', frame(0, encode('GetUpdateStatusRequest'))), 'GetUpdateStatusReply');
      assert.equal(status.currentVersion, '0.0.4');
    });

    test('equal messages are sealed afresh each time', async () => {
      const body = frame(0, encode('GetUpdateStatusRequest'));
      const a = frames((await inSession('GetUpdateStatus', body)).body)[0].payload.toString();
      const b = frames((await inSession('GetUpdateStatus', body)).body)[0].payload.toString();
      assert.notEqual(a, b);
      assert.deepEqual(open(keys.secret, a), open(keys.secret, b));
    });

    test('CreateSession inside a session, and calls naming an unknown session, run in the clear', async () => {
      const created = await inSession('CreateSession', frame(0, encode('CreateSessionRequest')));
      assert.equal(decode('CreateSessionReply', frames(created.body)[0].payload).compatible, true);
      const unknown = await rpc('GetUpdateStatus', frame(0, encode('GetUpdateStatusRequest')), {
        'x-tolvane-session': 'ses_00000000-0000-4000-8000-000000000000',
      });
      assert.equal(decode('GetUpdateStatusReply', frames(unknown.body)[0].payload).currentVersion, '0.0.4');
    });

    test('another key cannot open the replies', async () => {
      const reply = await inSession('GetUpdateStatus', frame(0, encode('GetUpdateStatusRequest')));
      assert.throws(() => open(keyPair().secret, frames(reply.body)[0].payload.toString()));
    });
  });
}
