// The double's test CA, its serving certificate and an administrator's client certificate,
// made with the openssl command (EC P-256, quick to generate).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const FILES = ['ca.pem', 'ca.key', 'server.pem', 'server.key', 'client.pem', 'client.key'];

function openssl(args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

// Makes `name`.pem and `name`.key in `dir`: a certificate for `subject` with `extensions`,
// signed by the CA there (ca.pem, ca.key).
export function issue(dir, name, subject, extensions) {
  openssl([
    'req',
    '-x509',
    '-newkey',
    'ec',
    '-pkeyopt',
    'ec_paramgen_curve:prime256v1',
    '-nodes',
    '-keyout',
    path.join(dir, `${name}.key`),
    '-out',
    path.join(dir, `${name}.pem`),
    '-days',
    '3650',
    '-subj',
    subject,
    '-CA',
    path.join(dir, 'ca.pem'),
    '-CAkey',
    path.join(dir, 'ca.key'),
    ...extensions.flatMap((e) => ['-addext', e]),
  ]);
}

// Uses the certificates in `dir` when all are there; otherwise makes them there.
export function ensureCerts(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const have = FILES.every((f) => fs.existsSync(path.join(dir, f)));
  if (!have) {
    openssl([
      'req',
      '-x509',
      '-newkey',
      'ec',
      '-pkeyopt',
      'ec_paramgen_curve:prime256v1',
      '-nodes',
      '-keyout',
      path.join(dir, 'ca.key'),
      '-out',
      path.join(dir, 'ca.pem'),
      '-days',
      '3650',
      '-subj',
      '/CN=kube-api-double-ca',
      '-addext',
      'basicConstraints=critical,CA:TRUE',
      '-addext',
      'keyUsage=critical,keyCertSign,cRLSign',
    ]);
    issue(dir, 'server', '/CN=kube-apiserver', [
      'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:kubernetes,DNS:kubernetes.default',
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature,keyEncipherment',
      'extendedKeyUsage=serverAuth',
    ]);
    issue(dir, 'client', '/O=system:masters/CN=kubernetes-admin', [
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature,keyEncipherment',
      'extendedKeyUsage=clientAuth',
    ]);
    for (const f of FILES.filter((x) => x.endsWith('.key'))) fs.chmodSync(path.join(dir, f), 0o600);
  }
  const read = (f) => fs.readFileSync(path.join(dir, f));
  return {
    dir,
    caFile: path.join(dir, 'ca.pem'),
    clientCertFile: path.join(dir, 'client.pem'),
    clientKeyFile: path.join(dir, 'client.key'),
    ca: read('ca.pem'),
    cert: read('server.pem'),
    key: read('server.key'),
    clientCert: read('client.pem'),
    clientKey: read('client.key'),
  };
}
