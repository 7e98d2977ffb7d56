// The gRPC-Web front over raw HTTP/1.1 and HTTP/2: the handshake route, the local-token check
// with its exact trailer frame, unknown paths, the host and origin rules and the preflight.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';
import { fileScope, hostedOrigins, publicHost, startServingEngine } from './lib/engine.mjs';
import { call, frame, request, trailers } from './lib/raw.mjs';

const ORIGIN = hostedOrigins[0];
const CORS = {
  'access-control-allow-origin': ORIGIN,
  vary: 'Origin',
  'access-control-allow-headers': 'content-type,x-grpc-web,x-tolvane-local-token,x-tolvane-session,x-user-agent,grpc-timeout',
  'access-control-allow-methods': 'POST,GET,OPTIONS',
  'access-control-expose-headers': 'grpc-status,grpc-message',
  'access-control-allow-private-network': 'true',
};
const corsOf = (headers) => Object.fromEntries(Object.keys(CORS).filter((k) => k in headers).map((k) => [k, headers[k]]));

const scope = fileScope();
let engine;
before(async () => {
  engine = await startServingEngine(scope);
});
after(scope.cleanup);

for (const http of ['1.1', '2']) {
  describe(`over HTTP/${http}`, () => {
    const get = (path, headers = {}) => request({ port: engine.port, ca: engine.ca, http, method: 'GET', path, headers });

    test('the handshake route gives the token, query or not', async () => {
      for (const path of ['/tolvane/handshake', '/tolvane/handshake?x=1']) {
        const r = await get(path);
        assert.equal(r.status, 200);
        assert.equal(r.headers['content-type'], 'text/plain');
        assert.equal(r.body.toString('latin1'), engine.token);
        assert.match(engine.token, /^[0-9a-f]{48}$/);
      }
    });

    test('a call without the token ends in one trailer frame with status 16', async () => {
      const r = await call({ port: engine.port, ca: engine.ca, http, method: 'GetUpdateStatus', headers: { origin: ORIGIN } });
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'application/grpc-web+proto');
      assert.equal(r.headers['grpc-status'], '16');
      assert.deepEqual(corsOf(r.headers), CORS);
      assert.deepEqual(
        r.body,
        Buffer.concat([
          Buffer.from('800000003c', 'hex'),
          Buffer.from('grpc-status: 16\r\ngrpc-message: no%20credential%20presented\r\n'),
        ]),
      );
    });

    test('a wrong token is status 7', async () => {
      // (A trailing blank cannot be sent: HTTP/1.1 strips it, HTTP/2 refuses it.)
      for (const token of [engine.token.toUpperCase(), engine.token.slice(1), 'x']) {
        const r = await call({ port: engine.port, ca: engine.ca, http, method: 'GetUpdateStatus', token });
        assert.deepEqual(trailers(r.body), { 'grpc-status': '7', 'grpc-message': 'invalid%20credential' });
      }
    });

    test('a path outside the service is status 12, after the token check', async () => {
      const withToken = await call({ port: engine.port, ca: engine.ca, http, method: 'NoSuchMethod', token: engine.token });
      assert.equal(withToken.status, 200);
      assert.deepEqual(withToken.body, frame(0x80, 'grpc-status: 12\r\n'));
      const other = await request({
        port: engine.port, ca: engine.ca, http, path: '/some/other/path',
        headers: { 'x-tolvane-local-token': engine.token }, body: frame(0, ''),
      });
      assert.deepEqual(other.body, frame(0x80, 'grpc-status: 12\r\n'));
      const without = await call({ port: engine.port, ca: engine.ca, http, method: 'NoSuchMethod' });
      assert.equal(trailers(without.body)['grpc-status'], '16');
    });

    test('a call with the token is answered with the message and status 0', async () => {
      const r = await call({ port: engine.port, ca: engine.ca, http, method: 'GetUpdateStatus', token: engine.token });
      assert.equal(r.status, 200);
      // current_version "0.0.4", nothing staged; then the trailer frame.
      assert.deepEqual(r.body, Buffer.concat([frame(0, Buffer.from('0a05302e302e34', 'hex')), frame(0x80, 'grpc-status: 0\r\n')]));
    });

    test('hosts outside the allow-list get a bare 403', async () => {
      const hostHeader = http === '2' ? ':authority' : 'host';
      const port = engine.port;
      const cases = [
        ['evil.example', 403],
        [`evil.example:${port}`, 403],
        ['LOCALHOST', 403],
        [`localhost.evil.example:${port}`, 403],
        [`localhost:${port}`, 200],
        ['127.0.0.1', 200],
        [`[::1]:${port}`, 200],
        [`${publicHost}:${port}`, 200],
      ];
      if (http === '1.1') cases.push(['::1', 403]); // an unbracketed IPv6 address never matches
      for (const [host, status] of cases) {
        const r = await get('/tolvane/handshake', { [hostHeader]: host });
        assert.equal(r.status, status, host);
        if (status === 403) {
          assert.equal(r.body.length, 0);
          assert.equal(r.headers['content-type'], undefined);
          assert.deepEqual(corsOf(r.headers), {});
        }
      }
    });

    test('origins outside the allow-list get a bare 403; allowed ones are echoed', async () => {
      for (const origin of ['https://evil.example', '', 'null', ORIGIN + '/', ORIGIN + ':443', 'http://localhost:3000', ORIGIN.toUpperCase()]) {
        const r = await get('/tolvane/handshake', { origin });
        assert.equal(r.status, 403, JSON.stringify(origin));
        assert.equal(r.body.length, 0);
        assert.deepEqual(corsOf(r.headers), {});
      }
      for (const origin of hostedOrigins) {
        const r = await get('/tolvane/handshake', { origin });
        assert.equal(r.status, 200);
        assert.equal(r.headers['access-control-allow-origin'], origin);
        assert.equal(r.headers.vary, 'Origin');
      }
    });

    test('preflights are answered 204, with CORS only for an allowed origin', async () => {
      const preflight = (headers) => request({ port: engine.port, ca: engine.ca, http, method: 'OPTIONS', path: '/tolvane.kubernetes.v1.Kubernetes/ListPods', headers });
      const allowed = await preflight({
        origin: ORIGIN,
        'access-control-request-method': 'POST',
        'access-control-request-headers': 'x-tolvane-local-token',
      });
      assert.equal(allowed.status, 204);
      assert.equal(allowed.body.length, 0);
      assert.equal(allowed.headers['content-type'], undefined);
      assert.deepEqual(corsOf(allowed.headers), CORS);
      assert.equal(allowed.headers['access-control-allow-credentials'], undefined);
      assert.equal(allowed.headers['access-control-max-age'], undefined);

      const bare = await preflight({});
      assert.equal(bare.status, 204);
      assert.deepEqual(corsOf(bare.headers), {});

      const foreign = await preflight({ origin: 'https://evil.example' });
      assert.equal(foreign.status, 403);
    });
  });
}

describe('TLS', () => {
  const handshake = (options) =>
    new Promise((resolve, reject) => {
      const socket = tls.connect({ host: '127.0.0.1', port: engine.port, ca: engine.ca, servername: 'localhost', ...options }, () => {
        const result = { alpn: socket.alpnProtocol, leaf: socket.getPeerX509Certificate() };
        socket.end();
        resolve(result);
      });
      socket.on('error', reject);
    });

  test('both ALPN protocols are offered, h2 first', async () => {
    assert.equal((await handshake({ ALPNProtocols: ['h2'] })).alpn, 'h2');
    assert.equal((await handshake({ ALPNProtocols: ['http/1.1'] })).alpn, 'http/1.1');
    assert.equal((await handshake({ ALPNProtocols: ['http/1.1', 'h2'] })).alpn, 'h2');
  });

  test('the leaf names every loopback name and the public host, and chains to the local CA', async () => {
    const { leaf } = await handshake({});
    const names = leaf.subjectAltName.split(', ');
    for (const name of ['DNS:localhost', `DNS:${publicHost}`, 'IP Address:127.0.0.1', 'IP Address:0:0:0:0:0:0:0:1']) {
      assert.ok(names.includes(name), `${name} in ${leaf.subjectAltName}`);
    }
    const ca = new crypto.X509Certificate(engine.ca);
    assert.ok(leaf.checkIssued(ca));
    assert.ok(leaf.verify(ca.publicKey));
    assert.equal(ca.ca, true);
    assert.equal(leaf.ca, false);
  });

  test('the server sends the leaf and the CA', () => {
    const out = execFileSync('openssl', ['s_client', '-connect', `127.0.0.1:${engine.port}`, '-servername', 'localhost', '-alpn', 'h2', '-showcerts'], {
      input: '',
      stdio: ['pipe', 'pipe', 'ignore'],
    }).toString();
    assert.equal(out.match(/-----BEGIN CERTIFICATE-----/g)?.length, 2, out);
    assert.match(out, /ALPN protocol: h2/);
  });
});

test('another user of the machine cannot fetch the token', { skip: process.getuid?.() !== 0 && 'needs root to act as another user' }, () => {
  const script = `
    const https = require('node:https');
    https.get({ host: '127.0.0.1', port: ${engine.port}, path: '/tolvane/handshake', rejectUnauthorized: false }, (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => console.log(JSON.stringify({ status: res.statusCode, body })));
    });`;
  const out = execFileSync(process.execPath, ['-e', script], { uid: 65534, gid: 65534, cwd: '/' }).toString();
  assert.deepEqual(JSON.parse(out), { status: 403, body: '' });
});
