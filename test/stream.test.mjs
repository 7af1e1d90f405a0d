import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';

import { loadTestAddon } from './support/test-addon.mjs';
import { readAll } from './support/streams.mjs';

const probe = loadTestAddon('stream_probe');

async function waitFor(condition, ms = 5000) {
  const end = Date.now() + ms;
  while (!condition() && Date.now() < end) await sleep(5);
}

const range = (n) => Array.from({ length: n }, (_, i) => i);

test('items arrive in order, from a fast and from a slow producer, then the stream closes', async () => {
  assert.deepEqual(await readAll(probe.makeStream(5000, 0, -1)), range(5000));
  assert.deepEqual(await readAll(probe.makeStream(50, 200, -1)), range(50));
  assert.deepEqual(await readAll(probe.makeStream(0, 0, -1)), []);
});

test('the source has only pull, and the stream holds one chunk ahead', async () => {
  const stream = probe.makeStream(1000, 0, -1);
  assert.ok(stream instanceof ReadableStream);
  // One item fetched into the stream's queue, 100 in the channel, the producer waiting.
  await waitFor(() => probe.stats().sent >= 101);
  await sleep(30);
  assert.equal(probe.stats().sent, 101);
  const reader = stream.getReader();
  assert.deepEqual(await reader.read(), { value: 0, done: false });
  await waitFor(() => probe.stats().sent >= 102);
  await sleep(30);
  assert.equal(probe.stats().sent, 102);
  // Items the stream prepares ahead keep their places until read: one more sent per item read.
  for (let i = 1; i <= 10; i++) assert.deepEqual(await reader.read(), { value: i, done: false });
  await waitFor(() => probe.stats().sent >= 112);
  await sleep(30);
  assert.equal(probe.stats().sent, 112);
  reader.releaseLock();
  assert.deepEqual(await readAll(stream), range(1000).slice(11));
});

test('items prepared ahead of a failed conversion are read before the error', async () => {
  // The producer is ahead (the channel is full): one pull prepares the failing item with items before it.
  const stream = probe.makeStream(200, 0, 50);
  await waitFor(() => probe.stats().sent >= 101);
  const seen = [];
  await assert.rejects(
    (async () => {
      for await (const item of stream) seen.push(item);
    })(),
    (e) => e.code === 'GenericFailure' && e.message === 'conversion failed for 50',
  );
  assert.deepEqual(seen, range(50));
});

test('a failed conversion errors the stream with the conversion error', async () => {
  const stream = probe.makeStream(10, 0, 3);
  await assert.rejects(readAll(stream), (e) => e.code === 'GenericFailure' && e.message === 'conversion failed for 3');
});

test('without a global ReadableStream the stream cannot be made', () => {
  const saved = globalThis.ReadableStream;
  try {
    delete globalThis.ReadableStream;
    assert.throws(
      () => probe.makeStream(10, 0, -1),
      (e) => e.code === 'GenericFailure' && e.message === 'ReadableStream is not supported in this Node.js version',
    );
  } finally {
    globalThis.ReadableStream = saved;
  }
});

test('a stream dropped before its end releases the receiving end, so the producer stops', async (t) => {
  if (typeof globalThis.gc !== 'function') return t.skip('needs --expose-gc');
  (() => {
    probe.makeStream(100000, 0, -1);
  })();
  await sleep(20);
  for (let i = 0; i < 20 && !probe.stats().sawClosed; i++) {
    globalThis.gc();
    await sleep(20);
  }
  assert.equal(probe.stats().sawClosed, true);
  assert.ok(probe.stats().sent < 100000);
});
