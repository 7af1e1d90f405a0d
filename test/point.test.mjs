// Point and PointValues: class shape, construction, fromMeasurement and the factory flag,
// measurement, timestamp and tags, and the access error of a foreign `this`.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import v8 from 'node:v8';
import vm from 'node:vm';

import { Point, PointValues } from './support/addon.mjs';
import { failure, thrown } from './support/throws.mjs';

const CLASSES = [Point, PointValues];

const accessError = (type) => ['InvalidArg', `Failed to unwrap exclusive reference of \`${type}\` type from napi value`];
const textError = (found) => ['StringExpected', `Failed to convert JavaScript value \`${found}\` into a string`];

const SHARED_METHODS = [
  'getBooleanField', 'getFieldNames', 'getFieldType', 'getFloatField', 'getIntField', 'getStringField', 'getTag',
  'getUintegerField', 'hasFields', 'removeField', 'removeTag', 'setBooleanField', 'setFields', 'setFloatField',
  'setIntField', 'setStringField', 'setTag', 'setUintegerField',
];
const POINT_MEMBERS = [...SHARED_METHODS, 'measurement', 'tagNames', 'timestamp', 'toLineProtocol'].sort();
const POINT_VALUES_MEMBERS = [...SHARED_METHODS, 'getField', 'measurement', 'setField', 'setTimestamp', 'tagNames', 'timestamp'].sort();
const ACCESSORS = { Point: { measurement: true, timestamp: true, tagNames: false }, PointValues: { measurement: false, timestamp: false, tagNames: false } };

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

test('each class defines its members in byte order with the attributes of its member table', () => {
  for (const [cls, members] of [[Point, POINT_MEMBERS], [PointValues, POINT_VALUES_MEMBERS]]) {
    const names = Object.getOwnPropertyNames(cls.prototype);
    assert.deepEqual(names, ['constructor', ...[...members].sort(byteOrder)], cls.name);
    assert.equal(names.length, cls === Point ? 24 - 1 : 26 - 1);
    for (const name of members) {
      const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
      assert.equal(d.enumerable, true, name);
      assert.equal(d.configurable, true, name);
      if (name in ACCESSORS[cls.name]) {
        assert.equal(typeof d.get, 'function', name);
        assert.equal(typeof d.set, ACCESSORS[cls.name][name] ? 'function' : 'undefined', `${cls.name}.${name} setter`);
      } else {
        assert.equal(d.writable, true, name);
        assert.equal(typeof d.value, 'function', name);
      }
    }
    assert.deepEqual(Object.getOwnPropertyDescriptor(cls, 'fromMeasurement'), {
      value: cls.fromMeasurement,
      writable: false,
      enumerable: false,
      configurable: false,
    });
    assert.equal(cls.name, cls === Point ? 'Point' : 'PointValues');
    assert.notEqual(Object.getPrototypeOf(cls), CLASSES.find((c) => c !== cls));
  }
});

test('a new point has its measurement and nothing else, through new and fromMeasurement alike', () => {
  for (const cls of CLASSES) {
    for (const make of [(m) => new cls(m), (m) => cls.fromMeasurement(m), (m) => new cls(m, 'ignored', 3)]) {
      for (const measurement of ['cpu', '', 'é 😀']) {
        const p = make(measurement);
        assert.ok(p instanceof cls);
        assert.equal(p.measurement, measurement);
        assert.equal(p.timestamp, null);
        assert.deepEqual(p.tagNames, []);
        assert.deepEqual(p.getFieldNames(), []);
        assert.equal(p.hasFields(), false);
      }
    }
  }
});

test('the measurement of construction must be a string', () => {
  const cases = [
    [[], 'Undefined'],
    [[5], 'Number 5'],
    [[null], 'Null'],
    [[{}], 'Object'],
  ];
  for (const cls of CLASSES) {
    for (const [args, found] of cases) {
      assert.deepEqual(failure(() => new cls(...args)), textError(found));
      assert.deepEqual(failure(() => cls.fromMeasurement(...args)), textError(found));
    }
    // Without new, `this` would be the global object: refused, and nothing is attached to it.
    assert.deepEqual(failure(() => cls('m')), ['InvalidArg', `Class constructor ${cls.name} cannot be invoked without 'new'`]);
    assert.deepEqual(failure(() => cls.prototype.getTag.call(globalThis, 'k')), accessError(cls.name));
  }
});

test('the Point measurement setter ignores the empty text; PointValues has no setters', () => {
  const p = new Point('a');
  p.measurement = '';
  assert.equal(p.measurement, 'a');
  p.measurement = 'b c';
  assert.equal(p.measurement, 'b c');
  assert.deepEqual(failure(() => { p.measurement = 1; }), textError('Number 1'));
  assert.equal(p.measurement, 'b c');

  const v = new PointValues('a');
  assert.equal(Reflect.set(v, 'measurement', 'b'), false);
  assert.equal(Reflect.set(v, 'timestamp', 5), false);
  assert.equal(v.measurement, 'a');
  assert.equal(v.timestamp, null);
});

const setTimestamp = {
  Point: (p, value) => { p.timestamp = value; },
  PointValues: (p, value) => p.setTimestamp(value),
};

test('timestamps from 0 to 4294967295 are stored as given', () => {
  for (const cls of CLASSES) {
    const p = new cls('m');
    for (const value of [0, -0, 1, 1700000000, 4294967295]) {
      assert.equal(setTimestamp[cls.name](p, value), undefined);
      assert.equal(p.timestamp, value === 0 ? 0 : value);
      assert.ok(!Object.is(p.timestamp, -0));
    }
  }
});

test('a timestamp that is no number, or no integral number from 0 to 4294967295, is refused', () => {
  const refused = [
    ['1', 'NumberExpected', 'Failed to convert JavaScript value of type `String` into a number (unsigned 32-bit integer)'],
    [null, 'NumberExpected', 'Failed to convert JavaScript value of type `Null` into a number (unsigned 32-bit integer)'],
    [undefined, 'NumberExpected', 'Failed to convert JavaScript value of type `Undefined` into a number (unsigned 32-bit integer)'],
    [5n, 'NumberExpected', 'Failed to convert JavaScript value of type `BigInt` into a number (unsigned 32-bit integer)'],
    [-1, 'InvalidArg', 'Timestamp is out of range: expected an integral number from 0 to 4294967295, got -1'],
    [4294967296, 'InvalidArg', 'Timestamp is out of range: expected an integral number from 0 to 4294967295, got 4294967296'],
    [1.5, 'InvalidArg', 'Timestamp is out of range: expected an integral number from 0 to 4294967295, got 1.5'],
    [1e21, 'InvalidArg', 'Timestamp is out of range: expected an integral number from 0 to 4294967295, got 1e+21'],
    [NaN, 'InvalidArg', 'Timestamp is out of range: expected an integral number from 0 to 4294967295, got NaN'],
    [Infinity, 'InvalidArg', 'Timestamp is out of range: expected an integral number from 0 to 4294967295, got Infinity'],
    [-Infinity, 'InvalidArg', 'Timestamp is out of range: expected an integral number from 0 to 4294967295, got -Infinity'],
    [1700000000123, 'InvalidArg', 'Timestamp is out of range: expected an integral number from 0 to 4294967295, got 1700000000123'],
  ];
  for (const cls of CLASSES) {
    const p = new cls('m');
    setTimestamp[cls.name](p, 7);
    for (const [value, code, message] of refused) {
      assert.deepEqual(failure(() => setTimestamp[cls.name](p, value)), [code, message], String(value));
      assert.equal(p.timestamp, 7);
    }
  }
});

test('tags: replace by name, list in byte order, remove quietly', () => {
  for (const cls of CLASSES) {
    const p = new cls('m');
    assert.equal(p.getTag('host'), null);
    assert.equal(p.removeTag('host'), undefined);
    assert.equal(p.setTag('host', 'a'), undefined);
    p.setTag('host', 'b');
    assert.equal(p.getTag('host'), 'b');
    assert.deepEqual(p.tagNames, ['host']);
    p.removeTag('host');
    assert.deepEqual(p.tagNames, []);

    for (const name of ['b', 'B', 'ab', 'a']) p.setTag(name, name.toUpperCase());
    assert.deepEqual(p.tagNames, ['B', 'a', 'ab', 'b']);
    p.setTag('', '');
    assert.deepEqual(p.tagNames, ['', 'B', 'a', 'ab', 'b']);
    assert.equal(p.getTag(''), '');
    assert.notEqual(p.tagNames, p.tagNames);
  }
});

test('names order by their UTF-8 bytes, not by UTF-16 code units', () => {
  // "é" is C3 A9, after "z"; U+FF61 is EF BD A1, before U+1F600 (F0 9F 98 80), though a UTF-16
  // sort puts the surrogate pair D83D DE00 first.
  const names = ['\u{1F600}', '\uFF61', 'é', 'z', 'ab', 'a', 'B', ''];
  const expected = ['', 'B', 'a', 'ab', 'z', 'é', '\uFF61', '\u{1F600}'];
  assert.notDeepEqual([...names].sort(), expected);
  for (const cls of CLASSES) {
    const p = new cls('m');
    for (const name of names) {
      p.setTag(name, 'v');
      p.setBooleanField(name, true);
    }
    assert.deepEqual(p.tagNames, expected);
    assert.deepEqual(p.getFieldNames(), expected);
  }
});

test('texts of any length and any characters are kept exactly', () => {
  // Around the sizes where reading a JavaScript string switches from one copy to two, with
  // characters of 1 to 4 UTF-8 bytes at the end.
  const p = new Point('m');
  for (let length = 240; length <= 270; length++) {
    for (const tail of ['', 'é', '€', '😀', 'a😀']) {
      const text = 'x'.repeat(length) + tail;
      p.setTag(text, text);
      assert.equal(p.getTag(text), text);
    }
  }
  const long = 'ab€😀'.repeat(5000);
  p.setTag('long', long);
  assert.equal(p.getTag('long'), long);
  // A lone surrogate has no UTF-8 form: it becomes U+FFFD.
  p.setTag('lone', 'a\uD800b');
  assert.equal(p.getTag('lone'), 'a\uFFFDb');
});

test('tag methods take only strings', () => {
  const p = new Point('m');
  const cases = [
    [() => p.getTag(1), 'Number 1'],
    [() => p.getTag(), 'Undefined'],
    [() => p.setTag('k'), 'Undefined'],
    [() => p.setTag(null, 'v'), 'Null'],
    [() => p.setTag('k', true), 'Boolean true'],
    [() => p.removeTag(Symbol('s')), 'Symbol'],
  ];
  for (const [call, found] of cases) assert.deepEqual(failure(call), textError(found));
  assert.deepEqual(p.tagNames, []);
});

test('a line feed or carriage return is refused where a measurement or tag text enters the record', () => {
  const lb = (subject) => ['InvalidArg', `${subject} contains a line feed or carriage return, which line protocol cannot carry`];
  for (const cls of CLASSES) {
    const p = new cls('m');
    p.setTag('host', 'a');
    const cases = [
      [() => new cls('m\n'), lb('Measurement')],
      [() => cls.fromMeasurement('a\rb'), lb('Measurement')],
      [() => p.setTag('ho\nst', 'b'), lb('Tag name `ho\\nst`')],
      [() => p.setTag('host', 'secret\r\nvalue'), lb('Value of tag `host`')],
      [() => p.setTag('x'.repeat(70) + '\n', 'v'), lb(`Tag name \`${'x'.repeat(64)}...\``)],
    ];
    if (cls === Point) cases.push([() => { p.measurement = '\n'; }, lb('Measurement')]);
    for (const [call, expected] of cases) assert.deepEqual(failure(call), expected);
    assert.equal(p.measurement, 'm');
    assert.deepEqual(p.tagNames, ['host']);
    assert.equal(p.getTag('host'), 'a');
    // Other control characters are no line break.
    p.setTag('t\tab', 'v\u0000');
    assert.equal(p.getTag('t\tab'), 'v\u0000');
  }
});

test('a member called with a foreign this throws the access error before reading its arguments', () => {
  for (const cls of CLASSES) {
    const other = CLASSES.find((c) => c !== cls);
    const foreign = [{}, Object.create(cls.prototype), new other('m'), other.fromMeasurement('m'), [], () => {}, 5, 'text', undefined, null];
    const members = cls === Point ? POINT_MEMBERS : POINT_VALUES_MEMBERS;
    for (const name of members) {
      const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
      const calls = d.get ? [d.get, ...(d.set ? [d.set] : [])] : [d.value];
      for (const fn of calls) {
        for (const self of foreign) {
          assert.deepEqual(failure(() => fn.call(self, 1, 2, 3)), accessError(cls.name), `${cls.name}.${name}`);
        }
      }
    }
  }
});

test('fromMeasurement through a subclass gives an instance of the subclass', () => {
  for (const cls of CLASSES) {
    let constructed = 0;
    class Sub extends cls {
      constructor(...args) {
        super(...args);
        this.args = args;
        constructed++;
      }
      tagged() {
        return this.getTag('k');
      }
    }
    const p = Sub.fromMeasurement('sub');
    assert.ok(p instanceof Sub);
    assert.equal(constructed, 1);
    assert.deepEqual(p.args, []);
    assert.equal(p.measurement, 'sub');
    p.setTag('k', 'v');
    assert.equal(p.tagged(), 'v');
    // new through the subclass attaches a record as usual.
    assert.equal(new Sub('direct').measurement, 'direct');
    // A class that is no subclass still gets the record; the class's own members work on it.
    class Unrelated {}
    const u = cls.fromMeasurement.call(Unrelated, 'u');
    assert.ok(u instanceof Unrelated);
    assert.equal(cls.prototype.getTag.call(u, 'k'), null);
    assert.equal(Object.getOwnPropertyDescriptor(cls.prototype, 'measurement').get.call(u), 'u');
  }
});

test('while fromMeasurement creates its object, every constructor of the module returns without a record', () => {
  for (const cls of CLASSES) {
    const inner = [];
    class Other extends cls {}
    class Sub extends cls {
      constructor() {
        super();
        inner.push(new Point('inner'), new PointValues('inner'), new Other('inner'));
      }
    }
    const p = Sub.fromMeasurement('outer');
    assert.equal(p.measurement, 'outer');
    assert.equal(inner.length, 3);
    for (const object of inner) {
      const type = object instanceof Point ? 'Point' : 'PointValues';
      assert.deepEqual(failure(() => object.getTag('k')), accessError(type));
    }
    // The flag is cleared afterwards.
    assert.equal(new Point('after').measurement, 'after');
  }
});

test('a factory called by a subclass constructor keeps the outer factory flag set', () => {
  let innerPoint;
  class Sub extends Point {
    constructor() {
      innerPoint = PointValues.fromMeasurement('inner');
      super();
    }
  }
  const p = Sub.fromMeasurement('outer');
  assert.equal(p.measurement, 'outer');
  assert.equal(innerPoint.measurement, 'inner');
  assert.ok(innerPoint instanceof PointValues);
});

test('fromMeasurement failures: bad this, throwing constructor, already wrapped object', () => {
  for (const cls of CLASSES) {
    // The status is napi_new_instance's for a value that is no function.
    assert.deepEqual(failure(() => cls.fromMeasurement.call({}, 'm')), [
      'InvalidArg',
      'Failed to create instance of class `fromMeasurement`',
    ]);
    assert.throws(() => cls.fromMeasurement.call(() => {}, 'm'), TypeError);

    const boom = new RangeError('boom');
    class Throwing extends cls {
      constructor() {
        super();
        throw boom;
      }
    }
    assert.equal(thrown(() => Throwing.fromMeasurement('m')), boom);

    const existing = new cls('existing');
    class Returning {
      constructor() {
        return existing;
      }
    }
    assert.deepEqual(failure(() => cls.fromMeasurement.call(Returning, 'm')), [
      'InvalidArg',
      'Failed to initialize class `fromMeasurement`',
    ]);
    assert.equal(existing.measurement, 'existing');

    // The measurement is converted before the class is called.
    let called = false;
    class Watched extends cls {
      constructor() {
        super();
        called = true;
      }
    }
    assert.deepEqual(failure(() => Watched.fromMeasurement(1)), textError('Number 1'));
    assert.equal(called, false);
  }
});

test('records are released with their objects', async () => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const registry = new FinalizationRegistry(() => collected++);
  let collected = 0;
  for (let i = 0; i < 1000; i++) {
    const p = i % 2 ? new Point('m') : PointValues.fromMeasurement('m');
    p.setTag('k', 'v'.repeat(100));
    registry.register(p, i);
  }
  for (let i = 0; i < 50 && collected < 1000; i++) {
    await new Promise((resolve) => setImmediate(resolve));
    gc();
  }
  assert.ok(collected > 0);
});

test('JavaScript that runs inside a member and changes the same point does no harm', () => {
  const p = new Point('m');
  p.setTag('a', '1');
  p.setTag('b', '2');
  // Setting array elements can reach a setter on Array.prototype.
  Object.defineProperty(Array.prototype, '0', {
    configurable: true,
    set(value) {
      for (let i = 0; i < 100; i++) p.setTag(`added${i}`, 'v');
      p.removeTag('b');
      Object.defineProperty(this, '0', { value, writable: true, enumerable: true, configurable: true });
    },
  });
  try {
    assert.deepEqual(p.tagNames, ['a', 'b']);
    assert.equal(p.tagNames.length, 101);
  } finally {
    delete Array.prototype[0];
  }
  // Getters of arguments run before anything is stored or rendered.
  p.setFields({
    get x() {
      p.setStringField('x', 'from getter');
      p.removeTag('a');
      return 1;
    },
  });
  assert.equal(p.getFloatField('x'), 1);
  p.timestamp = 1;
  const line = p.toLineProtocol(null, {
    get d() {
      for (let i = 0; i < 100; i++) p.removeTag(`added${i}`);
      p.setTag('late', 'v');
      return 'v';
    },
  });
  assert.equal(line, 'm,d=v,late=v x=1 1');
});
