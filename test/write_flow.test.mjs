// Writes in flight: independent settlement, many at once over the client's pool, and the lifetime
// of the client object (held while a write is pending, collectable afterwards).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import v8 from 'node:v8';
import vm from 'node:vm';

import { MorvexDbClient } from './support/addon.mjs';
import { startServer } from './support/servers.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function writeServer(t, plan) {
  const server = await startServer('write', { plan });
  t.after(() => server.stop());
  return server;
}

// `gc` without --expose-gc on the command line.
function collector() {
  if (globalThis.gc) return globalThis.gc;
  v8.setFlagsFromString('--expose-gc');
  return vm.runInNewContext('gc');
}

describe('writes in flight', () => {
  test('two writes settle independently, each by its own response', async (t) => {
    // The first request to arrive is answered late with 204, the second at once with 500.
    const server = await writeServer(t, { sequence: [{ status: 204, delayMs: 600 }, { status: 500 }] });
    const client = new MorvexDbClient(server.address, 'tok');
    const settled = [];
    const track = (name, promise) => promise.then(
      () => settled.push([name, 'resolved']),
      (error) => settled.push([name, error.code, error.message]));
    await Promise.all([track('a', client.write(['m f=1i 1'], 'db')), track('b', client.write(['m f=2i 2'], 'db'))]);
    const requests = await server.call('requests');
    assert.equal(requests.length, 2);
    assert.notEqual(requests[0].connection, requests[1].connection, 'the second write waited for the first');
    const slow = requests[0].bodyText === 'm f=1i 1' ? 'a' : 'b';
    const fast = slow === 'a' ? 'b' : 'a';
    assert.deepEqual(settled, [[fast, 'GenericFailure', 'Unknown'], [slow, 'resolved']]);
  });

  test('1,000 writes with 64 in flight all settle, over reused connections', async (t) => {
    const server = await writeServer(t, { failEvery: 7, failStatus: 503 });
    const client = new MorvexDbClient(server.address, 'tok');
    const total = 1000;
    const outcomes = new Array(total);
    let next = 0;
    const worker = async () => {
      while (next < total) {
        const i = next++;
        outcomes[i] = await client.write([`m,w=${i} f=${i}i ${i}`, `m,w=${i} g=1i ${i}`], 'db').then(() => 'ok', (e) => `${e.code} ${e.message}`);
      }
    };
    await Promise.all(Array.from({ length: 64 }, worker));

    const requests = await server.call('requests');
    assert.equal(requests.length, total);
    // Each write went out once, with its own body.
    assert.deepEqual(requests.map((r) => r.bodyText).sort(), outcomes.map((_, i) => `m,w=${i} f=${i}i ${i}\nm,w=${i} g=1i ${i}`).sort());
    // The server's answers, by arrival, map one to one onto the outcomes.
    const byBody = new Map(requests.map((r) => [r.bodyText, r.answer.status]));
    outcomes.forEach((got, i) => {
      const status = byBody.get(`m,w=${i} f=${i}i ${i}\nm,w=${i} g=1i ${i}`);
      assert.equal(got, status === 204 ? 'ok' : 'GenericFailure Unknown', `write ${i}`);
    });
    assert.equal(outcomes.filter((o) => o !== 'ok').length, Math.floor(total / 7));
    const connections = new Set(requests.map((r) => r.connection)).size;
    assert.ok(connections <= 100, `${connections} connections for 1,000 writes with 64 in flight`);
  });
});

describe('lifetime of the client object', () => {
  const gc = collector();

  const collected = new Set();
  const registry = new FinalizationRegistry((tag) => collected.add(tag));
  let tags = 0;

  // Runs `start(client)` on a client that nothing else refers to; returns what it returned and a
  // probe that tells whether the client has been collected.
  function detachedClient(address, start) {
    const tag = ++tags;
    const result = (() => {
      const client = new MorvexDbClient(address, 'tok');
      registry.register(client, tag);
      return start(client);
    })();
    return { result, collected: () => collected.has(tag) };
  }

  async function collectUntil(done, rounds) {
    for (let i = 0; i < rounds && !done(); i++) {
      gc();
      await sleep(20);
    }
    return done();
  }

  test('held while a write is pending, collected once it has settled', async (t) => {
    const server = await writeServer(t, { delayMs: 1500 });
    const { result: pending, collected } = detachedClient(server.address, (client) => client.write(['m f=1i 1'], 'db'));
    await server.call('waitForRequests', { count: 1 });
    assert.equal(await collectUntil(collected, 10), false, 'collected while its write was pending');
    await pending;
    assert.equal(await collectUntil(collected, 100), true, 'not collected after its write settled');
  });

  test('collected after a write that failed', async (t) => {
    const server = await writeServer(t, { status: 401 });
    const { result: failed, collected } = detachedClient(server.address, (client) => client.write(['m f=1i 1'], 'db'));
    await assert.rejects(failed, { code: 'GenericFailure', message: 'Unauthorized' });
    assert.equal(await collectUntil(collected, 100), true);
    // The write that failed at conversion holds nothing either.
    const thrown = detachedClient(server.address, (client) => assert.throws(() => client.write('m', 'db')));
    assert.equal(await collectUntil(thrown.collected, 100), true);
  });
});
