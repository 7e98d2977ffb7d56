// RestartEngine and the boot update: the engine replaces its own image and keeps its process.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { enginePath, startEngine, startMakerApi, startReleaseHost, startServingEngine, tempDir } from './lib/engine.mjs';
import { engineClient } from './lib/proto.mjs';
import { call, trailers } from './lib/raw.mjs';

describe('RestartEngine', () => {
  test('answers at once, then re-executes under the same pid with the carried account and a new token', async (t) => {
    const engine = await startServingEngine(t);
    const client = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
    t.after(() => client.close());
    const reply = await client.restartEngine({});
    assert.equal(reply.accepted, true);
    assert.equal(reply.stagedVersion, '');

    const { index } = await engine.stderr.wait('tolvane-kubernetes: restarting the engine on UI request (\u2192 v)\u2026');
    await engine.stderr.wait('tolvane-kubernetes: restart re-exec \u2014 reusing carried session for principal demo-user', { from: index });
    const oldToken = engine.token;
    await engine.ready({ from: index });
    assert.equal(engine.child.exitCode, null, 'the process never ended');
    assert.equal(engine.read('appserver.lock'), String(engine.pid), 'the lock names the same process');
    assert.notEqual(engine.token, oldToken);
    // No exchange happened in the new image: the key is not asked for again.
    assert.ok(!engine.stderr.lines.slice(index).some((l) => l.includes('oauth exchange')));

    const stale = await call({ port: engine.port, ca: engine.ca, http: '1.1', method: 'GetUpdateStatus', token: oldToken });
    assert.equal(trailers(stale.body)['grpc-status'], '7');
    const fresh = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '1.1' });
    const session = await fresh.createSession({});
    assert.equal(session.compatible, true);
    assert.deepEqual(await engine.stop('SIGINT'), { code: 0, signal: null });
  });
});

describe('the restart hand-off', () => {
  test('a file another user put at the old shared name does not stop the account from being carried', async (t) => {
    const engine = await startServingEngine(t);
    // The name the hand-off once took in the shared temporary folder, taken first.
    const shared = path.join(process.env.TMPDIR || os.tmpdir(), `tolvane-reexec-${engine.pid}.tok`);
    fs.writeFileSync(shared, 'someone else\'s', { mode: 0o644 });
    t.after(() => fs.rmSync(shared, { force: true }));
    if (process.getuid() === 0) fs.chownSync(shared, 65534, 65534);

    const client = engineClient({ port: engine.port, ca: engine.ca, token: engine.token, httpVersion: '2' });
    t.after(() => client.close());
    await client.restartEngine({});
    const { index } = await engine.stderr.wait('tolvane-kubernetes: restart re-exec \u2014 reusing carried session for principal demo-user');
    await engine.ready({ from: index });
    // The token came along: the new image asks for the served certificate with it.
    assert.ok(
      engine.stderr.lines.slice(index).some((l) => l.startsWith('tolvane-kubernetes: cloud cert fetch failed (')),
      engine.stderr.lines.join('\n'),
    );
    assert.equal(fs.readFileSync(shared, 'utf8'), 'someone else\'s');
    assert.deepEqual(fs.readdirSync(engine.runtime).filter((n) => n.startsWith('reexec-')), [], 'the hand-off was taken');
    assert.deepEqual(await engine.stop('SIGINT'), { code: 0, signal: null });
  });

  test('a hand-off file whose engine died before taking it is removed by the next start', async (t) => {
    const home = tempDir(t);
    const runtime = path.join(home, 'kubernetes', 'runtime');
    fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
    const gone = spawnSync('true').pid; // a process that has ended
    const stale = path.join(runtime, `reexec-${gone}-aB3dE6`);
    fs.writeFileSync(stale, 'token', { mode: 0o600 });
    const engine = await startServingEngine(t, { home });
    assert.equal(fs.existsSync(stale), false);
    assert.deepEqual(await engine.stop('SIGINT'), { code: 0, signal: null });
  });
});

// A stand-in for a newer build: it reports `version`, and when run otherwise says how it was
// started and exits.
function newerBuild(dir, version) {
  const file = path.join(dir, `build-${version}`);
  fs.writeFileSync(
    file,
    '#!/bin/sh\n' +
      `if [ "$1" = --version ]; then echo "tolvane-kubernetes ${version}"; exit 0; fi\n` +
      `echo "new build ${version} pid=$$ gen=$TOLVANE_UPDATE_GEN args=$* key=$(cat "$TOLVANE_REEXEC_KEY_FILE")" >&2\n`,
    { mode: 0o755 },
  );
  return file;
}

// A private copy of the engine, which the update may replace.
function engineCopy(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const exe = path.join(bin, 'tolvane-kubernetes');
  fs.copyFileSync(enginePath, exe);
  fs.chmodSync(exe, 0o755);
  return exe;
}

// The engine reaches a local release host only in builds with the test hooks.
const hooks = process.env.TOLVANE_E2E_TEST_HOOKS !== '0';
describe('boot update', { skip: hooks ? false : 'the engine was built without TOLVANE_TEST_HOOKS' }, () => {
  test('a newer release is installed over the executable and run in its place', async (t) => {
    const dir = tempDir(t);
    const exe = engineCopy(dir);
    const release = await startReleaseHost(t, ['--mode', 'ok', '--version', '0.0.5', '--artifact', newerBuild(dir, '0.0.5')]);
    const maker = await startMakerApi(t, { demo: true });
    const engine = startEngine(t, {
      exe,
      args: ['--oauth=k', 'extra'],
      env: { TOLVANE_TEST_RELEASE_BASE: release.base, TOLVANE_OAUTH_URL: maker.oauthUrl },
    });
    const { code } = await engine.closed;
    assert.equal(code, 0);
    assert.deepEqual(engine.stderr.lines, [
      'tolvane-kubernetes: mandatory update v0.0.4 \u2192 v0.0.5; downloading\u2026',
      'tolvane-kubernetes: updated to v0.0.5 \u2014 restarting into it\u2026',
      // The key went in a private file, not on the new command line.
      `new build 0.0.5 pid=${engine.pid} gen=1 args=extra key=k`,
    ]);
    assert.equal(fs.readFileSync(exe, 'utf8').startsWith('#!/bin/sh'), true);
  });

  for (const [mode, version, reports, why] of [
    ['bad-checksum', '0.0.5', '0.0.5', /^checksum mismatch \(got [0-9a-f]{64}, want 0{64}\)$/],
    ['html-download', '0.0.5', '0.0.5', /^download returned a web page \(binary not published\)$/],
    ['ok', '0.0.5', '0.0.6', /^staged binary reports v0\.0\.6, manifest claims v0\.0\.5; refusing swap$/],
  ]) {
    test(`a refused update (${mode}, reports ${reports}) leaves the executable and boots on`, async (t) => {
      const dir = tempDir(t);
      const exe = engineCopy(dir);
      const before = fs.readFileSync(exe);
      const release = await startReleaseHost(t, ['--mode', mode, '--version', version, '--artifact', newerBuild(dir, reports)]);
      const engine = startEngine(t, { exe, env: { TOLVANE_TEST_RELEASE_BASE: release.base } });
      const { code } = await engine.closed;
      assert.equal(code, 1); // no key given: the boot went on past the check
      const lines = engine.stderr.lines;
      assert.equal(lines[0], 'tolvane-kubernetes: mandatory update v0.0.4 \u2192 v0.0.5; downloading\u2026');
      const failed = /^tolvane-kubernetes: update to v0\.0\.5 failed \((.*)\); serving current v0\.0\.4$/.exec(lines[1]);
      assert.ok(failed, lines[1]);
      assert.match(failed[1], why);
      assert.match(lines[2], /^tolvane-kubernetes: cannot start: the engine requires --oauth/);
      assert.ok(fs.readFileSync(exe).equals(before), 'the executable is unchanged');
      assert.deepEqual(fs.readdirSync(path.dirname(exe)), ['tolvane-kubernetes'], 'no staged file is left');
    });
  }

  test('a web page instead of a manifest means no release: no line at all', async (t) => {
    const release = await startReleaseHost(t, ['--mode', 'web-page']);
    const engine = startEngine(t, { env: { TOLVANE_TEST_RELEASE_BASE: release.base } });
    assert.equal((await engine.closed).code, 1);
    assert.deepEqual(engine.stderr.lines, [
      'tolvane-kubernetes: cannot start: the engine requires --oauth=<one-time key> (copy it from the Connect screen)',
    ]);
  });
});
