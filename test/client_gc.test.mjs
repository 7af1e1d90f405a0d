// Garbage collection of MorvexDbClient objects: dropped clients release their channel (the server
// sees every connection closed) without leaving threads or memory behind, and a write in flight
// keeps its client alive until it settles. Run with --expose-gc (as `npm test` does).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

import { MorvexDbClient } from './support/addon.mjs';
import { startServer } from './support/servers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const noGc = typeof globalThis.gc !== 'function' && 'needs node --expose-gc';
const sanitized = /libasan/.test(process.env.LD_PRELOAD ?? '');

// Creates and drops clients in a child process of its own, so that other suites do not disturb the
// figures: 20 to warm up (the runtime, the trusted certificates), then 200. One client lives
// throughout, since gRPC stops its threads when its last channel goes and starts them with the
// next. Prints the thread count and RSS after forced collections, and the server's connection counts.
const CYCLE = `
import { readdirSync } from 'node:fs';
const { MorvexDbClient } = (await import(process.env.MORVEX_ADDON_MODULE)).default;
const { startServer } = await import(process.env.MORVEX_SERVERS_MODULE);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const server = await startServer('flight');
let finalized = 0;
const registry = new FinalizationRegistry(() => { finalized += 1; });
const threads = () => readdirSync('/proc/self/task').length;
const figures = () => ({ threads: threads(), rssMiB: Math.round(process.memoryUsage().rss / 2 ** 20), finalized });
function create(count) {
  for (let i = 0; i < count; i += 1) registry.register(new MorvexDbClient(server.address, 'token', null, {}), i);
}
async function collect(expected) {
  for (let i = 0; i < 200 && finalized < expected; i += 1) { globalThis.gc(); await sleep(20); }
  for (let i = 0; i < 5; i += 1) { globalThis.gc(); await sleep(20); }
  // Channels are dropped on a thread of their own: wait until the server has seen them close.
  for (let i = 0; i < 200 && (await server.call('connections')).open > 1; i += 1) await sleep(25);
}
const anchor = new MorvexDbClient(server.address, 'token', null, {});
create(20);
await collect(20);
const before = figures();
create(200);
const live = threads();
await collect(220);
const after = figures();
const connections = await server.call('connections');
await server.stop();
console.log(JSON.stringify({ before, live, after, connections, anchored: anchor instanceof MorvexDbClient }));
`;

test('creating and dropping 200 clients leaves threads and memory flat and every connection closed', { skip: noGc }, async (t) => {
  const { stdout } = await promisify(execFile)(process.execPath, ['--expose-gc', '--input-type=module', '-e', CYCLE], {
    env: {
      ...process.env,
      MORVEX_ADDON_MODULE: pathToFileURL(path.join(here, 'support', 'addon.mjs')).href,
      MORVEX_SERVERS_MODULE: pathToFileURL(path.join(here, 'support', 'servers.mjs')).href,
    },
    timeout: 240000,
  });
  const { before, live, after, connections, anchored } = JSON.parse(stdout.trim().split('\n').at(-1));
  t.diagnostic(
    `threads ${before.threads} before, ${live} with 200 live clients, ${after.threads} after; ` +
      `RSS ${before.rssMiB} MiB before, ${after.rssMiB} MiB after`,
  );
  assert.ok(anchored);
  assert.equal(after.finalized, 220);
  assert.deepEqual(connections, { total: 221, open: 1, http2: 221, http1: 0 });
  // No thread per client, and none left behind.
  assert.ok(live <= before.threads + 2, `${live} threads with 200 live clients, ${before.threads} before`);
  assert.ok(after.threads <= before.threads + 2, `${after.threads} threads after, ${before.threads} before`);
  // A leaked channel or HTTP client per client would show in megabytes; allocator slack does not.
  // AddressSanitizer keeps freed memory in quarantine, so its RSS says nothing of leaks.
  if (!sanitized) assert.ok(after.rssMiB - before.rssMiB < 32, `RSS grew from ${before.rssMiB} to ${after.rssMiB} MiB`);
});

test('a client is not collected while a write is in flight, and is once it has settled', { skip: noGc }, async (t) => {
  const server = await startServer('write', { plan: { delayMs: 1500 } });
  t.after(() => server.stop());
  let collected = false;
  const registry = new FinalizationRegistry(() => {
    collected = true;
  });
  // The client is reachable only from inside the write.
  const startWrite = () => {
    const client = new MorvexDbClient(server.address, 'token');
    registry.register(client, 'client');
    return client.write(['m f=1'], 'db');
  };
  const write = startWrite();
  let settled = false;
  write.then(() => {
    settled = true;
  });
  await server.call('waitForRequests', { count: 1 });
  for (let i = 0; i < 10; i += 1) {
    globalThis.gc();
    await sleep(20);
  }
  assert.equal(settled, false, 'the server answers after 1.5 s');
  assert.equal(collected, false, 'collected while its write was in flight');
  await write;
  for (let i = 0; i < 200 && !collected; i += 1) {
    globalThis.gc();
    await sleep(20);
  }
  assert.equal(collected, true, 'not collected after its write settled');
});
