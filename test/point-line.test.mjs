// Point.toLineProtocol: escaping, value texts, default tags, timestamps and argument errors.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Point, PointValues } from './support/addon.mjs';
import { failure } from './support/throws.mjs';

// A point with the given measurement, tags ([name, value] pairs), fields (setter, name, value)
// and timestamp (null: none).
function point({ measurement = 'm', tags = [], fields = [['setFloatField', 'f', 1]], timestamp = 0 } = {}) {
  const p = new Point(measurement);
  for (const [name, value] of tags) p.setTag(name, value);
  for (const [setter, name, value] of fields) p[setter](name, value);
  if (timestamp !== null) p.timestamp = timestamp;
  return p;
}

test('the example line: escaping, default tags before own tags, a stored timestamp never scaled', () => {
  const p = new Point('cpu load');
  p.setTag('host', 'a,b');
  p.setIntField('n', -3);
  p.setUintegerField('u', 7);
  p.setBooleanField('ok', true);
  p.setFloatField('value', 1);
  p.timestamp = 42;
  const defaults = { region: 'eu west', host: 'x', '': 'y' };
  assert.equal(p.toLineProtocol('ms', defaults), 'cpu\\ load,region=eu\\ west,host=a\\,b n=-3i,ok=true,u=7u,value=1 42');
  for (const precision of [undefined, null, 's', 'us', 'ns']) {
    assert.equal(p.toLineProtocol(precision), 'cpu\\ load,host=a\\,b n=-3i,ok=true,u=7u,value=1 42');
  }
});

test('a point without a field forms no line', () => {
  const p = point({ tags: [['t', 'v']], fields: [], timestamp: 5 });
  for (const args of [[], ['ns', { a: 'b' }], [null, null]]) assert.equal(p.toLineProtocol(...args), null);
  p.setFloatField('f', 1);
  p.removeField('f');
  assert.equal(p.toLineProtocol(), null);
});

test('escaping of measurement, tag names and values, field names and string values', () => {
  const cases = [
    [{ measurement: 'a=b' }, 'a=b f=1 0'],
    [{ measurement: 'a\\b' }, 'a\\\\b f=1 0'],
    [{ measurement: 'a,b c"d' }, 'a\\,b\\ c"d f=1 0'],
    [{ tags: [['k=1', 'v=2']] }, 'm,k\\=1=v\\=2 f=1 0'],
    [{ tags: [['a b', 'c,d\\']] }, 'm,a\\ b=c\\,d\\\\ f=1 0'],
    [{ tags: [['', 'never'], ['e', '']] }, 'm,e= f=1 0'],
    [{ fields: [['setFloatField', 'f x,y=z\\', 1]] }, 'm f\\ x\\,y\\=z\\\\=1 0'],
    [{ fields: [['setFloatField', '', 2]] }, 'm =2 0'],
    [{ fields: [['setStringField', 's', '']] }, 'm s="" 0'],
    [{ fields: [['setStringField', 's', '\\']] }, 'm s="\\\\" 0'],
    [{ fields: [['setStringField', 's', 'say "hi", x=1 y']] }, 'm s="say \\"hi\\", x=1 y" 0'],
    [{ fields: [['setStringField', 's', 'line\nbreak']] }, 'm s="line\nbreak" 0'],
    [{ measurement: '', fields: [['setBooleanField', 'b', false]] }, ' b=false 0'],
    [{ measurement: '', tags: [['t', 'v']] }, ',t=v f=1 0'],
    [{ measurement: 'é😀', tags: [['ü', 'ß']] }, 'é😀,ü=ß f=1 0'],
  ];
  for (const [spec, line] of cases) assert.equal(point(spec).toLineProtocol(), line, JSON.stringify(spec));
});

test('value texts of every kind', () => {
  const cases = [
    ['setIntField', -(2 ** 63), '-9223372036854775808i'],
    ['setIntField', 0, '0i'],
    ['setUintegerField', 4294967295, '4294967295u'],
    ['setBooleanField', true, 'true'],
    ['setFloatField', NaN, 'NaN'],
    ['setFloatField', -NaN, 'NaN'],
    ['setFloatField', Infinity, 'inf'],
    ['setFloatField', -Infinity, '-inf'],
  ];
  for (const [setter, value, text] of cases) {
    assert.equal(point({ fields: [[setter, 'f', value]] }).toLineProtocol(), `m f=${text} 0`);
  }
});

test('float texts: shortest round-trip digits, positional, never an exponent', () => {
  const cases = [
    [1.0, '1'],
    [0.1, '0.1'],
    [-2.25, '-2.25'],
    [0.3, '0.3'],
    [1 / 3, '0.3333333333333333'],
    [2.5e-5, '0.000025'],
    [1e-7, '0.0000001'],
    [1e16, '10000000000000000'],
    [1e21, '1000000000000000000000'],
    [Number.MAX_VALUE, '17976931348623157' + '0'.repeat(292)],
    [Number.MIN_VALUE, '0.' + '0'.repeat(323) + '5'],
    [0, '0'],
    [-0, '-0'],
    [0.1 + 0.2, '0.30000000000000004'],
    [2 ** 53 + 2, '9007199254740994'],
    [123456.789, '123456.789'],
  ];
  for (const [value, text] of cases) {
    assert.equal(point({ fields: [['setFloatField', 'f', value]] }).toLineProtocol(), `m f=${text} 0`, String(value));
  }
});

test('float texts of random doubles read back with Number() as the same bits', () => {
  const bits = new BigUint64Array(1);
  const asDouble = new Float64Array(bits.buffer);
  const back = new Float64Array(1);
  const backBits = new BigUint64Array(back.buffer);
  const p = new Point('m');
  p.timestamp = 0;
  let seed = 0x9e3779b97f4a7c15n;
  let checked = 0;
  for (let i = 0; i < 100_000; i++) {
    // xorshift64*
    seed ^= seed >> 12n;
    seed ^= (seed << 25n) & 0xffffffffffffffffn;
    seed ^= seed >> 27n;
    bits[0] = (seed * 0x2545f4914f6cdd1dn) & 0xffffffffffffffffn;
    const value = asDouble[0];
    if (!Number.isFinite(value)) continue;
    p.setFloatField('f', value);
    const text = p.toLineProtocol().slice(4, -2);
    assert.match(text, /^-?\d+(\.\d+)?$/);
    back[0] = Number(text);
    assert.equal(backBits[0], bits[0], text);
    checked++;
  }
  assert.ok(checked > 99_000);
});

test('default tags: the point wins a clash, the empty name is skipped, undefined values are left out', () => {
  const p = point({ tags: [['host', 'own'], ['z', 'last']] });
  const line = p.toLineProtocol(undefined, { host: 'default', '': 'e', a: 'x y', b: 'w', skipped: undefined });
  const [head] = line.split(' f=');
  const tags = head.split(/(?<!\\),/).slice(1);
  // The default tags come first, in any order among themselves, then the point's own in order.
  assert.deepEqual(new Set(tags.slice(0, 2)), new Set(['a=x\\ y', 'b=w']));
  assert.deepEqual(tags.slice(2), ['host=own', 'z=last']);
  assert.equal(p.toLineProtocol(null, {}), 'm,host=own,z=last f=1 0');
  // A number reads as an object without properties.
  assert.equal(p.toLineProtocol(null, 5), 'm,host=own,z=last f=1 0');
});

test('argument errors of toLineProtocol', () => {
  const p = point();
  const cases = [
    [['MS'], ['InvalidArg', 'value `MS` does not match any variant of enum `TimeUnitV2`']],
    [['second'], ['InvalidArg', 'value `second` does not match any variant of enum `TimeUnitV2`']],
    [[5], ['StringExpected', 'Failed to convert napi value into enum `TimeUnitV2`. StringExpected, Failed to convert JavaScript value `Number 5` into a string']],
    [[null, { n: 1 }], ['StringExpected', 'Failed to convert JavaScript value `Number 1` into a string']],
    [[null, { n: null }], ['StringExpected', 'Failed to convert JavaScript value `Null` into a string']],
    // Default tags enter the line as tags do: no line feed or carriage return.
    [[null, { 'a\nb': 'v' }], ['InvalidArg', 'Default tag name `a\\nb` contains a line feed or carriage return, which line protocol cannot carry']],
    [[null, { region: 'eu\r\nx y=1 2' }], ['InvalidArg', 'Value of default tag `region` contains a line feed or carriage return, which line protocol cannot carry']],
    [[null, { b: '\n', a: '\r' }], ['InvalidArg', 'Value of default tag `a` contains a line feed or carriage return, which line protocol cannot carry']],
  ];
  for (const [args, expected] of cases) assert.deepEqual(failure(() => p.toLineProtocol(...args)), expected, JSON.stringify(args));
  const boom = new RangeError('boom');
  assert.throws(() => p.toLineProtocol(null, { get a() { throw boom; } }), (e) => e === boom);
  assert.equal(p.toLineProtocol(), 'm f=1 0');
  assert.equal(PointValues.prototype.toLineProtocol, undefined);
  assert.deepEqual(failure(() => Point.prototype.toLineProtocol.call(new PointValues('m'))), [
    'InvalidArg',
    'Failed to unwrap exclusive reference of `Point` type from napi value',
  ]);
});

test('without a stored timestamp the real-time clock is read, counted by precision', () => {
  const p = point({ timestamp: null, tags: [['t', 'v']] });
  const scale = { s: [1000n, 1n], ms: [1n, 1n], us: [1n, 1000n], ns: [1n, 1000000n] };
  for (const precision of ['s', 'ms', 'us', 'ns', undefined, null]) {
    const [divide, multiply] = scale[precision ?? 'ns'];
    const before = BigInt(Date.now());
    const line = p.toLineProtocol(precision);
    const after = BigInt(Date.now());
    const match = /^m,t=v f=1 (\d+)$/.exec(line);
    assert.ok(match, line);
    const stamp = BigInt(match[1]);
    // Date.now() is the same clock in whole milliseconds.
    assert.ok(stamp >= (before * multiply) / divide, `${precision}: ${stamp} before ${before}`);
    assert.ok(stamp < ((after + 1n) * multiply + divide - 1n) / divide, `${precision}: ${stamp} after ${after}`);
  }
});

test('the line has no terminator and one space between its three parts', () => {
  const line = point({ tags: [['t', 'v']], fields: [['setFloatField', 'a', 1], ['setStringField', 'b', 'x']], timestamp: 9 }).toLineProtocol();
  assert.equal(line, 'm,t=v a=1,b="x" 9');
  assert.equal(line.split(' ').length, 3);
  assert.ok(!line.endsWith('\n'));
});
