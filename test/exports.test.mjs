import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import addon, { Value } from './support/addon.mjs';

const ENUMS = {
  PointFieldType: { Float: 'float', Integer: 'integer', UInteger: 'uinteger', String: 'string', Boolean: 'boolean' },
  QueryType: { Sql: 'sql', MorvexQl: 'morvexql', FlightSql: 'flight_sql' },
  TimeUnitV2: { Second: 's', Millisecond: 'ms', Microsecond: 'us', Nanosecond: 'ns' },
  TimeUnitV3: { Second: 'second', Millisecond: 'millisecond', Microsecond: 'microsecond', Nanosecond: 'nanosecond' },
  Serializer: { Unsafe: 'unsafe', Library: 'library', Raw: 'raw' },
};

test('the string enums follow the classes on the exports, in order', () => {
  const enumNames = Object.keys(addon).filter((k) => typeof addon[k] === 'object');
  assert.deepEqual(enumNames, Object.keys(ENUMS));
  const classNames = Object.keys(addon).filter((k) => typeof addon[k] === 'function');
  assert.ok(classNames.includes('Value'));
  assert.ok(Object.keys(addon).indexOf('Value') < Object.keys(addon).indexOf('PointFieldType'));
});

test('each enum object is a plain object whose own properties are its members in order', () => {
  for (const [name, members] of Object.entries(ENUMS)) {
    const object = addon[name];
    assert.equal(Object.getPrototypeOf(object), Object.prototype, name);
    assert.deepEqual(Object.entries(object), Object.entries(members), name);
    for (const key of Object.keys(members)) {
      assert.deepEqual(Object.getOwnPropertyDescriptor(object, key), {
        value: members[key],
        writable: true,
        enumerable: true,
        configurable: true,
      });
    }
    assert.ok(Object.isExtensible(object));
  }
});

test('Value cannot be constructed and has no members', () => {
  for (const args of [[], [1, 2]]) {
    assert.throws(
      () => new Value(...args),
      (e) => {
        assert.ok(e instanceof Error);
        assert.equal(e.message, 'Class contains no `constructor`, can not new it!');
        assert.equal('code' in e, false);
        return true;
      },
    );
  }
  assert.equal(typeof Value, 'function');
  assert.deepEqual(Object.getOwnPropertyNames(Value.prototype), ['constructor']);
});

test('a worker thread that loads the module gets enum objects of its own, equal in content', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = workerData.addon ? require(workerData.addon) : require(workerData.index);
    addon.Serializer.Raw = 'changed-in-worker';
    const out = {};
    for (const k of Object.keys(addon)) out[k] = typeof addon[k] === 'object' ? addon[k] : typeof addon[k];
    parentPort.postMessage(out);`;
  const { fileURLToPath } = await import('node:url');
  const path = await import('node:path');
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
  const worker = new Worker(source, {
    eval: true,
    workerData: {
      index: path.join(root, 'index.js'),
      addon: process.env.MORVEXDB_TEST_ADDON ? path.resolve(root, process.env.MORVEXDB_TEST_ADDON) : null,
    },
  });
  const seen = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await worker.terminate();
  assert.equal(seen.Serializer.Raw, 'changed-in-worker');
  assert.equal(addon.Serializer.Raw, 'raw');
  for (const name of ['PointFieldType', 'QueryType', 'TimeUnitV2', 'TimeUnitV3']) {
    assert.deepEqual(seen[name], ENUMS[name]);
  }
  assert.equal(seen.Value, 'function');
});
