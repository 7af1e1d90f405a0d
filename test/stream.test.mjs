import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';

import { loadTestAddon } from './support/test-addon.mjs';

const probe = loadTestAddon('stream_probe');

async function readAll(stream) {
  const out = [];
  for await (const item of stream) out.push(item);
  return out;
}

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

test('the source has only pull, and a pull enqueues at most one take of the channel', async () => {
  const stream = probe.makeStream(1000, 0, -1);
  assert.ok(stream instanceof ReadableStream);
  // What the first pull took sits in the stream's queue, 100 more in the channel, the producer waits.
  await waitFor(() => probe.stats().sent >= 101);
  await sleep(30);
  const ahead = probe.stats().sent;
  assert.ok(ahead >= 101 && ahead <= 100 + 128, `read ahead: ${ahead}`);
  await sleep(30);
  assert.equal(probe.stats().sent, ahead);
  // No pull while the stream's queue holds a chunk; reading its last chunk pulls again.
  const reader = stream.getReader();
  for (let i = 0; i < ahead - 101; i++) assert.deepEqual(await reader.read(), { value: i, done: false });
  await sleep(30);
  assert.equal(probe.stats().sent, ahead);
  assert.deepEqual(await reader.read(), { value: ahead - 101, done: false });
  await waitFor(() => probe.stats().sent > ahead);
  assert.ok(probe.stats().sent > ahead);
  reader.releaseLock();
  assert.deepEqual(await readAll(stream), range(1000).slice(ahead - 100));
});

test('rows taken in one pull before a failed conversion are read before the error', async () => {
  // The producer is ahead (the channel is full): one pull takes the failing item with items before it.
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
