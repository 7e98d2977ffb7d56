// Test double of a remote HTTP(S) service for the outgoing client's tests.
//
//   node https_server.mjs --cert leaf.pem --key leaf.key --ca ca.pem
//
// Listens on 127.0.0.1, ports chosen by the system, and prints one JSON line:
//   {"https": P1, "http": P2, "silent": P3}
// "https" and "http" serve the routes below; "silent" accepts TCP connections and never
// sends a byte. The process ends on SIGTERM or when its standard input closes.
//
// Routes (same on https and http):
//   /echo                   the request as JSON: method, target, rawHeaders, body, servername, alpn
//   /status?code=N          replies N with a short body
//   /lines?delay=MS         "alpha\n", "beta\r\n", "\n", "gam", "ma\n", "last" written MS apart
//   /big?bytes=N[&chunked=1] N bytes of "x", with Content-Length or chunked
//   /interim                "100 Continue" and "102 Processing" before the real reply
//   /slow-head?ms=MS        replies after MS
//   /stall                  sends the head and "start\n", then nothing
//   /trickle?interval=MS&count=N  one byte every MS, N times, then ends
//   /hold?id=ID             sends the head and "first\n", keeps the connection open
//   /closed?id=ID           "closed" once the /hold connection ID has closed ("open" after 10 s)
//   /client-cert            200 with the client certificate's CN, 403 without a valid one
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';

function arg(name) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const held = new Map(); // id -> { closed, waiters }

function holdState(id) {
  if (!held.has(id)) held.set(id, { closed: false, waiters: [] });
  return held.get(id);
}

function route(req, res) {
  const url = new URL(req.url, 'http://double');
  const q = (k, d) => (url.searchParams.has(k) ? url.searchParams.get(k) : d);
  switch (url.pathname) {
    case '/echo': {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = JSON.stringify({
          method: req.method,
          target: req.url,
          rawHeaders: req.rawHeaders,
          body: Buffer.concat(chunks).toString('latin1'),
          servername: req.socket.servername || null,
          alpn: req.socket.alpnProtocol || null,
        });
        res.writeHead(200, { 'content-type': 'application/json', 'x-double': 'echo' });
        res.end(body);
      });
      return;
    }
    case '/status': {
      const code = Number(q('code', '200'));
      res.writeHead(code, { 'content-type': 'text/plain' });
      res.end(`status ${code}`);
      return;
    }
    case '/lines': {
      const delay = Number(q('delay', '20'));
      const parts = ['alpha\n', 'beta\r\n', '\n', 'gam', 'ma\n', 'last'];
      res.writeHead(200, { 'content-type': 'text/plain' });
      let i = 0;
      const next = () => {
        if (i === parts.length) return res.end();
        res.write(parts[i++]);
        setTimeout(next, delay);
      };
      next();
      return;
    }
    case '/big': {
      const bytes = Number(q('bytes', '0'));
      const chunked = q('chunked', '0') === '1';
      res.writeHead(200, chunked ? {} : { 'content-length': String(bytes) });
      const piece = Buffer.alloc(8192, 'x');
      let left = bytes;
      const pump = () => {
        while (left > 0) {
          const n = Math.min(left, piece.length);
          left -= n;
          if (!res.write(piece.subarray(0, n))) return res.once('drain', pump);
        }
        res.end();
      };
      pump();
      return;
    }
    case '/interim': {
      res.writeContinue();
      res.writeProcessing();
      res.end('final');
      return;
    }
    case '/slow-head': {
      const t = setTimeout(() => res.end('ok'), Number(q('ms', '1000')));
      res.on('close', () => clearTimeout(t));
      return;
    }
    case '/stall': {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.write('start\n');
      return;
    }
    case '/trickle': {
      const interval = Number(q('interval', '100'));
      let count = Number(q('count', '5'));
      res.writeHead(200, { 'content-type': 'text/plain' });
      const t = setInterval(() => {
        res.write('x');
        if (--count === 0) {
          clearInterval(t);
          res.end();
        }
      }, interval);
      res.on('close', () => clearInterval(t));
      return;
    }
    case '/hold': {
      const state = holdState(q('id', ''));
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.write('first\n');
      req.socket.on('close', () => {
        state.closed = true;
        for (const w of state.waiters.splice(0)) w();
      });
      return;
    }
    case '/closed': {
      const state = holdState(q('id', ''));
      if (state.closed) return res.end('closed');
      const t = setTimeout(() => res.end('open'), 10000);
      state.waiters.push(() => {
        clearTimeout(t);
        res.end('closed');
      });
      return;
    }
    case '/client-cert': {
      if (!req.socket.authorized) {
        res.writeHead(403);
        return res.end('no client certificate');
      }
      return res.end(req.socket.getPeerCertificate().subject.CN);
    }
    default:
      res.writeHead(404);
      res.end('no such route');
  }
}

const tlsServer = https.createServer(
  {
    cert: fs.readFileSync(arg('cert')),
    key: fs.readFileSync(arg('key')),
    ca: fs.readFileSync(arg('ca')),
    requestCert: true,
    rejectUnauthorized: false,
    ALPNProtocols: ['http/1.1'],
  },
  route,
);
const plainServer = http.createServer(route);
const silentSockets = new Set();
const silentServer = net.createServer((socket) => {
  silentSockets.add(socket);
  socket.on('error', () => {});
  socket.on('close', () => silentSockets.delete(socket));
});

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const ports = {
  https: await listen(tlsServer),
  http: await listen(plainServer),
  silent: await listen(silentServer),
};
process.stdout.write(`${JSON.stringify(ports)}\n`);

process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
