// The command line: help, version, unknown commands, the one-time key and the account exchange.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { request } from './lib/raw.mjs';
import { publicHost, runEngine, startEngine, startMakerApi, startReleaseHost, tempDir } from './lib/engine.mjs';

const USAGE =
  'tolvane-kubernetes \u2014 the Tolvane Kubernetes engine (gRPC only)\n' +
  '\n' +
  'USAGE:\n' +
  'tolvane-kubernetes [serve] --oauth=<K>   boot the gRPC engine on 127.0.0.1:50054\n' +
  'tolvane-kubernetes --version             print the engine version\n' +
  '\n' +
  'AUTH (required):\n' +
  '--oauth=<K>                   a one-time OAuth key from the Connect screen,\n' +
  'exchanged with the backend for the real auth\n' +
  'token. Without it the engine prints "cannot\n' +
  'start" and terminates.';

const REQUIRES =
  'tolvane-kubernetes: cannot start: the engine requires --oauth=<one-time key> (copy it from the Connect screen)';

describe('help, version and unknown commands', () => {
  test('help prints the usage on stdout and exits 0', async (t) => {
    for (const args of [['-h'], ['help'], ['--help'], ['help', 'more', 'args']]) {
      const r = await runEngine(t, { args });
      assert.equal(r.code, 0, args.join(' '));
      assert.equal(r.stdout, USAGE + '\n');
      assert.deepEqual(r.stderr, []);
    }
  });

  test('version prints one line and exits 0', async (t) => {
    for (const args of [['-v'], ['version'], ['--version']]) {
      const r = await runEngine(t, { args });
      assert.equal(r.code, 0);
      assert.equal(r.stdout, 'tolvane-kubernetes 0.0.4\n');
      assert.deepEqual(r.stderr, []);
    }
  });

  test('anything else is an unknown command, exit 1', async (t) => {
    for (const first of ['-x', 'x', 'helpme', 'Help', '-help']) {
      const r = await runEngine(t, { args: [first, '--oauth=k'] });
      assert.equal(r.code, 1);
      assert.equal(r.stdout, '');
      assert.equal(r.stderr.join('\n') + '\n', `tolvane-kubernetes: unknown command '${first}'\n\n${USAGE}\n`);
    }
  });

  test('an empty first argument, "serve" or any "--" word boots and then asks for the key', async (t) => {
    const cases = [[], [''], ['serve'], ['--'], ['--help=x'], ['serve', '--oauth'], ['--oauth']];
    const results = await Promise.all(cases.map((args) => runEngine(t, { args })));
    results.forEach((r, i) => {
      assert.equal(r.code, 1, JSON.stringify(cases[i]));
      assert.equal(r.stdout, '');
      // The update check runs first, then the boot stops.
      assert.match(r.stderr[0], /^tolvane-kubernetes: update check unavailable \(.*\); serving current v0\.0\.4$/);
      assert.equal(r.stderr.at(-1), REQUIRES);
    });
  });

  test('an empty key is refused before any exchange', async (t) => {
    for (const args of [['--oauth='], ['serve', '--oauth=']]) {
      const r = await runEngine(t, { args });
      assert.equal(r.code, 1);
      assert.equal(r.stderr.at(-1), 'tolvane-kubernetes: cannot start: empty --oauth');
    }
  });
});

// The paths a release host double has been asked for.
async function requested(base) {
  return (await fetch(`${base}/_requests`)).json();
}

async function waitFor(check, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('timed out waiting');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

describe('the one-time key', () => {
  // Which key reached the maker's API, for each form of the command line.
  test('every form of --oauth sends the key it names', async (t) => {
    const dir = tempDir(t);
    const cases = [
      { args: ['--oauth=good'], sent: 'good' },
      { args: ['--oauth', 'good'], sent: 'good' },
      { args: ['serve', '--oauth=good'], sent: 'good' },
      { args: ['--oauth=good', '--oauth=second'], sent: 'good' },
      { args: ['--oauth=  good\t'], sent: 'good' },
      { args: ['--oauth', '--oauth=good'], sent: '--oauth=good' },
    ];
    await Promise.all(
      cases.map(async ({ args, sent }, i) => {
        const log = path.join(dir, `log-${i}`);
        const maker = await startMakerApi(t, { log });
        const engine = startEngine(t, { args, env: { TOLVANE_OAUTH_URL: maker.oauthUrl } });
        if (sent === 'good') {
          await engine.stderr.wait('tolvane-kubernetes: boot auth via oauth exchange \u2192 principal user-good');
          await engine.ready();
          assert.deepEqual(await engine.stop(), { code: 0, signal: null });
        } else {
          const { code } = await engine.closed;
          assert.equal(code, 1);
        }
        const requests = fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
        const { method, path: route, authorization } = requests[0];
        assert.deepEqual({ method, route, authorization }, {
          method: 'POST',
          route: '/v1/oauth-key/exchange',
          authorization: `Bearer ${sent}`,
        });
      }),
    );
  });

  test('the key leaves the command line at start and is still exchanged', async (t) => {
    // The update check waits on its manifest meanwhile, as a slow release host makes it.
    const release = await startReleaseHost(t, ['--mode', 'slow', '--version', '0.0.4', '--delay-ms', '2000']);
    const maker = await startMakerApi(t, { demo: true });
    const forms = [['--oauth=secret-key-1'], ['serve', '--oauth', 'secret-key-2', 'more']];
    await Promise.all(
      forms.map(async (args) => {
        const engine = startEngine(t, { args, env: { TOLVANE_TEST_RELEASE_BASE: release.base, TOLVANE_OAUTH_URL: maker.oauthUrl } });
        // Once the engine asks for its manifest, its start is behind it.
        await waitFor(async () => (await requested(release.base)).length >= forms.length);
        const cmdline = fs.readFileSync(`/proc/${engine.pid}/cmdline`, 'latin1');
        assert.ok(!cmdline.includes('secret-key'), JSON.stringify(cmdline));
        assert.ok(cmdline.includes('--oauth'), 'the rest of the command line stays');
        await engine.ready();
        assert.ok(engine.stderr.lines.includes('tolvane-kubernetes: boot auth via oauth exchange \u2192 principal demo-user'));
        assert.ok(!fs.readFileSync(`/proc/${engine.pid}/cmdline`, 'latin1').includes('secret-key'));
      }),
    );
  });

  test('each refusal of the exchange ends the boot with its line', async (t) => {
    const maker = await startMakerApi(t);
    const failed = 'tolvane-kubernetes: oauth exchange failed: ';
    const cases = [
      ['refused-full', 'oauth exchange refused: key expired (expired_key)'],
      ['refused-code', 'oauth exchange refused: consumed'],
      ['refused-string', 'oauth exchange refused: the one-time key was rejected (unknown, consumed, or expired)'],
      ['refused-html', 'oauth exchange refused: the one-time key was rejected (unknown, consumed, or expired)'],
      ['bogus', 'oauth exchange refused: unknown one-time key (invalid_key)'],
      ['status-401', 'OAuth key rejected'],
      ['status-403', 'OAuth key rejected'],
      ['status-404', 'network error: oauth exchange failed (HTTP 404)'],
      ['status-502', 'network error: oauth exchange failed (HTTP 502)'],
      ['no-token', 'exchange returned no auth token'],
      ['html', 'exchange returned no auth token'],
      ['no-principal', 'exchange returned no principal'],
      [' \t ', 'no OAuth key provided'],
    ];
    const results = await Promise.all(
      cases.map(([key]) => runEngine(t, { args: ['--oauth', key], env: { TOLVANE_OAUTH_URL: maker.oauthUrl } })),
    );
    results.forEach((r, i) => {
      assert.equal(r.code, 1, cases[i][0]);
      assert.equal(r.stderr.at(-1), failed + cases[i][1]);
    });
  });

  test('an unreachable API is a network error', async (t) => {
    const r = await runEngine(t, { args: ['--oauth=good'], env: { TOLVANE_OAUTH_URL: 'http://127.0.0.1:9/authorize' } });
    assert.equal(r.code, 1);
    assert.match(r.stderr.at(-1), /^tolvane-kubernetes: oauth exchange failed: network error: .+/);
  });

  test('the demo account serves, fetching the certificate the API serves', async (t) => {
    const maker = await startMakerApi(t, { demo: true });
    const engine = startEngine(t, {
      args: ['--oauth=anything'],
      env: { TOLVANE_OAUTH_URL: maker.oauthUrl, TOLVANE_CERT_URL: undefined },
    });
    await engine.ready();
    const lines = engine.stderr.lines;
    assert.ok(lines.includes('tolvane-kubernetes: boot auth via oauth exchange \u2192 principal demo-user'));
    assert.ok(lines.includes(`tolvane-kubernetes: fetched the ${publicHost} certificate from the cloud`));
    // The served pair is what the listener presents: trusting it alone is enough.
    const chain = fs.readFileSync(engine.file('engine-fullchain.pem'));
    const r = await request({ port: engine.port, ca: chain, method: 'GET', path: '/tolvane/handshake', http: '2', servername: publicHost });
    assert.equal(r.status, 200);
    assert.equal(r.body.toString(), engine.token);
  });

  test('a failed certificate fetch is reported and the local CA serves', async (t) => {
    const maker = await startMakerApi(t, { demo: true });
    const engine = startEngine(t, { args: ['--oauth=k'], env: { TOLVANE_OAUTH_URL: maker.oauthUrl } });
    await engine.ready();
    const lines = engine.stderr.lines;
    assert.ok(
      lines.some((l) => /^tolvane-kubernetes: cloud cert fetch failed \(.+\) \u2014 using local\/self-signed cert$/.test(l)),
      lines.join('\n'),
    );
    assert.ok(lines.includes(`tolvane-kubernetes: CA cert \u2192 ${engine.file('ca-cert.pem')}`));
    assert.equal(fs.existsSync(engine.file('engine-fullchain.pem')), false);
  });
});
