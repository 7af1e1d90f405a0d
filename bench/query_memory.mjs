// Memory of a long answer read slowly: a 10,000,000-row Unsafe query (1,000 batches of 10,000
// rows) read at 1,000 rows/s for 10 s. The client must hold only what its bounded channel and
// the transport's flow-control window hold, whatever the answer's size: the resident set is
// sampled every 100 ms and its largest growth over the start is reported. Every row read is
// checked against the generated values.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

import { reportGoal } from './summary.mjs';
import { MorvexDbClient, Serializer } from '../test/support/addon.mjs';
import { generatedRow } from '../test/support/arrow-ipc.mjs';
import { scenarioQuery, startServer } from '../test/support/servers.mjs';

const BATCHES = 1000;
const BATCH_SIZE = 10000;
const RATE = 1000; // rows per second
const SECONDS = Number(process.env.MEMORY_BENCH_SECONDS ?? 10);
const BOUND_MB = 100;

const mb = (bytes) => bytes / (1024 * 1024);
const expectRow = (r) => {
  const g = generatedRow(r % BATCH_SIZE);
  return { count: r % BATCH_SIZE, host: g.host, ok: g.ok, region: g.region, temperature: g.temperature, time: g.time, usage: g.usage };
};

const server = await startServer('flight');
try {
  const client = new MorvexDbClient(server.address, undefined, Serializer.Unsafe);
  const query = { database: 'bench', query: scenarioQuery('repeat', { batches: BATCHES, batchSize: BATCH_SIZE }) };
  // Warm-up: a short read of the same answer, so that the start is measured with the module's
  // threads and connection in place.
  {
    const reader = client.query(query).getReader();
    for (let r = 0; r < 20000; r++) assert.deepEqual((await reader.read()).value, expectRow(r));
    await reader.cancel();
  }
  globalThis.gc?.();
  await sleep(200);
  const start = process.memoryUsage.rss();
  let peak = start;
  const sampler = setInterval(() => {
    peak = Math.max(peak, process.memoryUsage.rss());
  }, 100);

  const reader = client.query(query).getReader();
  const began = Date.now();
  const total = SECONDS * RATE;
  let rows = 0;
  while (rows < total) {
    const due = Math.min(Math.floor(((Date.now() - began) * RATE) / 1000), total);
    while (rows < due) {
      const { value, done } = await reader.read();
      assert.equal(done, false, 'the answer ended early');
      assert.deepEqual(value, expectRow(rows), `row ${rows}`);
      rows++;
    }
    if (rows < total) await sleep(10);
  }
  peak = Math.max(peak, process.memoryUsage.rss());
  clearInterval(sampler);
  await reader.cancel();

  const growth = mb(peak - start);
  console.log(`${(BATCHES * BATCH_SIZE).toLocaleString('en-US')}-row Unsafe answer, ${rows.toLocaleString('en-US')} rows read ` +
    `in ${SECONDS} s: resident ${mb(start).toFixed(1)} MB at the start, ${mb(peak).toFixed(1)} MB at most ` +
    `(growth ${growth.toFixed(1)} MB, bound ${BOUND_MB} MB)`);
  reportGoal({
    what: `memory: ${(BATCHES * BATCH_SIZE).toLocaleString('en-US')}-row Unsafe query read at ${RATE.toLocaleString('en-US')} rows/s for ${SECONDS} s`,
    figure: `+${growth.toFixed(1)} MB resident at most`,
    reference: 'resident memory at the start',
    referenceFigure: `${mb(start).toFixed(1)} MB`,
    ratio: null,
    goal: `growth <= ${BOUND_MB} MB`,
    met: growth <= BOUND_MB,
  });
} finally {
  await server.stop();
}
