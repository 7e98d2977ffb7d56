// Starts the Kubernetes API double as a child process and talks to it, for Node tests.
//
//   const kube = await startKubeDouble(['--bookmark-ms', '200']);
//   const r = await kube.request({ path: '/api/v1/namespaces/demo/pods' });   // as the admin
//   const s = await kube.stream('/api/v1/pods?watch=1');  await s.next();   // one line
//   const ws = kube.websocket('/api/v1/namespaces/demo/pods/x/exec?...', ['v4.channel.k8s.io']);
//   await kube.control('POST', 'compact');
//   await kube.stop();
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server.mjs');

// Lines of a streamed body, read one at a time.
class LineStream {
  constructor(req) {
    this.req = req;
    this.lines = [];
    this.waiters = [];
    this.ended = false;
    this.error = null;
    this.status = null;
    this.headers = null;
    this.response = new Promise((resolve, reject) => {
      req.on('response', (res) => {
        this.status = res.statusCode;
        this.headers = res.headers;
        this.res = res;
        const rl = readline.createInterface({ input: res, crlfDelay: Infinity });
        rl.on('line', (l) => this.push(l));
        rl.on('error', (e) => this.finish(e));
        rl.on('close', () => this.finish(res.complete ? null : new Error('the connection was cut')));
        res.on('error', (e) => this.finish(e));
        res.on('aborted', () => this.finish(new Error('aborted')));
        resolve(res);
      });
      req.on('error', (e) => {
        this.finish(e);
        reject(e);
      });
    });
  }

  push(line) {
    this.lines.push(line);
    this.waiters.splice(0).forEach((w) => w());
  }

  finish(err) {
    if (this.ended) return;
    this.ended = true;
    this.error = this.error || err;
    this.waiters.splice(0).forEach((w) => w());
  }

  // The next line, or null once the body has ended; throws after `timeoutMs`.
  async next(timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.lines.length && !this.ended) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no line within ${timeoutMs} ms`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
    return this.lines.length ? this.lines.shift() : null;
  }

  // The next line parsed as JSON (watch events), or null at the end.
  async event(timeoutMs) {
    const line = await this.next(timeoutMs);
    return line === null ? null : JSON.parse(line);
  }

  close() {
    this.req.destroy();
  }
}

export async function startKubeDouble(args = [], { timeoutMs = 15000 } = {}) {
  const proc = spawn(process.execPath, [SERVER, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kube api double did not start: ${stderr}`)), timeoutMs);
    const rl = readline.createInterface({ input: proc.stdout });
    rl.once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`kube api double exited with ${code}: ${stderr}`));
    });
  });
  const ca = fs.readFileSync(info.ca);
  const cert = fs.readFileSync(info.clientCert);
  const key = fs.readFileSync(info.clientKey);
  const agent = new https.Agent({ ca, keepAlive: false });

  // auth: 'cert' (default), 'token', 'none', { token }, { basic: 'user:password' }.
  const options = (p, { method = 'GET', headers = {}, auth = 'cert' } = {}) => {
    const o = { host: '127.0.0.1', port: info.port, path: p, method, headers: { ...headers }, ca, agent };
    if (auth === 'cert') Object.assign(o, { cert, key, agent: false });
    else if (auth === 'token') o.headers.authorization = `Bearer ${info.token}`;
    else if (auth?.token) o.headers.authorization = `Bearer ${auth.token}`;
    else if (auth?.basic) o.headers.authorization = `Basic ${Buffer.from(auth.basic).toString('base64')}`;
    return o;
  };

  const double = {
    ...info,
    proc,
    stderr: () => stderr,
    options,

    request(opts) {
      const { body } = opts;
      let payload = body;
      const headers = { ...(opts.headers || {}) };
      if (body !== undefined && typeof body !== 'string' && !Buffer.isBuffer(body)) {
        payload = JSON.stringify(body);
        headers['content-type'] = headers['content-type'] || 'application/json';
      }
      if (payload !== undefined) {
        payload = Buffer.from(payload);
        headers['content-length'] = payload.length;
      }
      return new Promise((resolve, reject) => {
        const req = https.request(options(opts.path, { ...opts, headers }), (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            let json;
            try {
              json = JSON.parse(text);
            } catch {
              json = undefined;
            }
            resolve({ status: res.statusCode, headers: res.headers, text, json });
          });
          res.on('error', reject);
        });
        req.on('error', reject);
        if (payload !== undefined) req.write(payload);
        req.end();
      });
    },

    stream(p, opts = {}) {
      const req = https.request(options(p, opts));
      req.end();
      return new LineStream(req);
    },

    websocket(p, protocols, { auth = 'cert' } = {}) {
      const o = { ca };
      if (auth === 'cert') Object.assign(o, { cert, key });
      else if (auth === 'token') o.headers = { authorization: `Bearer ${info.token}` };
      return new WebSocket(`wss://127.0.0.1:${info.port}${p}`, protocols, o);
    },

    async control(method, what, body) {
      return new Promise((resolve, reject) => {
        const req = https.request(
          {
            host: '127.0.0.1',
            port: info.port,
            path: `/__double/${what}`,
            method,
            ca,
            agent,
            headers: { 'content-type': 'application/json' },
          },
          (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => {
              const text = Buffer.concat(chunks).toString();
              if (res.statusCode !== 200) reject(new Error(`control ${what}: ${res.statusCode} ${text}`));
              else resolve(JSON.parse(text));
            });
          },
        );
        req.on('error', reject);
        if (body !== undefined) req.write(JSON.stringify(body));
        req.end();
      });
    },

    stop() {
      return new Promise((resolve) => {
        if (proc.exitCode !== null) return resolve(proc.exitCode);
        proc.once('exit', (code) => resolve(code));
        proc.stdin.end();
      });
    },
  };
  return double;
}
