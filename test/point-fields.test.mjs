// The field methods of Point and PointValues: typed getters and setters, getField and setField,
// setFields, removeField, the range checks of integer kinds and the refusal of line breaks.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Point, PointValues } from './support/addon.mjs';
import { failure } from './support/throws.mjs';

const CLASSES = [Point, PointValues];

// A point holding one field of each kind.
function everyKind(cls) {
  const p = new cls('m');
  p.setFloatField('f', 1.5);
  p.setIntField('i', -3);
  p.setUintegerField('u', 7);
  p.setStringField('s', 'text');
  p.setBooleanField('b', false);
  return p;
}

const GETTERS = {
  f: ['getFloatField', 1.5, 'Field exists but is not a float'],
  i: ['getIntField', -3, 'Field exists but is not an integer'],
  u: ['getUintegerField', 7, 'Field exists but is not an unsigned integer'],
  s: ['getStringField', 'text', 'Field exists but is not a string'],
  b: ['getBooleanField', false, 'Field exists but is not a boolean'],
};
const TYPES = { f: 'float', i: 'integer', u: 'uinteger', s: 'string', b: 'boolean' };

test('a point without fields reads null everywhere', () => {
  for (const cls of CLASSES) {
    const p = new cls('m');
    for (const [getter] of Object.values(GETTERS)) assert.equal(p[getter]('x'), null);
    assert.equal(p.getFieldType('x'), null);
    if (cls === PointValues) assert.equal(p.getField('x'), null);
    assert.deepEqual(p.getFieldNames(), []);
    assert.equal(p.hasFields(), false);
  }
});

test('each typed getter reads its own kind and refuses the others', () => {
  for (const cls of CLASSES) {
    const p = everyKind(cls);
    for (const [field, type] of Object.entries(TYPES)) assert.equal(p.getFieldType(field), type);
    for (const [getterOf, [getter, , message]] of Object.entries(GETTERS)) {
      for (const field of Object.keys(GETTERS)) {
        if (field === getterOf) assert.equal(p[getter](field), GETTERS[field][1]);
        else assert.deepEqual(failure(() => p[getter](field)), ['GenericFailure', message], `${getter}(${field})`);
      }
    }
    assert.deepEqual(p.getFieldNames(), ['b', 'f', 'i', 's', 'u']);
    assert.equal(p.hasFields(), true);
  }
});

test('storing under an existing name replaces the field whatever its kind', () => {
  for (const cls of CLASSES) {
    const p = new cls('m');
    p.setFloatField('x', 1);
    assert.equal(p.getFloatField('x'), 1);
    assert.deepEqual(failure(() => p.getIntField('x')), ['GenericFailure', 'Field exists but is not an integer']);
    p.setStringField('x', 'now text');
    assert.equal(p.getFieldType('x'), 'string');
    assert.deepEqual(failure(() => p.getFloatField('x')), ['GenericFailure', 'Field exists but is not a float']);
    p.setUintegerField('x', 4294967295);
    assert.equal(p.getUintegerField('x'), 4294967295);
    assert.deepEqual(p.getFieldNames(), ['x']);
  }
});

test('typed setters take only their JavaScript type and leave the field as it was', () => {
  const number = (type, target) => ['NumberExpected', `Failed to convert JavaScript value of type \`${type}\` into a number (${target})`];
  const float = (type) => number(type, '64-bit float');
  const int = (type) => number(type, 'signed 64-bit integer');
  const uint = (type) => number(type, 'unsigned 32-bit integer');
  const text = (found) => ['StringExpected', `Failed to convert JavaScript value \`${found}\` into a string`];
  const cases = [
    ['setFloatField', '1', float('String')],
    ['setFloatField', 1n, float('BigInt')],
    ['setFloatField', undefined, float('Undefined')],
    ['setIntField', null, int('Null')],
    ['setIntField', '5', int('String')],
    ['setUintegerField', true, uint('Boolean')],
    ['setUintegerField', {}, uint('Object')],
    ['setStringField', 5, text('Number 5')],
    ['setStringField', null, text('Null')],
    ['setBooleanField', 1, ['BooleanExpected', 'Failed to convert JavaScript value of type `Number` into a boolean']],
    ['setBooleanField', 'true', ['BooleanExpected', 'Failed to convert JavaScript value of type `String` into a boolean']],
  ];
  for (const cls of CLASSES) {
    const p = new cls('m');
    p.setBooleanField('kept', true);
    for (const [setter, value, expected] of cases) {
      assert.deepEqual(failure(() => p[setter]('kept', value)), expected, `${setter}(${String(value)})`);
      assert.deepEqual(failure(() => p[setter]('new', value)), expected);
      assert.deepEqual(failure(() => p[setter](1, value)), text('Number 1'));
    }
    assert.deepEqual(p.getFieldNames(), ['kept']);
    assert.equal(p.getBooleanField('kept'), true);
    assert.equal(p.setFloatField('f', NaN), undefined);
    assert.ok(Number.isNaN(p.getFloatField('f')));
    p.setFloatField('f', -Infinity);
    assert.equal(p.getFloatField('f'), -Infinity);
  }
});

const INT_RANGE = 'expected an integral number from -9223372036854775808 to 9223372036854775807';
const UINT_RANGE = 'expected an integral number from 0 to 4294967295';

test('integer setters take only integral numbers that the kind holds exactly', () => {
  const accepted = [
    ['setIntField', 0, 0],
    ['setIntField', -0, 0],
    ['setIntField', -3, -3],
    ['setIntField', 2 ** 53, 2 ** 53],
    ['setIntField', 2 ** 63 - 1024, 2 ** 63 - 1024],
    ['setIntField', -(2 ** 63), -(2 ** 63)],
    ['setUintegerField', 0, 0],
    ['setUintegerField', -0, 0],
    ['setUintegerField', 4294967295, 4294967295],
  ];
  const refused = [
    ['setIntField', 2 ** 63, `${INT_RANGE}, got 9223372036854775808`, 'Integer'],
    ['setIntField', -(2 ** 63) - 2048, `${INT_RANGE}, got -9223372036854777856`, 'Integer'],
    ['setIntField', 1.5, `${INT_RANGE}, got 1.5`, 'Integer'],
    ['setIntField', 1e300, `${INT_RANGE}, got 1e+300`, 'Integer'],
    ['setIntField', NaN, `${INT_RANGE}, got NaN`, 'Integer'],
    ['setIntField', Infinity, `${INT_RANGE}, got Infinity`, 'Integer'],
    ['setIntField', -Infinity, `${INT_RANGE}, got -Infinity`, 'Integer'],
    ['setUintegerField', -1, `${UINT_RANGE}, got -1`, 'UInteger'],
    ['setUintegerField', 4294967296, `${UINT_RANGE}, got 4294967296`, 'UInteger'],
    ['setUintegerField', 0.5, `${UINT_RANGE}, got 0.5`, 'UInteger'],
    ['setUintegerField', 5e-324, `${UINT_RANGE}, got 5e-324`, 'UInteger'],
    ['setUintegerField', NaN, `${UINT_RANGE}, got NaN`, 'UInteger'],
    ['setUintegerField', Infinity, `${UINT_RANGE}, got Infinity`, 'UInteger'],
  ];
  for (const cls of CLASSES) {
    const p = new cls('m');
    for (const [setter, value, read] of accepted) {
      p[setter]('n', value);
      const got = setter === 'setIntField' ? p.getIntField('n') : p.getUintegerField('n');
      assert.equal(typeof got, 'number');
      assert.ok(Object.is(got, read), `${setter}(${value}) read ${got}`);
    }
    p.setStringField('n', 'kept');
    for (const [setter, value, range, kind] of refused) {
      assert.deepEqual(failure(() => p[setter]('n', value)), ['InvalidArg', `Value of field \`n\` is no ${kind}: ${range}`]);
      assert.equal(p.getStringField('n'), 'kept');
    }
  }
});

test('getField gives the stored value by its kind whatever the type, but checks the type', () => {
  const p = everyKind(PointValues);
  p.setIntField('big', 2 ** 62);
  for (const field of Object.keys(GETTERS)) {
    for (const type of [undefined, null, 'float', 'integer', 'uinteger', 'string', 'boolean']) {
      assert.equal(p.getField(field, type), GETTERS[field][1], `${field} ${type}`);
    }
  }
  assert.equal(p.getField('big'), 2 ** 62);
  assert.equal(p.getField('missing', 'float'), null);
  assert.deepEqual(failure(() => p.getField('f', 'Float')), [
    'InvalidArg',
    'value `Float` does not match any variant of enum `PointFieldType`',
  ]);
  assert.deepEqual(failure(() => p.getField('missing', 3)), [
    'StringExpected',
    'Failed to convert napi value into enum `PointFieldType`. StringExpected, Failed to convert JavaScript value `Number 3` into a string',
  ]);
  assert.deepEqual(failure(() => p.getField(null)), ['StringExpected', 'Failed to convert JavaScript value `Null` into a string']);
});

test('setField stores by the value without a type, and only a matching value with one', () => {
  const mismatch = (member, type) => ['GenericFailure', `Type mismatch: provided ${member} value but expected type ${type}`];
  const stored = [
    [true, undefined, 'boolean', true],
    [2.5, undefined, 'float', 2.5],
    [5, null, 'float', 5],
    ['s', undefined, 'string', 's'],
    ['s', 'string', 'string', 's'],
    [false, 'boolean', 'boolean', false],
    [NaN, 'float', 'float', NaN],
    // A number with the type integer or uinteger is stored as that kind when the kind holds it exactly.
    [5, 'integer', 'integer', 5],
    [-(2 ** 63), 'integer', 'integer', -(2 ** 63)],
    [-0, 'integer', 'integer', 0],
    [5, 'uinteger', 'uinteger', 5],
    [4294967295, 'uinteger', 'uinteger', 4294967295],
  ];
  const refused = [
    ['s', 'float', mismatch('string', 'Float')],
    [true, 'string', mismatch('boolean', 'String')],
    [1, 'boolean', mismatch('float', 'Boolean')],
    [1, 'string', mismatch('float', 'String')],
    ['1', 'integer', mismatch('string', 'Integer')],
    [1.5, 'integer', mismatch('float', 'Integer')],
    [2 ** 63, 'integer', mismatch('float', 'Integer')],
    [NaN, 'integer', mismatch('float', 'Integer')],
    [-1, 'uinteger', mismatch('float', 'UInteger')],
    [4294967296, 'uinteger', mismatch('float', 'UInteger')],
    [Infinity, 'uinteger', mismatch('float', 'UInteger')],
    [null, undefined, ['InvalidArg', 'Failed to convert JavaScript value `Null` into any of: boolean, 64-bit float, unsigned 32-bit integer, signed 64-bit integer, text']],
    [undefined, 'float', ['InvalidArg', 'Failed to convert JavaScript value `Undefined` into any of: boolean, 64-bit float, unsigned 32-bit integer, signed 64-bit integer, text']],
    [5n, undefined, ['InvalidArg', 'Failed to convert JavaScript value `BigInt 5` into any of: boolean, 64-bit float, unsigned 32-bit integer, signed 64-bit integer, text']],
    [{}, undefined, ['InvalidArg', 'Failed to convert JavaScript value `Object` into any of: boolean, 64-bit float, unsigned 32-bit integer, signed 64-bit integer, text']],
    [1, 'int', ['InvalidArg', 'value `int` does not match any variant of enum `PointFieldType`']],
  ];
  const p = new PointValues('m');
  for (const [value, type, kind, read] of stored) {
    assert.equal(p.setField('x', value, type), undefined);
    assert.equal(p.getFieldType('x'), kind, `${String(value)} ${type}`);
    assert.ok(Object.is(p.getField('x'), read));
  }
  p.setStringField('x', 'kept');
  for (const [value, type, expected] of refused) {
    assert.deepEqual(failure(() => p.setField('x', value, type)), expected, `${String(value)} ${type}`);
    assert.equal(p.getStringField('x'), 'kept');
  }
  assert.equal(failure(() => p.setField('y'))[0], 'InvalidArg');
  assert.deepEqual(p.getFieldNames(), ['x']);
});

test('setFields merges converted properties, skips undefined ones, and stores nothing on failure', () => {
  for (const cls of CLASSES) {
    const p = new cls('m');
    p.setIntField('keep', 1);
    p.setIntField('skip', 2);
    p.setFields({ n: 1, s: 'x', b: true, skip: undefined, 7: 0.5 });
    assert.deepEqual(p.getFieldNames(), ['7', 'b', 'keep', 'n', 's', 'skip']);
    assert.deepEqual(['7', 'b', 'keep', 'n', 's', 'skip'].map((f) => p.getFieldType(f)), ['float', 'boolean', 'integer', 'float', 'string', 'integer']);
    p.setFields({});
    assert.equal(p.getFieldNames().length, 6);
    // Inherited enumerable properties are listed, symbol-keyed ones are not.
    p.setFields(Object.assign(Object.create({ inherited: 'i' }), { [Symbol('s')]: 1 }));
    assert.equal(p.getStringField('inherited'), 'i');

    const before = p.getFieldNames();
    const nothingStored = [
      [{ a: 1, bad: null, c: 2 }, 'InvalidArg'],
      [{ a: 1, big: 1n }, 'InvalidArg'],
      [{ a: 1, 'line\nbreak': 2 }, 'InvalidArg'],
    ];
    for (const [object, code] of nothingStored) {
      assert.equal(failure(() => p.setFields(object))[0], code);
      assert.deepEqual(p.getFieldNames(), before);
    }
    for (const args of [[undefined], [null], []]) {
      assert.throws(() => p.setFields(...args));
      assert.deepEqual(p.getFieldNames(), before);
    }
    // An exception thrown by a getter of the argument passes unchanged, and nothing is stored.
    const boom = new RangeError('boom');
    assert.throws(() => p.setFields({ a: 1, get b() { throw boom; } }), (e) => e === boom);
    assert.deepEqual(p.getFieldNames(), before);
  }
});

test('removeField removes an existing field and refuses a missing one', () => {
  for (const cls of CLASSES) {
    const p = new cls('m');
    p.setFloatField('a', 1);
    assert.deepEqual(failure(() => p.removeField("it's missing")), ['GenericFailure', "Field 'it's missing' not found"]);
    assert.equal(p.hasFields(), true);
    assert.equal(p.removeField('a'), undefined);
    assert.equal(p.hasFields(), false);
    assert.deepEqual(failure(() => p.removeField('a')), ['GenericFailure', "Field 'a' not found"]);
  }
});

test('field names are listed in byte order, the empty name first', () => {
  for (const cls of CLASSES) {
    const p = new cls('m');
    for (const name of ['b', 'aa', 'a', 'B', '']) p.setBooleanField(name, true);
    assert.deepEqual(p.getFieldNames(), ['', 'B', 'a', 'aa', 'b']);
    assert.notEqual(p.getFieldNames(), p.getFieldNames());
  }
});

test('a field name with a line feed or carriage return is refused by every field setter', () => {
  const message = (shown) => ['InvalidArg', `Field name \`${shown}\` contains a line feed or carriage return, which line protocol cannot carry`];
  for (const cls of CLASSES) {
    const p = new cls('m');
    const setters = [
      (n) => p.setFloatField(n, 1),
      (n) => p.setIntField(n, 1),
      (n) => p.setUintegerField(n, 1),
      (n) => p.setStringField(n, 's'),
      (n) => p.setBooleanField(n, true),
      (n) => p.setFields({ [n]: 1 }),
    ];
    if (cls === PointValues) setters.push((n) => p.setField(n, 1), (n) => p.setField(n, 1, 'integer'));
    for (const set of setters) {
      assert.deepEqual(failure(() => set('a\nb')), message('a\\nb'));
      assert.deepEqual(failure(() => set('\r')), message('\\r'));
    }
    assert.equal(p.hasFields(), false);
    // String values may hold line breaks: they are quoted in the line.
    p.setStringField('s', 'two\nlines\r');
    assert.equal(p.getStringField('s'), 'two\nlines\r');
  }
});
