// A small line-protocol parser of the local server.
//
// parseLineProtocol(text, { precision = "nanosecond", now }) -> [{ measurement, tags, fields, time }]
//   tags: Map name -> text; fields: Map name -> { type, value } with type "float" (number),
//   "integer" (BigInt), "uinteger" (BigInt), "string" (text) or "boolean"; time: BigInt nanoseconds.
// Throws LineProtocolError { line, message } for the first malformed line; nothing is returned then.
//
// What it reads, line by line (lines end at "\n" outside a quoted string; a "\r" before it is
// ignored; empty lines and lines starting with "#" are skipped; spaces before a line are skipped):
//   measurement[,tag=value...] field=value[,field=value...][ timestamp]
// - measurement: "\," "\ " and "\\" stand for "," " " and "\"; "=" needs no escape.
// - tag keys, tag values and field keys: "\," "\=" "\ " and "\\" stand for the character after the
//   backslash. Any other backslash is kept as it is. Keys and tag values must not be empty.
// - field values: an integer "-12i" (signed 64-bit), an unsigned integer "12u" (0 to 2^64 - 1), a
//   quoted string (inside it "\"" and "\\" stand for '"' and "\", any other backslash is kept, and a
//   newline is part of the string), a boolean t T true True TRUE f F false False FALSE, or a float
//   (decimal digits with an optional fraction and exponent; also NaN, inf, +inf, -inf, which the
//   module's point renderer writes). A float that overflows to infinity is refused.
// - timestamp: optional signed decimal integer in the precision's unit, scaled to nanoseconds; the
//   result must fit a signed 64-bit value. Without a timestamp the point gets `now()` (BigInt ns).
// - a field or tag key repeated within a line: the last value counts.
// precision: "nanosecond" "microsecond" "millisecond" "second" or the v2 texts "ns" "us" "ms" "s".

export class LineProtocolError extends Error {
  constructor(line, message) {
    super(`line ${line}: ${message}`);
    this.line = line;
    this.reason = message;
  }
}

export const PRECISION_SCALE = {
  nanosecond: 1n,
  ns: 1n,
  microsecond: 1_000n,
  us: 1_000n,
  millisecond: 1_000_000n,
  ms: 1_000_000n,
  second: 1_000_000_000n,
  s: 1_000_000_000n,
};

const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;
const UINT64_MAX = 2n ** 64n - 1n;
const BOOLEANS = { t: true, T: true, true: true, True: true, TRUE: true, f: false, F: false, false: false, False: false, FALSE: false };
const FLOAT = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;
const SPECIAL_FLOATS = { NaN: NaN, inf: Infinity, '+inf': Infinity, '-inf': -Infinity };

const MEASUREMENT_ESCAPES = new Set([',', ' ', '\\']);
const KEY_ESCAPES = new Set([',', '=', ' ', '\\']);

const realNow = (() => {
  const wall = BigInt(Date.now()) * 1_000_000n;
  const mono = process.hrtime.bigint();
  return () => wall + (process.hrtime.bigint() - mono);
})();

export function parseLineProtocol(text, { precision = 'nanosecond', now = realNow } = {}) {
  const scale = PRECISION_SCALE[precision];
  if (scale === undefined) throw new LineProtocolError(0, `unknown precision "${precision}"`);
  const n = text.length;
  let i = 0;
  let line = 1;
  const points = [];
  const fail = (message) => {
    throw new LineProtocolError(line, message);
  };
  const atLineEnd = () => i >= n || text[i] === '\n' || (text[i] === '\r' && (i + 1 >= n || text[i + 1] === '\n'));

  // Reads up to an unescaped stop character, a newline or the end.
  const readEscaped = (stops, escapes) => {
    let out = '';
    let start = i;
    while (i < n) {
      const c = text[i];
      if (c === '\\' && i + 1 < n && escapes.has(text[i + 1])) {
        out += text.slice(start, i) + text[i + 1];
        i += 2;
        start = i;
        continue;
      }
      if (c === '\n' || stops.includes(c) || (c === '\r' && atLineEnd())) break;
      i++;
    }
    return out + text.slice(start, i);
  };

  const readFieldValue = () => {
    if (text[i] === '"') {
      i++;
      let out = '';
      let start = i;
      for (;;) {
        if (i >= n) fail('unterminated string field value');
        const c = text[i];
        if (c === '\\' && (text[i + 1] === '"' || text[i + 1] === '\\')) {
          out += text.slice(start, i) + text[i + 1];
          i += 2;
          start = i;
        } else if (c === '"') {
          out += text.slice(start, i);
          i++;
          return { type: 'string', value: out };
        } else {
          if (c === '\n') line++;
          i++;
        }
      }
    }
    const start = i;
    while (i < n && text[i] !== ',' && text[i] !== ' ' && !atLineEnd()) i++;
    const token = text.slice(start, i);
    if (token === '') fail('missing field value');
    if (/^-?\d+i$/.test(token)) {
      const value = BigInt(token.slice(0, -1));
      if (value < INT64_MIN || value > INT64_MAX) fail(`integer field value out of range: ${token}`);
      return { type: 'integer', value };
    }
    if (/^\d+u$/.test(token)) {
      const value = BigInt(token.slice(0, -1));
      if (value > UINT64_MAX) fail(`unsigned field value out of range: ${token}`);
      return { type: 'uinteger', value };
    }
    if (Object.hasOwn(BOOLEANS, token)) return { type: 'boolean', value: BOOLEANS[token] };
    if (Object.hasOwn(SPECIAL_FLOATS, token)) return { type: 'float', value: SPECIAL_FLOATS[token] };
    if (FLOAT.test(token)) {
      const value = Number(token);
      if (!Number.isFinite(value)) fail(`float field value out of range: ${token}`);
      return { type: 'float', value };
    }
    return fail(`invalid field value: ${token}`);
  };

  while (i < n) {
    while (i < n && (text[i] === ' ' || text[i] === '\t')) i++;
    if (atLineEnd()) {
      if (text[i] === '\r') i++;
      if (i < n) i++;
      line++;
      continue;
    }
    if (text[i] === '#') {
      while (i < n && text[i] !== '\n') i++;
      continue;
    }

    const measurement = readEscaped([',', ' '], MEASUREMENT_ESCAPES);
    if (measurement === '') fail('missing measurement');
    const tags = new Map();
    while (text[i] === ',') {
      i++;
      const key = readEscaped(['=', ',', ' '], KEY_ESCAPES);
      if (key === '') fail('missing tag key');
      if (text[i] !== '=') fail(`missing "=" after tag key "${key}"`);
      i++;
      const value = readEscaped([',', ' '], KEY_ESCAPES);
      if (value === '') fail(`missing value of tag "${key}"`);
      tags.set(key, value);
    }
    if (text[i] !== ' ') fail('missing fields');
    while (text[i] === ' ') i++;
    if (atLineEnd()) fail('missing fields');

    const fields = new Map();
    for (;;) {
      const key = readEscaped(['=', ',', ' '], KEY_ESCAPES);
      if (key === '') fail('missing field key');
      if (text[i] !== '=') fail(`missing "=" after field key "${key}"`);
      i++;
      fields.set(key, readFieldValue());
      if (text[i] !== ',') break;
      i++;
    }

    let time = null;
    if (text[i] === ' ') {
      while (text[i] === ' ') i++;
      if (!atLineEnd()) {
        const start = i;
        while (i < n && text[i] !== ' ' && text[i] !== '\t' && !atLineEnd()) i++;
        const token = text.slice(start, i);
        if (!/^-?\d+$/.test(token)) fail(`invalid timestamp: ${token}`);
        time = BigInt(token) * scale;
        if (time < INT64_MIN || time > INT64_MAX) fail(`timestamp out of range: ${token}`);
        while (text[i] === ' ' || text[i] === '\t') i++;
      }
    }
    if (!atLineEnd()) fail(`unexpected text: ${text.slice(i, i + 20)}`);
    points.push({ measurement, tags, fields, time: time ?? now() });
  }
  return points;
}
