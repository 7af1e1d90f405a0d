// Load on one client: 100 queries in sequence and 20 streams read at once under each serializer,
// then 10,000 writes with 256 in flight. Threads (/proc/self/task), file descriptors
// (/proc/self/fd) and memory (process.memoryUsage()) after forced collections must not grow past
// a bound. Measured in a child process (this file run again with MORVEX_LOAD_CHILD set), after a
// warm-up that fills the pools, so that other suites do not disturb the figures.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { MorvexDbClient, Serializer } from './support/addon.mjs';
import { scenarioQuery, startServer } from './support/servers.mjs';

const MiB = 2 ** 20;
const QUERY = { batches: 5, batchSize: 1000 }; // 5,000 rows a query
const SEQUENTIAL = 100;
const CONCURRENT = 20;
const WRITES = 10000;
const IN_FLIGHT = 256;

function figures() {
  const memory = process.memoryUsage();
  return {
    threads: readdirSync('/proc/self/task').length,
    fds: readdirSync('/proc/self/fd').length,
    rssMiB: Math.round(memory.rss / MiB),
    heapMiB: Math.round((memory.heapUsed / MiB) * 10) / 10,
    externalMiB: Math.round((memory.external / MiB) * 10) / 10,
  };
}

async function collect() {
  for (let i = 0; i < 10; i++) {
    globalThis.gc();
    await sleep(20);
  }
}

async function count(stream) {
  let n = 0;
  for await (const item of stream) n += item && typeof item === 'object' ? 1 : 0;
  return n;
}

// Runs `total` calls of `one`, `width` at a time; gives how many resolved.
async function pool(total, width, one) {
  let next = 0;
  let resolved = 0;
  const failures = [];
  const worker = async () => {
    while (next < total) {
      next += 1;
      await one().then(
        () => (resolved += 1),
        (error) => failures.length < 5 && failures.push(`${error.code}: ${error.message}`),
      );
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
  return { resolved, failures };
}

async function child() {
  const server = await startServer('flight');
  const clients = Object.fromEntries([Serializer.Unsafe, Serializer.Library, Serializer.Raw].map((s) => [s, new MorvexDbClient(server.address, 'token', s)]));
  const payload = { database: 'db', query: scenarioQuery('generate', QUERY) };
  const expected = (serializer) => (serializer === Serializer.Raw ? QUERY.batches : QUERY.batches * QUERY.batchSize);
  const lines = ['cpu,host=a usage=1.5,count=1i 1700000000000000000', 'cpu,host=b usage=2.5,count=2i 1700000000000000001'];
  const checks = [];

  const queries = async (serializer, sequential, concurrent) => {
    const client = clients[serializer];
    for (let i = 0; i < sequential; i++) {
      const n = await count(client.query(payload));
      if (n !== expected(serializer)) checks.push(`${serializer}: a query gave ${n} items`);
    }
    const streams = Array.from({ length: concurrent }, () => client.query(payload));
    const counts = await Promise.all(streams.map(count));
    if (counts.some((n) => n !== expected(serializer))) checks.push(`${serializer}: concurrent streams gave ${counts}`);
  };
  const writes = (total) => pool(total, IN_FLIGHT, () => clients[Serializer.Unsafe].write(lines, 'db'));

  // Warm-up: every pool and cache reaches the size the load gives it.
  for (const serializer of Object.keys(clients)) await queries(serializer, 10, CONCURRENT);
  await writes(2 * IN_FLIGHT);
  await collect();
  const before = figures();

  const phases = [];
  let peakThreads = before.threads;
  const started = performance.now();
  for (const serializer of Object.keys(clients)) {
    const t0 = performance.now();
    await queries(serializer, SEQUENTIAL, CONCURRENT);
    peakThreads = Math.max(peakThreads, figures().threads);
    phases.push({ phase: `${serializer}: ${SEQUENTIAL} queries, then ${CONCURRENT} streams at once`, ms: Math.round(performance.now() - t0) });
  }
  await collect();
  const afterQueries = figures();

  const t0 = performance.now();
  const written = await writes(WRITES);
  peakThreads = Math.max(peakThreads, figures().threads);
  phases.push({ phase: `${WRITES} writes, ${IN_FLIGHT} in flight`, ms: Math.round(performance.now() - t0) });
  if (written.resolved !== WRITES) checks.push(`writes: ${written.resolved} resolved, ${JSON.stringify(written.failures)}`);
  await collect();
  const after = figures();

  const requests = (await server.call('requests')).length;
  const connections = await server.call('connections');
  await server.stop();
  console.log(JSON.stringify({ before, afterQueries, after, peakThreads, phases, checks, requests, connections, ms: Math.round(performance.now() - started) }));
}

if (process.env.MORVEX_LOAD_CHILD) {
  await child();
} else {
  const sanitized = /libasan/.test(process.env.LD_PRELOAD ?? '');
  test('queries and writes under load leave threads, descriptors and memory where they were', { skip: typeof globalThis.gc !== 'function' && 'needs node --expose-gc', timeout: 600000 }, async (t) => {
    const { stdout } = await promisify(execFile)(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url)], {
      env: { ...process.env, MORVEX_LOAD_CHILD: '1' },
      timeout: 580000,
      maxBuffer: 16 * MiB,
    });
    const result = JSON.parse(stdout.trim().split('\n').at(-1));
    const { before, afterQueries, after, peakThreads, phases, checks, requests, connections } = result;
    for (const { phase, ms } of phases) t.diagnostic(`${phase}: ${ms} ms`);
    for (const [name, f] of Object.entries({ before, 'after the queries': afterQueries, 'after the writes': after })) {
      t.diagnostic(`${name}: ${f.threads} threads, ${f.fds} descriptors, RSS ${f.rssMiB} MiB, heap ${f.heapMiB} MiB, external ${f.externalMiB} MiB`);
    }
    t.diagnostic(`at most ${peakThreads} threads; the server saw ${requests} writes on ${connections.http1} connections`);

    assert.deepEqual(checks, []);
    assert.ok(requests >= WRITES, `${requests} write requests`);
    // No thread per query, stream or write, and none left behind.
    assert.ok(peakThreads <= before.threads + 2, `${peakThreads} threads at most, ${before.threads} before`);
    assert.ok(after.threads <= before.threads + 2, `${after.threads} threads after, ${before.threads} before`);
    // No descriptor per query or write: the write connections in the pool are those of the warm-up.
    assert.ok(after.fds <= before.fds + 16, `${after.fds} descriptors after, ${before.fds} before`);
    assert.ok(after.heapMiB - before.heapMiB < 16, `heap from ${before.heapMiB} to ${after.heapMiB} MiB`);
    // A leaked row, stream or request per call would show in tens of megabytes over 300 queries,
    // 1.5 million items and 10,000 writes; allocator slack does not. (AddressSanitizer's
    // quarantine keeps freed memory: its RSS says nothing of leaks.)
    if (!sanitized) assert.ok(after.rssMiB - before.rssMiB < 96, `RSS from ${before.rssMiB} to ${after.rssMiB} MiB`);
  });
}
