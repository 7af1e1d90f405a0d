// Arrow helpers of the test peers, built on apache-arrow: IPC streams split into messages and
// joined back, columns of any supported type built from plain values, and the generated rows.
//
// Messages. `splitIpcStream(bytes)` gives `[{ type, header, body }]` for every message of an IPC
// stream up to its end marker: `type` is "schema", "dictionary", "recordBatch" or "other"; `header`
// is the message flatbuffer as it stands in the stream (its padding included, no continuation marker
// and no length prefix), `body` the `bodyLength` bytes that follow it. These are the data_header and
// data_body of one FlightData. `joinIpcMessages(messages)` is the reverse: a complete IPC stream
// (continuation marker, padded length, header, body, end marker) that apache-arrow can read.
//
// Types are written as text: `Int64`, `Timestamp<ns, UTC>`, `List<Int32>`, `Struct<a: Int32, b: Utf8>`,
// `Map<Utf8, Float64>`, `Dictionary<Utf8, Int16>` (value type, then index type, Int32 by default),
// `Decimal<38, 10>` (precision, scale, then the bit width 32, 64, 128 (default) or 256),
// `FixedSizeBinary<4>`, `FixedSizeList<2, Float32>`, `Interval<MonthDayNano>`. The full list:
//   Null, Bool, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float16, Float32, Float64,
//   Utf8, LargeUtf8, Utf8View, Binary, LargeBinary, BinaryView, FixedSizeBinary<n>, Date32, Date64,
//   Time32<s|ms>, Time64<us|ns>, Timestamp<unit[, zone]>, Duration<unit>,
//   Interval<YearMonth|DayTime|MonthDayNano>, Decimal<p, s[, bits]>, List<T>, LargeList<T>,
//   FixedSizeList<n, T>, Struct<name: T, ...>, Map<K, V>, Dictionary<V[, I]>
// where unit is s, ms, us or ns, and a struct member name may be double-quoted. Unions are not
// offered (the golden streams have them). Every field is nullable.
//
// Values are the stored values, never converted through dates: null or undefined is a null slot;
// 64-bit integers, Date64, Time64, Timestamp and Duration take a number, a BigInt or a decimal
// string of the stored integer (so Timestamp<ns> takes nanoseconds); floats take a number or the
// strings "NaN", "Infinity", "-Infinity"; Date32 takes days; Decimal takes the unscaled integer
// (number, BigInt or string: "12345" is 123.45 at scale 2); Utf8 takes a string; Binary takes a
// Uint8Array, an array of byte values or a string (its UTF-8 bytes); Interval YearMonth takes months,
// DayTime [days, milliseconds], MonthDayNano [months, days, nanoseconds]; List and FixedSizeList take
// arrays; Struct takes an object; Map takes an array of [key, value] pairs, a Map or an object;
// Dictionary takes the decoded value (the dictionary is built from the distinct values in order of
// first appearance).
//
// Generated rows (`generatedBatches`, `generatedRow`): row r of a generated answer has
//   time Timestamp<ns> = 1_700_000_000_000_000_000 + r * 1_000_000 (one millisecond apart),
//   host Utf8 = "host-" + (r % 10), region Utf8 = ["us-east", "us-west", "eu-central", "ap-south"][r % 4],
//   usage Float64 = (r % 1000) / 10, temperature Float64 = 20 + (r % 17) * 0.5,
//   count Int64 = r, ok Bool = r % 3 !== 0; no nulls.
import * as A from 'apache-arrow';
import { Message } from 'apache-arrow/ipc/metadata/message';

const encoder = new TextEncoder();

// ---------------------------------------------------------------------------------------------
// IPC stream messages

const MESSAGE_TYPES = { 1: 'schema', 2: 'dictionary', 3: 'recordBatch' };

export function splitIpcStream(input) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const messages = [];
  let pos = 0;
  while (pos + 4 <= bytes.length) {
    let length = view.getInt32(pos, true);
    pos += 4;
    if (length === -1) {
      if (pos + 4 > bytes.length) break;
      length = view.getInt32(pos, true);
      pos += 4;
    }
    if (length <= 0) break;
    if (pos + length > bytes.length) throw new Error(`IPC stream truncated in a message header at ${pos}`);
    const header = bytes.subarray(pos, pos + length);
    pos += length;
    const message = Message.decode(header);
    const bodyLength = Number(message.bodyLength);
    if (pos + bodyLength > bytes.length) throw new Error(`IPC stream truncated in a message body at ${pos}`);
    messages.push({ type: MESSAGE_TYPES[message.headerType] ?? 'other', header, body: bytes.subarray(pos, pos + bodyLength) });
    pos += bodyLength;
  }
  return messages;
}

const pad8 = (n) => (n + 7) & ~7;

export function joinIpcMessages(messages) {
  let total = 8;
  for (const { header, body } of messages) total += 8 + pad8(header.length) + pad8(body?.length ?? 0);
  const out = new Uint8Array(total);
  const view = new DataView(out.buffer);
  let pos = 0;
  for (const { header, body } of messages) {
    view.setInt32(pos, -1, true);
    view.setInt32(pos + 4, pad8(header.length), true);
    out.set(header, pos + 8);
    pos += 8 + pad8(header.length);
    if (body?.length) out.set(body, pos);
    pos += pad8(body?.length ?? 0);
  }
  view.setInt32(pos, -1, true);
  view.setInt32(pos + 4, 0, true);
  return out;
}

export function encodeStream(schema, batches) {
  const writer = new A.RecordBatchStreamWriter();
  writer.reset(undefined, schema);
  for (const batch of batches) writer.write(batch);
  writer.finish();
  return writer.toUint8Array(true);
}

export const encodeMessages = (schema, batches) => splitIpcStream(encodeStream(schema, batches));

export const readTable = (bytes) => A.tableFromIPC(bytes);

// ---------------------------------------------------------------------------------------------
// Type text

function splitTopLevel(text) {
  const parts = [];
  let depth = 0;
  let quoted = false;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') quoted = !quoted;
    else if (quoted) continue;
    else if (c === '<') depth++;
    else if (c === '>') depth--;
    else if (c === ',' && depth === 0) {
      parts.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  const last = text.slice(start).trim();
  if (last || parts.length) parts.push(last);
  return parts;
}

const TIME_UNITS = {
  s: A.TimeUnit.SECOND,
  second: A.TimeUnit.SECOND,
  ms: A.TimeUnit.MILLISECOND,
  millisecond: A.TimeUnit.MILLISECOND,
  us: A.TimeUnit.MICROSECOND,
  microsecond: A.TimeUnit.MICROSECOND,
  ns: A.TimeUnit.NANOSECOND,
  nanosecond: A.TimeUnit.NANOSECOND,
};

const SIMPLE_TYPES = {
  Null: () => new A.Null(),
  Bool: () => new A.Bool(),
  Int8: () => new A.Int8(),
  Int16: () => new A.Int16(),
  Int32: () => new A.Int32(),
  Int64: () => new A.Int64(),
  Uint8: () => new A.Uint8(),
  Uint16: () => new A.Uint16(),
  Uint32: () => new A.Uint32(),
  Uint64: () => new A.Uint64(),
  Float16: () => new A.Float16(),
  Float32: () => new A.Float32(),
  Float64: () => new A.Float64(),
  Utf8: () => new A.Utf8(),
  LargeUtf8: () => new A.LargeUtf8(),
  Utf8View: () => new A.Utf8View(),
  Binary: () => new A.Binary(),
  LargeBinary: () => new A.LargeBinary(),
  BinaryView: () => new A.BinaryView(),
  Date32: () => new A.DateDay(),
  Date64: () => new A.DateMillisecond(),
};

function unitOf(text, what) {
  const unit = TIME_UNITS[text?.trim()];
  if (unit === undefined) throw new Error(`unknown time unit "${text}" in ${what}`);
  return unit;
}

function unquote(text) {
  const t = text.trim();
  return t.length >= 2 && t.startsWith('"') && t.endsWith('"') ? t.slice(1, -1) : t;
}

export function parseType(text) {
  if (text instanceof A.DataType) return text;
  const match = /^\s*([A-Za-z][A-Za-z0-9]*)\s*(?:<([\s\S]*)>)?\s*$/.exec(String(text));
  if (!match) throw new Error(`cannot read the type "${text}"`);
  const [, name, inner] = match;
  const args = inner === undefined ? [] : splitTopLevel(inner);
  const want = (n, m = n) => {
    if (args.length < n || args.length > m) throw new Error(`${name} takes ${n === m ? n : `${n} to ${m}`} argument(s): "${text}"`);
  };
  if (SIMPLE_TYPES[name]) {
    want(0);
    return SIMPLE_TYPES[name]();
  }
  switch (name) {
    case 'FixedSizeBinary':
      want(1);
      return new A.FixedSizeBinary(Number(args[0]));
    case 'Time32':
    case 'Time64':
    case 'Time': {
      want(1);
      const unit = unitOf(args[0], text);
      return new A.Time(unit, unit === A.TimeUnit.SECOND || unit === A.TimeUnit.MILLISECOND ? 32 : 64);
    }
    case 'Timestamp':
      want(1, 2);
      return new A.Timestamp(unitOf(args[0], text), args[1] === undefined ? null : unquote(args[1]));
    case 'Duration':
      want(1);
      return new A.Duration(unitOf(args[0], text));
    case 'Interval': {
      want(1);
      const unit = { YearMonth: A.IntervalUnit.YEAR_MONTH, DayTime: A.IntervalUnit.DAY_TIME, MonthDayNano: A.IntervalUnit.MONTH_DAY_NANO }[args[0]];
      if (unit === undefined) throw new Error(`unknown interval unit in "${text}"`);
      return new A.Interval(unit);
    }
    case 'Decimal':
      want(2, 3);
      return new A.Decimal(Number(args[1]), Number(args[0]), args[2] === undefined ? 128 : Number(args[2]));
    case 'List':
      want(1);
      return new A.List(new A.Field('item', parseType(args[0]), true));
    case 'LargeList':
      want(1);
      return new A.LargeList(new A.Field('item', parseType(args[0]), true));
    case 'FixedSizeList':
      want(2);
      return new A.FixedSizeList(Number(args[0]), new A.Field('item', parseType(args[1]), true));
    case 'Struct':
      return new A.Struct(
        args.map((arg) => {
          const colon = arg.startsWith('"') ? arg.indexOf(':', arg.indexOf('"', 1)) : arg.indexOf(':');
          if (colon < 0) throw new Error(`a Struct member needs "name: Type": "${arg}"`);
          return new A.Field(unquote(arg.slice(0, colon)), parseType(arg.slice(colon + 1)), true);
        }),
      );
    case 'Map':
      want(2);
      return new A.Map_(
        new A.Field(
          'entries',
          new A.Struct([new A.Field('key', parseType(args[0]), false), new A.Field('value', parseType(args[1]), true)]),
          false,
        ),
      );
    case 'Dictionary':
      want(1, 2);
      return new A.Dictionary(parseType(args[0]), args[1] === undefined ? new A.Int32() : parseType(args[1]));
    default:
      throw new Error(`unknown type "${name}" in "${text}"`);
  }
}

// ---------------------------------------------------------------------------------------------
// Columns from plain values

function validity(values) {
  let nullCount = 0;
  for (const v of values) if (v == null) nullCount++;
  if (nullCount === 0) return { nullCount, nullBitmap: undefined };
  const nullBitmap = new Uint8Array(pad8((values.length + 7) >> 3));
  values.forEach((v, i) => {
    if (v != null) nullBitmap[i >> 3] |= 1 << (i & 7);
  });
  return { nullCount, nullBitmap };
}

const toBigInt = (v) => (typeof v === 'bigint' ? v : BigInt(typeof v === 'number' ? Math.trunc(v) : String(v)));
const toFloat = (v) => (typeof v === 'number' ? v : Number(v));
const toBytes = (v) => (v instanceof Uint8Array ? v : typeof v === 'string' ? encoder.encode(v) : Uint8Array.from(v));

function fixedWidth(type, values, convert) {
  const data = new type.ArrayType(values.length * (type.stride ?? 1));
  values.forEach((v, i) => {
    if (v != null) data[i] = convert(v);
  });
  return data;
}

function variableWidth(values, bytesOf, large) {
  const parts = values.map((v) => (v == null ? new Uint8Array(0) : bytesOf(v)));
  const offsets = large ? new BigInt64Array(values.length + 1) : new Int32Array(values.length + 1);
  let total = 0;
  parts.forEach((p, i) => {
    total += p.length;
    offsets[i + 1] = large ? BigInt(total) : total;
  });
  const data = new Uint8Array(total);
  let pos = 0;
  for (const p of parts) {
    data.set(p, pos);
    pos += p.length;
  }
  return { valueOffsets: offsets, data };
}

function utf8Column(values, large) {
  const offsets = large ? new BigInt64Array(values.length + 1) : new Int32Array(values.length + 1);
  const texts = values.map((v) => (v == null ? '' : String(v)));
  let total = 0;
  for (let i = 0; i < texts.length; i++) {
    total += Buffer.byteLength(texts[i]);
    offsets[i + 1] = large ? BigInt(total) : total;
  }
  const data = Buffer.alloc(total);
  let pos = 0;
  for (const text of texts) pos += data.write(text, pos);
  return { valueOffsets: offsets, data: new Uint8Array(data.buffer, data.byteOffset, total) };
}

function writeTwosComplement(words, index, wordCount, value) {
  let v = toBigInt(value);
  const mask = 0xffffffffn;
  if (v < 0n) v += 1n << BigInt(wordCount * 32);
  for (let w = 0; w < wordCount; w++) {
    words[index * wordCount + w] = Number(v & mask);
    v >>= 32n;
  }
}

function entriesOf(v) {
  if (v instanceof Map) return [...v.entries()];
  if (Array.isArray(v)) return v;
  return Object.entries(v);
}

export function buildData(typeOrText, values) {
  const type = parseType(typeOrText);
  const length = values.length;
  const { nullCount, nullBitmap } = validity(values);
  const base = { type, length, nullCount, nullBitmap };
  switch (type.typeId) {
    case A.Type.Null:
      return A.makeData({ type, length, nullCount: length });
    case A.Type.Bool: {
      const data = new Uint8Array(pad8((length + 7) >> 3));
      values.forEach((v, i) => {
        if (v) data[i >> 3] |= 1 << (i & 7);
      });
      return A.makeData({ ...base, data });
    }
    case A.Type.Int:
    case A.Type.Date:
    case A.Type.Time:
    case A.Type.Timestamp:
    case A.Type.Duration: {
      const wide = type.ArrayType === BigInt64Array || type.ArrayType === BigUint64Array;
      return A.makeData({ ...base, data: fixedWidth(type, values, wide ? toBigInt : (v) => Number(v)) });
    }
    case A.Type.Float: {
      const convert = type.precision === A.Precision.HALF ? (v) => A.util.float64ToUint16(toFloat(v)) : toFloat;
      return A.makeData({ ...base, data: fixedWidth(type, values, convert) });
    }
    case A.Type.Decimal: {
      const words = type.bitWidth / 32;
      const data = new Uint32Array(length * words);
      values.forEach((v, i) => {
        if (v != null) writeTwosComplement(data, i, words, v);
      });
      return A.makeData({ ...base, data });
    }
    case A.Type.Interval: {
      if (type.unit === A.IntervalUnit.YEAR_MONTH) return A.makeData({ ...base, data: fixedWidth(type, values, Number) });
      const pairs = type.unit === A.IntervalUnit.DAY_TIME;
      const data = new Int32Array(length * (pairs ? 2 : 4));
      const view = new DataView(data.buffer);
      values.forEach((v, i) => {
        if (v == null) return;
        if (pairs) {
          data[i * 2] = Number(v[0]);
          data[i * 2 + 1] = Number(v[1]);
        } else {
          view.setInt32(i * 16, Number(v[0]), true);
          view.setInt32(i * 16 + 4, Number(v[1]), true);
          view.setBigInt64(i * 16 + 8, toBigInt(v[2]), true);
        }
      });
      return A.makeData({ ...base, data });
    }
    case A.Type.Utf8:
    case A.Type.LargeUtf8:
      return A.makeData({ ...base, ...utf8Column(values, type.typeId === A.Type.LargeUtf8) });
    case A.Type.Binary:
    case A.Type.LargeBinary:
      return A.makeData({ ...base, ...variableWidth(values, toBytes, type.typeId === A.Type.LargeBinary) });
    case A.Type.Utf8View:
    case A.Type.BinaryView:
      return A.vectorFromArray(
        values.map((v) => (v == null ? null : type.typeId === A.Type.Utf8View ? String(v) : toBytes(v))),
        type,
      ).data[0];
    case A.Type.FixedSizeBinary: {
      const data = new Uint8Array(length * type.byteWidth);
      values.forEach((v, i) => {
        if (v == null) return;
        const bytes = toBytes(v);
        if (bytes.length !== type.byteWidth) throw new Error(`FixedSizeBinary<${type.byteWidth}> value of ${bytes.length} bytes`);
        data.set(bytes, i * type.byteWidth);
      });
      return A.makeData({ ...base, data });
    }
    case A.Type.List:
    case A.Type.LargeList:
    case A.Type.Map: {
      const large = type.typeId === A.Type.LargeList;
      const lists = values.map((v) => (v == null ? [] : type.typeId === A.Type.Map ? entriesOf(v) : [...v]));
      const offsets = large ? new BigInt64Array(length + 1) : new Int32Array(length + 1);
      let total = 0;
      lists.forEach((l, i) => {
        total += l.length;
        offsets[i + 1] = large ? BigInt(total) : total;
      });
      const flat = lists.flat(1);
      const childType = type.children[0].type;
      const child =
        type.typeId === A.Type.Map
          ? buildData(childType, flat.map(([key, value]) => ({ key, value })))
          : buildData(childType, flat);
      return A.makeData({ ...base, valueOffsets: offsets, child });
    }
    case A.Type.FixedSizeList: {
      const n = type.listSize;
      const flat = [];
      for (const v of values) {
        if (v == null) for (let k = 0; k < n; k++) flat.push(null);
        else {
          if (v.length !== n) throw new Error(`FixedSizeList<${n}> value of length ${v.length}`);
          flat.push(...v);
        }
      }
      return A.makeData({ ...base, child: buildData(type.children[0].type, flat) });
    }
    case A.Type.Struct: {
      const children = type.children.map((f) => buildData(f.type, values.map((v) => (v == null ? null : v[f.name]))));
      return A.makeData({ ...base, children });
    }
    case A.Type.Dictionary: {
      const keys = new Map();
      const distinct = [];
      const keyOf = (v) => (typeof v === 'object' ? JSON.stringify(v, (_, x) => (typeof x === 'bigint' ? `${x}n` : x)) : `${typeof v}:${v}`);
      const indices = values.map((v) => {
        if (v == null) return null;
        const key = keyOf(v);
        if (!keys.has(key)) {
          keys.set(key, distinct.length);
          distinct.push(v);
        }
        return keys.get(key);
      });
      const dictionary = A.makeVector(buildData(type.dictionary, distinct));
      const wide = type.indices.bitWidth === 64;
      const data = new type.indices.ArrayType(length);
      indices.forEach((k, i) => {
        if (k != null) data[i] = wide ? BigInt(k) : k;
      });
      return A.makeData({ ...base, data, dictionary });
    }
    default:
      throw new Error(`no column builder for ${type}`);
  }
}

// columns: [{ name, type, values }] (type as text or an apache-arrow DataType).
export function columnsToBatches(columns, { batchSize } = {}) {
  const fields = columns.map((c) => new A.Field(c.name, parseType(c.type), c.nullable ?? true));
  const schema = new A.Schema(fields);
  const rows = columns.length ? columns[0].values.length : 0;
  for (const c of columns) if (c.values.length !== rows) throw new Error(`column "${c.name}" has ${c.values.length} values, not ${rows}`);
  const size = batchSize && batchSize > 0 ? batchSize : Math.max(rows, 1);
  const batches = [];
  for (let start = 0; start < rows; start += size) {
    const end = Math.min(rows, start + size);
    const children = columns.map((c, i) => buildData(fields[i].type, c.values.slice(start, end)));
    batches.push(new A.RecordBatch(schema, A.makeData({ type: new A.Struct(fields), length: end - start, nullCount: 0, children })));
  }
  return { schema, batches };
}

function inferType(values) {
  const v = values.find((x) => x != null);
  if (typeof v === 'bigint') return 'Int64';
  if (typeof v === 'boolean') return 'Bool';
  if (typeof v === 'number') return 'Float64';
  return 'Utf8';
}

// rows: [{ column: value }]; types: { column: type text }, inferred from the first non-null value
// (BigInt Int64, number Float64, boolean Bool, otherwise Utf8) where not given. Column order: the
// keys of `types`, then the other keys in order of first appearance.
export function rowsToColumns(rows, types = {}) {
  const names = [...Object.keys(types)];
  for (const row of rows) for (const k of Object.keys(row)) if (!names.includes(k)) names.push(k);
  return names.map((name) => {
    const values = rows.map((r) => r[name] ?? null);
    return { name, type: types[name] ?? inferType(values), values };
  });
}

// ---------------------------------------------------------------------------------------------
// Generated rows

const REGIONS = ['us-east', 'us-west', 'eu-central', 'ap-south'];
const HOSTS = Array.from({ length: 10 }, (_, i) => `host-${i}`);
const TIME_BASE = 1_700_000_000_000_000_000n;

export const generatedSchema = new A.Schema([
  new A.Field('time', new A.TimestampNanosecond(), true),
  new A.Field('host', new A.Utf8(), true),
  new A.Field('region', new A.Utf8(), true),
  new A.Field('usage', new A.Float64(), true),
  new A.Field('temperature', new A.Float64(), true),
  new A.Field('count', new A.Int64(), true),
  new A.Field('ok', new A.Bool(), true),
]);

export function generatedRow(r) {
  return {
    time: TIME_BASE + BigInt(r) * 1_000_000n,
    host: HOSTS[r % 10],
    region: REGIONS[r % 4],
    usage: (r % 1000) / 10,
    temperature: 20 + (r % 17) * 0.5,
    count: BigInt(r),
    ok: r % 3 !== 0,
  };
}

const HOST_BYTES = HOSTS.map((s) => encoder.encode(s));
const REGION_BYTES = REGIONS.map((s) => encoder.encode(s));

// A Utf8 column whose row i holds choices[(start + i) % choices.length].
function cyclicText(choices, start, size) {
  const valueOffsets = new Int32Array(size + 1);
  let total = 0;
  for (let i = 0; i < size; i++) {
    total += choices[(start + i) % choices.length].length;
    valueOffsets[i + 1] = total;
  }
  const data = new Uint8Array(total);
  for (let i = 0; i < size; i++) data.set(choices[(start + i) % choices.length], valueOffsets[i]);
  return { valueOffsets, data };
}

export function generatedBatch(start, size) {
  const time = new BigInt64Array(size);
  const usage = new Float64Array(size);
  const temperature = new Float64Array(size);
  const count = new BigInt64Array(size);
  const ok = new Uint8Array(pad8((size + 7) >> 3));
  for (let i = 0; i < size; i++) {
    const r = start + i;
    time[i] = TIME_BASE + BigInt(r) * 1_000_000n;
    usage[i] = (r % 1000) / 10;
    temperature[i] = 20 + (r % 17) * 0.5;
    count[i] = BigInt(r);
    if (r % 3 !== 0) ok[i >> 3] |= 1 << (i & 7);
  }
  const f = generatedSchema.fields;
  const children = [
    A.makeData({ type: f[0].type, length: size, nullCount: 0, data: time }),
    A.makeData({ type: f[1].type, length: size, nullCount: 0, ...cyclicText(HOST_BYTES, start, size) }),
    A.makeData({ type: f[2].type, length: size, nullCount: 0, ...cyclicText(REGION_BYTES, start, size) }),
    A.makeData({ type: f[3].type, length: size, nullCount: 0, data: usage }),
    A.makeData({ type: f[4].type, length: size, nullCount: 0, data: temperature }),
    A.makeData({ type: f[5].type, length: size, nullCount: 0, data: count }),
    A.makeData({ type: f[6].type, length: size, nullCount: 0, data: ok }),
  ];
  return new A.RecordBatch(generatedSchema, A.makeData({ type: new A.Struct(f), length: size, nullCount: 0, children }));
}

// { batches, batchSize } or { rows, batchSize } (rows wins; the last batch may be shorter);
// `start` is the index of the first row.
export function generatedBatches({ batches = 1, batchSize = 1000, rows, start = 0 } = {}) {
  const total = rows ?? batches * batchSize;
  const out = [];
  for (let r = 0; r < total; r += batchSize) out.push(generatedBatch(start + r, Math.min(batchSize, total - r)));
  return { schema: generatedSchema, batches: out };
}
