// TLS through the module's HTTP client (libcurl) inside Node.js, beside Node's own OpenSSL. The
// client runs in a child process (trusted certificates are found once per process, from its
// environment); the node:https server with a self-signed certificate runs here.
import { execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { promisify } from 'node:util';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const testAddon = pathToFileURL(path.join(here, 'support', 'test-addon.mjs')).href;

let dir;
let server;
let received = 0;
let proxy;
const tunnels = [];

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'morvex-http-tls-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=morvex test',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')],
  { stdio: 'ignore' });
  server = https.createServer({
    key: readFileSync(path.join(dir, 'key.pem')),
    cert: readFileSync(path.join(dir, 'cert.pem')),
  }, (req, res) => {
    req.resume();
    req.on('end', () => {
      received += 1;
      res.writeHead(204).end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  // A proxy that only opens tunnels, and only to this machine.
  proxy = http.createServer((req, res) => res.writeHead(405).end());
  proxy.on('connect', (req, socket, head) => {
    tunnels.push(req.url);
    const [host, port] = req.url.split(':');
    if (host !== '127.0.0.1') return socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
    const upstream = net.connect(Number(port), host, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(socket).pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
});

after(() => {
  server?.close();
  proxy?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// One POST from a child Node.js process through the test addon, with `certFile` as SSL_CERT_FILE
// and `extra` added to its environment.
async function requestInChild(certFile, extra = {}) {
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !/^SSL_CERT_(FILE|DIR)$|proxy$|^REQUEST_METHOD$/i.test(name)));
  if (certFile) env.SSL_CERT_FILE = certFile;
  Object.assign(env, extra);
  const url = `https://127.0.0.1:${server.address().port}/api/v3/write_lp?db=x`;
  const script = `
    const { loadTestAddon } = await import(${JSON.stringify(testAddon)});
    const probe = loadTestAddon('http_probe');
    const outcome = await probe.request(${JSON.stringify(url)}, 'm f=1i 1');
    console.log(JSON.stringify({ outcome, libraries: probe.tlsLibraries(), node: process.versions.openssl }));`;
  const { stdout } = await promisify(execFile)(process.execPath, ['--input-type=module', '-e', script],
    { env, timeout: 60_000 });
  return JSON.parse(stdout);
}

test('libcurl inside Node.js uses Node\'s OpenSSL', async () => {
  const { libraries, node } = await requestInChild(undefined);
  assert.equal(libraries.curl, `OpenSSL/${node.replace(/\+.*$/, '')}`);
  assert.match(libraries.openssl, new RegExp(`^OpenSSL ${node.replace(/\+.*$/, '').replaceAll('.', '\\.')} `));
});

test('a self-signed server is refused without SSL_CERT_FILE and trusted with it', async () => {
  const refused = await requestInChild(undefined);
  assert.equal(refused.outcome.curlCode, 60, JSON.stringify(refused.outcome));  // CURLE_PEER_FAILED_VERIFICATION
  assert.equal(refused.outcome.status, undefined);
  assert.equal(received, 0);

  const trusted = await requestInChild(path.join(dir, 'cert.pem'));
  assert.deepEqual(trusted.outcome, { status: 204 });
  assert.equal(received, 1);
});

test('"https" through HTTPS_PROXY opens a tunnel and verifies the server inside it', async () => {
  const before = received;
  const { outcome } = await requestInChild(path.join(dir, 'cert.pem'),
    { HTTPS_PROXY: `http://127.0.0.1:${proxy.address().port}` });
  assert.deepEqual(outcome, { status: 204 });
  assert.deepEqual(tunnels, [`127.0.0.1:${server.address().port}`]);
  assert.equal(received, before + 1);
});
