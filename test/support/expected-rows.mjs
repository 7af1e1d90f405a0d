// What a correct client delivers for a record batch under the Library and Unsafe serializers,
// worked out in JavaScript from an independent reading of the same data: either the Arrow
// integration JSON of a golden stream (`.json.gz`) or the data as apache-arrow reads it.
//
//   const expected = readIntegrationJson(path);        // the parsed JSON
//   jsonBatches(expected)  -> [{ fields, columns, rows }]   one per batch (dictionaries resolved)
//   arrowBatches(table)    -> the same from an apache-arrow Table
//   libraryRows(batch)     -> plain row objects: properties in column order, a repeated name where
//                             it first appears with the later column's value
//   unsafeRows(batch)      -> plain row objects with keys in byte order, or null when the batch is
//                             refused (a type or a value the Unsafe table does not take)
//
// Both sources are first brought to one form: a field `{ name, kind, ...type details, children,
// value }` (`value` the field of a dictionary's values) and a column with `valid(i)`, `int(i)`
// (BigInt), `float(i)` (the double the stored value widens to), `bool(i)`, `text(i)`,
// `range(i)` (element positions of a list or map cell), `child(k)`, `index(i)` and `values`
// (a dictionary's indices and values column).
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';

import * as A from 'apache-arrow';

export const UNSUPPORTED = '<unsupported type>';
const REFUSED = Symbol('refused');

// ---------------------------------------------------------------------------------------------
// Integration JSON

export const readIntegrationJson = (path) => JSON.parse(gunzipSync(readFileSync(path)).toString('utf8'));

const JSON_UNITS = { SECOND: 's', MILLISECOND: 'ms', MICROSECOND: 'us', NANOSECOND: 'ns', DAY: 'day' };
const JSON_PRECISION = { HALF: 16, SINGLE: 32, DOUBLE: 64 };

function jsonField(field) {
  const { type } = field;
  const children = (field.children ?? []).map(jsonField);
  const out = { name: field.name, kind: type.name, children };
  if (type.name === 'int') Object.assign(out, { signed: type.isSigned, bits: type.bitWidth });
  if (type.name === 'floatingpoint') Object.assign(out, { kind: 'float', bits: JSON_PRECISION[type.precision] });
  if (type.name === 'decimal') Object.assign(out, { bits: type.bitWidth ?? 128, scale: type.scale });
  if (['date', 'time', 'timestamp', 'duration'].includes(type.name)) out.unit = JSON_UNITS[type.unit];
  if (type.name === 'time') out.bits = type.bitWidth;
  if (type.name === 'timestamp') out.tz = type.timezone ?? null;
  if (type.name === 'fixedsizelist') out.size = type.listSize;
  if (!field.dictionary) return out;
  return { name: field.name, kind: 'dictionary', children: [], value: out, id: field.dictionary.id };
}

const hexText = (hex, offset, size) => Buffer.from(hex.slice(offset * 2, (offset + size) * 2), 'hex').toString('utf8');

function jsonColumn(field, column, dictionaries) {
  const data = column.DATA;
  return {
    valid: (i) => field.kind !== 'null' && (column.VALIDITY === undefined || column.VALIDITY[i] !== 0),
    int: (i) => BigInt(String(data[i])),
    float: (i) => (field.bits === 64 ? Number(data[i]) : Math.fround(Number(data[i]))),
    bool: (i) => Boolean(data[i]),
    text: (i) => {
      if (data) return data[i];
      const view = column.VIEWS[i];
      if (view.INLINED !== undefined) return view.INLINED;
      return hexText(column.VARIADIC_DATA_BUFFERS[view.BUFFER_INDEX], view.OFFSET, view.SIZE);
    },
    range: (i) => (field.kind === 'fixedsizelist' ? [i * field.size, (i + 1) * field.size] : [Number(column.OFFSET[i]), Number(column.OFFSET[i + 1])]),
    child: (k) => jsonColumn(field.children[k], column.children[k], dictionaries),
    index: (i) => Number(data[i]),
    get values() {
      return jsonColumn(field.value, dictionaries.get(field.id), dictionaries);
    },
  };
}

export function jsonBatches(json) {
  const fields = json.schema.fields.map(jsonField);
  const dictionaries = new Map((json.dictionaries ?? []).map((d) => [d.id, d.data.columns[0]]));
  return json.batches.map((batch) => ({
    fields,
    rows: batch.count,
    columns: batch.columns.map((column, c) => jsonColumn(fields[c], column, dictionaries)),
  }));
}

// ---------------------------------------------------------------------------------------------
// apache-arrow

const ARROW_UNITS = ['s', 'ms', 'us', 'ns'];

function arrowField(name, type) {
  const children = (type.children ?? []).map((f) => arrowField(f.name, f.type));
  const base = { name, children };
  switch (type.typeId) {
    case A.Type.Null: return { ...base, kind: 'null' };
    case A.Type.Bool: return { ...base, kind: 'bool' };
    case A.Type.Int: return { ...base, kind: 'int', signed: type.isSigned, bits: type.bitWidth };
    case A.Type.Float: return { ...base, kind: 'float', bits: [16, 32, 64][type.precision] };
    case A.Type.Decimal: return { ...base, kind: 'decimal', bits: type.bitWidth, scale: type.scale };
    case A.Type.Date: return { ...base, kind: 'date', unit: type.unit === A.DateUnit.DAY ? 'day' : 'ms' };
    case A.Type.Time: return { ...base, kind: 'time', unit: ARROW_UNITS[type.unit], bits: type.bitWidth };
    case A.Type.Timestamp: return { ...base, kind: 'timestamp', unit: ARROW_UNITS[type.unit], tz: type.timezone ?? null };
    case A.Type.Duration: return { ...base, kind: 'duration', unit: ARROW_UNITS[type.unit] };
    case A.Type.Utf8: return { ...base, kind: 'utf8' };
    case A.Type.LargeUtf8: return { ...base, kind: 'largeutf8' };
    case A.Type.Utf8View: return { ...base, kind: 'utf8view' };
    case A.Type.List: return { ...base, kind: 'list' };
    case A.Type.LargeList: return { ...base, kind: 'largelist' };
    case A.Type.FixedSizeList: return { ...base, kind: 'fixedsizelist', size: type.listSize };
    case A.Type.Struct: return { ...base, kind: 'struct' };
    case A.Type.Map: return { ...base, kind: 'map' };
    case A.Type.Dictionary: return { ...base, kind: 'dictionary', value: arrowField(name, type.dictionary) };
    default: return { ...base, kind: A.Type[type.typeId].toLowerCase() };
  }
}

function arrowColumn(field, data) {
  const at = (i) => data.offset + i;
  const vector = A.makeVector(data);
  return {
    valid: (i) => field.kind !== 'null' && data.getValid(i),
    int: (i) => {
      if (field.kind !== 'decimal') return BigInt(data.values[at(i)]);
      const words = field.bits / 32;
      let v = 0n;
      for (let w = words - 1; w >= 0; w--) v = (v << 32n) | BigInt(data.values[at(i) * words + w]);
      return BigInt.asIntN(field.bits, v);
    },
    float: (i) => (field.bits === 16 ? A.util.uint16ToFloat64(data.values[at(i)]) : Number(data.values[at(i)])),
    bool: (i) => vector.get(i),
    text: (i) => vector.get(i),
    range: (i) =>
      field.kind === 'fixedsizelist' ? [at(i) * field.size, (at(i) + 1) * field.size] : [Number(data.valueOffsets[at(i)]), Number(data.valueOffsets[at(i) + 1])],
    child: (k) => arrowColumn(field.children[k], data.children[k]),
    index: (i) => Number(data.values[at(i)]),
    get values() {
      return arrowColumn(field.value, data.dictionary.data[0]);
    },
  };
}

export const arrowBatches = (table) =>
  table.batches.map((batch) => {
    const fields = batch.schema.fields.map((f) => arrowField(f.name, f.type));
    return { fields, rows: batch.numRows, columns: batch.data.children.map((data, c) => arrowColumn(fields[c], data)) };
  });

// ---------------------------------------------------------------------------------------------
// The Library rules

const UNIT_TEXT = { s: 's', ms: 'ms', us: '\u00b5s', ns: 'ns' };
const withUnit = (v, unit) => `${v}_${UNIT_TEXT[unit]}`;
const isText = (kind) => kind === 'utf8' || kind === 'largeutf8' || kind === 'utf8view';
const isList = (kind) => kind === 'list' || kind === 'largelist' || kind === 'fixedsizelist';
const LIBRARY_COLUMNS = new Set(['bool', 'int', 'float', 'date', 'time', 'timestamp', 'duration', 'utf8', 'largeutf8', 'utf8view', 'list', 'largelist', 'fixedsizelist']);

function libraryInt(field, v) {
  if (field.bits === 64 && !field.signed) return v;
  return Number(v); // the nearest double for Int64
}

function libraryElement(field, column, i) {
  if (!column.valid(i)) return null;
  switch (field.kind) {
    case 'bool': return column.bool(i);
    case 'int':
      if ((field.signed && (field.bits === 32 || field.bits === 64)) || (!field.signed && field.bits === 16)) return Number(column.int(i));
      return UNSUPPORTED;
    case 'float': return field.bits === 16 ? UNSUPPORTED : column.float(i);
    default: return isText(field.kind) ? column.text(i) : UNSUPPORTED;
  }
}

function libraryCell(field, column, i) {
  if (field.kind === 'null') return null;
  if (field.kind === 'time') {
    const allowed = field.bits === 32 ? ['s', 'ms'] : ['us', 'ns'];
    if (!allowed.includes(field.unit)) return UNSUPPORTED;
  }
  if (!LIBRARY_COLUMNS.has(field.kind)) return UNSUPPORTED;
  if (!column.valid(i)) return null;
  switch (field.kind) {
    case 'bool': return column.bool(i);
    case 'int': return libraryInt(field, column.int(i));
    case 'float': return column.float(i);
    case 'date': return Number(column.int(i));
    case 'time':
    case 'timestamp':
    case 'duration': return withUnit(column.int(i), field.unit);
    default:
      if (isText(field.kind)) return column.text(i);
  }
  const [begin, end] = column.range(i);
  const child = column.child(0);
  const out = [];
  for (let e = begin; e < end; e++) out.push(libraryElement(field.children[0], child, e));
  return out;
}

export function libraryRows({ fields, columns, rows }) {
  const out = [];
  for (let i = 0; i < rows; i++) {
    const row = {};
    fields.forEach((field, c) => {
      row[field.name] = libraryCell(field, columns[c], i);
    });
    out.push(row);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The Unsafe rules

const MAX_SAFE = 2n ** 53n - 1n;
export const jsonInteger = (v) => (v > MAX_SAFE || v < -MAX_SAFE ? v : Number(v));

export function decimalText(v, scale) {
  const sign = v < 0n ? '-' : '';
  let digits = (v < 0n ? -v : v).toString();
  if (scale === 0) return sign + digits;
  if (scale < 0) return digits === '0' ? '0' : sign + digits + '0'.repeat(-scale);
  if (digits.length <= scale) digits = '0'.repeat(scale + 1 - digits.length) + digits;
  return `${sign}${digits.slice(0, digits.length - scale)}.${digits.slice(digits.length - scale)}`;
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// An object with the entries' keys in byte order, a repeated key keeping its last value.
function orderedObject(entries) {
  const last = new Map();
  for (const [k, v] of entries) last.set(k, v);
  const out = {};
  for (const k of [...last.keys()].sort(byteOrder)) out[k] = last.get(k);
  return out;
}

const MAP_KEYS = new Set(['utf8', 'largeutf8', 'utf8view', 'date', 'time', 'timestamp', 'duration']);

function zoneAccepted(field) {
  return field.tz === null || field.tz.toLowerCase() === 'utc';
}

// Whether the type (and every type within it) converts before any value is read.
function unsafeTypeConverts(field) {
  switch (field.kind) {
    case 'dictionary': return field.value.kind === 'utf8' || field.value.kind === 'largeutf8';
    case 'decimal': return field.bits === 128;
    case 'timestamp': return zoneAccepted(field);
    case 'map': {
      const key = field.children[0].children[0];
      const keyOk =
        key.kind === 'dictionary' ? unsafeTypeConverts(key) : (MAP_KEYS.has(key.kind) && unsafeTypeConverts(key)) || (key.kind === 'decimal' && key.bits === 128);
      return keyOk && field.children.every(unsafeTypeConverts);
    }
    case 'null': case 'bool': case 'int': case 'float': case 'date': case 'time': case 'duration':
    case 'utf8': case 'largeutf8': case 'utf8view':
    case 'binary': case 'largebinary': case 'binaryview': case 'fixedsizebinary':
      return true;
    case 'list': case 'largelist': case 'fixedsizelist': case 'struct':
      return field.children.every(unsafeTypeConverts);
    default: return false;
  }
}

function unsafeCell(field, column, i) {
  if (!column.valid(i)) return null;
  switch (field.kind) {
    case 'dictionary': return unsafeCell(field.value, column.values, column.index(i));
    case 'bool': return column.bool(i);
    case 'int': case 'date': case 'time': case 'timestamp': case 'duration': return jsonInteger(column.int(i));
    case 'float': {
      const v = column.float(i);
      return Number.isFinite(v) ? v : null;
    }
    case 'decimal': return decimalText(column.int(i), field.scale);
    case 'utf8': case 'largeutf8': case 'utf8view': return column.text(i);
    case 'list': case 'largelist': case 'fixedsizelist': {
      const [begin, end] = column.range(i);
      const child = column.child(0);
      const out = [];
      for (let e = begin; e < end; e++) {
        const v = unsafeCell(field.children[0], child, e);
        if (v === REFUSED) return REFUSED;
        out.push(v);
      }
      return out;
    }
    case 'struct': {
      const entries = [];
      for (let k = 0; k < field.children.length; k++) {
        const v = unsafeCell(field.children[k], column.child(k), i);
        if (v === REFUSED) return REFUSED;
        entries.push([field.children[k].name, v]);
      }
      return orderedObject(entries);
    }
    case 'map': {
      const [begin, end] = column.range(i);
      const entries = column.child(0);
      const [keyField, valueField] = field.children[0].children;
      const out = [];
      for (let e = begin; e < end; e++) {
        const key = unsafeCell(keyField, entries.child(0), e);
        const value = unsafeCell(valueField, entries.child(1), e);
        if (key === REFUSED || value === REFUSED || key === null) return REFUSED;
        out.push([String(key), value]);
      }
      return orderedObject(out);
    }
    default: return REFUSED; // binary kinds: refused for a value that is not null
  }
}

export function unsafeRows({ fields, columns, rows }) {
  if (!fields.every(unsafeTypeConverts)) return null;
  const out = [];
  for (let i = 0; i < rows; i++) {
    const entries = [];
    for (let c = 0; c < fields.length; c++) {
      const v = unsafeCell(fields[c], columns[c], i);
      if (v === REFUSED) return null;
      entries.push([fields[c].name, v]);
    }
    out.push(orderedObject(entries));
  }
  return out;
}
