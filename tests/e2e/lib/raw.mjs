// Raw HTTPS exchanges with the engine over HTTP/1.1 and HTTP/2, for exact bytes, and the
// gRPC-Web frames they carry.
import http2 from 'node:http2';
import https from 'node:https';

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
