// Port forwarding into a pod. A pod port the pod's containers declare is joined to the local
// echo target; any other port is refused as a closed port would be.
//
// WebSocket channel protocol ("v4.channel.k8s.io"): for the i-th port of the "ports" query,
// channel 2i carries data and 2i+1 errors; the server opens each channel with a message of
// the port number (two bytes, little-endian).
//
// SPDY ("SPDY/3.1+portforward.k8s.io" in WebSocket, or a plain SPDY/3.1 upgrade): the client
// opens an "error" and a "data" stream per connection, with "port" and "requestid" headers.
import net from 'node:net';
import { SpdySession } from './spdy.mjs';

export const PORTFORWARD_WS_PROTOCOLS = ['v4.channel.k8s.io', 'portforward.k8s.io'];
export const SPDY_TUNNEL_PROTOCOL = 'SPDY/3.1+portforward.k8s.io';

export function declaredPorts(pod) {
  const ports = new Set();
  for (const c of pod.spec?.containers || []) for (const p of c.ports || []) ports.add(p.containerPort);
  return ports;
}

export function refusedText(pod, port) {
  const uid = pod.metadata.uid;
  return (
    `error forwarding port ${port} to pod ${uid}, uid : failed to execute portforward in network namespace ` +
    `"/var/run/netns/cni-${uid}": failed to connect to localhost:${port} inside namespace "${uid}", ` +
    `IPv4: dial tcp4 127.0.0.1:${port}: connect: connection refused IPv6 dial tcp6 [::1]:${port}: connect: connection refused `
  );
}

// Opens the connection for a pod port, or returns null when nothing listens there.
export function dialTarget(pod, port, echoPort) {
  if (!declaredPorts(pod).has(port)) return Promise.resolve(null);
  return new Promise((resolve) => {
    const s = net.connect(echoPort, '127.0.0.1');
    s.once('connect', () => resolve(s));
    s.once('error', () => resolve(null));
  });
}

export function parsePorts(query) {
  const raw = query
    .getAll('ports')
    .flatMap((p) => p.split(','))
    .map((p) => p.trim())
    .filter(Boolean);
  const ports = raw.map(Number);
  if (ports.some((p) => !Number.isInteger(p) || p <= 0 || p > 65535))
    return { error: `invalid port: ${raw.join(',')}` };
  return { ports };
}

// A scripted pod port (`script(port)` from the control endpoint) answers the connection with
// its "data" on the data channel, then its "error" on the error channel, and closes.
export function serveWebSocketPortForward(ws, { pod, ports, echoPort, session, script = () => undefined }) {
  let open = true;
  const send = (ch, data) => {
    if (open && ws.readyState === ws.OPEN) ws.send(Buffer.concat([Buffer.from([ch]), data]));
  };
  const sockets = [];
  const portBytes = (p) => {
    const b = Buffer.alloc(2);
    b.writeUInt16LE(p);
    return b;
  };
  ports.forEach((port, i) => {
    send(2 * i, portBytes(port));
    send(2 * i + 1, portBytes(port));
  });
  const pending = [];
  ports.forEach((port, i) => {
    const scripted = script(port);
    if (scripted) {
      if (scripted.data) send(2 * i, Buffer.from(scripted.data));
      if (scripted.error) send(2 * i + 1, Buffer.from(scripted.error));
      pending.push(Promise.resolve(false));
      return;
    }
    pending.push(
      dialTarget(pod, port, echoPort).then((sock) => {
        if (!sock) {
          send(2 * i + 1, Buffer.from(refusedText(pod, port)));
          return false;
        }
        if (!open) {
          sock.destroy();
          return true;
        }
        sockets[i] = sock;
        sock.on('data', (d) => send(2 * i, d));
        sock.on('end', () => {
          if (open) ws.close(1000);
        });
        sock.on('error', () => {});
        return true;
      }),
    );
  });
  Promise.all(pending).then((ok) => {
    if (ok.every((x) => !x) && open) ws.close(1000);
  });
  const early = [];
  ws.on('message', (data) => {
    const buf = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    if (!buf.length) return;
    const ch = buf[0];
    if (ch % 2 !== 0) return;
    const i = ch / 2;
    session.bytesIn += buf.length - 1;
    if (sockets[i]) sockets[i].write(buf.subarray(1));
    else early.push([i, buf.subarray(1)]);
  });
  Promise.all(pending).then(() => {
    for (const [i, d] of early.splice(0)) sockets[i]?.write(d);
  });
  ws.on('close', () => {
    open = false;
    sockets.forEach((s) => s?.destroy());
  });
  ws.on('error', () => {});
}

// Serves SPDY port forwarding over a duplex byte transport.
export function serveSpdyPortForward(transport, { pod, echoPort, session }) {
  const streams = new Map(); // stream id -> { kind, port, requestId, socket }
  const pairs = new Map(); // request id -> { error, data }
  const spdy = new SpdySession((buf) => transport.write(buf), {
    stream(id, headers) {
      spdy.reply(id);
      const kind = headers.streamtype;
      const port = Number(headers.port);
      const requestId = headers.requestid ?? String(id);
      const s = { id, kind, port, requestId };
      streams.set(id, s);
      if (!pairs.has(requestId)) pairs.set(requestId, {});
      const pair = pairs.get(requestId);
      pair[kind] = s;
      if (pair.error && pair.data) connect(pair);
    },
    data(id, buf, fin) {
      const s = streams.get(id);
      if (!s) return;
      if (s.kind === 'data') {
        session.bytesIn += buf.length;
        if (s.socket) {
          if (buf.length) s.socket.write(buf);
          if (fin) s.socket.end();
        } else {
          s.early = Buffer.concat([s.early || Buffer.alloc(0), buf]);
          s.earlyFin = s.earlyFin || fin;
        }
      }
    },
    reset(id) {
      const s = streams.get(id);
      s?.socket?.destroy();
      streams.delete(id);
    },
    error() {
      transport.destroy();
    },
  });
  async function connect(pair) {
    const { error, data } = pair;
    if (!session.ports.includes(data.port)) session.ports.push(data.port);
    const sock = await dialTarget(pod, data.port, echoPort);
    if (!sock) {
      spdy.data(error.id, Buffer.from(refusedText(pod, data.port)), true);
      spdy.data(data.id, Buffer.alloc(0), true);
      return;
    }
    session.connections += 1;
    data.socket = sock;
    if (data.early?.length) sock.write(data.early);
    if (data.earlyFin) sock.end();
    sock.on('data', (d) => spdy.data(data.id, d));
    sock.on('end', () => {
      spdy.data(data.id, Buffer.alloc(0), true);
      spdy.data(error.id, Buffer.alloc(0), true);
    });
    sock.on('error', () => {});
  }
  transport.on('data', (d) => spdy.feed(d));
  const close = () => {
    spdy.closed = true;
    for (const s of streams.values()) s.socket?.destroy();
  };
  transport.on('close', close);
  transport.on('error', close);
}
