// What the browser test stands on: a test CA made at run time and trusted through an NSS
// database in a home of the test's own, the hosted page bundled with esbuild and served over
// HTTPS, and Debian's Chromium driven by playwright-core.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { chromium } from 'playwright-core';
import { ensureCerts, issue } from '../doubles/kube_api/certs.mjs';
import { tempDir } from '../e2e/lib/engine.mjs';
import { descriptorSet } from '../e2e/lib/proto.mjs';

const pageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'page');
export const CHROMIUM = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';

// A CA with a certificate for each DNS name in `hosts` (one certificate per entry; an entry
// may be a list of names): { caFile, pairs: [{ certFile, keyFile, chainFile }] }.
export function browserCa(t, hosts) {
  const dir = tempDir(t, 'tolvane-browser-ca-');
  ensureCerts(dir);
  const pairs = hosts.map((names, i) => {
    const list = [names].flat();
    issue(dir, `leaf${i}`, `/CN=${list[0]}`, [
      `subjectAltName=${list.map((n) => `DNS:${n}`).join(',')}`,
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature',
      'extendedKeyUsage=serverAuth',
    ]);
    const certFile = path.join(dir, `leaf${i}.pem`);
    const chainFile = path.join(dir, `leaf${i}-chain.pem`);
    fs.writeFileSync(chainFile, Buffer.concat([fs.readFileSync(certFile), fs.readFileSync(path.join(dir, 'ca.pem'))]));
    return { certFile, keyFile: path.join(dir, `leaf${i}.key`), chainFile };
  });
  return { caFile: path.join(dir, 'ca.pem'), pairs };
}

// A home whose NSS database trusts `caFile` for servers, as Chromium on Linux reads it.
export function homeTrusting(t, caFile) {
  const home = tempDir(t, 'tolvane-browser-home-');
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true, mode: 0o700 });
  const certutil = (args) => execFileSync('certutil', ['-d', `sql:${db}`, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  certutil(['-N', '--empty-password']);
  certutil(['-A', '-n', 'tolvane browser test CA', '-t', 'C,,', '-i', caFile]);
  return home;
}

// The page's script as one file, with the service's descriptor set built in.
export async function bundlePage() {
  const result = await esbuild.build({
    entryPoints: [path.join(pageDir, 'app.mjs')],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'chrome120',
    write: false,
    logLevel: 'silent',
    plugins: [
      {
        name: 'descriptor-set',
        setup(build) {
          build.onResolve({ filter: /^tolvane:descriptor-set$/ }, (args) => ({ path: args.path, namespace: 'tolvane' }));
          build.onLoad({ filter: /.*/, namespace: 'tolvane' }, () => ({
            contents: `export default ${JSON.stringify(Buffer.from(descriptorSet).toString('base64'))};`,
            loader: 'js',
          }));
        },
      },
    ],
  });
  return result.outputFiles[0].contents;
}

// Serves the page and its script over HTTPS on 127.0.0.1: { port }. Ends with the test.
export async function servePage(t, { certFile, keyFile }, script) {
  const files = {
    '/': ['text/html; charset=utf-8', fs.readFileSync(path.join(pageDir, 'index.html'))],
    '/app.js': ['text/javascript; charset=utf-8', script],
  };
  const icon = '/favicon.ico';
  const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
    const where = new URL(req.url, 'https://page').pathname;
    const file = files[where];
    if (!file) return void res.writeHead(where === icon ? 204 : 404).end();
    res.writeHead(200, { 'content-type': file[0], 'cache-control': 'no-store' }).end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { port: server.address().port };
}

// Headless Chromium with a fresh profile, run with `home` as its home. `map` gives, for each
// "host" or "host:port", where the browser connects instead; nothing else resolves. Pages from
// the `publicPorts` of 127.0.0.1 count as public web sites, as the hosted pages are: their
// requests to the engine on loopback pass the browser's local-network rules only where the
// user allowed them.
export async function launchChromium(t, { home, map, publicPorts = [] }) {
  const rules = [...Object.entries(map).map(([from, to]) => `MAP ${from} ${to}`), 'MAP * ~NOTFOUND'];
  const context = await chromium.launchPersistentContext(tempDir(t, 'tolvane-browser-profile-'), {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=${rules.join(', ')}`,
      `--ip-address-space-overrides=${publicPorts.map((p) => `127.0.0.1:${p}=public`).join(',')}`,
    ],
    env: { ...process.env, HOME: home },
  });
  t.after(() => context.close());
  return context;
}
