// The Flight channel of MorvexDbClient: connection failures and unusable addresses, "https" with a
// certificate that chains to no built-in root, and the keep-alive pings of an idle connection.
//
// No test here runs a query: gRPC starts pollers of its own with a process's first call, and the
// keep-alive test must see that the answers to pings are read on a connection that never had one.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

import { MorvexDbClient } from './support/addon.mjs';
import { startServer, unusedAddress } from './support/servers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function started(t, kind, options) {
  const server = await startServer(kind, options);
  t.after(() => server.stop());
  return server;
}

const connectionsSeen = async (server) => (await server.call('connections')).total;

test('a refused port throws "error connecting" with the reason as cause; the next construction works', async (t) => {
  const refused = await unusedAddress();
  for (const token of [undefined, 'token']) {
    assert.throws(
      () => new MorvexDbClient(refused, token),
      (error) => {
        assert.ok(error instanceof Error);
        assert.equal(error.code, 'GenericFailure');
        assert.equal(error.message, 'error connecting');
        assert.ok(error.cause instanceof Error);
        assert.match(error.cause.message, /refused/i);
        return true;
      },
    );
  }
  const server = await started(t, 'flight');
  assert.ok(new MorvexDbClient(server.address) instanceof MorvexDbClient);
});

test('an address without scheme, without host or that is no URI throws a clear error and connects nowhere', async (t) => {
  const server = await started(t, 'flight');
  const hostPort = `127.0.0.1:${server.port}`;
  // [address, message, cause]: the message, or "error connecting" with the cause, says what to fix.
  const CASES = [
    [hostPort, 'error connecting', /scheme is missing/],
    [`localhost:${server.port}`, 'error connecting', /scheme is missing/],
    ['http://', /the address has no host/, null],
    [`http://:${server.port}`, /the address has no host/, null],
    [`http://user@:${server.port}/path`, /the address has no host/, null],
    ['', /the address is empty/, null],
    ['not a uri', /not a URI/, null],
    [`http://127.0.0.1:${server.port}/a path`, /not a URI/, null],
    ['1http://127.0.0.1/', /not a URI/, null],
    [`http://[::1:${server.port}`, /not a URI/, null],
    ['http://127.0.0.1:99999', /port/, null],
  ];
  for (const [address, message, cause] of CASES) {
    assert.throws(
      () => new MorvexDbClient(address),
      (error) => {
        assert.ok(error instanceof Error, address);
        assert.equal(error.code, 'GenericFailure', address);
        if (message instanceof RegExp) assert.match(error.message, message, address);
        else assert.equal(error.message, message, address);
        if (cause) assert.match(error.cause?.message ?? '', cause, address);
        return true;
      },
    );
  }
  assert.equal(await connectionsSeen(server), 0);
  new MorvexDbClient(server.address);
  assert.equal(await connectionsSeen(server), 1);
});

// Constructs a client in a child node process with `env` added to the environment (trusted
// certificates are found once per process, from its environment) and reports the outcome.
const CONSTRUCT = `
const { MorvexDbClient } = (await import(process.env.MORVEX_ADDON_MODULE)).default;
let outcome;
try {
  new MorvexDbClient(process.env.MORVEX_ADDRESS);
  outcome = { constructed: true };
} catch (error) {
  outcome = { code: error.code, message: error.message, cause: error.cause?.message ?? null };
}
console.log(JSON.stringify(outcome));
`;

async function constructInChild(address, env) {
  const { stdout } = await promisify(execFile)(process.execPath, ['--input-type=module', '-e', CONSTRUCT], {
    env: {
      ...process.env,
      MORVEX_ADDON_MODULE: pathToFileURL(path.join(here, 'support', 'addon.mjs')).href,
      MORVEX_ADDRESS: address,
      ...env,
    },
    timeout: 60000,
  });
  return JSON.parse(stdout.trim().split('\n').at(-1));
}

test('"https" to a server with a self-signed certificate fails, also when SSL_CERT_FILE or SSL_CERT_DIR trust it', async (t) => {
  const server = await started(t, 'flight', { tls: true });
  assert.match(server.address, /^https:\/\/127\.0\.0\.1:/);
  // A certificate directory as OpenSSL reads it: the certificate under its subject hash.
  const certDir = mkdtempSync(path.join(tmpdir(), 'morvex-client-certs-'));
  t.after(() => rmSync(certDir, { recursive: true, force: true }));
  const hash = execFileSync('openssl', ['x509', '-hash', '-noout', '-in', server.certPath]).toString().trim();
  copyFileSync(server.certPath, path.join(certDir, `${hash}.0`));

  const ENVIRONMENTS = [
    ['no variable', {}],
    ['SSL_CERT_FILE', { SSL_CERT_FILE: server.certPath }],
    ['SSL_CERT_DIR', { SSL_CERT_DIR: certDir }],
    ['both', { SSL_CERT_FILE: server.certPath, SSL_CERT_DIR: certDir }],
  ];
  const outcomes = await Promise.all(ENVIRONMENTS.map(([, env]) => constructInChild(server.address, env)));
  ENVIRONMENTS.forEach(([what], i) => {
    const { code, message, cause } = outcomes[i];
    assert.equal(code, 'GenericFailure', what);
    assert.equal(message, 'error connecting', what);
    assert.match(cause, /certificate verify failed/, what);
  });
  // Each child reached the server: the handshake, not the connection, failed.
  assert.ok((await connectionsSeen(server)) >= ENVIRONMENTS.length);
});

test('keep-alive pings reach an idle connection at the given interval, and none at an interval of 0 s', async (t) => {
  // [FlightOptions, pings each second]
  const CASES = [
    [{ keepAliveInterval: 1, keepAliveTimeout: 20 }, true],
    // A ping answered at once keeps the connection even with a time-out of 1 s.
    [{ keepAliveInterval: 1, keepAliveTimeout: 1 }, true],
    [{ keepAliveInterval: 1 }, true],
    [{}, false],
    [{ keepAliveTimeout: 1 }, false],
    [7, false],
    ['options', false],
    [true, false],
  ];
  const servers = await Promise.all(CASES.map(() => started(t, 'flight')));
  if ((await servers[0].call('pings')) === null) return t.skip('the Flight test server cannot see PING frames');
  const clients = CASES.map(([options], i) => new MorvexDbClient(servers[i].address, null, null, options));

  const pinging = servers.filter((_, i) => CASES[i][1]);
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    const pings = await Promise.all(pinging.map((server) => server.call('pings')));
    if (pings.every(({ count }) => count >= 4)) break;
    await sleep(250);
  }
  for (const [i, [options, pings]] of CASES.entries()) {
    const what = JSON.stringify(options);
    const { count, at } = await servers[i].call('pings');
    if (pings) {
      assert.ok(count >= 4, `${what}: ${count} pings`);
      // At least the interval apart; far more than 1 s apart would show answers to pings read late.
      const gaps = at.slice(1).map((time, k) => time - at[k]);
      assert.ok(gaps.every((gap) => gap >= 800 && gap <= 4000), `${what}: gaps ${gaps.map(Math.round)} ms`);
    } else {
      assert.equal(count, 0, what);
    }
    assert.deepEqual(await servers[i].call('connections'), { total: 1, open: 1, http2: 1, http1: 0 }, what);
  }
  assert.equal(clients.length, CASES.length); // the clients lived until here
});
