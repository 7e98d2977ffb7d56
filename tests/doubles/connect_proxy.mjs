// Test double of an HTTP proxy: CONNECT tunnels and absolute-URI HTTP requests.
//
//   node connect_proxy.mjs [--auth user:password]
//
// Listens on 127.0.0.1 (port chosen by the system) and prints one JSON line: {"port": P}.
// With --auth, every proxied request must carry "Proxy-Authorization: Basic ..." for those
// credentials, else it is answered 407. Each proxied request is logged as
// {method, target, authorized}; GET /_log (an origin-form request to the proxy itself)
// returns the log as JSON and empties it. The process ends on SIGTERM or when its
// standard input closes.
import http from 'node:http';
import net from 'node:net';

const i = process.argv.indexOf('--auth');
const expected = i > 0 ? `Basic ${Buffer.from(process.argv[i + 1]).toString('base64')}` : null;

let log = [];

function authorized(req) {
  return expected === null || req.headers['proxy-authorization'] === expected;
}

function splitHostPort(target) {
  const m = /^\[([^\]]+)\]:(\d+)$/.exec(target) || /^([^:]+):(\d+)$/.exec(target);
  return m ? { host: m[1], port: Number(m[2]) } : null;
}

const server = http.createServer((req, res) => {
  if (!/^https?:\/\//i.test(req.url)) {
    if (req.url === '/_log') {
      const body = JSON.stringify(log);
      log = [];
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(body);
    }
    res.writeHead(404);
    return res.end('not a proxy request');
  }
  const ok = authorized(req);
  log.push({ method: req.method, target: req.url, authorized: ok });
  if (!ok) {
    res.writeHead(407, { 'proxy-authenticate': 'Basic realm="double"' });
    return res.end();
  }
  const target = new URL(req.url);
  const headers = { ...req.headers };
  delete headers['proxy-authorization'];
  const upstream = http.request(
    {
      host: target.hostname.replace(/^\[|\]$/g, ''),
      port: target.port || 80,
      method: req.method,
      path: target.pathname + target.search,
      headers,
    },
    (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    },
  );
  upstream.on('error', (e) => {
    res.writeHead(502);
    res.end(String(e.message));
  });
  req.pipe(upstream);
});

server.on('connect', (req, client, head) => {
  const ok = authorized(req);
  log.push({ method: 'CONNECT', target: req.url, authorized: ok });
  client.on('error', () => {});
  if (!ok) {
    return client.end(
      'HTTP/1.1 407 Proxy Authentication Required\r\n' +
        'Proxy-Authenticate: Basic realm="double"\r\nContent-Length: 0\r\n\r\n',
    );
  }
  const where = splitHostPort(req.url);
  if (!where) return client.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
  let connected = false;
  const upstream = net.connect(where.port, where.host, () => {
    connected = true;
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => {
    if (connected) return client.destroy();
    client.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
  });
  client.on('close', () => upstream.destroy());
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});

process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
