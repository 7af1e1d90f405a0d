// Query throughput: 1,000,000 rows (time, two tags, two floats, an integer, a boolean) in batches
// of 10,000 from the Flight test server, read with `for await`:
//   - rows/s of the Unsafe and Library serializers, beside the floor of the API shape (a
//     JavaScript ReadableStream that enqueues prepared row objects one per pull, and the same with
//     a macrotask hop per pull) and the pure-JavaScript peer (@grpc/grpc-js + apache-arrow,
//     `batch.get(i).toJSON()` per row);
//   - bytes/s of the Raw serializer beside the peer receiving the same answer without decoding it,
//     and the pace at which the JavaScript test server sent the answer to the Raw client.
// Every run checks what it reads: the row count, and every 997th row against the generated values
// (a fast wrong answer does not count). Best of RUNS runs; all in one process, one server.
import assert from 'node:assert/strict';

import { tableFromIPC } from 'apache-arrow';

import { openPeer, peerQueryIpc, peerQueryRows, rowStreamFloor, rowStreamFloorMacrotask } from './peers/flight-peer.mjs';
import { reportGoal } from './summary.mjs';
import { MorvexDbClient, Serializer } from '../test/support/addon.mjs';
import { generatedRow } from '../test/support/arrow-ipc.mjs';
import { scenarioQuery, startServer } from '../test/support/servers.mjs';

const BATCHES = 100;
const BATCH_SIZE = 10000;
const ROWS = BATCHES * BATCH_SIZE;
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const SAMPLE = 997;

const gc = globalThis.gc ?? (() => {});
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

// What each serializer must give for row r.
const expectUnsafe = (r) => {
  const g = generatedRow(r);
  return { count: r, host: g.host, ok: g.ok, region: g.region, temperature: g.temperature, time: g.time, usage: g.usage };
};
const expectLibrary = (r) => {
  const g = generatedRow(r);
  return { time: `${g.time}_ns`, host: g.host, region: g.region, usage: g.usage, temperature: g.temperature, count: r, ok: g.ok };
};

// Reads every row with `for await`, checking a sample; gives the seconds taken.
async function readRows(makeStream, expect) {
  gc();
  const start = process.hrtime.bigint();
  const stream = makeStream();
  let r = 0;
  for await (const row of stream) {
    if (r % SAMPLE === 0 && expect) assert.deepEqual(row, expect(r), `row ${r}`);
    r++;
  }
  const s = seconds(start);
  assert.equal(r, ROWS, 'row count');
  return s;
}

async function readChunks(client, query) {
  gc();
  const start = process.hrtime.bigint();
  const chunks = [];
  let bytes = 0;
  for await (const chunk of client.query(query)) {
    bytes += chunk.length;
    chunks.push(chunk);
  }
  const s = seconds(start);
  assert.equal(chunks.length, BATCHES, 'one chunk per batch');
  const call = await server.call('lastCall');
  // Check after the clock: every chunk decodes alone; a sample of rows holds the generated values.
  let r = 0;
  for (const chunk of chunks) {
    const table = tableFromIPC(chunk);
    assert.equal(table.numRows, BATCH_SIZE);
    for (let i = 0; i < BATCH_SIZE; i += SAMPLE) {
      const g = generatedRow(r + i);
      assert.equal(table.getChild('count').get(i), g.count);
      assert.equal(table.getChild('host').get(i), g.host);
      assert.equal(table.getChild('usage').get(i), g.usage);
    }
    r += BATCH_SIZE;
  }
  // The server's pace while it served this client: the answer's bytes over its send time.
  const serverRate = call.bytesSent / ((call.endedAt - call.startedAt) / 1000);
  return { s, bytes, serverRate };
}

async function best(fn) {
  let out = null;
  for (let i = 0; i < RUNS; i++) {
    const result = await fn();
    const s = typeof result === 'number' ? result : result.s;
    if (!out || s < out.s) out = typeof result === 'number' ? { s } : result;
  }
  return out;
}

let server;
try {
  server = await startServer('flight');
  const query = { database: 'bench', query: scenarioQuery('generate', { batches: BATCHES, batchSize: BATCH_SIZE }) };
  const clients = {
    unsafe: new MorvexDbClient(server.address, undefined, Serializer.Unsafe),
    library: new MorvexDbClient(server.address, undefined, Serializer.Library),
    raw: new MorvexDbClient(server.address, undefined, Serializer.Raw),
  };
  const peer = openPeer(server.address);

  // Warm-up: the server encodes the answer once; every reader runs once.
  await readRows(() => clients.unsafe.query(query), null);
  await readRows(() => clients.library.query(query), null);
  await readChunks(clients.raw, query);
  const { kept: prepared } = await peerQueryRows(peer, query, { keep: true });
  assert.equal(prepared.length, ROWS);
  assert.equal(prepared[SAMPLE].host, generatedRow(SAMPLE).host);

  const unsafe = await best(() => readRows(() => clients.unsafe.query(query), expectUnsafe));
  const library = await best(() => readRows(() => clients.library.query(query), expectLibrary));
  const floor = await best(() => readRows(() => rowStreamFloor(prepared), null));
  const floorMacrotask = await best(() => readRows(() => rowStreamFloorMacrotask(prepared), null));
  const peerRows = await best(async () => {
    gc();
    const start = process.hrtime.bigint();
    const { rows } = await peerQueryRows(peer, query);
    const s = seconds(start);
    assert.equal(rows, ROWS);
    return s;
  });
  const raw = await best(() => readChunks(clients.raw, query));
  const peerIpc = await best(async () => {
    gc();
    const start = process.hrtime.bigint();
    const { bytes, messages } = await peerQueryIpc(peer, query);
    const s = seconds(start);
    assert.equal(messages, BATCHES + 1);
    return { s, bytes };
  });
  peer.close();

  const rate = (n, s) => n / s;
  const rowsPerSecond = (s) => rate(ROWS, s);
  const fmt = (n) => Math.round(n).toLocaleString('en-US');
  const mb = (n) => `${(n / 1e6).toFixed(0)} MB/s`;
  const ratio = (a, b) => `${(a / b).toFixed(2)}x`;
  const floorRate = rowsPerSecond(floor.s);
  const peerIpcRate = rate(peerIpc.bytes, peerIpc.s);
  // Raw delivers each batch as a whole IPC stream (its schema included): the same answer is
  // compared by time, the bytes of the answer over the time taken.
  const rawRate = rate(peerIpc.bytes, raw.s);

  console.log(`${fmt(ROWS)} rows in ${BATCHES} batches of ${fmt(BATCH_SIZE)} (time, 2 tags, 2 floats, integer, boolean); best of ${RUNS}`);
  console.log('| what | figure | reference | ratio | goal |');
  console.log('|---|---:|---|---:|---|');
  const line = (what, figure, reference, r, goal = '') => console.log(`| ${what} | ${figure} | ${reference} | ${r} | ${goal} |`);
  line('Unsafe rows/s (for await)', fmt(rowsPerSecond(unsafe.s)), 'ReadableStream floor', ratio(rowsPerSecond(unsafe.s), floorRate), '>= 0.85x');
  line('Library rows/s (for await)', fmt(rowsPerSecond(library.s)), 'ReadableStream floor', ratio(rowsPerSecond(library.s), floorRate), '>= 0.85x');
  line('ReadableStream floor: prepared rows, one per pull (JS)', fmt(floorRate), '', '', '');
  line('ReadableStream floor with a macrotask hop per pull (JS)', fmt(rowsPerSecond(floorMacrotask.s)), 'ReadableStream floor', ratio(rowsPerSecond(floorMacrotask.s), floorRate), '');
  line('peer rows/s: grpc-js + apache-arrow, get(i).toJSON() (JS)', fmt(rowsPerSecond(peerRows.s)), 'ReadableStream floor', ratio(rowsPerSecond(peerRows.s), floorRate), '');
  line('Unsafe vs the peer', fmt(rowsPerSecond(unsafe.s)), 'peer rows/s', ratio(rowsPerSecond(unsafe.s), rowsPerSecond(peerRows.s)), '');
  line(`Raw bytes/s (answer of ${(peerIpc.bytes / 1e6).toFixed(1)} MB; ${(raw.bytes / 1e6).toFixed(1)} MB delivered)`, mb(rawRate), 'peer bare IPC receive', ratio(rawRate, peerIpcRate), '>= 2x');
  line('peer bare IPC receive: grpc-js, no decoding (JS)', mb(peerIpcRate), '', '', '');
  line('test server send rate during the Raw run (its ceiling is at least this)', mb(raw.serverRate), '', '', '');

  for (const [name, result] of [['Unsafe', unsafe], ['Library', library]]) {
    const r = rowsPerSecond(result.s) / floorRate;
    reportGoal({
      what: `${name} rows/s, for await`,
      figure: fmt(rowsPerSecond(result.s)),
      reference: 'JavaScript ReadableStream, one prepared row per pull',
      referenceFigure: fmt(floorRate),
      ratio: r,
      goal: '>= 0.85x',
      met: r >= 0.85,
    });
  }
  reportGoal({
    what: 'Raw bytes/s',
    figure: mb(rawRate),
    reference: `grpc-js peer receiving the answer (test server ceiling >= ${mb(raw.serverRate)})`,
    referenceFigure: mb(peerIpcRate),
    ratio: rawRate / peerIpcRate,
    goal: '>= 2x',
    met: rawRate >= 2 * peerIpcRate,
  });
} finally {
  await server?.stop();
}
