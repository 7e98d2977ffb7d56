// The engine as a process: its files, the spawn lock between engines, Ctrl-C, a held port.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { publicHost, startEngine, startMakerApi, tempDir } from './lib/engine.mjs';
import { request } from './lib/raw.mjs';

async function servingEngine(t, maker, home) {
  const engine = startEngine(t, { args: ['--oauth=k'], home, env: { TOLVANE_OAUTH_URL: maker.oauthUrl } });
  return engine.ready();
}

// A process that is not an engine; it ends with the test.
function foreignProcess(t) {
  const child = spawn('sleep', ['60'], { stdio: 'ignore' });
  t.after(() => child.kill('SIGKILL'));
  return child;
}

function writeLock(home, text) {
  const runtime = path.join(home, 'kubernetes', 'runtime');
  fs.mkdirSync(runtime, { recursive: true });
  fs.writeFileSync(path.join(runtime, 'appserver.lock'), text);
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

describe('runtime files', () => {
  test('token, endpoint and lock, then Ctrl-C removes only the lock and exits 0', async (t) => {
    const maker = await startMakerApi(t, { demo: true });
    const engine = await servingEngine(t, maker);
    const lines = engine.stderr.lines;
    assert.ok(lines.includes(`tolvane-kubernetes: handshake token minted (0600) at ${engine.file('handshake.token')}`));
    const endpoint = `https://${publicHost}:${engine.port}`;
    assert.ok(lines.includes(`tolvane-kubernetes: serving gRPC + gRPC-Web (sealed) on ${endpoint} \u2014 Ctrl-C to stop`));
    assert.equal(engine.read('appserver.endpoint'), endpoint); // the port actually bound, no line end
    assert.notEqual(engine.port, 0);
    assert.equal(engine.read('appserver.lock'), String(engine.pid));
    assert.match(engine.token, /^[0-9a-f]{48}$/);
    assert.equal(fs.statSync(engine.file('handshake.token')).mode & 0o777, 0o600);
    assert.equal(fs.statSync(engine.runtime).mode & 0o777, 0o700);
    assert.ok(!lines.some((l) => l.includes(engine.token)), 'the token is never printed');

    // Open connections do not hold up the interrupt.
    const pending = request({ port: engine.port, ca: engine.ca, http: '2', method: 'GET', path: '/tolvane/handshake' });
    assert.equal((await pending).status, 200);
    assert.deepEqual(await engine.stop('SIGINT'), { code: 0, signal: null });
    assert.equal(fs.existsSync(engine.file('appserver.lock')), false);
    assert.equal(engine.read('handshake.token'), engine.token);
    assert.equal(engine.read('appserver.endpoint'), endpoint);
    assert.equal(fs.existsSync(engine.file('engine.log')), false, 'no failure was recorded');
  });

  test('each start mints a new token', async (t) => {
    const maker = await startMakerApi(t, { demo: true });
    const home = tempDir(t);
    const first = await servingEngine(t, maker, home);
    await first.stop('SIGINT');
    const second = await servingEngine(t, maker, home);
    assert.notEqual(second.token, first.token);
    assert.equal(second.read('handshake.token'), second.token);
  });
});

describe('spawn lock', () => {
  test('a newer engine terminates the older one and takes the lock', async (t) => {
    const maker = await startMakerApi(t, { demo: true });
    const home = tempDir(t);
    const older = await servingEngine(t, maker, home);
    const newer = await servingEngine(t, maker, home);
    assert.ok(
      newer.stderr.lines.includes(`tolvane-kubernetes: a kubernetes engine (pid ${older.pid}) holds the lock \u2014 replacing it`),
    );
    assert.deepEqual(await older.exited, { code: null, signal: 'SIGTERM' });
    assert.equal(newer.read('appserver.lock'), String(newer.pid));
    assert.notEqual(newer.token, older.token);
  });

  test('a stale lock is replaced without a word', async (t) => {
    const maker = await startMakerApi(t, { demo: true });
    const home = tempDir(t);
    const dead = spawnSync('true');
    writeLock(home, String(dead.pid));
    const engine = startEngine(t, { args: ['--oauth=k'], home, env: { TOLVANE_OAUTH_URL: maker.oauthUrl } });
    await engine.ready();
    assert.ok(!engine.stderr.lines.some((l) => /lock/.test(l)), engine.stderr.lines.join('\n'));
    assert.equal(engine.read('appserver.lock'), String(engine.pid));
  });

  test('a lock held by another program is taken, and the program left alone', async (t) => {
    const maker = await startMakerApi(t, { demo: true });
    const home = tempDir(t);
    const other = foreignProcess(t);
    writeLock(home, ` ${other.pid}\n`);
    const engine = startEngine(t, { args: ['--oauth=k'], home, env: { TOLVANE_OAUTH_URL: maker.oauthUrl } });
    await engine.ready();
    assert.ok(
      engine.stderr.lines.includes(
        `tolvane-kubernetes: lock PID ${other.pid} is not an Tolvane kubernetes engine \u2014 not signalling it`,
      ),
    );
    assert.ok(alive(other.pid));
    assert.equal(other.exitCode, null);
    assert.equal(engine.read('appserver.lock'), String(engine.pid));
  });
});

test('a port held by another process ends serving with exit 1', async (t) => {
  const maker = await startMakerApi(t, { demo: true });
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  t.after(() => holder.close());
  const { port } = holder.address();
  const engine = startEngine(t, {
    args: ['--oauth=k'],
    env: { TOLVANE_OAUTH_URL: maker.oauthUrl, TOLVANE_KUBERNETES_PORT: String(port) },
  });
  const { code } = await engine.closed;
  assert.equal(code, 1);
  assert.equal(
    engine.stderr.lines.at(-1),
    `tolvane-kubernetes: serve failed: port 127.0.0.1:${port} is held by another process that is not an Tolvane kubernetes engine \u2014 stop it or free the port, then retry`,
  );
  // What was written before the bind stays.
  assert.equal(engine.read('appserver.lock'), String(engine.pid));
  assert.match(engine.read('handshake.token'), /^[0-9a-f]{48}$/);
});
