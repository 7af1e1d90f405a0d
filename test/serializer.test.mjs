// The JavaScript form of the serializers' items, through the test-only serializer probe: batches
// are written with apache-arrow, decoded by our Arrow layer, converted, and made into JavaScript
// values by the item converters that the query streams use.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as A from 'apache-arrow';

import { loadTestAddon } from './support/test-addon.mjs';

const probe = loadTestAddon('serializer_probe');

// A column of `type` over raw values (a typed array) with optional validity (1 valid, 0 null);
// `length` for layouts of several words per value.
function column(type, data, valid, length = valid ? valid.length : data.length) {
  let nullBitmap;
  if (valid) {
    nullBitmap = new Uint8Array(Math.ceil(length / 8));
    valid.forEach((v, i) => { if (v) nullBitmap[i >> 3] |= 1 << (i & 7); });
  }
  return A.makeVector(A.makeData({ type, length, data, nullBitmap, nullCount: valid ? valid.filter((v) => !v).length : 0 }));
}

const ipc = (columns) => A.tableToIPC(new A.Table(columns), 'stream');
const ipcOfBatches = (...tables) => {
  const batches = tables.flatMap((t) => t.batches);
  return A.tableToIPC(new A.Table(batches), 'stream');
};
const text = (values) => A.vectorFromArray(values, new A.Utf8());
const library = (columns) => probe.libraryRows(ipc(columns));
const unsafe = (columns) => probe.unsafeRows(ipc(columns));

test('unsafe rows: integers within 2^53 - 1 are numbers, beyond are BigInts, floats are numbers', () => {
  const rows = unsafe({
    i: A.vectorFromArray(
      [9007199254740991n, -9007199254740991n, 9007199254740992n, -9007199254740992n, -9223372036854775808n],
      new A.Int64(),
    ),
    u: A.vectorFromArray([18446744073709551615n, 1n, 0n, 9007199254740991n, 9007199254740992n], new A.Uint64()),
    f: A.vectorFromArray([1.5, 2, -0, NaN, Infinity], new A.Float64()),
  });
  assert.deepEqual(rows.map((r) => r.i), [9007199254740991, -9007199254740991, 9007199254740992n, -9007199254740992n, -9223372036854775808n]);
  assert.deepEqual(rows.map((r) => r.u), [18446744073709551615n, 1, 0, 9007199254740991, 9007199254740992n]);
  assert.deepEqual(rows.map((r) => r.f), [1.5, 2, -0, null, null]);
  assert.equal(typeof rows[1].f, 'number');
});

test('library rows: UInt64 cells are always BigInts, Int64 and Date64 cells always numbers', () => {
  const rows = library({
    u: A.vectorFromArray([0n, 18446744073709551615n], new A.Uint64()),
    i: A.vectorFromArray([9007199254740993n, -9223372036854775808n], new A.Int64()),
    d: column(new A.DateMillisecond(), new BigInt64Array([9007199254740993n, -1n])),
    u32: A.vectorFromArray([4294967295, 0], new A.Uint32()),
    i8: A.vectorFromArray([-128, 127], new A.Int8()),
    d32: column(new A.DateDay(), new Int32Array([-1, 0])),
  });
  assert.deepEqual(rows, [
    { u: 0n, i: 9007199254740992, d: 9007199254740992, u32: 4294967295, i8: -128, d32: -1 },
    { u: 18446744073709551615n, i: -9223372036854775808, d: -1, u32: 0, i8: 127, d32: 0 },
  ]);
});

test('Float32 0.1 widens exactly; Float16 cells give their exact values', () => {
  const f32 = A.vectorFromArray([0.1], new A.Float32());
  assert.equal(library({ f: f32 })[0].f, 0.10000000149011612);
  assert.equal(unsafe({ f: f32 })[0].f, 0.10000000149011612);

  const bits = [0x3c00, 0x7bff, 0x3555, 0x0001, 0x8000, 0x7c00, 0xfc00, 0x7e00];
  const halves = library({ h: column(new A.Float16(), new Uint16Array(bits)) }).map((r) => r.h);
  assert.deepEqual(halves, [1, 65504, 0.333251953125, 5.960464477539063e-8, -0, Infinity, -Infinity, NaN]);
  assert.ok(Object.is(halves[4], -0));
  const unsafeHalves = unsafe({ h: column(new A.Float16(), new Uint16Array(bits)) }).map((r) => r.h);
  assert.deepEqual(unsafeHalves, [1, 65504, 0.333251953125, 5.960464477539063e-8, -0, null, null, null]);
});

test('library rows: times, timestamps and durations as "<count>_<unit>" with the micro sign', () => {
  const rows = library({
    ts: column(new A.Timestamp(A.TimeUnit.MILLISECOND, '+01:00'), new BigInt64Array([1700000000000n, 0n]), [1, 0]),
    t32: column(new A.Time(A.TimeUnit.SECOND, 32), new Int32Array([-5, 0])),
    t64: column(new A.Time(A.TimeUnit.MICROSECOND, 64), new BigInt64Array([5n, 1n])),
    dur: column(new A.Duration(A.TimeUnit.NANOSECOND), new BigInt64Array([-1n, 2n])),
  });
  assert.deepEqual(rows, [
    { ts: '1700000000000_ms', t32: '-5_s', t64: '5_\u00b5s', dur: '-1_ns' },
    { ts: null, t32: '0_s', t64: '1_\u00b5s', dur: '2_ns' },
  ]);
  assert.equal(Buffer.from(rows[0].t64).toString('hex'), '355fc2b573'); // U+00B5, not U+03BC
});

test('null cells are present properties with the value null', () => {
  const columns = { a: A.vectorFromArray([1, null], new A.Int32()), n: A.vectorFromArray([null, null], new A.Null()) };
  for (const rows of [library(columns), unsafe(columns)]) {
    assert.ok(Object.hasOwn(rows[1], 'a'));
    assert.equal(rows[1].a, null);
    assert.deepEqual(rows.map((r) => r.n), [null, null]);
  }
});

test('lists: nulls inside and outside, unsupported elements, fixed-size lists, nested lists', () => {
  const ints = A.vectorFromArray([[1, null, 3], null, []], new A.List(new A.Field('item', new A.Int32(), true)));
  const int8s = A.vectorFromArray([[1, null]], new A.List(new A.Field('item', new A.Int8(), true)));
  const nested = A.vectorFromArray(
    [[[1], null, [2, 3]]],
    new A.List(new A.Field('item', new A.List(new A.Field('item', new A.Int32(), true)), true)),
  );
  const fixed = A.vectorFromArray([[1.5, 2], null], new A.FixedSizeList(2, new A.Field('item', new A.Float64(), true)));
  assert.deepEqual(library({ ints }).map((r) => r.ints), [[1, null, 3], null, []]);
  assert.deepEqual(library({ int8s })[0].int8s, ['<unsupported type>', null]);
  assert.deepEqual(library({ nested })[0].nested, ['<unsupported type>', null, '<unsupported type>']);
  assert.deepEqual(library({ fixed }).map((r) => r.fixed), [[1.5, 2], null]);
  assert.deepEqual(unsafe({ ints }).map((r) => r.ints), [[1, null, 3], null, []]);
  assert.deepEqual(unsafe({ nested })[0].nested, [[1], null, [2, 3]]);
  assert.deepEqual(unsafe({ fixed }).map((r) => r.fixed), [[1.5, 2], null]);
});

test('property order: column order in library rows, key byte order in unsafe rows', () => {
  const columns = { b: text(['1']), a: text(['2']), B: text(['3']), ab: text(['4']) };
  assert.deepEqual(Object.keys(library(columns)[0]), ['b', 'a', 'B', 'ab']);
  assert.deepEqual(Object.keys(unsafe(columns)[0]), ['B', 'a', 'ab', 'b']);
});

test('repeated column names keep the later column once', () => {
  const schema = new A.Schema([new A.Field('a', new A.Int32()), new A.Field('b', new A.Utf8()), new A.Field('a', new A.Int32())]);
  const data = A.makeData({
    type: new A.Struct(schema.fields),
    length: 1,
    children: [
      A.vectorFromArray([1], new A.Int32()).data[0],
      text(['x']).data[0],
      A.vectorFromArray([2], new A.Int32()).data[0],
    ],
  });
  const bytes = A.tableToIPC(new A.Table([new A.RecordBatch(schema, data)]), 'stream');
  assert.deepEqual(probe.libraryRows(bytes), [{ a: 2, b: 'x' }]);
  assert.deepEqual(Object.keys(probe.libraryRows(bytes)[0]), ['a', 'b']);
  assert.deepEqual(probe.unsafeRows(bytes), [{ a: 2, b: 'x' }]);
});

test('names from the server are plain own properties, "__proto__" included', () => {
  const columns = { ['__proto__']: text(['p']), constructor: text(['c']) };
  for (const rows of [library(columns), unsafe(columns)]) {
    assert.equal(Object.getPrototypeOf(rows[0]), Object.prototype);
    assert.ok(Object.hasOwn(rows[0], '__proto__'));
    assert.equal(Object.getOwnPropertyDescriptor(rows[0], '__proto__').value, 'p');
  }
});

test('wide rows keep every column in order', () => {
  const columns = {};
  for (let i = 0; i < 200; i++) columns[`c${String(i).padStart(3, '0')}`] = A.vectorFromArray([i], new A.Int32());
  for (const rows of [library(columns), unsafe(columns)]) {
    assert.deepEqual(Object.keys(rows[0]), Object.keys(columns));
    assert.equal(rows[0].c199, 199);
  }
});

test('a batch with rows and no columns gives empty objects', () => {
  const batch = new A.RecordBatch(new A.Schema([]), A.makeData({ type: new A.Struct([]), length: 3, children: [] }));
  const bytes = A.tableToIPC(new A.Table([batch]), 'stream');
  assert.deepEqual(probe.libraryRows(bytes), [{}, {}, {}]);
  assert.deepEqual(probe.unsafeRows(bytes), [{}, {}, {}]);
});

test('unsafe rows: decimals, dictionaries of text, structs and maps', () => {
  // Decimal128 values as four little-endian 32-bit words each.
  const words = (values) => new Uint32Array(values.flatMap((v) => {
    const u = BigInt.asUintN(128, v);
    return [0, 1, 2, 3].map((k) => Number((u >> BigInt(32 * k)) & 0xffffffffn));
  }));
  const dictionary = A.vectorFromArray(['x', 'y', null, 'x'], new A.Dictionary(new A.Utf8(), new A.Int16()));
  const struct = A.vectorFromArray([{ b: 1, a: 'p' }, null], new A.Struct([new A.Field('b', new A.Int32()), new A.Field('a', new A.Utf8())]));
  const rows = unsafe({
    d2: column(new A.Decimal(2, 10, 128), words([12345n, 0n]), undefined, 2),
    d3: column(new A.Decimal(3, 10, 128), words([-5n, 1n]), undefined, 2),
    dn: column(new A.Decimal(-2, 10, 128), words([-7n, 0n]), undefined, 2),
    dict: dictionary.slice(0, 2),
    s: struct,
  });
  assert.deepEqual(rows, [
    { d2: '123.45', d3: '-0.005', dict: 'x', dn: '-700', s: { a: 'p', b: 1 } },
    { d2: '0.00', d3: '0.001', dict: 'y', dn: '0', s: null },
  ]);
  assert.deepEqual(Object.keys(rows[0].s), ['a', 'b']);

  const mapType = new A.Map_(new A.Field('entries', new A.Struct([
    new A.Field('key', new A.Utf8(), false), new A.Field('value', new A.Int32(), true)]), false));
  const maps = A.vectorFromArray([new Map([['b', 1], ['a', 2], ['b', 3]]), null, new Map()], mapType);
  const mapRows = unsafe({ m: maps });
  assert.deepEqual(mapRows.map((r) => r.m), [{ a: 2, b: 3 }, null, {}]);
  assert.deepEqual(Object.keys(mapRows[0].m), ['a', 'b']);
  // In library rows these types are unsupported.
  assert.deepEqual(library({ m: maps, dict: dictionary.slice(0, 3) }).map((r) => [r.m, r.dict])[0], ['<unsupported type>', '<unsupported type>']);
});

test('unsafe rows: a refused batch yields nothing, the batches around it yield theirs', () => {
  const at = (zone) => unsafe({ t: column(new A.Timestamp(A.TimeUnit.SECOND, zone), new BigInt64Array([1n])) });
  assert.deepEqual(at('UTC'), [{ t: 1 }]);
  assert.deepEqual(at('utc'), [{ t: 1 }]);
  assert.deepEqual(at('+00:00'), []);

  const binary = (cells) => new A.Table({ b: A.vectorFromArray(cells, new A.Binary()) });
  const bytes = ipcOfBatches(binary([null]), binary([null, new Uint8Array([1])]), binary([null, null]));
  assert.deepEqual(probe.unsafeRows(bytes), [{ b: null }, { b: null }, { b: null }]);
});

test('the item converters feed a ReadableStream through the stream glue', async () => {
  const bytes = ipc({ a: A.vectorFromArray([1, 2, 3], new A.Int32()), s: text(['x', 'y', null]) });
  for (const kind of ['library', 'unsafe']) {
    const stream = probe.stream(kind, bytes);
    assert.ok(stream instanceof ReadableStream);
    const rows = [];
    for await (const row of stream) rows.push(row);
    assert.deepEqual(rows, [{ a: 1, s: 'x' }, { a: 2, s: 'y' }, { a: 3, s: null }]);
  }
});

test('an IPC chunk becomes a Buffer with exactly its bytes', () => {
  const bytes = new Uint8Array(100000).map((_, i) => i & 0xff);
  const chunk = probe.chunkBuffer(bytes);
  assert.ok(Buffer.isBuffer(chunk));
  assert.equal(chunk.length, bytes.length);
  assert.equal(chunk.byteOffset, 0);
  assert.deepEqual(new Uint8Array(chunk), bytes);
  assert.equal(probe.chunkBuffer(new Uint8Array(0)).length, 0);
  // Many chunks, each freed by its finalizer once collected.
  for (let i = 0; i < 200; i++) probe.chunkBuffer(bytes);
  globalThis.gc?.();
});

test('raw chunks are complete IPC streams that read back to the same batch', (t) => {
  const table = new A.Table({ a: A.vectorFromArray([1, null, 3], new A.Int32()), s: text(['x', null, 'zz']) });
  let chunks;
  try {
    chunks = probe.rawChunks(A.tableToIPC(table, 'stream'));
  } catch (e) {
    if (/not implemented/.test(e.message)) return t.skip('the IPC writer is not there yet');
    throw e;
  }
  assert.equal(chunks.length, 1);
  assert.ok(Buffer.isBuffer(chunks[0]));
  const back = A.tableFromIPC(chunks[0]);
  assert.deepEqual(back.toArray().map((r) => r.toJSON()), table.toArray().map((r) => r.toJSON()));
  assert.deepEqual(probe.unsafeRows(chunks[0]), probe.unsafeRows(A.tableToIPC(table, 'stream')));
});
