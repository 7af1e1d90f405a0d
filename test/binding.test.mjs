import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadTestAddon } from './support/test-addon.mjs';
import { thrown } from './support/throws.mjs';

const probe = loadTestAddon('binding_probe');

test('conversions take only their own JavaScript type and name what they found', () => {
  const cases = [
    ['text', 1n, 'StringExpected', 'Failed to convert JavaScript value `BigInt 1` into a string'],
    ['text', Symbol('s'), 'StringExpected', 'Failed to convert JavaScript value `Symbol` into a string'],
    ['text', () => 1, 'StringExpected', 'Failed to convert JavaScript value `Function` into a string'],
    ['bool', 1, 'BooleanExpected', 'Failed to convert JavaScript value of type `Number` into a boolean'],
    ['uint32', '5', 'NumberExpected', 'Failed to convert JavaScript value of type `String` into a number (unsigned 32-bit integer)'],
    ['int64', null, 'NumberExpected', 'Failed to convert JavaScript value of type `Null` into a number (signed 64-bit integer)'],
  ];
  for (const [kind, value, code, message] of cases) {
    const e = thrown(() => probe.convert(kind, value));
    assert.equal(e.code, code, `${kind} ${String(value)}`);
    assert.equal(e.message, message);
  }
  assert.equal(probe.convert('text', 'a\u0000é😀'), 'a\u0000é😀');
});

test('an object of texts skips undefined values, lists inherited enumerable names and refuses others', () => {
  const base = { inherited: 'i' };
  const object = Object.create(base);
  object.a = 'x';
  object.skip = undefined;
  object[7] = 'seven';
  assert.deepEqual(probe.convert('textMap', object), { 7: 'seven', a: 'x', inherited: 'i' });
  assert.deepEqual(probe.convert('textMap', 42), {});
  assert.equal(thrown(() => probe.convert('textMap', { n: 1 })).code, 'StringExpected');
  // Listing the names of null leaves a TypeError pending; that exception reaches the caller.
  assert.ok(thrown(() => probe.convert('textMap', null)) instanceof TypeError);
});

test('option members: undefined is absent, null is converted, failures name the member', () => {
  assert.deepEqual(probe.readProbe({ name: 'n' }), { name: 'n' });
  assert.deepEqual(probe.readProbe({ name: 'n', flag: false }), { name: 'n', flag: false });
  const missing = thrown(() => probe.readProbe({ flag: true }));
  assert.deepEqual([missing.code, missing.message], ['InvalidArg', 'Missing field `name`']);
  const nullFlag = thrown(() => probe.readProbe({ flag: null, name: 'n' }));
  assert.equal(nullFlag.code, 'BooleanExpected');
  assert.match(nullFlag.message, / on Probe\.flag$/);
  // A number reads as an object without members.
  assert.equal(thrown(() => probe.readProbe(5)).message, 'Missing field `name`');
  // Reading a member of null leaves a TypeError pending.
  assert.ok(thrown(() => probe.readProbe(null)) instanceof TypeError);
  // A getter that throws: its exception passes unchanged.
  const boom = new RangeError('boom');
  assert.equal(
    thrown(() =>
      probe.readProbe({
        get flag() {
          throw boom;
        },
      }),
    ),
    boom,
  );
});

test('errors carry the status name as code, and a cause when they have one', () => {
  const e = thrown(() => probe.throwError(11, '', null));
  assert.ok(e instanceof Error);
  assert.deepEqual([e.code, e.message, 'cause' in e], ['Cancelled', '', false]);
  const withCause = thrown(() => probe.throwError(9, 'error connecting', 'connection refused'));
  assert.equal(withCause.code, 'GenericFailure');
  assert.equal(withCause.cause.message, 'connection refused');
  assert.equal(thrown(() => probe.throwError(77, 'x', null)).code, 'Unknown');
});
