// How a query's results flow: back-pressure from a reader that stops down to the server, the
// call cancelled when the stream goes away early, a stream that cannot be made, and several
// streams of one client at once. Progress is read from the test server's call records (`sent`
// counts the messages that HTTP/2 flow control let out).
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';

import { MorvexDbClient, Serializer } from './support/addon.mjs';
import { readTable } from './support/arrow-ipc.mjs';
import { arrowBatches, libraryRows, unsafeRows } from './support/expected-rows.mjs';
import { scenarioQuery, scenarioTable, startServer } from './support/servers.mjs';
import { readAll, readSome } from './support/streams.mjs';

const CHANNEL = 100;
// What gRPC's flow control may let through beyond what the client has taken: the HTTP/2 stream
// window and the sockets' buffers. The window grows with gRPC's bandwidth-delay probing: 4 to 6 MB
// here, up to about 26 MB when the machine is loaded (the sanitizer build among parallel suites),
// since a slower reader measures a longer delay.
const WINDOW_BOUND = 32 * 1024 * 1024;

let server;
const clients = {};

before(async () => {
  server = await startServer('flight');
  for (const serializer of [Serializer.Unsafe, Serializer.Library, Serializer.Raw]) {
    clients[serializer] = new MorvexDbClient(server.address, undefined, serializer);
  }
});
after(() => server?.stop());

const payload = (name, options) => ({ database: 'db', query: scenarioQuery(name, options) });

// Collects garbage until the newest call shows the cancel (bounded).
async function collectUntilCancelled(id) {
  for (let i = 0; i < 50; i++) {
    globalThis.gc();
    await sleep(20);
    const record = (await server.call('calls')).find((c) => c.id === id);
    if (record.cancelled) return record;
  }
  return server.call('waitForCall', { id, cancelled: true, timeoutMs: 2000 });
}

const gcSkip = typeof globalThis.gc === 'function' ? false : 'needs node --expose-gc';

describe('back-pressure', () => {
  // One row per message: items and messages count alike.
  const tiny = { count: 40000 };

  for (const serializer of [Serializer.Unsafe, Serializer.Library]) {
    test(`${serializer}: a reader that stops after one row holds the server after about 100 rows plus the window`, async () => {
      const reader = clients[serializer].query(payload('tiny-batches', tiny)).getReader();
      const [first] = await readSome(reader, 1);
      assert.equal(Number(first.count), 0);

      const held = await server.call('waitForCall', { stableMs: 300, timeoutMs: 20000 });
      const messageBytes = held.bytesSent / held.sent;
      assert.ok(held.sent < tiny.count, `the server is held (sent ${held.sent} of ${tiny.count})`);
      // The schema, the row read, one in the stream's queue, 100 in the channel.
      assert.ok(held.sent >= 1 + 1 + 1 + CHANNEL, `the channel filled (sent ${held.sent})`);
      const beyond = (held.sent - (3 + CHANNEL)) * messageBytes;
      assert.ok(beyond <= WINDOW_BOUND, `no more than the window beyond the channel (${beyond} bytes)`);

      // Reading lets it go on, in order.
      const rows = await readSome(reader, 15000);
      assert.deepEqual(rows.map((r) => Number(r.count)), Array.from({ length: 15000 }, (_, i) => i + 1));
      const moved = await server.call('waitForCall', { id: held.id, sentAtLeast: 1 + 15001 + 1 + CHANNEL, timeoutMs: 20000 });
      assert.ok(moved.sent < tiny.count);
      await reader.cancel();
    });
  }

  test('raw: chunk by chunk, the channel holds 100 batches and the server waits behind them', async () => {
    const options = { batches: 1500, batchSize: 1000 }; // about 54 kB per message
    const reader = clients[Serializer.Raw].query(payload('generate', options)).getReader();
    await readSome(reader, 1);
    const held = await server.call('waitForCall', { stableMs: 300, timeoutMs: 20000 });
    const messageBytes = held.bytesSent / held.sent;
    assert.ok(held.sent >= 3 + CHANNEL, `the channel filled (sent ${held.sent})`);
    assert.ok((held.sent - (3 + CHANNEL)) * messageBytes <= WINDOW_BOUND, `sent ${held.sent} of ${messageBytes} bytes each`);
    assert.ok(held.sent < options.batches);

    // Every chunk taken frees one place: after 500 more, the client has taken in at least the
    // schema, 501 chunks read, one queued in the stream and 100 in the channel; then the server
    // is held again, no further than the window beyond that.
    await readSome(reader, 500);
    const taken = 1 + 501 + 1 + CHANNEL;
    const moved = await server.call('waitForCall', { id: held.id, sentAtLeast: taken, stableMs: 300, timeoutMs: 20000 });
    assert.ok(moved.sent < options.batches, `moved from ${held.sent} to ${moved.sent}`);
    assert.ok((moved.sent - taken) * messageBytes <= WINDOW_BOUND, `moved from ${held.sent} to ${moved.sent}`);
    const rest = await readSome(reader, options.batches);
    assert.equal(rest.length, options.batches - 501);
    const done = await server.call('waitForCall', { id: held.id, done: true, sentAtLeast: options.batches + 1 });
    assert.deepEqual([done.status.name, done.cancelled, done.sent], ['OK', false, options.batches + 1]);
  });
});

describe('cancel when the stream goes away', { skip: gcSkip }, () => {
  const big = { batches: 1500, batchSize: 1000 };

  for (const serializer of [Serializer.Unsafe, Serializer.Library, Serializer.Raw]) {
    test(`${serializer}: a stream dropped unread, with the server held, cancels the call`, async () => {
      (() => {
        clients[serializer].query(payload('generate', big));
      })();
      const { id } = await server.call('waitForCall', { sentAtLeast: 2 });
      const record = await collectUntilCancelled(id);
      assert.equal(record.cancelled, true);
      assert.ok(record.sent < big.batches);
    });
  }

  test('leaving a for-await loop while the task waits for the next message cancels the call', async () => {
    let seen = 0;
    for await (const row of clients[Serializer.Unsafe].query(payload('stall', { batches: 2, batchSize: 5 }))) {
      assert.equal(Number(row.count), seen);
      if (++seen === 10) break; // the stream has asked for an item that will not come
    }
    const { id } = await server.call('lastCall');
    const record = await collectUntilCancelled(id);
    assert.equal(record.status.name, 'CANCELLED');
  });

  test('reader.cancel(), then the stream dropped: the call is cancelled', async () => {
    let stream = clients[Serializer.Library].query(payload('generate', big));
    let reader = stream.getReader();
    assert.equal((await readSome(reader, 3)).length, 3);
    await reader.cancel();
    assert.deepEqual(await reader.read(), { done: true, value: undefined });
    const { id } = await server.call('lastCall');
    reader = null;
    stream = null;
    const record = await collectUntilCancelled(id);
    assert.equal(record.cancelled, true);
  });

  test('a stream read to its end leaves the call complete, not cancelled', async () => {
    const rows = await readAll(clients[Serializer.Unsafe].query(payload('generate', { batches: 3, batchSize: 10 })));
    assert.equal(rows.length, 30);
    globalThis.gc();
    await sleep(50);
    const record = await server.call('waitForCall', { done: true });
    assert.deepEqual([record.status.name, record.cancelled], ['OK', false]);
  });
});

describe('without a global ReadableStream', () => {
  test('query throws GenericFailure after DoGet, and the answer is still read to its end', async () => {
    const options = { batches: 200, batchSize: 1000 }; // more than the channel and the window hold
    for (const serializer of [Serializer.Unsafe, Serializer.Raw]) {
      const calls = (await server.call('calls')).length;
      const saved = globalThis.ReadableStream;
      try {
        delete globalThis.ReadableStream;
        assert.throws(() => clients[serializer].query(payload('generate', options)), {
          code: 'GenericFailure',
          message: 'ReadableStream is not supported in this Node.js version',
        });
      } finally {
        globalThis.ReadableStream = saved;
      }
      const [record] = await server.call('waitForCalls', { count: calls + 1 }).then((all) => all.slice(calls));
      assert.equal(record.scenario.name, 'generate', 'the DoGet call was made');
      const done = await server.call('waitForCall', { id: record.id, done: true, sentAtLeast: options.batches + 1, timeoutMs: 20000 });
      assert.deepEqual([done.status.name, done.cancelled, done.sent], ['OK', false, options.batches + 1], serializer);
      // The client goes on as before.
      assert.equal((await readAll(clients[serializer].query(payload('generate', { batchSize: 4 })))).length, serializer === Serializer.Raw ? 1 : 4);
    }
  });
});

describe('several streams of one client', () => {
  const rowsOf = (serializer, options) => {
    const batches = arrowBatches(scenarioTable('generate', options));
    return serializer === Serializer.Library ? batches.flatMap(libraryRows) : batches.flatMap(unsafeRows);
  };

  for (const serializer of [Serializer.Unsafe, Serializer.Library]) {
    test(`${serializer}: four streams read at once each get their own rows in order`, async () => {
      const options = [0, 1, 2, 3].map((k) => ({ batches: 12, batchSize: 250, start: k * 100000 }));
      const streams = options.map((o) => clients[serializer].query(payload('generate', o)));
      const got = await Promise.all(streams.map(readAll));
      got.forEach((rows, k) => assert.deepEqual(rows, rowsOf(serializer, options[k]), `stream ${k}`));
    });
  }

  test('a query while another stream is half read, under each serializer', async () => {
    const first = { batches: 300, batchSize: 100, start: 0 };
    const second = { batches: 5, batchSize: 100, start: 500000 };
    for (const serializer of [Serializer.Unsafe, Serializer.Library, Serializer.Raw]) {
      const client = clients[serializer];
      const reader = client.query(payload('generate', first)).getReader();
      const head = await readSome(reader, serializer === Serializer.Raw ? 150 : 15000);
      const other = await readAll(client.query(payload('generate', second)));
      const tail = await readSome(reader, Infinity);
      const items = [...head, ...tail];
      if (serializer === Serializer.Raw) {
        const firstCounts = (chunks) => chunks.map((c) => Number(readTable(c).getChild('count').get(0)));
        assert.deepEqual(firstCounts(items), Array.from({ length: first.batches }, (_, b) => b * first.batchSize));
        assert.deepEqual(firstCounts(other), Array.from({ length: second.batches }, (_, b) => second.start + b * second.batchSize));
      } else {
        assert.deepEqual(other, rowsOf(serializer, second));
        assert.equal(items.length, first.batches * first.batchSize);
        assert.ok(items.every((r, i) => Number(r.count) === i), 'the first stream in order');
      }
    }
  });
});
