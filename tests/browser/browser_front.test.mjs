// The engine in a real browser: a page served from a hosted origin calls it through gRPC-Web,
// sealed, in headless Chromium, which applies its own CORS and certificate rules.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startKubeApi } from '../e2e/lib/doubles.mjs';
import { fileScope, hostedOrigins, publicHost, startDouble, startEngine } from '../e2e/lib/engine.mjs';
import { browserCa, bundlePage, homeTrusting, launchChromium, servePage } from './harness.mjs';

const ORIGIN = hostedOrigins[0];
const ORIGIN_HOST = new URL(ORIGIN).hostname;
const FOREIGN_HOST = 'pages.elsewhere.example';
const ARTIFACTS = process.env.TOLVANE_BROWSER_ARTIFACTS;

const scope = fileScope();
let kube;
let engine;
let engineUrl;
let browser;

before(async () => {
  kube = await startKubeApi(scope);
  // One CA signs the page's certificate and the one the maker's API hands the engine.
  const ca = browserCa(scope, [[ORIGIN_HOST, FOREIGN_HOST], publicHost]);
  const served = ca.pairs[1];
  const maker = await startDouble(scope, 'maker_api.mjs', [
    '--until-stdin-closes', '--demo', '--pair-chain', served.chainFile, '--pair-key', served.keyFile,
  ]);
  engine = startEngine(scope, {
    args: ['--oauth=demo-key'],
    env: {
      TOLVANE_OAUTH_URL: `http://127.0.0.1:${maker.port}/authorize`,
      TOLVANE_CERT_URL: `http://127.0.0.1:${maker.port}/v1/engine/cert`,
      KUBECONFIG: kube.kubeconfig,
    },
  });
  await engine.ready();
  await engine.stderr.wait(`tolvane-kubernetes: fetched the ${publicHost} certificate from the cloud`);
  engineUrl = `https://${publicHost}:${engine.port}`;

  const page = await servePage(scope, ca.pairs[0], await bundlePage());
  browser = await launchChromium(scope, {
    home: homeTrusting(scope, ca.caFile),
    map: {
      [`${ORIGIN_HOST}:443`]: `127.0.0.1:${page.port}`,
      [`${FOREIGN_HOST}:443`]: `127.0.0.1:${page.port}`,
      [publicHost]: '127.0.0.1',
    },
    publicPorts: [page.port],
  });
  // What the user grants at the browser's prompt when a site asks to reach the local engine.
  for (const origin of [ORIGIN, `https://${FOREIGN_HOST}`]) await browser.grantPermissions(['local-network-access'], { origin });
});
after(scope.cleanup);

// Opens the page and waits for it to finish; gives what it shows, keyed by row, and the
// browser's own record of the requests to the engine (preflights included).
async function runPage(url, screenshot) {
  const page = await browser.newPage();
  const cdp = await browser.newCDPSession(page);
  const requests = new Map();
  const entry = (id) => requests.get(id) ?? requests.set(id, { id }).get(id);
  cdp.on('Network.requestWillBeSent', (e) => Object.assign(entry(e.requestId), { request: e.request, type: e.type }));
  cdp.on('Network.responseReceived', (e) => Object.assign(entry(e.requestId), { response: e.response }));
  cdp.on('Network.loadingFailed', (e) => Object.assign(entry(e.requestId), { failed: e }));
  await cdp.send('Network.enable');
  try {
    await page.goto(url);
    await page.waitForSelector('body:not([data-state="running"])', { timeout: 60000 });
    if (screenshot && ARTIFACTS) {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, screenshot), fullPage: true });
    }
    const shown = await page.$$eval('dd', (rows) => Object.fromEntries(rows.map((r) => [r.id, r.textContent])));
    shown.state = await page.getAttribute('body', 'data-state');
    const toEngine = [...requests.values()].filter((r) => r.request?.url.startsWith(engineUrl));
    return { shown, toEngine };
  } finally {
    await page.close();
  }
}

test('a page of the hosted origin signs in, opens a sealed session and shows the answers', async () => {
  const { shown, toEngine } = await runPage(`${ORIGIN}/?engine=${encodeURIComponent(engineUrl)}`, 'hosted-page.png');
  assert.equal(shown.state, 'done', JSON.stringify(shown));
  assert.equal(shown.handshake, '200 text/plain, token of 48 characters');
  assert.equal(shown.session, 'compatible, engine 0.0.4, engine key of 32 bytes');
  assert.match(shown['session-id'], /^ses_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(shown.clusters, `double (current) ${kube.server}; double-token ${kube.server}`);
  assert.equal(shown.connect, 'connected to v1.32.4');
  // Asked for "double-token", a name that travelled only inside the sealed request.
  assert.equal(shown.health, 'healthy v1.32.4, 3 of 3 nodes ready');

  // The stream: the pod's lines, each opened as it came.
  const lines = (shown.logs ?? '').split(' | ');
  assert.ok(lines.includes('tick'), `${shown.logs} / ${shown['logs-end']}`);
  assert.equal(shown['logs-end'], `ended after ${lines.length} messages`);
  const streamed = lines.length;
  // Every request message went sealed, and every reply message came sealed and opened.
  assert.equal(shown.sealing, `4 requests sealed, ${3 + streamed} replies opened`);

  // The engine's own status reaches the page through the CORS rules.
  assert.equal(shown['no-token'], 'status 16: no credential presented');

  // Chromium preflighted the calls, and the answers let them through.
  const preflights = toEngine.filter((r) => r.request.method === 'OPTIONS');
  assert.ok(preflights.length > 0, JSON.stringify(toEngine.map((r) => [r.request.method, r.request.url])));
  for (const p of preflights) {
    assert.equal(p.failed, undefined, JSON.stringify(p.failed));
    assert.equal(p.response.status, 204);
    const headers = Object.fromEntries(Object.entries(p.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    assert.equal(headers['access-control-allow-origin'], ORIGIN);
    assert.equal(headers['access-control-allow-private-network'], 'true');
    const allowed = headers['access-control-allow-headers'].split(',');
    for (const h of ['content-type', 'x-grpc-web', 'x-tolvane-local-token', 'x-tolvane-session', 'x-user-agent']) {
      assert.ok(allowed.includes(h), h);
    }
  }
  // Every call was let through and answered (the client may cancel a body it no longer needs).
  const calls = toEngine.filter((r) => r.request.method === 'POST');
  assert.ok(calls.length >= 6);
  for (const c of calls) {
    assert.equal(c.response?.status, 200, c.request.url);
    assert.equal(c.failed?.corsErrorStatus, undefined, c.request.url);
  }
});

test('a page of another origin gets no answer, even holding the token', async () => {
  const query = `engine=${encodeURIComponent(engineUrl)}&mode=foreign&token=${engine.token}`;
  const { shown, toEngine } = await runPage(`https://${FOREIGN_HOST}/?${query}`, 'foreign-page.png');
  assert.equal(shown.state, 'done', JSON.stringify(shown));
  assert.equal(shown['foreign-handshake'], 'refused: TypeError');
  assert.match(shown['foreign-call'], /^status \d+: .*Failed to fetch/);
  // The engine refused the preflight bare, and Chromium itself stopped both requests.
  const preflights = toEngine.filter((r) => r.request.method === 'OPTIONS');
  const requests = toEngine.filter((r) => r.request.method !== 'OPTIONS');
  assert.ok(preflights.length > 0);
  for (const p of preflights) {
    assert.equal(p.response.status, 403);
    assert.deepEqual(p.response.headers, {});
  }
  assert.deepEqual(requests.map((r) => r.request.method).sort(), ['GET', 'POST']);
  for (const r of requests) assert.ok(r.failed?.corsErrorStatus, JSON.stringify(r));
});
