// The service and its messages, read from the proto definition at run time (protoc writes a
// descriptor set; no generated code), and clients over the gRPC-Web transport of connect-node.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { create, createFileRegistry, fromBinary, toBinary } from '@bufbuild/protobuf';
import { FileDescriptorSetSchema } from '@bufbuild/protobuf/wkt';
import { createClient } from '@connectrpc/connect';
import { createGrpcWebTransport, Http2SessionManager } from '@connectrpc/connect-node';
import { repoDir } from './engine.mjs';

function readDescriptorSet() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-proto-'));
  try {
    const out = path.join(dir, 'kubernetes.pb');
    execFileSync('protoc', [
      `--descriptor_set_out=${out}`,
      '--include_imports',
      '-I',
      path.join(repoDir, 'proto'),
      'tolvane/kubernetes/v1/kubernetes.proto',
    ]);
    return fs.readFileSync(out);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
export const descriptorSet = readDescriptorSet();

export const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, descriptorSet));
export const Kubernetes = registry.getService('tolvane.kubernetes.v1.Kubernetes');
export const servicePath = (method) => `/tolvane.kubernetes.v1.Kubernetes/${method}`;

export function schema(name) {
  const s = registry.getMessage(`tolvane.kubernetes.v1.${name}`);
  if (!s) throw new Error(`no message ${name}`);
  return s;
}

export const encode = (name, init = {}) => Buffer.from(toBinary(schema(name), create(schema(name), init)));
export const decode = (name, bytes) => fromBinary(schema(name), bytes);

// The engine listens on 127.0.0.1 only, whatever name the client uses for it.
function loopbackLookup(hostname, options, callback) {
  if (options?.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
}

// A client of the engine over gRPC-Web on HTTP/1.1 or HTTP/2, trusting `ca`, sending the local
// token (when given) on every call. `host` is the name the certificate must carry; the
// connection goes to 127.0.0.1 whatever it is. close() ends its HTTP/2 connection.
export function engineClient({ port, ca, token, httpVersion, headers = {}, host = 'localhost' }) {
  const baseUrl = `https://${host}:${port}`;
  const nodeOptions = { ca, lookup: loopbackLookup };
  const interceptors = [
    (next) => async (req) => {
      if (token !== undefined) req.header.set('x-tolvane-local-token', token);
      for (const [k, v] of Object.entries(headers)) req.header.set(k, v);
      return next(req);
    },
  ];
  let sessionManager;
  const transport =
    httpVersion === '2'
      ? createGrpcWebTransport({
          baseUrl,
          httpVersion: '2',
          sessionManager: (sessionManager = new Http2SessionManager(baseUrl, {}, nodeOptions)),
          interceptors,
        })
      : createGrpcWebTransport({ baseUrl, httpVersion: '1.1', nodeOptions: { ...nodeOptions, agent: false }, interceptors });
  const client = createClient(Kubernetes, transport);
  client.close = () => sessionManager?.abort();
  return client;
}
