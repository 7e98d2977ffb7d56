// Starts the real engine and the doubles it talks to, each in a private temporary home, and
// stops everything when the test ends.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import './exit_guard.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const testsDir = path.resolve(here, '..', '..');
export const repoDir = path.resolve(testsDir, '..');

// The executable under test: TOLVANE_ENGINE (CTest sets it), else the plain build.
export const enginePath = process.env.TOLVANE_ENGINE || path.join(repoDir, 'build', 'tolvane-kubernetes');

// Settings compiled into the engine; CTest passes the build's values.
export const publicHost = process.env.TOLVANE_E2E_PUBLIC_HOST || 'engine.tolvane.example';
export const hostedOrigins = (
  process.env.TOLVANE_E2E_ORIGINS ||
  'https://app.tolvane.example,https://beta.tolvane.example,https://staging.tolvane.example'
).split(',');

// Nothing listens here: the boot update check fails at once instead of reaching for the network.
export const NO_RELEASE_HOST = 'http://127.0.0.1:9';

export function tempDir(t, prefix = 'tolvane-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Collects a child's standard error as lines, and lets a test wait for one of them.
class Lines {
  constructor(stream) {
    this.lines = [];
    this.waiters = [];
    this.ended = false;
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      partial += chunk;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        this.push(partial.slice(0, nl));
        partial = partial.slice(nl + 1);
      }
    });
    stream.on('end', () => {
      if (partial) this.push(partial);
      this.ended = true;
      for (const w of this.waiters.splice(0)) w.check();
    });
  }

  push(line) {
    this.lines.push(line);
    for (const w of [...this.waiters]) w.check();
  }

  // The first line (from `from` on) that matches; rejects after `ms` or when the stream ends.
  wait(match, { ms = 20000, from = 0 } = {}) {
    const test = typeof match === 'string' ? (l) => l === match : (l) => match.test(l);
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const index = this.lines.findIndex((l, i) => i >= from && test(l));
          if (index >= 0) {
            done();
            resolve({ line: this.lines[index], index });
          } else if (this.ended) {
            done();
            reject(new Error(`no line ${match} before the end; got:\n${this.lines.join('\n')}`));
          }
        },
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no line ${match} within ${ms} ms; got:\n${this.lines.join('\n')}`));
      }, ms);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== waiter);
      };
      this.waiters.push(waiter);
      waiter.check();
    });
  }
}

// Starts a Node double that prints {"port": N} first; it ends with the test.
export async function startDouble(t, script, args) {
  const child = spawn(process.execPath, [path.join(testsDir, 'doubles', script), ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => {
    child.stdin.end();
    child.kill('SIGTERM');
  });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(text.slice(0, nl)).port);
    });
    child.on('exit', (code) => reject(new Error(`${script} ended with ${code}`)));
  });
  return { port, child };
}

// The maker's-API double. `demo` accepts any key as "demo-user"; `log` records each request.
export async function startMakerApi(t, { demo = false, log } = {}) {
  const args = ['--until-stdin-closes'];
  if (demo) args.push('--demo');
  if (log) args.push('--log', log);
  const { port } = await startDouble(t, 'maker_api.mjs', args);
  return { port, oauthUrl: `http://127.0.0.1:${port}/authorize` };
}

export async function startReleaseHost(t, args) {
  const { port } = await startDouble(t, 'release_host.mjs', args);
  return { port, base: `http://127.0.0.1:${port}` };
}

export class Engine {
  constructor(child, home) {
    this.child = child;
    this.home = home;
    this.runtime = path.join(home, 'kubernetes', 'runtime');
    this.stderr = new Lines(child.stderr);
    this.stdoutText = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (c) => (this.stdoutText += c));
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    // After the exit, once its output streams are drained too.
    this.closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  }

  get pid() {
    return this.child.pid;
  }

  file(name) {
    return path.join(this.runtime, name);
  }

  read(name) {
    return fs.readFileSync(this.file(name), 'utf8');
  }

  // Waits until the engine accepts connections (the trust advice is printed just before the
  // accept loop starts), from stderr line `from` on; gives the port, the token and the CA.
  async ready({ from = 0, ms = 30000 } = {}) {
    await this.stderr.wait(/^tolvane-kubernetes: serving gRPC \+ gRPC-Web \(sealed\) on /, { from, ms });
    await this.stderr.wait(/publicly-trusted certificate|\(if you trusted an EARLIER tolvane cert/, { from, ms });
    const endpoint = this.read('appserver.endpoint');
    this.port = Number(new URL(endpoint).port);
    this.token = this.read('handshake.token');
    const served = fs.existsSync(this.file('engine-fullchain.pem'));
    this.ca = fs.readFileSync(this.file(served ? 'engine-fullchain.pem' : 'ca-cert.pem'));
    return this;
  }

  // Sends a signal and waits for the end: { code, signal }.
  async stop(signal = 'SIGINT') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
}

// Starts the engine. `env` is added to a clean environment of its own: a private home
// (TOLVANE_HOME and HOME), the port the system picks, no release host and, unless given,
// a certificate URL that fails (so the engine serves its local CA).
export function startEngine(t, { args = [], env = {}, home, exe = enginePath } = {}) {
  home = home ?? tempDir(t);
  const childEnv = {
    PATH: process.env.PATH,
    HOME: home,
    TOLVANE_HOME: home,
    TOLVANE_KUBERNETES_PORT: '0',
    TOLVANE_TEST_RELEASE_BASE: NO_RELEASE_HOST,
    TOLVANE_CERT_URL: 'http://127.0.0.1:9/v1/engine/cert',
    ...env,
  };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TMPDIR']) {
    if (process.env[name] !== undefined && !(name in env)) childEnv[name] = process.env[name];
  }
  for (const [k, v] of Object.entries(childEnv)) if (v === undefined) delete childEnv[k];
  const child = spawn(exe, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const engine = new Engine(child, home);
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  return engine;
}

// Starts the demo maker's API and an engine signed in through it, ready to serve.
export async function startServingEngine(t, options = {}) {
  const maker = await startMakerApi(t, { demo: true });
  const engine = startEngine(t, {
    args: ['--oauth=demo-key'],
    ...options,
    env: { TOLVANE_OAUTH_URL: maker.oauthUrl, ...(options.env ?? {}) },
  });
  await engine.ready();
  return engine;
}

// Runs the engine to its end (for commands that end by themselves): { code, signal, stdout, stderr }.
export async function runEngine(t, options) {
  const engine = startEngine(t, options);
  const { code, signal } = await engine.closed;
  return { code, signal, stdout: engine.stdoutText, stderr: engine.stderr.lines, engine };
}

// A stand-in for a test context at the level of a file: what is registered with after() is
// undone by `cleanup` (hand it to node:test's after hook).
export function fileScope() {
  const undo = [];
  return {
    after: (fn) => undo.push(fn),
    cleanup: async () => {
      for (const fn of undo.reverse()) await fn();
    },
  };
}

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString());

// The CPU time the engine (or any process) `e` has used so far, user and system, in seconds.
export function engineCpuSeconds(e) {
  const stat = fs.readFileSync(`/proc/${e.pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}
