// Test double of the maker's release host: the release manifest and the executables it names.
//
//   node release_host.mjs --dir DIR [--cert leaf.pem --key leaf.key]
//   node release_host.mjs --mode MODE --version V --artifact FILE [--delay-ms MS] [--cert ... --key ...]
//
// Listens on 127.0.0.1, port chosen by the system, plain HTTP or (with --cert and --key)
// HTTPS, and prints one JSON line: {"port": N}. Ends on SIGTERM or when its standard
// input closes.
//
// --dir: every GET of /P answers the file DIR/P, read at the time of the request (so a test
// may change it between requests), or 404 when there is none. Beside a file, "P.status"
// holds a status code to answer instead of 200 and "P.delay" a number of milliseconds to
// wait before answering.
//
// --mode: the manifest of version V at /v1/<any name>/stable/latest, naming FILE as the
// linux/x86_64 build at /artifact with its SHA-256, in one of these forms:
//   ok             the manifest and FILE as they are
//   web-page       an HTML page instead of the manifest
//   not-found      404 for the manifest
//   bad-json       a manifest that is not JSON
//   missing-keys   a manifest without "artifacts"
//   bad-checksum   a manifest whose checksum is not FILE's
//   html-download  an HTML page instead of FILE
//   slow           the manifest after --delay-ms (default 30000)
//
// Either way, GET /_requests answers the paths requested so far (itself excluded), as a
// JSON array, and DELETE /_requests clears that list.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

function arg(name) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const dir = arg('dir');
const mode = arg('mode');
const version = arg('version') ?? '0.0.5';
const artifactFile = arg('artifact');
const delayMs = Number(arg('delay-ms') ?? '30000');
const certFile = arg('cert');
const keyFile = arg('key');

if (!dir && !mode) {
  process.stderr.write('release_host: give --dir or --mode\n');
  process.exit(2);
}

const requests = [];
let baseUrl = '';

const webPage = '<!doctype html>\n<html><body>No release yet</body></html>\n';

function send(res, status, body, type = 'application/octet-stream') {
  res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function readIfFile(file) {
  try {
    return fs.statSync(file).isFile() ? fs.readFileSync(file) : undefined;
  } catch {
    return undefined;
  }
}

function serveFromDir(pathname, res) {
  const root = path.resolve(dir);
  const file = path.resolve(root, `.${decodeURIComponent(pathname)}`);
  if (!file.startsWith(root + path.sep)) return send(res, 403, 'outside the directory');
  const body = readIfFile(file);
  if (body === undefined) return send(res, 404, 'not found');
  const status = Number(String(readIfFile(`${file}.status`) ?? '200').trim());
  const delay = Number(String(readIfFile(`${file}.delay`) ?? '0').trim());
  setTimeout(() => send(res, status, body), delay);
}

function manifest(checksum) {
  return JSON.stringify({
    version,
    artifacts: [{ platform: 'linux', arch: 'x86_64', url: `${baseUrl}/artifact`, checksum }],
  });
}

function serveMode(pathname, res) {
  const artifact = artifactFile ? fs.readFileSync(artifactFile) : Buffer.from('');
  const digest = `sha256:${crypto.createHash('sha256').update(artifact).digest('hex')}`;
  if (/^\/v1\/[^/]+\/stable\/latest$/.test(pathname)) {
    switch (mode) {
      case 'web-page':
        return send(res, 200, webPage, 'text/html');
      case 'not-found':
        return send(res, 404, 'not found', 'text/plain');
      case 'bad-json':
        return send(res, 200, '{"version": "0.0.5", "artifacts": [', 'application/json');
      case 'missing-keys':
        return send(res, 200, JSON.stringify({ version }), 'application/json');
      case 'bad-checksum':
        return send(res, 200, manifest(`sha256:${'0'.repeat(64)}`), 'application/json');
      case 'slow':
        return setTimeout(() => send(res, 200, manifest(digest), 'application/json'), delayMs);
      default:
        return send(res, 200, manifest(digest), 'application/json');
    }
  }
  if (pathname === '/artifact') {
    if (mode === 'html-download') return send(res, 200, webPage, 'text/html');
    return send(res, 200, artifact);
  }
  return send(res, 404, 'not found', 'text/plain');
}

function handle(req, res) {
  const { pathname } = new URL(req.url, 'http://double');
  if (pathname === '/_requests') {
    if (req.method === 'DELETE') requests.length = 0;
    return send(res, 200, JSON.stringify(requests), 'application/json');
  }
  requests.push(pathname);
  if (dir) return serveFromDir(pathname, res);
  return serveMode(pathname, res);
}

const tls = certFile && keyFile;
const server = tls
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, handle)
  : http.createServer(handle);

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  baseUrl = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  process.stdout.write(`${JSON.stringify({ port })}\n`);
});

process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
