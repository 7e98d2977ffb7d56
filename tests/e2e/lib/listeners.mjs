// Whether a process still listens on a local TCP port, read from /proc. A connection attempt
// cannot tell: once the process has let a port go, another process (a test running beside this
// one) may listen there, and a connection from loopback to a free port of the ephemeral range
// may be given that same port as its source and connect to itself.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

const LISTEN = '0A';

// The inodes of the sockets that process `pid` holds open.
function socketInodes(pid) {
  const inodes = new Set();
  const dir = `/proc/${pid}/fd`;
  for (const fd of fs.readdirSync(dir)) {
    let target;
    try {
      target = fs.readlinkSync(`${dir}/${fd}`);
    } catch {
      continue; // closed meanwhile
    }
    const socket = /^socket:\[(\d+)\]$/.exec(target);
    if (socket) inodes.add(socket[1]);
  }
  return inodes;
}

// The local ports of the LISTEN rows of one /proc/<pid>/net/tcp* table whose inode is in `inodes`.
function listenRows(table, inodes, ports) {
  for (const line of table.split('\n').slice(1)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const f = line.trim().split(/\s+/);
    if (f.length < 10 || f[3] !== LISTEN || !inodes.has(f[9])) continue;
    ports.add(parseInt(f[1].slice(f[1].lastIndexOf(':') + 1), 16));
  }
}

// The local TCP ports (IPv4 and IPv6) on which process `pid` holds a listening socket.
export function listeningPorts(pid) {
  const inodes = socketInodes(pid);
  const ports = new Set();
  for (const table of ['tcp', 'tcp6']) {
    let text;
    try {
      text = fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') continue; // no IPv6 in this kernel
      throw e;
    }
    listenRows(text, inodes, ports);
  }
  return ports;
}

// Waits, for at most `ms`, until process `pid` listens on none of `ports`; fails naming the
// ports it still holds.
export async function assertStopsListening(pid, ports, { ms = 5000, what = 'listening sockets' } = {}) {
  const deadline = Date.now() + ms;
  for (;;) {
    const held = listeningPorts(pid);
    const left = [...ports].filter((p) => held.has(p));
    if (left.length === 0) return;
    assert.ok(Date.now() < deadline, `${what}: process ${pid} still listens on port(s) ${left.join(', ')} after ${ms} ms`);
    await sleep(20);
  }
}
