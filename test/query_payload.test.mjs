// `MorvexDbClient.query`: the payload conversion (every failure throws before any call reaches the
// server) and the ticket bytes as the Flight test server receives them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { MorvexDbClient } from './support/addon.mjs';
import { startServer } from './support/servers.mjs';
import { readAll } from './support/streams.mjs';

let server;
let client;

before(async () => {
  server = await startServer('flight');
  client = new MorvexDbClient(server.address);
});
after(() => server?.stop());

const callCount = async () => (await server.call('calls')).length;

// The texts of the conversion errors.
const notAString = (what) => `Failed to convert JavaScript value \`${what}\` into a string`;
const notAnEnum = (what) => `Failed to convert napi value into enum \`QueryType\`. StringExpected, ${notAString(what)}`;
const noVariant = (text) => `value \`${text}\` does not match any variant of enum \`QueryType\``;

describe('payload conversion', () => {
  // [name, payload, expected: { code, message } or a TypeError (the pending exception)]
  const cases = [
    ['no payload (undefined)', undefined, TypeError],
    ['null payload', null, TypeError],
    ['string payload: no members', 'db', { code: 'InvalidArg', message: 'Missing field `database`' }],
    ['number payload', 5, { code: 'InvalidArg', message: 'Missing field `database`' }],
    ['neither database nor query', {}, { code: 'InvalidArg', message: 'Missing field `database`' }],
    ['query without database', { query: 'q' }, { code: 'InvalidArg', message: 'Missing field `database`' }],
    ['database undefined counts as missing', { database: undefined, query: 'q' }, { code: 'InvalidArg', message: 'Missing field `database`' }],
    ['database without query', { database: 'db' }, { code: 'InvalidArg', message: 'Missing field `query`' }],
    ['database a number', { database: 5, query: 'q' }, { code: 'StringExpected', message: `${notAString('Number 5')} on QueryPayload.database` }],
    ['database null', { database: null }, { code: 'StringExpected', message: `${notAString('Null')} on QueryPayload.database` }],
    ['query null', { database: 'db', query: null }, { code: 'StringExpected', message: `${notAString('Null')} on QueryPayload.query` }],
    ['query a String object', { database: 'db', query: new String('q') }, { code: 'StringExpected', message: `${notAString('Object')} on QueryPayload.query` }],
    ['type null', { database: 'db', query: 'q', type: null }, { code: 'StringExpected', message: `${notAnEnum('Null')} on QueryPayload.type` }],
    ['type a number', { database: 'db', query: 'q', type: 1 }, { code: 'StringExpected', message: `${notAnEnum('Number 1')} on QueryPayload.type` }],
    ['type "MorvexQl"', { database: 'db', query: 'q', type: 'MorvexQl' }, { code: 'InvalidArg', message: `${noVariant('MorvexQl')} on QueryPayload.type` }],
    ['type "flightSql"', { database: 'db', query: 'q', type: 'flightSql' }, { code: 'InvalidArg', message: `${noVariant('flightSql')} on QueryPayload.type` }],
    ['type "SQL"', { database: 'db', query: 'q', type: 'SQL' }, { code: 'InvalidArg', message: `${noVariant('SQL')} on QueryPayload.type` }],
    ['params null: the pending TypeError', { database: 'db', query: 'q', params: null }, TypeError],
    ['params value a number', { database: 'db', query: 'q', params: { a: 'x', b: 1 } }, { code: 'StringExpected', message: `${notAString('Number 1')} on QueryPayload.params` }],
    ['params value a boolean', { database: 'db', query: 'q', params: { a: true } }, { code: 'StringExpected', message: `${notAString('Boolean true')} on QueryPayload.params` }],
    ['params value null', { database: 'db', query: 'q', params: { a: null } }, { code: 'StringExpected', message: `${notAString('Null')} on QueryPayload.params` }],
    // A bad type is found before bad params: members are read in order.
    ['type checked before params', { database: 'db', query: 'q', type: 'x', params: null }, { code: 'InvalidArg', message: `${noVariant('x')} on QueryPayload.type` }],
  ];

  test('each failure throws its error, and no call reaches the server', async () => {
    const calls = await callCount();
    for (const [name, payload, expected] of cases) {
      assert.throws(
        () => client.query(payload),
        (error) => {
          if (expected === TypeError) {
            assert.ok(error instanceof TypeError, `${name}: ${error}`);
            assert.equal(error.code, undefined, name);
          } else {
            assert.ok(error instanceof Error && !(error instanceof TypeError), `${name}: ${error}`);
            assert.deepEqual({ code: error.code, message: error.message }, expected, name);
          }
          return true;
        },
        name,
      );
    }
    assert.throws(() => client.query(), TypeError, 'no argument at all');
    assert.equal(await callCount(), calls, 'no DoGet was sent');
  });

  test('members are read in order database, query, type, params; the first failure ends it', async () => {
    const reads = [];
    const payload = (members) =>
      new Proxy(members, {
        get(target, key, receiver) {
          if (typeof key === 'string') reads.push(key);
          return Reflect.get(target, key, receiver);
        },
      });
    assert.throws(() => client.query(payload({ database: 5, query: 'q', extra: 1 })), { code: 'StringExpected' });
    assert.deepEqual(reads, ['database']);
    reads.length = 0;
    assert.throws(() => client.query(payload({ database: 'db', query: 'q', type: 'nope' })), { code: 'InvalidArg' });
    assert.deepEqual(reads, ['database', 'query', 'type']);
    reads.length = 0;
    await readAll(client.query(payload({ database: 'db', query: 'q', other: 'ignored' })));
    assert.deepEqual(reads, ['database', 'query', 'type', 'params']);
  });

  test('an exception thrown by a getter of the payload reaches the caller as it is', async () => {
    const calls = await callCount();
    const thrown = new RangeError('from the getter');
    const payload = {
      database: 'db',
      get query() {
        throw thrown;
      },
    };
    assert.throws(() => client.query(payload), (error) => error === thrown);
    const params = { get a() { throw thrown; } };
    assert.throws(() => client.query({ database: 'db', query: 'q', params }), (error) => error === thrown);
    assert.equal(await callCount(), calls);
  });
});

// Runs `payload` (and any further arguments) and gives the ticket bytes the server received.
async function ticketOf(...args) {
  const items = await readAll(client.query(...args));
  assert.deepEqual(items, [], 'the default scenario answers with nothing');
  const call = await server.call('lastCall');
  return Buffer.from(call.ticket);
}

describe('ticket', () => {
  const db1 = { database: 'db1', query: 'SELECT 1' };
  const cases = [
    ['only database and query', db1, '{"database":"db1","query_type":"sql","sql_query":"SELECT 1"}'],
    [
      'flight_sql with params (the worked example)',
      { ...db1, type: 'flight_sql', params: { b: '2', a: 'x' } },
      '{"database":"db1","params":{"a":"x","b":"2"},"query_type":"flightSql","sql_query":"SELECT 1"}',
    ],
    ['params {} and no type', { ...db1, params: {} }, '{"database":"db1","params":{},"query_type":"sql","sql_query":"SELECT 1"}'],
    ['params with only an undefined value', { ...db1, params: { a: undefined } }, '{"database":"db1","params":{},"query_type":"sql","sql_query":"SELECT 1"}'],
    ['type "sql"', { ...db1, type: 'sql' }, '{"database":"db1","query_type":"sql","sql_query":"SELECT 1"}'],
    ['type "morvexql"', { ...db1, type: 'morvexql' }, '{"database":"db1","query_type":"morvexQl","sql_query":"SELECT 1"}'],
    ['type undefined is no type', { ...db1, type: undefined, params: undefined }, '{"database":"db1","query_type":"sql","sql_query":"SELECT 1"}'],
    [
      'parameter names in byte order',
      { ...db1, params: { b: '4', a: '2', B: '1', aa: '3' } },
      '{"database":"db1","params":{"B":"1","a":"2","aa":"3","b":"4"},"query_type":"sql","sql_query":"SELECT 1"}',
    ],
    [
      'inherited enumerable parameters count, undefined ones do not',
      { ...db1, params: Object.assign(Object.create({ inherited: 'i' }), { own: 'o', skipped: undefined }) },
      '{"database":"db1","params":{"inherited":"i","own":"o"},"query_type":"sql","sql_query":"SELECT 1"}',
    ],
    ['empty texts', { database: '', query: '' }, '{"database":"","query_type":"sql","sql_query":""}'],
    [
      'escapes in the query text',
      { database: 'db', query: 'a"b\\c\td\ne\u0001f/g\u00e9h\u{1F600}i\u007fj' },
      '{"database":"db","query_type":"sql","sql_query":"a\\"b\\\\c\\td\\ne\\u0001f/géh😀i\u007fj"}',
    ],
    [
      'every control character',
      { database: '\b\f\r\u0000\u001f\u000b', query: 'q' },
      '{"database":"\\b\\f\\r\\u0000\\u001f\\u000b","query_type":"sql","sql_query":"q"}',
    ],
    [
      'escapes in parameter names and values',
      { database: 'd"b', query: 'q', params: { 'k"\n': 'v\\\u001e', 'é': '\u2028' } },
      '{"database":"d\\"b","params":{"k\\"\\n":"v\\\\\\u001e","é":"\u2028"},"query_type":"sql","sql_query":"q"}',
    ],
  ];

  test('the server receives exactly the compact JSON text, as UTF-8 bytes', async () => {
    for (const [name, payload, text] of cases) {
      const ticket = await ticketOf(payload);
      assert.equal(ticket.toString('utf8'), text, name);
      assert.deepEqual(ticket, Buffer.from(text, 'utf8'), `${name}: bytes`);
    }
  });

  test('properties beyond the four members and a second argument change nothing', async () => {
    const plain = await ticketOf({ database: 'db', query: 'q', params: { p: '1' } });
    const hostile = new Proxy({}, { get: () => { throw new Error('the second argument was read'); } });
    for (const second of [undefined, null, 5, 'x', {}, hostile]) {
      const ticket = await ticketOf({ database: 'db', query: 'q', params: { p: '1' }, sql_query: 'x', extra: [1] }, second);
      assert.deepEqual(ticket, plain);
    }
  });

  test('parameter order does not depend on the order they were given in', async () => {
    const names = Array.from({ length: 40 }, (_, i) => `p${(i * 7) % 40}`);
    const params = Object.fromEntries(names.map((n) => [n, n.toUpperCase()]));
    const sorted = [...names].sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
    const ticket = JSON.parse((await ticketOf({ database: 'db', query: 'q', params })).toString());
    assert.deepEqual(Object.keys(ticket.params), sorted);
  });
});
