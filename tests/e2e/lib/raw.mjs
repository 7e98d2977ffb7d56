// Raw HTTPS exchanges with the engine over HTTP/1.1 and HTTP/2, for exact bytes, and the
// gRPC-Web frames they carry; connections below HTTP for clients that misbehave.
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import { setTimeout as sleep } from 'node:timers/promises';

// One request; gives { status, headers, body } with the body as a Buffer. `headers` may hold
// "host" (HTTP/1.1) or ":authority" (HTTP/2) to override the default.
// `servername` is the name the certificate must carry (default "localhost").
export function request({ port, ca, http = '1.1', method = 'POST', path = '/', headers = {}, body, servername = 'localhost' }) {
  const tls = { ca, servername };
  return http === '2' ? h2(port, tls, method, path, headers, body) : h1(port, tls, method, path, headers, body);
}

function h1(port, tls, method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: '127.0.0.1', port, ...tls, method, path, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

function h2(port, tls, method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`https://127.0.0.1:${port}`, tls);
    session.on('error', reject);
    const stream = session.request({ ':method': method, ':path': path, ...headers });
    const chunks = [];
    let head;
    stream.on('response', (h) => (head = h));
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      session.close();
      const { ':status': status, ...rest } = head;
      resolve({ status, headers: rest, body: Buffer.concat(chunks) });
    });
    stream.on('error', (e) => {
      session.close();
      reject(e);
    });
    stream.end(body);
  });
}

export function frame(flag, payload) {
  const head = Buffer.alloc(5);
  head[0] = flag;
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, Buffer.from(payload)]);
}

export function frames(body) {
  const out = [];
  let at = 0;
  while (at + 5 <= body.length) {
    const length = body.readUInt32BE(at + 1);
    out.push({ flag: body[at], payload: body.subarray(at + 5, at + 5 + length) });
    at += 5 + length;
  }
  if (at !== body.length) throw new Error(`${body.length - at} stray bytes after the last frame`);
  return out;
}

// The trailer frame's headers as an object.
export function trailers(body) {
  const last = frames(body).at(-1);
  if (!last || !(last.flag & 0x80)) throw new Error('no trailer frame at the end');
  const out = {};
  for (const line of last.payload.toString('latin1').split('\r\n')) {
    if (!line) continue;
    const colon = line.indexOf(': ');
    out[line.slice(0, colon)] = line.slice(colon + 2);
  }
  return out;
}

// A gRPC-Web call: the message framed, with the local token when given.
export function call({ port, ca, http, method, message = Buffer.alloc(0), token, headers = {}, rawBody }) {
  const h = { 'content-type': 'application/grpc-web+proto', 'x-grpc-web': '1', ...headers };
  if (token !== undefined) h['x-tolvane-local-token'] = token;
  return request({ port, ca, http, method: 'POST', path: `/tolvane.kubernetes.v1.Kubernetes/${method}`, headers: h, body: rawBody ?? frame(0, message) });
}

// A connection to the engine below any HTTP client: over TLS (offering `alpn`) or, with
// `secure` false, plain TCP. It keeps every byte the engine sends and notes when the engine
// closes the connection, so that a test can send exactly what it likes, or nothing.
export function rawConnect({ port, ca, secure = true, alpn = ['http/1.1'], servername = 'localhost' }) {
  return new Promise((resolve, reject) => {
    const socket = secure
      ? tls.connect({ host: '127.0.0.1', port, ca, servername, ALPNProtocols: alpn })
      : net.connect(port, '127.0.0.1');
    const connection = new RawConnection(socket);
    socket.once(secure ? 'secureConnect' : 'connect', () => {
      socket.off('error', reject);
      resolve(connection);
    });
    socket.once('error', reject);
  });
}

export class RawConnection {
  constructor(socket) {
    this.socket = socket;
    this.openedAt = Date.now();
    this.closedAt = undefined;
    this.chunks = [];
    this.size = 0;
    socket.on('data', (d) => {
      this.chunks.push(d);
      this.size += d.length;
    });
    socket.on('error', (e) => (this.error = e));
    socket.on('close', () => (this.closedAt = Date.now()));
  }

  get closed() {
    return this.closedAt !== undefined;
  }

  // Every byte received so far.
  get received() {
    if (this.chunks.length > 1) this.chunks = [Buffer.concat(this.chunks)];
    return this.chunks[0] ?? Buffer.alloc(0);
  }

  // Waits until `check()` holds (asking every 20 ms), at most `ms`; gives whether it held.
  async until(check, ms) {
    const deadline = Date.now() + ms;
    while (!check()) {
      if (Date.now() >= deadline) return false;
      await sleep(20);
    }
    return true;
  }

  // Writes `bytes` (a string: one byte a character); resolves once the socket has taken them,
  // or the connection has ended.
  write(bytes) {
    return new Promise((resolve) => {
      if (this.socket.destroyed) return resolve(false);
      this.socket.write(typeof bytes === 'string' ? Buffer.from(bytes, 'latin1') : bytes, (e) => resolve(!e));
    });
  }

  // Writes `chunk` again and again, up to `total` bytes, as fast as the socket takes it; stops
  // early when `stop()` holds, the connection ends, or nothing is taken for `stallMs`. Gives
  // the bytes handed to the socket, once they have left our side (or stalled there).
  pump(chunk, total, { stop = () => false, stallMs = 3000 } = {}) {
    return pumpInto(this.socket, chunk, total, { stop, stallMs });
  }

  destroy() {
    this.socket.destroy();
  }
}

// Writes `chunk` into a writable (socket or HTTP/2 stream) as RawConnection.pump does.
export async function pumpInto(writable, chunk, total, { stop = () => false, stallMs = 3000 } = {}) {
  let sent = 0;
  while (sent < total && !writable.destroyed && !writable.writableEnded && !stop()) {
    const piece = total - sent < chunk.length ? chunk.subarray(0, total - sent) : chunk;
    sent += piece.length;
    if (writable.write(piece)) continue;
    const drained = await new Promise((resolve) => {
      const done = (value) => {
        clearTimeout(timer);
        writable.off('drain', onDrain);
        writable.off('close', onClose);
        resolve(value);
      };
      const onDrain = () => done(true);
      const onClose = () => done(false);
      const timer = setTimeout(() => done(false), stallMs);
      writable.on('drain', onDrain);
      writable.on('close', onClose);
    });
    if (!drained) break;
  }
  // What is still queued on our side is not yet the engine's.
  const deadline = Date.now() + stallMs;
  while (writable.writableLength > 0 && !writable.destroyed && Date.now() < deadline) await sleep(20);
  return sent;
}

// The whole HTTP/1.1 responses at the start of `bytes`, each { status, headers, body }, interim
// (1xx) ones left out; a response still arriving is not given.
export function http1Responses(bytes) {
  const out = [];
  let at = 0;
  for (;;) {
    const headEnd = bytes.indexOf('\r\n\r\n', at, 'latin1');
    if (headEnd < 0) return out;
    const lines = bytes.subarray(at, headEnd).toString('latin1').split('\r\n');
    const statusLine = /^HTTP\/1\.[01] (\d{3})/.exec(lines[0]);
    if (!statusLine) throw new Error(`not a status line: ${JSON.stringify(lines[0].slice(0, 200))}`);
    const status = Number(statusLine[1]);
    const headers = {};
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
    }
    let next = headEnd + 4;
    let body;
    if (status < 200) {
      at = next;
      continue;
    }
    if (/chunked/i.test(headers['transfer-encoding'] ?? '')) {
      const parts = [];
      for (;;) {
        const lineEnd = bytes.indexOf('\r\n', next, 'latin1');
        if (lineEnd < 0) return out;
        const size = parseInt(bytes.subarray(next, lineEnd).toString('latin1'), 16);
        if (size === 0) {
          const end = bytes.indexOf('\r\n\r\n', lineEnd, 'latin1');
          if (end < 0) return out;
          next = end + 4;
          break;
        }
        if (bytes.length < lineEnd + 2 + size + 2) return out;
        parts.push(bytes.subarray(lineEnd + 2, lineEnd + 2 + size));
        next = lineEnd + 2 + size + 2;
      }
      body = Buffer.concat(parts);
    } else {
      const length = Number(headers['content-length'] ?? 0);
      if (bytes.length < next + length) return out;
      body = bytes.subarray(next, next + length);
      next += length;
    }
    out.push({ status, headers, body });
    at = next;
  }
}

// The opening of an HTTP/2 connection: the client preface and an empty SETTINGS frame.
export const H2_OPENING = Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), Buffer.from('000000040000000000', 'hex')]);

// The bytes of a TLS ClientHello (as a client offering h2 and http/1.1 sends it), caught by a
// listener that never answers: to start a handshake and stop half-way.
export async function clientHello() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const hello = new Promise((resolve) => server.once('connection', (s) => s.once('data', resolve)));
  const socket = tls.connect({ host: '127.0.0.1', port: server.address().port, servername: 'localhost', ALPNProtocols: ['h2', 'http/1.1'] });
  socket.on('error', () => {});
  try {
    return await hello;
  } finally {
    socket.destroy();
    server.close();
  }
}

// A request on an HTTP/2 session whose body the test writes itself (`stream`); `answer`
// settles with { status, headers, body } once the engine has ended its side of the stream, or
// with null when the stream closes (reset) before that.
export function h2Open(session, headers) {
  const stream = session.request(headers, { endStream: false });
  const chunks = [];
  let head;
  stream.on('error', () => {});
  stream.on('response', (h) => (head = h));
  stream.on('data', (c) => chunks.push(c));
  const answer = new Promise((resolve) => {
    stream.on('end', () => {
      const { ':status': status, ...rest } = head ?? {};
      resolve({ status, headers: rest, body: Buffer.concat(chunks) });
    });
    stream.on('close', () => resolve(null));
  });
  // 'end' only comes once the body is read to its end.
  stream.resume();
  return { stream, answer };
}
