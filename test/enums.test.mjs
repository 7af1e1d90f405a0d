import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Serializer } from './support/addon.mjs';
import { loadTestAddon } from './support/test-addon.mjs';

const probe = loadTestAddon('binding_probe');

function refusal(enumName, value) {
  try {
    probe.parseEnum(enumName, value);
  } catch (e) {
    return { code: e.code, message: e.message };
  }
  assert.fail(`${enumName} accepted ${String(value)}`);
}

test('every member text parses to its member, and only the exact text does', () => {
  const accepted = {
    QueryType: ['sql', 'morvexql', 'flight_sql'],
    TimeUnitV2: ['s', 'ms', 'us', 'ns'],
    TimeUnitV3: ['second', 'millisecond', 'microsecond', 'nanosecond'],
    Serializer: ['unsafe', 'library', 'raw'],
    PointFieldType: ['float', 'integer', 'uinteger', 'string', 'boolean'],
  };
  for (const [name, texts] of Object.entries(accepted)) {
    for (const text of texts) assert.equal(probe.parseEnum(name, text), text);
  }
});

test('texts that name no member are refused with InvalidArg and the no-match message', () => {
  const cases = [
    ['QueryType', 'Sql'],
    ['QueryType', 'MorvexQl'],
    ['Serializer', 'Raw'],
    ['Serializer', 'RAW'],
    ['Serializer', 'raw '],
    ['Serializer', ''],
    ['TimeUnitV2', 'second'],
    ['TimeUnitV3', 's'],
    ['PointFieldType', 'Float'],
  ];
  for (const [name, text] of cases) {
    assert.deepEqual(refusal(name, text), {
      code: 'InvalidArg',
      message: `value \`${text}\` does not match any variant of enum \`${name}\``,
    });
  }
});

test('a value that is no string keeps StringExpected and quotes the text conversion error', () => {
  const cases = [
    ['Serializer', 2, 'Number 2'],
    ['PointFieldType', 3, 'Number 3'],
    ['QueryType', null, 'Null'],
    ['TimeUnitV2', undefined, 'Undefined'],
    ['TimeUnitV3', true, 'Boolean true'],
    ['Serializer', {}, 'Object'],
  ];
  for (const [name, value, shown] of cases) {
    assert.deepEqual(refusal(name, value), {
      code: 'StringExpected',
      message:
        `Failed to convert napi value into enum \`${name}\`. ` +
        `StringExpected, Failed to convert JavaScript value \`${shown}\` into a string`,
    });
  }
});

test('the parser does not consult the enum object', () => {
  const original = Serializer.Raw;
  try {
    Serializer.Raw = 'binary';
    assert.equal(probe.parseEnum('Serializer', 'raw'), 'raw');
    assert.equal(refusal('Serializer', 'binary').code, 'InvalidArg');
  } finally {
    Serializer.Raw = original;
  }
});
