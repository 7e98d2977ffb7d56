// A WebSocket server over TLS for the outgoing WebSocket client's tests.
//
//   node ws_server.mjs
//
// Makes a test CA and a certificate for 127.0.0.1 in a temporary directory, listens on
// 127.0.0.1 (port chosen by the system) and prints one JSON line: {"port": P, "ca": "<file>"}.
// Ends on SIGTERM or when its standard input closes.
//
// Upgrade routes:
//   /echo?accept=a,b        echoes every message (binary stays binary, text stays text); of the
//                           offered subprotocols it picks the first that "accept" lists
//   /choose?protocol=p      picks p, whatever was offered
//   /headers                sends the request's headers as one JSON text message
//   /big?bytes=N            sends one binary message of N bytes (byte i = i % 251), then echoes
//   /close?code=C&reason=R  sends "bye" then a close frame with C and R
//   /ping                   pings, then sends "pong seen" once the pong arrives
//   /hold?id=ID             sends nothing; remembers when the client goes away
//   /flood?frames=F&id=ID   frames that make no message, as fast as the client takes them:
//                           F=ping (empty pings) or F=fragments (an empty first fragment, then
//                           empty continuations without end); remembers when the client goes away
//   /oversize               the head of a binary frame announcing 2^40 bytes, then nothing
//   /refuse?status=S        answers S with a JSON Status body instead of switching protocols
// Plain HTTPS:
//   GET /gone?id=ID         "gone" once the /hold connection ID has closed, else "open"
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { ensureCerts } from '../doubles/kube_api/certs.mjs';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ws-server-'));
const certs = ensureCerts(path.join(dir, 'certs'));
const gone = new Set();

const wss = new WebSocketServer({
  noServer: true,
  perMessageDeflate: false,
  handleProtocols: (offered, req) => {
    const q = new URL(req.url, 'https://x').searchParams;
    if (q.has('protocol')) return q.get('protocol');
    const accept = (q.get('accept') || '').split(',').filter(Boolean);
    for (const p of offered) if (accept.includes(p)) return p;
    return false;
  },
});

function echo(ws) {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
}

function serve(ws, req) {
  const url = new URL(req.url, 'https://x');
  const q = url.searchParams;
  ws.on('error', () => {});
  switch (url.pathname) {
    case '/echo':
    case '/choose':
      return echo(ws);
    case '/headers':
      return ws.send(JSON.stringify(req.headers));
    case '/big': {
      const n = Number(q.get('bytes') || 0);
      const body = Buffer.alloc(n);
      for (let i = 0; i < n; i++) body[i] = i % 251;
      ws.send(body, { binary: true });
      return echo(ws);
    }
    case '/close':
      ws.send('bye');
      return ws.close(Number(q.get('code') || 1000), q.get('reason') || '');
    case '/ping':
      ws.on('pong', () => ws.send('pong seen'));
      return ws.ping();
    case '/hold':
      return ws.on('close', () => gone.add(q.get('id')));
    case '/flood': {
      const socket = ws._socket;
      const unit = q.get('frames') === 'ping' ? [0x89, 0x00] : [0x00, 0x00];
      const piece = Buffer.from(Array.from({ length: 4096 }, () => unit).flat());
      let open = true;
      ws.on('close', () => {
        open = false;
        gone.add(q.get('id'));
      });
      const pump = () => {
        while (open && socket.write(piece));
        if (open) socket.once('drain', pump);
      };
      if (q.get('frames') !== 'ping') socket.write(Buffer.from([0x02, 0x00]));
      return pump();
    }
    case '/oversize':
      return ws._socket.write(Buffer.from([0x82, 0x7f, 0, 0, 0x01, 0, 0, 0, 0, 0]));
    default:
      return ws.close(1008, 'no such route');
  }
}

const server = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
  const url = new URL(req.url, 'https://x');
  if (url.pathname === '/gone') {
    res.writeHead(200, { 'content-type': 'text/plain' });
    return res.end(gone.has(url.searchParams.get('id')) ? 'gone' : 'open');
  }
  res.writeHead(404);
  return res.end();
});

server.on('upgrade', (req, socket, head) => {
  socket.on('error', () => {});
  const url = new URL(req.url, 'https://x');
  if (url.pathname === '/refuse') {
    const status = Number(url.searchParams.get('status') || 403);
    const body = JSON.stringify({
      kind: 'Status',
      apiVersion: 'v1',
      status: 'Failure',
      message: 'refused by the double',
      reason: 'Forbidden',
      code: status,
    });
    return socket.end(
      `HTTP/1.1 ${status} Refused\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
    );
  }
  return wss.handleUpgrade(req, socket, head, (ws) => serve(ws, req));
});
server.on('tlsClientError', () => {});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port, ca: certs.caFile })}\n`);
});

const stop = () => {
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(0);
};
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
