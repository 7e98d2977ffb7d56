// A server for the connection-reuse tests of the outgoing client: the same routes over
// HTTP/2 (TLS, ALPN "h2" only), HTTP/1.1 over TLS, and plain HTTP/1.1, with counters of the
// connections each has accepted and faults to arm.
//
//   node pool_server.mjs --cert leaf.pem --key leaf.key [--max-streams N] [--idle-ms MS] [--tls12]
//
// Prints one JSON line {"h2": P1, "h1": P2, "plain": P3, "control": P4, "gate": P5} and ends on SIGTERM or
// when its standard input closes. --idle-ms makes every server close a connection that has
// been idle that long (HTTP/2: with a GOAWAY). --tls12 caps TLS at 1.2, so that the HTTP/2
// server's SETTINGS reach the client right behind the end of its handshake.
//
// Routes on h2, h1 and plain:
//   /hello            "hello"
//   /big?bytes=N[&fill=newline]  N bytes of "x" (or of line feeds) with Content-Length, written as fast
//                     as the peer takes them
//   /slow?ms=MS       "slow" after MS
//   /drip             the head and "first\n", then nothing until the client goes
//   /port             the client's TCP port
//   /upload?pauseMs=MS  reads the request body, leaving it unread for MS after its first piece,
//                     and answers its length
//   /flood?ms=MS      a body announced as a terabyte, written as fast as the peer takes it;
//                     the connection (HTTP/2: the stream) is destroyed after MS (default 20000)
//   /answer-early     answers 201 "created" at once without reading the request body, then
//                     (h1, plain) destroys the connection: with the body unread its kernel
//                     resets the connection under the client's upload
//   /raw?flood=F[&ms=MS]  (h1, plain) bytes no HTTP library would send, written on the
//                     connection as fast as the peer takes them, until it closes, MS pass
//                     (default 20000) or 256 MiB are written. F is one of: chunk-extension
//                     (a chunk line whose extension never ends), trailer (a trailer section
//                     that never ends), head (a head that never ends), interim (100 Continue
//                     without end)
//   /overlong         (h2) a head naming a content-length of 2, then 5 bytes of body
//   /early            (h2) takes the first piece of the request body, then reads no more,
//                     answers "early" in full and leaves the stream open: the client's
//                     upload is held back by flow control
// Control (plain HTTP on its own port; a GET answers JSON):
//   /stats            {"h2": {...}, "h1": {...}, "plain": {...}}: connections accepted, open,
//                     requests, for /big the bytes written so far and whether it finished,
//                     and for /raw the bytes written so far
//   /kill             resets every open connection at once
//   /mute             every open connection through the gate stops passing data, both ways,
//                     and stays open: a server gone without a word
//   /arm?fault=F[&ms=MS]  the next request on h2/h1/plain (not to /slow) meets fault F, MS
//                     after it arrived (drop and goaway):
//                       drop     the server closes the connection without answering, but only
//                                when the request came on a connection that had served before
//                       goaway   (h2) GOAWAY with last-stream-id below this stream: it and the
//                                streams after it are refused
//                       kill     the connection is destroyed (streams in flight fail)
//                       hints    (h1, plain) an interim reply (103), then the connection is
//                                closed, but only on a connection that had served before
//                       stall    (gate) the next connection to the gate is accepted and left silent
// The gate is a TCP port in front of the HTTP/2 server.
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
}

const cert = fs.readFileSync(arg('cert'));
const key = fs.readFileSync(arg('key'));
const maxStreams = Number(arg('max-streams', '100'));
const idleMs = Number(arg('idle-ms', '0'));
const tls12 = process.argv.includes('--tls12');

const stats = {};
let armed = null;
let armedMs = 0;
const served = new WeakMap(); // connection -> requests served before

function counters(name) {
  stats[name] = {
    accepted: 0,
    open: 0,
    requests: 0,
    bigWritten: 0,
    bigDone: false,
    dripClosed: 0,
    earlyClosed: 0, // /early streams closed, and the code of the last one's reset
    earlyCode: -1,
    rawWritten: 0,
  };
  return stats[name];
}

const live = new Set(); // the TCP socket of every open connection of h2, h1 and plain

function track(server, name, event) {
  const c = counters(name);
  server.on('connection', (socket) => {
    live.add(socket);
    socket.on('close', () => live.delete(socket));
  });
  server.on(event, (socket) => {
    c.accepted += 1;
    c.open += 1;
    socket.on('close', () => {
      c.open -= 1;
    });
  });
  return c;
}

function route(name, req, res, connection, h2stream) {
  const c = stats[name];
  c.requests += 1;
  const url = new URL(req.url, 'http://double');
  const before = served.get(connection) || 0;
  served.set(connection, before + 1);
  if (armed && url.pathname !== '/slow') {
    const fault = armed;
    const later = (f) => (armedMs > 0 ? setTimeout(f, armedMs) : f());
    const destroy = () => (h2stream ? h2stream.session.destroy() : connection.destroy());
    if (fault === 'drop' && before > 0) {
      armed = null;
      later(destroy);
      return;
    }
    if (fault === 'goaway' && h2stream) {
      armed = null;
      later(() => h2stream.session.goaway(http2.constants.NGHTTP2_NO_ERROR, Math.max(0, h2stream.id - 2)));
      return;
    }
    if (fault === 'hints' && before > 0 && !h2stream) {
      armed = null;
      res.writeEarlyHints({ link: '</hello>; rel=preload' }, () => connection.destroy());
      return;
    }
    if (fault === 'kill') {
      armed = null;
      destroy();
      return;
    }
  }
  switch (url.pathname) {
    case '/hello':
      res.writeHead(200, { 'content-type': 'text/plain', 'content-length': '5' });
      res.end('hello');
      return;
    case '/slow':
      setTimeout(() => {
        res.writeHead(200, { 'content-length': '4' });
        res.end('slow');
      }, Number(url.searchParams.get('ms') || '200'));
      return;
    case '/big': {
      const total = Number(url.searchParams.get('bytes') || '0');
      c.bigWritten = 0;
      c.bigDone = false;
      res.writeHead(200, { 'content-length': String(total) });
      const piece = Buffer.alloc(16 * 1024, url.searchParams.get('fill') === 'newline' ? '\n' : 'x');
      const pump = () => {
        while (c.bigWritten < total) {
          const n = Math.min(piece.length, total - c.bigWritten);
          c.bigWritten += n;
          if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) {
            res.once('drain', pump);
            return;
          }
        }
        c.bigDone = true;
        res.end();
      };
      pump();
      return;
    }
    case '/port': {
      const port = String(h2stream ? h2stream.session.socket.remotePort : connection.remotePort);
      res.writeHead(200, { 'content-length': String(port.length) });
      res.end(port);
      return;
    }
    case '/upload': {
      let length = 0;
      let paused = false;
      req.on('data', (piece) => {
        length += piece.length;
        if (!paused) {
          paused = true;
          req.pause();
          setTimeout(() => req.resume(), Number(url.searchParams.get('pauseMs') || '0'));
        }
      });
      req.on('end', () => {
        const body = String(length);
        res.writeHead(200, { 'content-length': String(body.length) });
        res.end(body);
      });
      return;
    }
    case '/flood': {
      res.writeHead(200, { 'content-length': String(1e12) });
      const piece = Buffer.alloc(64 * 1024, 'x');
      let open = true;
      const end = setTimeout(() => (h2stream ? h2stream.close(http2.constants.NGHTTP2_CANCEL) : connection.destroy()),
        Number(url.searchParams.get('ms') || '20000'));
      res.on('close', () => {
        open = false;
        clearTimeout(end);
      });
      const pump = () => {
        while (open && res.write(piece));
        if (open) res.once('drain', pump);
      };
      pump();
      return;
    }
    case '/raw': {
      const floods = {
        'chunk-extension': ['HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;', 'a'.repeat(4096)],
        trailer: ['HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n', 'X-Trailer: v\r\n'.repeat(256)],
        head: ['HTTP/1.1 200 OK\r\n', 'X-Header: v\r\n'.repeat(256)],
        interim: ['', 'HTTP/1.1 100 Continue\r\n\r\n'.repeat(128)],
      };
      const [start, unit] = floods[url.searchParams.get('flood')];
      const piece = Buffer.from(unit);
      c.rawWritten = 0;
      let open = true;
      const end = setTimeout(() => connection.destroy(), Number(url.searchParams.get('ms') || '20000'));
      connection.on('close', () => {
        open = false;
        clearTimeout(end);
      });
      const pump = () => {
        while (open && c.rawWritten < 256 * 1024 * 1024) {
          c.rawWritten += piece.length;
          if (!connection.write(piece)) {
            connection.once('drain', pump);
            return;
          }
        }
        if (open) connection.end();
      };
      connection.write(start);
      pump();
      return;
    }
    case '/answer-early':
      res.writeHead(201, { 'content-length': '7' });
      res.end('created', () => h2stream || connection.destroy());
      return;
    case '/overlong':
      res.writeHead(200, { 'content-length': '2' });
      res.end('hello');
      return;
    case '/early':
      h2stream.on('close', () => {
        c.earlyClosed += 1;
        c.earlyCode = h2stream.rstCode ?? -1;
      });
      req.once('data', () => {
        req.pause();
        res.writeHead(200, { 'content-length': '5' });
        res.end('early');
      });
      return;
    case '/drip':
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.write('first\n');
      res.on('close', () => {
        c.dripClosed += 1;
      });
      return;
    default:
      res.writeHead(404, { 'content-length': '0' });
      res.end();
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const h2 = http2.createSecureServer({
  cert,
  key,
  allowHTTP1: false,
  settings: { maxConcurrentStreams: maxStreams },
  ...(tls12 ? { maxVersion: 'TLSv1.2' } : {}),
});
track(h2, 'h2', 'secureConnection');
h2.on('stream', () => {});
h2.on('request', (req, res) => route('h2', req, res, req.stream.session, req.stream));
if (idleMs > 0) {
  h2.on('session', (session) => {
    session.setTimeout(idleMs, () => session.close());
  });
}

const h1 = https.createServer({ cert, key, ALPNProtocols: ['http/1.1'] }, (req, res) => route('h1', req, res, req.socket));
track(h1, 'h1', 'secureConnection');

const plain = http.createServer((req, res) => route('plain', req, res, req.socket));
track(plain, 'plain', 'connection');

for (const server of [h1, plain]) {
  server.keepAliveTimeout = idleMs > 0 ? idleMs : 60000;
  if (idleMs > 0) server.on('connection', (socket) => socket.setTimeout(idleMs, () => socket.destroy()));
}

const control = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://double');
  if (url.pathname === '/arm') {
    armed = url.searchParams.get('fault');
    armedMs = Number(url.searchParams.get('ms') || '0');
  }
  if (url.pathname === '/kill') for (const socket of live) socket.resetAndDestroy();
  if (url.pathname === '/mute') {
    for (const [a, b] of gatePairs) {
      a.unpipe(b);
      b.unpipe(a);
      a.pause();
      b.pause();
    }
  }
  const body = JSON.stringify(url.pathname === '/stats' ? stats : { armed });
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
});

const gatePairs = new Set();
const gate = net.createServer((socket) => {
  socket.on('error', () => {});
  if (armed === 'stall') {
    armed = null;
    return;
  }
  const upstream = net.connect(ports.h2, '127.0.0.1');
  upstream.on('error', () => {});
  socket.pipe(upstream).pipe(socket);
  const pair = [socket, upstream];
  gatePairs.add(pair);
  socket.on('close', () => {
    gatePairs.delete(pair);
    upstream.destroy();
  });
  upstream.on('close', () => socket.destroy());
});

const ports = {
  h2: await listen(h2),
  h1: await listen(h1),
  plain: await listen(plain),
  control: await listen(control),
  gate: await listen(gate),
};
process.stdout.write(JSON.stringify(ports) + '\n');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
