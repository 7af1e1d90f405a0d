// Hostile Flight servers: answers of random bytes, damaged copies of valid messages, batches
// before their schema, dictionaries that do not match, declared lengths and sizes that nothing
// backs, 10,000 tiny batches, a message over the receive limit, a reset connection and a stall.
// For every one and every serializer: the process stays up, the stream ends (what does not decode
// is skipped; a failed transport ends the answer), what a correct client delivers is delivered, and
// the next query on the same client works.
//
// Figures that other suites would disturb (memory while reading 2^31 - 1 declared rows) and process
// exits are measured in child processes: this file run again with MORVEX_HOSTILE_CHILD set.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import * as A from 'apache-arrow';
import { BufferRegion, DictionaryBatch, FieldNode, Message, RecordBatch as RecordBatchHeader } from 'apache-arrow/ipc/metadata/message';

import { MorvexDbClient, Serializer } from './support/addon.mjs';
import { joinIpcMessages, readTable } from './support/arrow-ipc.mjs';
import { arrowBatches, libraryRows, unsafeRows } from './support/expected-rows.mjs';
import { GOLDEN_DIR } from './support/hostile.mjs';
import { scenarioQuery, scenarioTable, startServer } from './support/servers.mjs';
import { readSome } from './support/streams.mjs';

const SERIALIZERS = [Serializer.Unsafe, Serializer.Library, Serializer.Raw];
const MAX_ROWS = 2 ** 31 - 1;
const MiB = 2 ** 20;
const sanitized = /libasan/.test(process.env.LD_PRELOAD ?? '');
const gcSkip = typeof globalThis.gc === 'function' ? false : 'needs node --expose-gc';

// ---------------------------------------------------------------------------------------------
// Answers built here: Arrow IPC streams whose declared sizes nothing backs, sent by the "ipc"
// scenario.

const message = (header, bodyLength = 0) => Message.encode(Message.from(header, bodyLength));
const empty = new Uint8Array(0);
const asOptions = (messages) => ({ base64: Buffer.from(joinIpcMessages(messages)).toString('base64') });

// A schema of `fields` and one record batch of `rows` with these field nodes, buffers and body.
function oneBatch(fields, rows, nodes, buffers = [], body = empty, variadic = []) {
  return asOptions([
    { header: message(new A.Schema(fields)), body: empty },
    { header: message(new RecordBatchHeader(rows, nodes, buffers, null, variadic), body.length), body },
  ]);
}

const nullFields = (n) => Array.from({ length: n }, (_, i) => new A.Field(`c${i}`, new A.Null()));
const allNull = (n, rows) => Array.from({ length: n }, () => new FieldNode(rows, rows));

export const DECLARED = {
  // 2^31 - 1 rows and nothing else.
  'no columns': () => oneBatch([], MAX_ROWS, []),
  'two Null columns': () => oneBatch(nullFields(2), MAX_ROWS, allNull(2, MAX_ROWS)),
  // Far more values than bytes: 2^31 - 1 rows times 2,000 columns in 160 kB.
  '2,000 Null columns': () => oneBatch(nullFields(2000), MAX_ROWS, allNull(2000, MAX_ROWS)),
  // One row holding 2^31 - 1 Null elements (8 bytes of offsets).
  'a list of 2^31 - 1 Nulls in one row': () => {
    const offsets = new Uint8Array(8);
    new DataView(offsets.buffer).setInt32(4, MAX_ROWS, true);
    const list = new A.List(new A.Field('item', new A.Null()));
    return oneBatch([new A.Field('l', list)], 1, [new FieldNode(1, 0), new FieldNode(MAX_ROWS, MAX_ROWS)],
      [new BufferRegion(0, 0), new BufferRegion(0, 8)], offsets);
  },
  // 32,767 rows of 65,536 Null elements each, without a byte of body.
  'fixed-size lists of 65,536 Nulls': () => {
    const rows = Math.floor(MAX_ROWS / 65536);
    const list = new A.FixedSizeList(65536, new A.Field('item', new A.Null()));
    return oneBatch([new A.Field('l', list)], rows, [new FieldNode(rows, 0), new FieldNode(rows * 65536, rows * 65536)], [new BufferRegion(0, 0)]);
  },
  // 60,000 views of one 2 MiB text: 120 GB of text in a 3 MB message.
  'Utf8View naming one 2 MiB text 60,000 times': () => {
    const rows = 60000;
    const size = 2 * MiB;
    const body = new Uint8Array(rows * 16 + size);
    const view = new DataView(body.buffer);
    for (let i = 0; i < rows; i++) {
      view.setInt32(i * 16, size, true);
      view.setUint32(i * 16 + 4, 0x61616161, true); // the prefix "aaaa"; buffer 0, offset 0
    }
    body.fill(0x61, rows * 16);
    return oneBatch([new A.Field('v', new A.Utf8View())], rows, [new FieldNode(rows, 0)],
      [new BufferRegion(0, 0), new BufferRegion(0, rows * 16), new BufferRegion(rows * 16, size)], body, [1]);
  },
  // 500,000 indices of one 2 MiB dictionary entry.
  'a dictionary entry of 2 MiB selected 500,000 times': () => {
    const rows = 500000;
    const size = 2 * MiB;
    const type = new A.Dictionary(new A.Utf8(), new A.Int32(), 0);
    const values = new Uint8Array(8 + size);
    new DataView(values.buffer).setInt32(4, size, true);
    values.fill(0x62, 8);
    const dictionary = new RecordBatchHeader(1, [new FieldNode(1, 0)], [new BufferRegion(0, 0), new BufferRegion(0, 8), new BufferRegion(8, size)], null);
    const indices = new Uint8Array(rows * 4);
    return asOptions([
      { header: message(new A.Schema([new A.Field('d', type)])), body: empty },
      { header: message(new DictionaryBatch(dictionary, 0, false), values.length), body: values },
      { header: message(new RecordBatchHeader(rows, [new FieldNode(rows, 0)], [new BufferRegion(0, 0), new BufferRegion(0, indices.length)], null), indices.length), body: indices },
    ]);
  },
};

// What the first row of each declared answer is, by serializer (null: the answer gives nothing).
// A row of more than 4 Mi values is refused: its batch is skipped under Unsafe and ends the
// answer under Library; Raw hands over every batch as it came.
const DECLARED_FIRST = {
  'no columns': { rows: MAX_ROWS, first: () => ({}) },
  'two Null columns': { rows: MAX_ROWS, first: () => ({ c0: null, c1: null }) },
  '2,000 Null columns': { rows: MAX_ROWS, first: () => Object.fromEntries(nullFields(2000).map((f) => [f.name, null])) },
  'a list of 2^31 - 1 Nulls in one row': { rows: 1, first: () => null },
  'fixed-size lists of 65,536 Nulls': { rows: Math.floor(MAX_ROWS / 65536), first: () => ({ l: new Array(65536).fill(null) }) },
  'Utf8View naming one 2 MiB text 60,000 times': { rows: 60000, first: () => ({ v: 'a'.repeat(2 * MiB) }) },
  'a dictionary entry of 2 MiB selected 500,000 times': {
    rows: 500000,
    first: (serializer) => ({ d: serializer === Serializer.Library ? '<unsupported type>' : 'b'.repeat(2 * MiB) }),
  },
};

// ---------------------------------------------------------------------------------------------
// Child processes

const rssMiB = () => Math.round(process.memoryUsage().rss / MiB);
async function collect(rounds = 5) {
  for (let i = 0; i < rounds; i++) {
    globalThis.gc();
    await sleep(20);
  }
}

const CHILDREN = {
  // Reads `rows` rows of each declared answer under each row serializer, RSS after the first
  // 70,000 (the first slice and the channel behind it are in) and at the end; then drops the
  // stream and leaves. Prints the figures.
  async declared({ address, rows }) {
    const figures = [];
    for (const serializer of [Serializer.Unsafe, Serializer.Library]) {
      const client = new MorvexDbClient(address, undefined, serializer);
      for (const shape of ['no columns', 'two Null columns']) {
        await collect();
        const before = rssMiB();
        let reader = client.query({ database: 'db', query: scenarioQuery('ipc', DECLARED[shape]()) }).getReader();
        let read = (await readSome(reader, 70000)).length;
        await collect(1);
        const warm = rssMiB();
        let peak = warm;
        while (read < rows) {
          const got = (await readSome(reader, 10000)).length;
          if (got === 0) break;
          read += got;
          peak = Math.max(peak, rssMiB());
        }
        reader = null;
        await collect();
        figures.push({ serializer, shape, read, before, warm, peak, after: rssMiB() });
      }
    }
    console.log(JSON.stringify(figures));
  },
  // A stalled answer with a read waiting, then process.exit().
  async 'exit while a read waits'({ address }) {
    const reader = new MorvexDbClient(address).query({ database: 'db', query: scenarioQuery('stall', { batchSize: 2 }) }).getReader();
    await readSome(reader, 2);
    reader.read();
    await sleep(100);
    process.exit(0);
  },
  // A stalled answer read up to the stall, cancelled and collected: the event loop empties. (The
  // source has no cancel of its own: the pull that waited holds the event loop until the stream
  // is collected, which V8 does by itself some seconds later.)
  async 'leave after a cancel'({ address }) {
    let reader = new MorvexDbClient(address).query({ database: 'db', query: scenarioQuery('stall', { batchSize: 2 }) }).getReader();
    await readSome(reader, 2);
    const waiting = reader.read();
    await sleep(100);
    await reader.cancel();
    assert.deepEqual(await waiting, { done: true, value: undefined });
    reader = null;
    await collect();
  },
  // A stalled answer whose stream still holds items, dropped: the event loop empties.
  async 'leave after a drop'({ address }) {
    (() => new MorvexDbClient(address).query({ database: 'db', query: scenarioQuery('stall', { batches: 3, batchSize: 2 }) }))();
    await sleep(200);
    await collect();
  },
};

const here = fileURLToPath(import.meta.url);
async function runChild(role, args, { timeout = 120000, env = {} } = {}) {
  const started = performance.now();
  try {
    const { stdout } = await promisify(execFile)(process.execPath, ['--expose-gc', here], {
      env: { ...process.env, ...env, MORVEX_HOSTILE_CHILD: JSON.stringify({ role, args }) },
      timeout,
      maxBuffer: 16 * MiB,
    });
    return { code: 0, stdout, ms: Math.round(performance.now() - started) };
  } catch (error) {
    return { code: error.code, signal: error.signal, killed: error.killed, stdout: error.stdout, stderr: error.stderr };
  }
}

// ---------------------------------------------------------------------------------------------
// The suites

const childRole = process.env.MORVEX_HOSTILE_CHILD;
if (childRole) {
  const { role, args } = JSON.parse(childRole);
  await CHILDREN[role](args);
} else {
  let server;
  const clients = {};
  before(async () => {
    server = await startServer('flight');
    for (const serializer of SERIALIZERS) clients[serializer] = new MorvexDbClient(server.address, undefined, serializer);
  });
  after(() => server?.stop());

  const query = (serializer, name, options) => clients[serializer].query({ database: 'db', query: scenarioQuery(name, options) });
  const readAll = async (stream) => {
    const out = [];
    for await (const item of stream) out.push(item);
    return out;
  };
  const chunkRows = (chunk) => readTable(chunk).toArray().map((row) => row.toJSON());

  // The next query on the same client gives what it should.
  async function nextQueryWorks(serializer, what) {
    const items = await readAll(query(serializer, 'generate', { batches: 2, batchSize: 3 }));
    assert.equal(items.length, serializer === Serializer.Raw ? 2 : 6, `${what}: the next query under ${serializer}`);
  }

  // What a correct client delivers, by serializer, from the scenario's good messages (apache-arrow's
  // reading), its record batches cut down by `batches`.
  function expectedItems(name, options, batches = (all) => all) {
    const table = scenarioTable(name, options);
    // (apache-arrow gives a table without batches one placeholder batch)
    const kept = batches(table?.batches.filter((b) => b.constructor.name !== '_InternalEmptyPlaceholderRecordBatch') ?? []);
    const rows = arrowBatches({ batches: kept });
    return {
      [Serializer.Unsafe]: rows.flatMap((b) => unsafeRows(b) ?? []),
      [Serializer.Library]: rows.flatMap(libraryRows),
      [Serializer.Raw]: kept.map((b) => b.toArray().map((row) => row.toJSON())),
    };
  }

  describe('answers that do not follow the rules', () => {
    const exact = [
      // scenario, options, the good batches that reach the reader
      ['random-message', {}],
      ['random-message', { seed: 9, count: 64, size: 4096 }],
      ['random-flightdata', {}],
      ['random-flightdata', { seed: 5, count: 32, size: 2048, after: 2 }],
      ['batch-before-schema', {}],
      ['dictionary-unknown-id', {}],
      ['dictionary-missing', {}],
      ['huge-lengths', {}],
      // The 5 MiB message passes the 4 MiB receive limit: the call fails there, after the batch before.
      ['oversize', { before: 2, after: 2 }, (all) => all.slice(0, 2)],
      // A reset may also discard what the client's socket had received but not yet read: the
      // batches arrive up to some point, then the end.
      ['reset', { batches: 3, batchSize: 7 }, undefined, 'a prefix'],
      ['tiny-batches', { count: 10000 }],
    ];
    for (const [name, options, batches, prefix] of exact) {
      test(`${name} ${JSON.stringify(options)}: what decodes arrives, then the end`, { timeout: 120000 }, async () => {
        const expected = expectedItems(name, options, batches);
        for (const serializer of SERIALIZERS) {
          const items = await readAll(query(serializer, name, options));
          const got = serializer === Serializer.Raw ? items.map(chunkRows) : items;
          const want = prefix ? expected[serializer].slice(0, got.length) : expected[serializer];
          assert.deepEqual(got, want, `${name} under ${serializer}`);
          await nextQueryWorks(serializer, name);
        }
      });
    }

    // A damaged copy may still decode (a flipped bit in a value), so the items are checked only
    // where they must hold: the valid messages after the damage arrive last, and every chunk is an
    // IPC stream that apache-arrow reads.
    const sources = ['generated', 'generated_nested', 'generated_map', 'generated_dictionary', 'generated_nested_dictionary',
      'generated_binary_view', 'generated_datetime', 'generated_list_view'];
    test('truncated and bit-flipped copies, seeded: the stream ends and every chunk reads back', { timeout: 300000 }, async (t) => {
      const missing = !existsSync(GOLDEN_DIR);
      let answers = 0;
      let items = 0;
      for (const name of ['truncate', 'bitflip']) {
        for (const source of missing ? ['generated'] : sources) {
          for (const includeSchema of [false, true]) {
            for (const seed of [1, 2, 3]) {
              const options = { seed, source, includeSchema, count: 24 };
              const what = `${name} ${JSON.stringify(options)}`;
              const tail = source === 'generated' && !includeSchema ? expectedItems(name, options) : null;
              for (const serializer of SERIALIZERS) {
                const got = await readAll(query(serializer, name, options));
                answers++;
                items += got.length;
                if (serializer === Serializer.Raw && source !== 'generated_list_view') {
                  for (const chunk of got) assert.doesNotThrow(() => readTable(chunk), what); // apache-arrow has no ListView
                }
                if (tail) {
                  const want = tail[serializer];
                  const last = got.slice(got.length - want.length);
                  assert.deepEqual(serializer === Serializer.Raw ? last.map(chunkRows) : last, want, `${what} under ${serializer}`);
                }
              }
            }
          }
        }
      }
      for (const serializer of SERIALIZERS) await nextQueryWorks(serializer, 'damaged copies');
      t.diagnostic(`${answers} damaged answers, ${items} items delivered`);
    });
  });

  describe('declared sizes that nothing backs', () => {
    test('each converts within bounds: the first row is right, or the batch is refused', { timeout: 120000 }, async () => {
      for (const [shape, make] of Object.entries(DECLARED)) {
        const options = make();
        const { rows, first } = DECLARED_FIRST[shape];
        for (const serializer of SERIALIZERS) {
          const what = `${shape} under ${serializer}`;
          const reader = query(serializer, 'ipc', options).getReader();
          const got = await readSome(reader, 2);
          if (serializer === Serializer.Raw) {
            assert.equal(got.length, 1, what);
            assert.equal(readTable(got[0]).numRows, rows, what);
          } else if (first(serializer) === null) {
            assert.equal(got.length, 0, what);
          } else {
            assert.equal(got.length, 2, what);
            assert.deepEqual(got[0], first(serializer), what);
          }
          await reader.cancel();
          await nextQueryWorks(serializer, shape);
        }
      }
    });

    test('2^31 - 1 rows of no columns or of Null columns: memory stays flat while rows are read, and a dropped stream lets the process go',
      { skip: gcSkip, timeout: 300000 }, async (t) => {
        const rows = 300000;
        const child = await runChild('declared', { address: server.address, rows });
        assert.equal(child.code, 0, `the child ended by itself: ${JSON.stringify(child).slice(0, 2000)}`);
        const figures = JSON.parse(child.stdout.trim().split('\n').at(-1));
        for (const f of figures) {
          t.diagnostic(`${f.serializer}, ${f.shape}: ${f.read} rows; RSS ${f.before} MiB before, ${f.warm} after 70,000 rows, ` +
            `${f.peak} at most, ${f.after} after the drop`);
          assert.equal(f.read, rows, `${f.serializer}, ${f.shape}`);
          // The slices hold 65,536 rows at most: reading more must not grow memory. (AddressSanitizer
          // keeps freed memory in quarantine, so its RSS says nothing of this.)
          if (!sanitized) assert.ok(f.peak - f.warm < 128, `${f.serializer}, ${f.shape}: RSS from ${f.warm} to ${f.peak} MiB`);
        }
        t.diagnostic(`the child left ${child.ms} ms after it started`);
      });
  });

  describe('a stalled answer', { skip: gcSkip }, () => {
    const registry = new FinalizationRegistry((held) => held.finalized++);

    test('the stream waits; a cancel ends the call, frees the stream, and the client goes on', async () => {
      for (const serializer of SERIALIZERS) {
        const freed = { finalized: 0 };
        let stream = query(serializer, 'stall', { batches: 2, batchSize: 5 });
        registry.register(stream, freed);
        let reader = stream.getReader();
        assert.equal((await readSome(reader, serializer === Serializer.Raw ? 2 : 10)).length, serializer === Serializer.Raw ? 2 : 10);
        const waiting = reader.read();
        const first = await Promise.race([waiting.then(() => 'an item'), sleep(300).then(() => 'waiting')]);
        assert.equal(first, 'waiting', serializer);
        const { id } = await server.call('lastCall');
        await reader.cancel();
        assert.deepEqual(await waiting, { done: true, value: undefined });
        // The source has no cancel: the call ends when the stream is collected.
        reader = null;
        stream = null;
        let record;
        for (let i = 0; i < 100 && !(record?.cancelled && freed.finalized); i++) {
          await collect(1);
          record = (await server.call('calls')).find((c) => c.id === id);
        }
        assert.equal(record.status.name, 'CANCELLED', serializer);
        assert.equal(freed.finalized, 1, `${serializer}: the cancelled stream is freed`);
        await nextQueryWorks(serializer, 'stall');
      }
    });

    test('a stream dropped with items still queued is collected, which cancels the call', async () => {
      for (const serializer of SERIALIZERS) {
        (() => {
          query(serializer, 'stall', { batches: 3, batchSize: 5 });
        })();
        const { id } = await server.call('waitForCall', { sentAtLeast: 4 });
        let record;
        for (let i = 0; i < 100 && !record?.cancelled; i++) {
          await collect(1);
          record = (await server.call('calls')).find((c) => c.id === id);
        }
        assert.equal(record.cancelled, true, serializer);
        await nextQueryWorks(serializer, 'stall');
      }
    });

    test('nothing holds the process at its exit', { timeout: 200000 }, async (t) => {
      for (const role of ['exit while a read waits', 'leave after a cancel', 'leave after a drop']) {
        const child = await runChild(role, { address: server.address }, { timeout: 60000 });
        assert.equal(child.code, 0, `${role}: ${JSON.stringify(child).slice(0, 2000)}`);
        t.diagnostic(`${role}: the child left after ${child.ms} ms`);
      }
    });
  });
}
