// A TCP proxy on loopback that stands for the network between the engine and a distant API
// server: it forwards every connection to one target and holds the data it carries, both ways,
// for a one-way delay (a round trip then costs twice that). The TCP handshake itself is not
// delayed (the proxy accepts at once and connects to the target at once); a TLS handshake
// through it is.
//
//   const proxy = await startDelayProxy({ port: 6443, delayMs: 25 });
//   proxy.port; proxy.stats();   // { accepted, open }
//   proxy.killAll();             // resets every connection now
//   await proxy.close();
//
// Each direction keeps its bytes in order and holds at most HIGH_WATER bytes in flight: past
// that the proxy stops reading the sender until the receiver has taken them, so a reader that
// stalls holds its writer back through the proxy, as it would through a network.
import net from 'node:net';

const HIGH_WATER = 1024 * 1024;
const LOW_WATER = 256 * 1024;

// One direction of a connection: what `from` sends reaches `to` `delayMs` later.
class Pipe {
  constructor(from, to, delayMs) {
    this.from = from;
    this.to = to;
    this.delayMs = delayMs;
    this.queue = []; // { at, chunk }, { at, end: true } or { at, reset: true }
    this.timer = null;
    this.held = 0; // bytes queued here plus what `to` has not yet taken
    this.drained = null; // called once the queue is empty
    from.on('data', (chunk) => this.push({ at: Date.now() + this.delayMs(), chunk }));
    from.on('end', () => this.push({ at: Date.now() + this.delayMs(), end: true }));
    // A reset travels behind the data sent before it, as on a network.
    from.on('error', () => this.push({ at: Date.now() + this.delayMs(), reset: true }));
    to.on('drain', () => this.check());
  }

  push(item) {
    if (this.dead) return;
    this.queue.push(item);
    if (item.chunk) {
      this.held += item.chunk.length;
      if (this.held > HIGH_WATER) this.from.pause();
    }
    this.schedule();
  }

  schedule() {
    if (this.timer || !this.queue.length) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
    }, Math.max(0, this.queue[0].at - Date.now()));
  }

  flush() {
    const now = Date.now();
    while (this.queue.length && this.queue[0].at <= now) {
      const item = this.queue.shift();
      if (this.to.destroyed) continue;
      if (item.reset) this.to.resetAndDestroy();
      else if (item.end) this.to.end();
      else this.to.write(item.chunk);
    }
    this.check();
    this.schedule();
    if (!this.queue.length && this.drained) this.drained();
  }

  // Resumes the sender once the receiver has taken enough of what was held.
  check() {
    const queued = this.queue.reduce((n, i) => n + (i.chunk?.length ?? 0), 0);
    this.held = queued + (this.to.destroyed ? 0 : this.to.writableLength);
    if (this.held < LOW_WATER && this.from.isPaused()) this.from.resume();
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
    this.queue = [];
  }

  // Calls `fn` once everything queued has been passed on.
  whenDrained(fn) {
    if (!this.queue.length) fn();
    else this.drained = fn;
  }
}

// Starts the proxy to `host`:`port` (the target), listening on a port of 127.0.0.1 the system
// picks. `delayMs` (one way) can be changed later with setDelay().
export async function startDelayProxy({ host = '127.0.0.1', port, delayMs = 0 }) {
  let delay = delayMs;
  let accepted = 0;
  const open = new Set();
  // Half-open on both sides: each direction ends on its own, when its end has travelled.
  const server = net.createServer({ allowHalfOpen: true }, (client) => {
    accepted += 1;
    client.setNoDelay(true);
    const upstream = net.connect({ host, port, noDelay: true, allowHalfOpen: true });
    const conn = { client, upstream, pipes: [] };
    open.add(conn);
    const getDelay = () => delay;
    conn.pipes.push(new Pipe(client, upstream, getDelay), new Pipe(upstream, client, getDelay));
    const [toUpstream, toClient] = conn.pipes;
    // A side that has closed both ways takes nothing more: what the other side still sends
    // is dropped, and once what travels towards that other side has arrived, it is closed too
    // (else a sender held back by the proxy would keep it open for ever).
    const closedSide = (dead, other, towardsDead, towardsOther) => () => {
      towardsDead.stop();
      towardsDead.dead = true;
      towardsDead.from.resume();
      towardsOther.whenDrained(() => other.destroyed || other.destroy());
      if (dead.destroyed && other.destroyed) open.delete(conn);
    };
    client.on('close', closedSide(client, upstream, toClient, toUpstream));
    upstream.on('close', closedSide(upstream, client, toUpstream, toClient));
  });
  server.on('error', () => {});
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    // Connections accepted so far, and those open now.
    stats: () => ({ accepted, open: open.size }),
    setDelay(ms) {
      delay = ms;
    },
    // Resets every connection now, both ways.
    killAll() {
      for (const conn of [...open]) {
        conn.pipes.forEach((p) => p.stop());
        if (!conn.client.destroyed) conn.client.resetAndDestroy();
        if (!conn.upstream.destroyed) conn.upstream.resetAndDestroy();
        open.delete(conn);
      }
    },
    close() {
      this.killAll();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
