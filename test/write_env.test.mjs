// Writes and the process around them: the proxy variables (read when a client is built) and the
// one line that a write URL that does not parse prints on standard output.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

import { MorvexDbClient } from './support/addon.mjs';
import { startServer } from './support/servers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PROXY_VARIABLES = ['HTTP_PROXY', 'http_proxy', 'HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy', 'NO_PROXY', 'no_proxy', 'REQUEST_METHOD'];

async function started(t, kind, options) {
  const server = await startServer(kind, options);
  t.after(() => server.stop());
  return server;
}

// Builds a client with exactly `variables` of the proxy variables in the environment (the HTTP
// client reads them while it is built), then puts the environment back.
function clientWith(variables, address, token) {
  const saved = Object.fromEntries(PROXY_VARIABLES.map((name) => [name, process.env[name]]));
  try {
    for (const name of PROXY_VARIABLES) delete process.env[name];
    Object.assign(process.env, variables);
    return new MorvexDbClient(address, token);
  } finally {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  }
}

describe('proxies from the environment', () => {
  test('which writes go through the proxy and which go direct', async (t) => {
    const server = await started(t, 'write');
    const proxy = await started(t, 'proxy');
    const via = proxy.address;
    const cases = [
      // [variables, through the proxy]
      [{}, false],
      [{ HTTP_PROXY: via }, true],
      [{ http_proxy: via }, true],
      [{ ALL_PROXY: via }, true],
      [{ all_proxy: via }, true],
      // An "http" URL does not take the proxy of "https".
      [{ HTTPS_PROXY: via }, false],
      [{ HTTP_PROXY: via, NO_PROXY: '127.0.0.1' }, false],
      [{ HTTP_PROXY: via, no_proxy: 'example.invalid,127.0.0.1' }, false],
      [{ HTTP_PROXY: via, NO_PROXY: '*' }, false],
      [{ HTTP_PROXY: via, NO_PROXY: 'example.invalid' }, true],
      // A CGI program's HTTP_PROXY may come from a request header: none is used.
      [{ HTTP_PROXY: via, REQUEST_METHOD: 'POST' }, false],
      [{ ALL_PROXY: via, REQUEST_METHOD: 'GET' }, false],
    ];
    const expected = [];
    for (const [variables, proxied] of cases) {
      const client = clientWith(variables, server.address, 'tok');
      const database = `db${expected.length}`;
      await client.write(['m f=1i 1'], database);
      expected.push([database, proxied]);
    }
    const target = `http://127.0.0.1:${server.port}`;
    const proxied = (await proxy.call('requests')).map((r) => {
      assert.equal(r.method, 'POST');
      assert.equal(r.headers.authorization, 'Token tok');
      return new URL(r.url).searchParams.get('db');
    });
    assert.deepEqual(proxied, expected.filter(([, p]) => p).map(([db]) => db));
    // Every write arrived, through the proxy or not.
    const arrived = (await server.call('requests')).map((r) => new URL(r.url, target).searchParams.get('db'));
    assert.deepEqual(arrived, expected.map(([db]) => db));
  });

  test('the environment counts when the client is built, not when it writes', async (t) => {
    const server = await started(t, 'write');
    const proxy = await started(t, 'proxy');
    const direct = clientWith({}, server.address);
    const proxied = clientWith({ HTTP_PROXY: proxy.address }, server.address);
    const saved = process.env.HTTP_PROXY;
    process.env.HTTP_PROXY = proxy.address;
    try {
      await direct.write([], 'direct');
    } finally {
      if (saved === undefined) delete process.env.HTTP_PROXY;
      else process.env.HTTP_PROXY = saved;
    }
    await proxied.write([], 'proxied');
    assert.deepEqual((await proxy.call('requests')).map((r) => new URL(r.url).searchParams.get('db')), ['proxied']);
  });

  test('credentials in the address go to the target as Basic, not into the proxy request', async (t) => {
    const server = await started(t, 'write');
    const proxy = await started(t, 'proxy');
    const client = clientWith({ HTTP_PROXY: proxy.address }, `http://user:pa%20ss@127.0.0.1:${server.port}`, 'tok');
    await client.write(['m f=1i 1'], 'db');
    const [request] = await proxy.call('requests');
    assert.equal(request.url, `http://127.0.0.1:${server.port}/api/v3/write_lp?db=db&precision=nanosecond`);
    assert.equal(request.headers.authorization, `Basic ${Buffer.from('user:pa ss').toString('base64')}`);
    assert.equal(request.headers['proxy-authorization'], undefined);
  });
});

describe('a write URL that does not parse', () => {
  // The child builds a client on `address`, writes once, and prints the outcome as the last line.
  async function writeInChild(address) {
    const addon = pathToFileURL(path.join(here, 'support', 'addon.mjs')).href;
    const script = `
      const { MorvexDbClient } = await import(${JSON.stringify(addon)});
      const client = new MorvexDbClient(${JSON.stringify(address)});
      const outcome = await client.write(['m f=1i 1'], 'db').then(() => 'resolved', (e) => ({ code: e.code, message: e.message }));
      console.log(JSON.stringify(outcome));`;
    const { stdout } = await promisify(execFile)(process.execPath, ['--input-type=module', '-e', script], { timeout: 60_000 });
    return stdout;
  }

  test('prints the failure kind, rejects with "Error parsing URL", and sends nothing', async (t) => {
    const server = await started(t, 'write');
    // The Flight channel connects a "file" address like any other, but the URL rules allow no
    // port on a file host. (The empty address and a port beyond 65535 fail the constructor's
    // own address check before any write; the native suite covers their printed kinds.)
    const stdout = await writeInChild(`file://127.0.0.1:${server.port}`);
    assert.equal(stdout, 'Error occurred in get_write_path: InvalidDomainCharacter\n' +
      `${JSON.stringify({ code: 'GenericFailure', message: 'Error parsing URL' })}\n`);
    assert.deepEqual(await server.call('requests'), []);
  });
});
