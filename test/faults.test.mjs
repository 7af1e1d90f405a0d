// Faults on writes: a server that closes the connection before it answers, answers late, never
// answers one request, sends redirect loops, or fails every second request. Each promise settles
// as the status table says (200 or 204: resolved; 401: GenericFailure "Unauthorized"; any other
// status: GenericFailure "Unknown"; no response: Cancelled with an empty message), and afterwards
// the same client writes and queries as before.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { MorvexDbClient } from './support/addon.mjs';
import { scenarioQuery, startServer } from './support/servers.mjs';

const LINES = ['m,host=a f=1i 1', 'm,host=b f=2i 2'];
const BODY = LINES.join('\n');
const RESOLVED = 'resolved';
const CANCELLED = { code: 'Cancelled', message: '' };
const UNKNOWN = { code: 'GenericFailure', message: 'Unknown' };
const UNAUTHORIZED = { code: 'GenericFailure', message: 'Unauthorized' };

// How a write's promise settled.
const settled = (promise) =>
  promise.then(
    (value) => {
      assert.equal(value, undefined);
      return RESOLVED;
    },
    (error) => {
      assert.ok(error instanceof Error);
      return { code: error.code, message: error.message };
    },
  );

let server;
let client;
before(async () => {
  server = await startServer('write');
  client = new MorvexDbClient(server.address, 'token');
});
after(() => server?.stop());

async function plan(p) {
  await server.call('setPlan', p);
  await server.call('resetRequests');
}

// The client writes and queries as before.
async function stillUsable(what) {
  await plan({});
  assert.equal(await settled(client.write(LINES, 'db')), RESOLVED, `${what}: a write after it`);
  const [request] = await server.call('requests');
  assert.equal(request.bodyText, BODY, what);
  const rows = [];
  for await (const row of client.query({ database: 'db', query: scenarioQuery('generate', { batchSize: 4 }) })) rows.push(row);
  assert.equal(rows.length, 4, `${what}: a query after it`);
}

describe('faults on writes', () => {
  test('a connection closed before the answer: Cancelled, on a reused connection and on a new one', async () => {
    await settled(client.write(LINES, 'db')); // a connection in the pool
    await plan({ close: true });
    for (const round of ['reused connection', 'new connection']) {
      assert.deepEqual(await settled(client.write(LINES, 'db')), CANCELLED, round);
    }
    const requests = await server.call('requests');
    assert.ok(requests.length >= 2 && requests.every((r) => r.answer.closed && r.bodyText === BODY), JSON.stringify(requests.map((r) => r.answer)));
    await stillUsable('closed connections');
  });

  test('slow answers settle by their status, each in its own time', async () => {
    await plan({ sequence: [{ delayMs: 1500, status: 204 }, { delayMs: 1000, status: 500 }, { delayMs: 500, status: 401 }] });
    const outcomes = await Promise.all([0, 1, 2].map(() => settled(client.write(LINES, 'db'))));
    // Requests are numbered as they arrive, which need not be the order of the calls.
    const requests = await server.call('requests');
    assert.equal(requests.length, 3);
    assert.deepEqual(new Set(outcomes.map((o) => JSON.stringify(o))), new Set([RESOLVED, UNKNOWN, UNAUTHORIZED].map((o) => JSON.stringify(o))));
    await stillUsable('slow answers');
  });

  test('a request that is never answered holds only its own promise', async () => {
    const own = await startServer('write', { plan: { sequence: [{ hang: true }] } });
    const writer = new MorvexDbClient(own.address, 'token');
    let hung = null;
    const hanging = settled(writer.write(LINES, 'db')).then((o) => (hung = o));
    await own.call('waitForRequests', { count: 1 });
    const others = await Promise.all(Array.from({ length: 20 }, () => settled(writer.write(LINES, 'db'))));
    assert.deepEqual(others, new Array(20).fill(RESOLVED));
    const rows = [];
    for await (const row of writer.query({ database: 'db', query: scenarioQuery('generate', { batchSize: 2 }) })) rows.push(row);
    assert.equal(rows.length, 2);
    assert.equal(hung, null, 'still waiting for its answer');
    await own.stop(); // the connection goes with the server
    assert.deepEqual(await hanging, CANCELLED);
  });

  const redirects = [
    // status, method of the hops after the first: 301 and 302 turn a POST into a GET, 303 too;
    // 307 and 308 repeat the POST with its body
    [307, 'POST'],
    [308, 'POST'],
    [301, 'GET'],
    [302, 'GET'],
    [303, 'GET'],
  ];
  test('a redirect loop is given up after 10 redirects: Cancelled, 11 requests', async () => {
    for (const [status, method] of redirects) {
      await plan({ redirect: 'loop', redirectStatus: status });
      assert.deepEqual(await settled(client.write(LINES, 'db')), CANCELLED, `${status}`);
      const requests = await server.call('requests');
      assert.equal(requests.length, 11, `${status}`);
      assert.deepEqual(requests.map((r) => r.method), ['POST', ...new Array(10).fill(method)], `${status}`);
      assert.ok(requests.every((r) => r.url === requests[0].url && r.bodyText === (r.method === 'POST' ? BODY : '')), `${status}`);
    }
    // Ten redirects, then an answer: followed to the end.
    const hops = (n, last) => ({ sequence: [...new Array(n).fill({ redirect: 'loop' }), last] });
    for (const [n, last, outcome] of [
      [10, 204, RESOLVED],
      [10, 401, UNAUTHORIZED],
      [3, 500, UNKNOWN],
    ]) {
      await plan(hops(n, last));
      assert.deepEqual(await settled(client.write(LINES, 'db')), outcome, `${n} redirects, then ${last}`);
      assert.equal((await server.call('requests')).length, n + 1);
    }
    await stillUsable('redirect loops');
  });

  test('every second request fails: one write after the other, and 200 writes at once', async () => {
    await plan({ status: 200, failEvery: 2 });
    const sequential = [];
    for (let i = 0; i < 10; i++) sequential.push(await settled(client.write(LINES, 'db')));
    assert.deepEqual(sequential, Array.from({ length: 10 }, (_, i) => (i % 2 ? UNKNOWN : RESOLVED)));

    await plan({ status: 204, failEvery: 2, failStatus: 401 });
    const concurrent = await Promise.all(Array.from({ length: 200 }, () => settled(client.write(LINES, 'db'))));
    assert.equal(concurrent.filter((o) => o === RESOLVED).length, 100);
    assert.deepEqual(concurrent.filter((o) => o !== RESOLVED), new Array(100).fill(UNAUTHORIZED));
    assert.equal((await server.call('requests')).length, 200);
    await stillUsable('failing requests');
  });
});
