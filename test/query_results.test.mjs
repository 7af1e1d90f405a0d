// What `query` delivers under each serializer, read through the Flight test server: the items of
// representative batch sets checked against apache-arrow's own reading of the same answer (the
// conversion rules applied to what apache-arrow reads), empty answers and empty batches, errors
// inside the answer, and a DoGet that fails.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import * as A from 'apache-arrow';

import { MorvexDbClient, Serializer } from './support/addon.mjs';
import { encodeStream, readTable, splitIpcStream } from './support/arrow-ipc.mjs';
import { arrowBatches, libraryRows, unsafeRows } from './support/expected-rows.mjs';
import { goldenPath } from './support/hostile.mjs';
import { scenarioQuery, scenarioTable, startServer } from './support/servers.mjs';
import { readAll } from './support/streams.mjs';

let server;
const clients = {};

before(async () => {
  server = await startServer('flight');
  for (const serializer of [Serializer.Unsafe, Serializer.Library, Serializer.Raw]) {
    clients[serializer] = new MorvexDbClient(server.address, undefined, serializer);
  }
});
after(() => server?.stop());

const run = (serializer, name, options) => readAll(clients[serializer].query({ database: 'db', query: scenarioQuery(name, options) }));

// What a correct client delivers for a scenario, by serializer, from apache-arrow's reading.
function expectedItems(name, options) {
  const table = scenarioTable(name, options);
  const batches = arrowBatches({ batches: batchesOf(table) });
  return {
    table,
    library: batches.flatMap(libraryRows),
    unsafe: batches.flatMap((b) => unsafeRows(b) ?? []),
    refused: batches.map((b) => unsafeRows(b) === null),
  };
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// A comparable plain form of an apache-arrow value.
function plain(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'bigint') return `${value}n`;
  if (value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (ArrayBuffer.isView(value)) return Array.from(value, plain);
  if (value instanceof A.Vector) return Array.from({ length: value.length }, (_, i) => plain(value.get(i)));
  if (typeof value === 'number' && Number.isNaN(value)) return 'NaN';
  if (typeof value === 'object') {
    const object = typeof value.toJSON === 'function' ? value.toJSON() : value;
    if (object !== value) return plain(object);
    return Object.fromEntries(Object.entries(object).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

// Fixed-width columns by their stored values (apache-arrow's getters convert some, and refuse
// 64-bit dates beyond 2^53); the others by apache-arrow's getters.
const STORED = new Set([A.Type.Int, A.Type.Float, A.Type.Date, A.Type.Time, A.Type.Timestamp, A.Type.Duration, A.Type.Decimal]);
function plainColumn(data) {
  const vector = A.makeVector(data);
  const width = data.type.typeId === A.Type.Decimal ? data.type.bitWidth / 32 : 1;
  return Array.from({ length: data.length }, (_, i) => {
    if (!data.getValid(i)) return null;
    if (!STORED.has(data.type.typeId)) return plain(vector.get(i));
    const at = (data.offset + i) * width;
    return plain(Array.from(data.values.subarray(at, at + width)));
  });
}
const plainBatch = (batch) => ({
  fields: batch.schema.fields.map((f) => `${f.name}: ${f.type}`),
  columns: batch.data.children.map(plainColumn),
});

// The record batches of an apache-arrow table (without the placeholder of a schema-only stream).
const batchesOf = (table) => (table?.batches ?? []).filter((b) => b.constructor.name !== '_InternalEmptyPlaceholderRecordBatch');

// Every message of a chunk framed as the writer's options say: continuation marker, metadata
// length with the eight prefix bytes filling a multiple of 64, a body padded to 64, and the end
// marker as the last eight bytes. Gives the message types.
function framing(chunk) {
  const types = splitIpcStream(chunk).map((m) => m.type);
  const view = new DataView(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  let pos = 0;
  for (const message of splitIpcStream(chunk)) {
    assert.equal(view.getUint32(pos, true), 0xffffffff, 'continuation marker');
    const length = view.getInt32(pos + 4, true);
    assert.equal((8 + length) % 64, 0, 'metadata padded to 64');
    assert.equal(message.body.length % 64, 0, 'body padded to 64');
    pos += 8 + length + message.body.length;
  }
  assert.equal(pos + 8, chunk.length, 'nothing after the end marker');
  assert.deepEqual([...chunk.subarray(pos)], [0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0], 'end marker');
  return types;
}

async function checkRaw(name, options, table) {
  const chunks = await run(Serializer.Raw, name, options);
  const batches = batchesOf(table);
  assert.equal(chunks.length, batches.length, 'one chunk per batch');
  chunks.forEach((chunk, b) => {
    assert.ok(Buffer.isBuffer(chunk), 'a Buffer');
    const types = framing(chunk);
    assert.equal(types[0], 'schema');
    assert.equal(types.at(-1), 'recordBatch');
    assert.equal(types.filter((t) => t === 'recordBatch').length, 1);
    const alone = readTable(chunk);
    assert.equal(alone.batches.length, 1);
    assert.deepEqual(plainBatch(alone.batches[0]), plainBatch(batches[b]), `chunk ${b}`);
  });
}

const N = 8;
const cycle = (values) => Array.from({ length: N }, (_, i) => values[i % values.length]);

// Many types, nulls, three batches (3 + 3 + 2 rows). Names chosen for the key order.
const representative = {
  batchSize: 3,
  columns: [
    { name: 'b', type: 'Int64', values: ['9007199254740991', '-9007199254740991', '9007199254740992', '-9007199254740992', '-9223372036854775808', '9223372036854775807', null, '9007199254740993'] },
    { name: 'a', type: 'Uint64', values: ['18446744073709551615', '9007199254740991', '9007199254740992', '0', null, '1', '9223372036854775808', '2'] },
    { name: 'B', type: 'Utf8', values: ['', 'é😀', null, 'a\u0000b', 'x', '<unsupported type>', 'z', '"q"'] },
    { name: 'ab', type: 'Float64', values: [1.5, 2, '-0', 'NaN', 'Infinity', '-Infinity', null, 1e300] },
    { name: 'f32', type: 'Float32', values: cycle([0.1, null, -3.5, 16777217]) },
    { name: 'h', type: 'Float16', values: [1, 65504, 0.333251953125, 5.960464477539063e-8, '-0', null, 'Infinity', 'NaN'] },
    { name: 'ok', type: 'Bool', values: cycle([true, false, null]) },
    { name: 'i8', type: 'Int8', values: cycle([-128, 127, null, 0]) },
    { name: 'u16', type: 'Uint16', values: cycle([65535, 0, null]) },
    { name: 'i32', type: 'Int32', values: cycle([-2147483648, 2147483647, null]) },
    { name: 'u32', type: 'Uint32', values: cycle([4294967295, null, 7]) },
    { name: 'ts', type: 'Timestamp<ns>', values: cycle(['1700000000000000000', null, '-1']) },
    { name: 'tsu', type: 'Timestamp<ms, UTC>', values: cycle([1700000000000, -1, null]) },
    { name: 'tsl', type: 'Timestamp<s, uTc>', values: cycle([0, null]) },
    { name: 'd32', type: 'Date32', values: cycle([-1, 0, null, 19000]) },
    { name: 'd64', type: 'Date64', values: cycle(['9007199254740993', null, '-86400000']) },
    { name: 't32', type: 'Time32<ms>', values: cycle([0, 86399999, null]) },
    { name: 't64', type: 'Time64<us>', values: cycle([5, null, '86399999999']) },
    { name: 'dur', type: 'Duration<ns>', values: cycle(['-1', '9223372036854775807', null]) },
    { name: 'lu', type: 'LargeUtf8', values: cycle(['large', null, '']) },
    { name: 'list', type: 'List<Int32>', values: cycle([[1, null, 3], null, [], [2147483647]]) },
    { name: 'l8', type: 'List<Int8>', values: cycle([[1, null], null]) },
    { name: 'll', type: 'LargeList<Utf8>', values: cycle([['x', null], [], null]) },
    { name: 'fsl', type: 'FixedSizeList<2, Float64>', values: cycle([[1, 2.5], null, [-0.5, 0]]) },
    { name: 'dict', type: 'Dictionary<Utf8>', values: cycle(['x', 'y', null, 'x', 'z']) },
    { name: 'dec', type: 'Decimal<10, 2>', values: cycle(['12345', '-5', '0', null, '-12345']) },
    { name: 'st', type: 'Struct<b: Int32, a: Utf8, "B": Float64>', values: cycle([{ b: 1, a: 'x', B: 0.5 }, null, { b: null, a: null, B: null }]) },
    { name: 'map', type: 'Map<Utf8, Int64>', values: cycle([[['k', '1'], ['j', '9007199254740992'], ['k', '3']], null, []]) },
    { name: 'n', type: 'Null', values: cycle([null]) },
  ],
};

// Batch sets that the Unsafe table refuses in part or in whole.
const refusals = [
  ['a non-null Binary cell refuses its batch only', { batchSize: 2, columns: [{ name: 'id', type: 'Int32', values: [1, 2, 3, 4, 5, 6] }, { name: 'bin', type: 'Binary', values: [null, null, 'x', null, null, null] }] }],
  ['a time zone that is no "utc" refuses every batch', { batchSize: 2, columns: [{ name: 'ts', type: 'Timestamp<ms, +00:00>', values: [1, 2, 3] }] }],
  ['a dictionary of integers is refused', { columns: [{ name: 'd', type: 'Dictionary<Int32>', values: [1, 2, 1] }] }],
  ['Decimal256 and intervals are refused', { columns: [{ name: 'x', type: 'Decimal<40, 2, 256>', values: ['1'] }, { name: 'i', type: 'Interval<YearMonth>', values: [3] }] }],
];

describe('items of each serializer', () => {
  test('a representative batch set: Unsafe and Library rows, Raw chunks', async () => {
    const { table, library, unsafe, refused } = expectedItems('table', representative);
    assert.equal(table.batches.length, 3);
    assert.deepEqual(refused, [false, false, false], 'the Unsafe table takes every column here');

    const unsafeGot = await run(Serializer.Unsafe, 'table', representative);
    assert.deepEqual(unsafeGot, unsafe);
    const names = representative.columns.map((c) => c.name);
    for (const row of unsafeGot) assert.deepEqual(Object.keys(row), [...names].sort(byteOrder));
    assert.deepEqual(Object.keys(unsafeGot[0]).slice(0, 4), ['B', 'a', 'ab', 'b']);
    assert.deepEqual(Object.keys(unsafeGot[0].st), ['B', 'a', 'b']);
    // The integer boundaries, spelled out.
    assert.deepEqual(unsafeGot.map((r) => r.b), [9007199254740991, -9007199254740991, 9007199254740992n, -9007199254740992n, -9223372036854775808n, 9223372036854775807n, null, 9007199254740993n]);
    assert.deepEqual(unsafeGot.map((r) => r.a), [18446744073709551615n, 9007199254740991, 9007199254740992n, 0, null, 1, 9223372036854775808n, 2]);
    assert.deepEqual(unsafeGot.slice(0, 3).map((r) => r.ab), [1.5, 2, -0]);

    const libraryGot = await run(Serializer.Library, 'table', representative);
    assert.deepEqual(libraryGot, library);
    for (const row of libraryGot) assert.deepEqual(Object.keys(row), names, 'column order');
    assert.deepEqual(libraryGot.slice(0, 3).map((r) => [r.b, r.a, r.t64, r.dec, r.dict, r.st]), [
      [9007199254740991, 18446744073709551615n, '5_µs', '<unsupported type>', '<unsupported type>', '<unsupported type>'],
      [-9007199254740991, 9007199254740991n, null, '<unsupported type>', '<unsupported type>', '<unsupported type>'],
      [9007199254740992, 9007199254740992n, '86399999999_µs', '<unsupported type>', '<unsupported type>', '<unsupported type>'],
    ]);

    await checkRaw('table', representative, table);
  });

  for (const [name, options] of refusals) {
    test(`${name}`, async () => {
      const { table, library, unsafe } = expectedItems('table', options);
      assert.deepEqual(await run(Serializer.Unsafe, 'table', options), unsafe);
      assert.deepEqual(await run(Serializer.Library, 'table', options), library);
      await checkRaw('table', options, table);
    });
  }

  test('the refusals above refuse what they say', () => {
    const refused = refusals.map(([, options]) => expectedItems('table', options).refused);
    assert.deepEqual(refused, [[false, true, false], [true, true], [true], [true]]);
  });

  test('rows wider than a compiled object literal, in several batches', async () => {
    const width = 150;
    const options = {
      batchSize: 4,
      columns: Array.from({ length: width }, (_, c) => ({ name: `c${c}`, type: 'Int32', values: Array.from({ length: 10 }, (_, r) => (r % 3 === 0 && c % 7 === 0 ? null : r * width + c)) })),
    };
    const { library, unsafe } = expectedItems('table', options);
    assert.equal(library.length, 10);
    assert.deepEqual(await run(Serializer.Unsafe, 'table', options), unsafe);
    const libraryGot = await run(Serializer.Library, 'table', options);
    assert.deepEqual(libraryGot, library);
    assert.deepEqual(Object.keys(libraryGot[9]), options.columns.map((c) => c.name));
  });

  test('large batches (converted in pieces): a refused cell in any piece refuses its whole batch', async () => {
    const rows = 3 * 9000;
    const options = {
      batchSize: 9000,
      columns: [
        { name: 'id', type: 'Int32', values: Array.from({ length: rows }, (_, i) => i) },
        { name: 'bin', type: 'Binary', values: Array.from({ length: rows }, (_, i) => (i === 9000 + 8999 ? 'x' : null)) },
      ],
    };
    const { unsafe, refused } = expectedItems('table', options);
    assert.deepEqual(refused, [false, true, false]);
    const got = await run(Serializer.Unsafe, 'table', options);
    assert.equal(got.length, 18000);
    assert.deepEqual(got, unsafe);
  });

  test('generated rows, in batch and row order across many batches', async () => {
    const options = { batches: 7, batchSize: 333, start: 1000 };
    const { table, library, unsafe } = expectedItems('generate', options);
    assert.deepEqual(await run(Serializer.Unsafe, 'generate', options), unsafe);
    assert.deepEqual(await run(Serializer.Library, 'generate', options), library);
    await checkRaw('generate', options, table);
  });
});

describe('empty answers and empty batches', () => {
  const empties = [
    ['no message at all', 'empty', {}],
    ['a schema and no batch', 'table', { columns: [{ name: 'x', type: 'Int32', values: [] }] }],
    // The shared test data may be absent from a checkout; the other two cases still run.
    ...(existsSync(goldenPath('generated_primitive_no_batches'))
      ? [['a golden stream without batches', 'golden', { file: 'generated_primitive_no_batches' }]]
      : []),
  ];

  test('an answer without record batches closes at the first read, for every serializer', async () => {
    for (const [what, name, options] of empties) {
      for (const serializer of Object.keys(clients)) {
        const reader = clients[serializer].query({ database: 'db', query: scenarioQuery(name, options) }).getReader();
        assert.deepEqual(await reader.read(), { done: true, value: undefined }, `${what}, ${serializer}`);
      }
    }
  });

  test('a batch without rows: a chunk under Raw, nothing under Unsafe and Library', async () => {
    const table = new A.Table({ x: A.vectorFromArray([1, 2, 3], new A.Int32()), s: A.vectorFromArray(['a', null, 'c'], new A.Utf8()) });
    const [batch] = table.batches;
    const bytes = encodeStream(table.schema, [batch.slice(0, 2), batch.slice(2, 2), batch.slice(2, 3)]);
    const options = { base64: Buffer.from(bytes).toString('base64') };
    const rows = [{ x: 1, s: 'a' }, { x: 2, s: null }, { x: 3, s: 'c' }];
    assert.deepEqual(await run(Serializer.Unsafe, 'ipc', options), rows);
    assert.deepEqual(await run(Serializer.Library, 'ipc', options), rows);
    const chunks = await run(Serializer.Raw, 'ipc', options);
    assert.deepEqual(chunks.map((c) => readTable(c).numRows), [2, 0, 1]);
    assert.deepEqual(framing(chunks[1]), ['schema', 'recordBatch']);
  });
});

describe('errors inside the answer', () => {
  test('an element that does not decode yields nothing; the batches after it still arrive', async () => {
    for (const kind of ['header', 'body', 'protobuf']) {
      const options = { before: 2, after: 3, batchSize: 7, kind };
      const { table, library, unsafe } = expectedItems('error-mid', options);
      assert.equal(table.batches.length, 5);
      assert.deepEqual(await run(Serializer.Unsafe, 'error-mid', options), unsafe, kind);
      assert.deepEqual(await run(Serializer.Library, 'error-mid', options), library, kind);
      await checkRaw('error-mid', options, table);
    }
  });

  test('an error status at the end of the answer closes the stream normally after every item', async () => {
    const options = { batches: 3, batchSize: 50, code: 'INTERNAL', message: 'stream failed' };
    const { table, library, unsafe } = expectedItems('error-end', options);
    assert.deepEqual(await run(Serializer.Unsafe, 'error-end', options), unsafe);
    assert.deepEqual(await run(Serializer.Library, 'error-end', options), library);
    await checkRaw('error-end', options, table);
  });
});

describe('a DoGet that fails', () => {
  const statuses = [
    ['INVALID_ARGUMENT', 'bad query'],
    ['NOT_FOUND', 'database "db" not found'],
    ['UNAUTHENTICATED', 'no token'],
    ['PERMISSION_DENIED', 'é and "quotes"'],
    ['INTERNAL', ''],
  ];

  test('throws GenericFailure with the status name and the server message, then the client goes on', async () => {
    for (const serializer of Object.keys(clients)) {
      for (const [code, message] of statuses) {
        const payload = { database: 'db', query: scenarioQuery('error-status', { code, message }) };
        assert.throws(
          () => clients[serializer].query(payload),
          (error) => {
            assert.ok(error instanceof Error);
            assert.equal(error.code, 'GenericFailure');
            assert.ok(error.message.includes(code), error.message);
            assert.ok(error.message.includes(message), error.message);
            return true;
          },
        );
        const record = await server.call('lastCall');
        assert.equal(record.status.name, code);
      }
      assert.equal((await run(serializer, 'generate', { batches: 1, batchSize: 5 })).length, serializer === Serializer.Raw ? 1 : 5);
    }
  });

  test('a server that has gone away after construction: query throws', async () => {
    const gone = await startServer('flight');
    const client = new MorvexDbClient(gone.address);
    assert.equal((await readAll(client.query({ database: 'db', query: scenarioQuery('generate', { batchSize: 3 }) }))).length, 3);
    await gone.stop();
    assert.throws(() => client.query({ database: 'db', query: 'q' }), (error) => error.code === 'GenericFailure' && /UNAVAILABLE/.test(error.message));
  });
});
