// Double of a connector service: "/manifest", "/call" and "/call-stream", scripted per op.
//
//   node connector.mjs [--cert F --key F] [--script FILE] [--log FILE]
//
// Listens on 127.0.0.1 on a port the system picks (HTTPS with --cert/--key, else HTTP) and
// prints one JSON line {"port": N}. Ends on SIGTERM or SIGINT and when its standard input
// closes, so it never outlives a test.
//
// --script FILE is read again for every request (a missing file is an empty script):
//   {
//     "manifest": REPLY,                      default 200 {"readOnly":false,"readOnlyCapable":false,"forceExec":[]}
//     "ops": { "<op name>": { "call": REPLY, "stream": STREAM } }
//   }
// The op is the "name" member of the request body. Without a "call" entry "/call" answers
// 404 {"error":"unknown operation '<op>'"}; without a "stream" entry "/call-stream" answers
// 404 with an empty body (a service that has no streamed call).
//
// REPLY: {"status": 200, "json": <value> | "text": "<raw body>" | "bulk": BULK, "delayMs": 0, "reset": false}
//   json     the body, serialised (absent together with "text" and "bulk": an empty body)
//   bulk     {"head": "<text>", "unit": "<text>", "count": N, "tail": "<text>"}: a large body,
//            head, N units, tail, written as fast as the reader takes it, with its length announced
//   delayMs  wait this long before sending anything
//   reset    send the head and the first half of the body, then reset the connection
//
// STREAM: a REPLY for statuses outside 200-299; with a 2xx status (the default) the body is
// newline-delimited JSON, sent chunked, one write per piece, intervalMs apart:
//   "events": [values]     one line each, JSON-serialised
//   "pieces": [raw]        instead of events: exact writes, each a string or {"base64": "..."}
//   "crlf": true           lines end with "\r\n"
//   "blank": true          an empty line and a line of blanks before every event
//   "malformed": true      a line that is not JSON between every two events
//   "noFinalNewline": true the last line goes without its line ending
//   "split": true | N      every line is written in two pieces: at byte N, or in its middle
//   "intervalMs": N        pause between writes (default 0; 30 when split)
//   "delayMs": N           wait before the head
//   "reset": true          after the last piece, reset the connection instead of ending the body
//   "hold": true           after the last piece, keep the connection open with the body unfinished
//   "repeat": true         after the last piece, send them all again, without end, until the
//                          reader goes (a stream that keeps running; intervalMs at least 1)
//   "longLine": N          after the last piece, N bytes with no line end (a line that never
//                          ends), written 1 MiB at a time as fast as the reader takes them;
//                          then a line feed and the end (or reset/hold as above)
//   "flood": {"count": N, "width": W, "field": "text" | "stdout"}   after the last piece, N
//                          chunk events {"t":"chunk","data":{<field>:"flood line <i> ...\n"}}
//                          (text padded with dots to W), a thousand per write, as fast as the
//                          reader takes them; then the end (or reset/hold as above).
//                          With "event": <value>, N copies of that event instead.
//
// --log FILE gets one JSON line per request once its body has arrived:
//   {"n": <number from 1>, "method", "path", "head": <raw request head, latin1; null for
//    a later request on the same connection>,
//    "headers": <raw header pairs [name, value, ...]>, "body": <body text>}
// and {"closed": n, "bytesWritten": N} when the connection that carried request n has closed,
// with the bytes written to it (head and body, after TLS is taken off).
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

function arg(name) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const scriptFile = arg('script');
const logFile = arg('log');
const MALFORMED = '{"t":"chunk","data":{"items":[1,2';
const DEFAULT_MANIFEST = { status: 200, json: { readOnly: false, readOnlyCapable: false, forceExec: [] } };

let requests = 0;

function log(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

function loadScript() {
  if (!scriptFile || !fs.existsSync(scriptFile)) return {};
  return JSON.parse(fs.readFileSync(scriptFile, 'utf8'));
}

function bodyOf(reply) {
  if (reply.text !== undefined) return Buffer.from(reply.text, 'utf8');
  if (reply.json !== undefined) return Buffer.from(JSON.stringify(reply.json), 'utf8');
  return Buffer.alloc(0);
}

// Runs `fn` after `ms`, unless the connection has gone by then.
function later(res, ms, fn) {
  if (!ms) return fn();
  if (!res.timers) {
    res.timers = new Set();
    res.on('close', () => res.timers.forEach(clearTimeout));
  }
  const t = setTimeout(() => {
    res.timers.delete(t);
    fn();
  }, ms);
  res.timers.add(t);
}

function reset(res) {
  // Let what was written reach the peer first.
  later(res, 50, () => res.socket && res.socket.resetAndDestroy());
}

// Writes `pieces()` (an iterator of buffers) as the reader takes them, then ends.
function pump(res, pieces) {
  const next = () => {
    for (;;) {
      if (res.destroyed) return;
      const { value, done } = pieces.next();
      if (done) return res.end();
      if (!res.write(value)) return res.once('drain', next);
    }
  };
  next();
}

function* bulkPieces({ head = '', unit = '', count = 0, tail = '' }) {
  yield Buffer.from(head, 'utf8');
  const perWrite = Math.max(1, Math.floor((1 << 20) / Math.max(1, Buffer.byteLength(unit))));
  const batch = Buffer.from(unit.repeat(perWrite), 'utf8');
  for (let left = count; left > 0; left -= perWrite) {
    yield left >= perWrite ? batch : Buffer.from(unit.repeat(left), 'utf8');
  }
  yield Buffer.from(tail, 'utf8');
}

function sendReply(res, reply) {
  later(res, reply.delayMs, () => {
    if (reply.bulk) {
      const { head = '', unit = '', count = 0, tail = '' } = reply.bulk;
      const length = Buffer.byteLength(head) + Buffer.byteLength(unit) * count + Buffer.byteLength(tail);
      res.writeHead(reply.status ?? 200, { 'content-type': 'application/json', 'content-length': length });
      return pump(res, bulkPieces(reply.bulk));
    }
    const body = bodyOf(reply);
    const headers = { 'content-type': 'application/json' };
    if (!reply.reset) headers['content-length'] = body.length;
    res.writeHead(reply.status ?? 200, headers);
    if (!reply.reset) return res.end(body);
    res.write(body.subarray(0, Math.floor(body.length / 2)));
    reset(res);
  });
}

function streamPieces(plan) {
  if (plan.pieces) {
    return plan.pieces.map((p) => (typeof p === 'string' ? Buffer.from(p, 'utf8') : Buffer.from(p.base64, 'base64')));
  }
  const events = (plan.events || []).map((e) => JSON.stringify(e));
  const lines = [];
  events.forEach((line, i) => {
    if (plan.blank) lines.push('', ' \t ');
    if (plan.malformed && i > 0) lines.push(MALFORMED);
    lines.push(line);
  });
  const eol = plan.crlf ? '\r\n' : '\n';
  const texts = lines.map((l, i) => (plan.noFinalNewline && i === lines.length - 1 ? l : l + eol));
  const out = [];
  for (const text of texts) {
    const b = Buffer.from(text, 'utf8');
    if (!plan.split || b.length < 2) {
      out.push(b);
      continue;
    }
    const at = typeof plan.split === 'number' ? Math.min(plan.split, b.length - 1) : Math.floor(b.length / 2);
    out.push(b.subarray(0, at), b.subarray(at));
  }
  return out;
}

function sendStream(res, plan) {
  const status = plan.status ?? 200;
  if (status < 200 || status > 299) return sendReply(res, plan);
  later(res, plan.delayMs, () => {
    res.writeHead(status, { 'content-type': 'application/x-ndjson' });
    res.flushHeaders();
    const pieces = streamPieces(plan);
    const interval = Math.max(plan.repeat ? 1 : 0, plan.intervalMs ?? (plan.split ? 30 : 0));
    let i = 0;
    let long = plan.longLine ?? 0;
    const MiB = Buffer.alloc(1 << 20, 'x');
    const flood = plan.flood
      ? {
          count: plan.flood.count,
          width: plan.flood.width ?? 0,
          field: plan.flood.field ?? 'text',
          event: plan.flood.event === undefined ? null : `${JSON.stringify(plan.flood.event)}\n`,
          sent: 0,
        }
      : null;
    const floodText = (i) => {
      const t = `flood line ${i}`;
      return flood.width > t.length ? `${t} ${'.'.repeat(flood.width - t.length - 1)}` : t;
    };
    const next = () => {
      if (res.destroyed) return;
      if (i === pieces.length && flood && flood.sent < flood.count) {
        const n = Math.min(1000, flood.count - flood.sent);
        let batch = '';
        for (let k = 0; k < n; k++) {
          batch += flood.event ?? `${JSON.stringify({ t: 'chunk', data: { [flood.field]: `${floodText(flood.sent + k)}\n` } })}\n`;
        }
        flood.sent += n;
        if (res.write(batch)) setImmediate(next);
        else res.once('drain', next);
        return;
      }
      if (i === pieces.length && long > 0) {
        const piece = long > MiB.length ? MiB : MiB.subarray(0, long);
        long -= piece.length;
        if (long === 0) pieces.push(Buffer.from('\n'));
        if (res.write(piece)) setImmediate(next);
        else res.once('drain', next);
        return;
      }
      if (i === pieces.length && plan.repeat && pieces.length) i = 0;
      if (i === pieces.length) {
        if (plan.reset) return reset(res);
        if (plan.hold) return;
        return res.end();
      }
      res.write(pieces[i++]);
      later(res, interval, next);
    };
    next();
  });
}

function sendJson(res, status, value) {
  sendReply(res, { status, json: value });
}

function route(req, res, body) {
  const path = new URL(req.url, 'http://double').pathname;
  let script;
  try {
    script = loadScript();
  } catch (e) {
    return sendJson(res, 500, { error: `double: bad script: ${e.message}` });
  }
  if (path === '/manifest') {
    if (req.method !== 'GET') return sendJson(res, 405, { error: 'method not allowed' });
    return sendReply(res, script.manifest ?? DEFAULT_MANIFEST);
  }
  if (path !== '/call' && path !== '/call-stream') return sendJson(res, 404, { error: 'no such route' });
  if (req.method !== 'POST') return sendJson(res, 405, { error: 'method not allowed' });
  let op;
  try {
    op = JSON.parse(body).name;
  } catch {
    return sendJson(res, 400, { error: 'bad request body' });
  }
  const entry = (script.ops || {})[op] || {};
  if (path === '/call') {
    if (!entry.call) return sendJson(res, 404, { error: `unknown operation '${op}'` });
    return sendReply(res, entry.call);
  }
  if (!entry.stream) return sendReply(res, { status: 404 });
  return sendStream(res, entry.stream);
}

function handle(req, res) {
  const n = ++requests;
  const socket = req.socket;
  socket.served.push(n);
  const first = socket.served.length === 1;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    // 'end' comes after the data event that carried the head has reached watchConnection.
    const head = first ? (socket.rawHead ?? null) : null;
    const body = Buffer.concat(chunks).toString('utf8');
    const path = new URL(req.url, 'http://double').pathname;
    log({ n, method: req.method, path, head, headers: req.rawHeaders, body });
    route(req, res, body);
  });
}

// Keeps the raw bytes of a connection's first request head, which the parsed headers no
// longer show exactly (the parser trims the blanks at the end of a value).
function watchConnection(socket) {
  socket.served = [];
  let pending = Buffer.alloc(0);
  const onData = (data) => {
    pending = Buffer.concat([pending, data]);
    const end = pending.indexOf('\r\n\r\n');
    if (end < 0) return;
    socket.rawHead = pending.subarray(0, end + 4).toString('latin1');
    socket.off('data', onData);
  };
  socket.on('data', onData);
  socket.on('close', () => {
    for (const n of socket.served) log({ closed: n, bytesWritten: socket.bytesWritten });
  });
}

const cert = arg('cert');
const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(arg('key')) }, handle)
  : http.createServer(handle);
server.on(cert ? 'secureConnection' : 'connection', watchConnection);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
