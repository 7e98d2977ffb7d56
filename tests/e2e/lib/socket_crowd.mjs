// Loopback sockets by the thousand, for tests that need the kernel's socket tables full: a
// child process (its descriptor limit raised as far as needed, where the hard limit allows)
// opens accepted connections to a listener of its own and holds them until told to go.
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

const self = fileURLToPath(import.meta.url);
const BATCH = 500; // connections opened at once: within the listener's backlog

// Opens `pairs` connections (twice as many sockets in the tables). Gives { close() } once they
// are all open, or { skip } saying why the descriptor limit does not allow it.
export async function openSocketCrowd(pairs) {
  const needed = 2 * pairs + 64;
  const hard = execFileSync('sh', ['-c', 'ulimit -Hn']).toString().trim();
  if (hard !== 'unlimited' && Number(hard) < needed) return { skip: `the hard descriptor limit (${hard}) is below ${needed}` };
  const child = spawn('sh', ['-c', `ulimit -n ${needed} && exec "$0" "$1" "$2"`, process.execPath, self, String(pairs)], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const ready = new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready\n')) resolve(true);
    });
  });
  if (!(await Promise.race([ready, exited.then(() => false)]))) throw new Error(`the socket crowd of ${pairs} connections did not open`);
  return {
    close: () => {
      child.stdin.end();
      return exited;
    },
  };
}

async function hold(pairs) {
  const accepted = [];
  const server = net.createServer((s) => accepted.push(s));
  await new Promise((resolve) => server.listen({ port: 0, host: '127.0.0.1', backlog: BATCH }, resolve));
  const { port } = server.address();
  const clients = [];
  for (let opened = 0; opened < pairs; opened += BATCH) {
    const batch = Array.from(
      { length: Math.min(BATCH, pairs - opened) },
      () =>
        new Promise((resolve, reject) => {
          const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
          socket.once('error', reject);
        }),
    );
    clients.push(...(await Promise.all(batch)));
  }
  while (accepted.length < pairs) await new Promise((resolve) => setTimeout(resolve, 10));
  process.stdout.write('ready\n');
  // Held until the parent closes our input (or goes away).
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

if (process.argv[1] === self) await hold(Number(process.argv[2]));
