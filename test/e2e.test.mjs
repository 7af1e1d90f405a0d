// The whole road against the bundled local server (in a child process): points rendered as line
// protocol, written through both write paths, stored by the server, queried back through Flight and
// delivered by each serializer.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { tableFromIPC } from 'apache-arrow';

import { MorvexDbClient, Point, Serializer } from './support/addon.mjs';
import { startServer } from './support/servers.mjs';
import { failure } from './support/throws.mjs';

const SAFE = 2n ** 53n - 1n;

async function started(t, options) {
  const server = await startServer('local', options);
  t.after(() => server.stop());
  return server;
}

async function collect(stream) {
  const items = [];
  for await (const item of stream) items.push(item);
  return items;
}

const clientsFor = (address, token) =>
  Object.fromEntries(Object.values(Serializer).map((serializer) => [serializer, new MorvexDbClient(address, token, serializer)]));

// Raw chunks as rows of exact values: each chunk is read alone, timestamps as their BigInt counts.
function rawRows(chunks) {
  return chunks.flatMap((chunk) => {
    const table = tableFromIPC(chunk);
    assert.equal(table.batches.length, 1, 'one record batch per chunk');
    return Array.from({ length: table.numRows }, (_, i) =>
      Object.fromEntries(
        table.schema.fields.map((field) => {
          const column = table.getChild(field.name);
          if (!column.isValid(i)) return [field.name, null];
          return [field.name, String(field.type).startsWith('Timestamp') ? column.data[0].values[i] : column.get(i)];
        }),
      ),
    );
  });
}

async function queryAll(clients, query) {
  return {
    unsafe: await collect(clients.unsafe.query(query)),
    library: await collect(clients.library.query(query)),
    raw: rawRows(await collect(clients.raw.query(query))),
  };
}

// Expected cells by column kind, in the form each serializer gives them.
const expect = {
  time: (ns) => ({ unsafe: ns <= SAFE ? Number(ns) : ns, library: `${ns}_ns`, raw: ns }),
  tag: (v) => ({ unsafe: v, library: v, raw: v }),
  float: (v) => ({ unsafe: Number.isFinite(v) ? v : null, library: v, raw: v }),
  integer: (v) => ({ unsafe: v >= -SAFE && v <= SAFE ? Number(v) : v, library: Number(v), raw: v }),
  uinteger: (v) => ({ unsafe: v <= SAFE ? Number(v) : v, library: v, raw: v }),
  string: (v) => ({ unsafe: v, library: v, raw: v }),
  boolean: (v) => ({ unsafe: v, library: v, raw: v }),
};

// rows: [{ column: [kind, value or null] }] -> { unsafe: [...], library: [...], raw: [...] }
function expectedRows(columns, rows) {
  const out = { unsafe: [], library: [], raw: [] };
  for (const row of rows) {
    for (const serializer of Object.keys(out)) {
      out[serializer].push(
        Object.fromEntries(
          Object.entries(columns).map(([name, kind]) => [name, row[name] === undefined ? null : expect[kind](row[name])[serializer]]),
        ),
      );
    }
  }
  return out;
}

test('every field kind, written through both paths, comes back through each serializer', async (t) => {
  const server = await started(t, {});
  const clients = clientsFor(server.address);

  const first = new Point('kinds, all');
  first.setTag('site', 'New York, NY');
  first.setTag('rack id', 'r=1');
  first.setFloatField('f', 21.5);
  first.setIntField('i', -3);
  first.setUintegerField('u', 4294967295);
  first.setStringField('s', 'say "hi" \\ a, b=c');
  first.setBooleanField('b', true);
  first.timestamp = 1700000000;

  const second = new Point('kinds, all');
  second.setTag('site', 'Oslo');
  second.setFloatField('f', Infinity);
  second.setIntField('i', 2 ** 60);
  second.setUintegerField('u', 0);
  second.setBooleanField('b', false);
  second.timestamp = 1700000060;

  const V2_SECONDS = { gzip: false, precision: { type: 'V2', field0: 's' } };
  const V3_SECONDS = { gzip: false, noSync: true, precision: { type: 'V3', field0: 'second' } };
  assert.equal(await clients.unsafe.write([first.toLineProtocol()], 'e2e', V2_SECONDS, 'acme'), undefined);
  await clients.unsafe.write([second.toLineProtocol()], 'e2e', V3_SECONDS);
  // Lines need not come from Point: the full 64-bit ranges, NaN and an empty string.
  await clients.unsafe.write(
    ['kinds\\,\\ all,site=edge i=-9223372036854775808i,u=18446744073709551615u,f=NaN,s="",b=false 1700000120000000000'],
    'e2e',
  );
  assert.deepEqual(
    (await server.call('requests')).map((r) => [r.url, r.status]),
    [
      ['/api/v2/write?bucket=e2e&precision=s&org=acme', 204],
      ['/api/v3/write_lp?db=e2e&precision=second', 204],
      ['/api/v3/write_lp?db=e2e&precision=nanosecond', 204],
    ],
  );

  const got = await queryAll(clients, { database: 'e2e', query: 'SELECT * FROM "kinds, all"' });
  const columns = { b: 'boolean', f: 'float', i: 'integer', 'rack id': 'tag', s: 'string', site: 'tag', time: 'time', u: 'uinteger' };
  const want = expectedRows(columns, [
    { time: 1700000000000000000n, site: 'New York, NY', 'rack id': 'r=1', f: 21.5, i: -3n, u: 4294967295n, s: 'say "hi" \\ a, b=c', b: true },
    { time: 1700000060000000000n, site: 'Oslo', f: Infinity, i: 2n ** 60n, u: 0n, b: false },
    { time: 1700000120000000000n, site: 'edge', f: NaN, i: -(2n ** 63n), u: 2n ** 64n - 1n, s: '', b: false },
  ]);
  assert.deepEqual(got, want);
  // Unsafe rows hold their keys in byte order.
  for (const row of got.unsafe) assert.deepEqual(Object.keys(row), ['b', 'f', 'i', 'rack id', 's', 'site', 'time', 'u']);

  const [chunk] = await collect(clients.raw.query({ database: 'e2e', query: 'SELECT * FROM "kinds, all" LIMIT 1' }));
  assert.ok(Buffer.isBuffer(chunk));
  assert.deepEqual(
    tableFromIPC(chunk).schema.fields.map((f) => `${f.name}:${f.type}`),
    ['time:Timestamp<NANOSECOND>', 'rack id:Utf8', 'site:Utf8', 'b:Bool', 'f:Float64', 'i:Int64', 's:Utf8', 'u:Uint64'],
  );
});

test('precisions: the path and unit text follow the options, the server scales stored and clock timestamps', async (t) => {
  const server = await started(t, {});
  const client = new MorvexDbClient(server.address);
  const v2 = (field0, noSync) => ({ gzip: false, noSync, precision: { type: 'V2', field0 } });
  const v3 = (field0, noSync) => ({ gzip: false, noSync, precision: { type: 'V3', field0 } });
  // [options, request target after the address, nanoseconds per unit, unit of toLineProtocol]
  const cases = [
    [undefined, '/api/v3/write_lp?db=p&precision=nanosecond', 1n, undefined],
    [{ gzip: true }, '/api/v2/write?bucket=p&precision=nanosecond', 1n, 'ns'],
    [v2('s'), '/api/v2/write?bucket=p&precision=s', 1_000_000_000n, 's'],
    [v2('ms', false), '/api/v2/write?bucket=p&precision=ms', 1_000_000n, 'ms'],
    [v2('us', true), '/api/v3/write_lp?db=p&precision=us', 1_000n, 'us'],
    [v2('ns'), '/api/v2/write?bucket=p&precision=ns', 1n, 'ns'],
    [v3('second', true), '/api/v3/write_lp?db=p&precision=second', 1_000_000_000n, 's'],
    [v3('millisecond', true), '/api/v3/write_lp?db=p&precision=millisecond', 1_000_000n, 'ms'],
    [v3('microsecond'), '/api/v2/write?bucket=p&precision=microsecond', 1_000n, 'us'],
    [v3('nanosecond', true), '/api/v3/write_lp?db=p&precision=nanosecond', 1n, 'ns'],
  ];
  for (const [k, [options, target, scale, unit]] of cases.entries()) {
    const stored = new Point(`m${k}`);
    stored.setIntField('n', 0);
    stored.timestamp = 1700000000;
    const clock = new Point(`m${k}`);
    clock.setIntField('n', 1);
    const before = BigInt(Date.now()) * 1_000_000n;
    const lines = [stored.toLineProtocol(unit), clock.toLineProtocol(unit)];
    const after = BigInt(Date.now() + 1) * 1_000_000n;
    await client.write(lines, 'p', options);

    const requests = await server.call('requests');
    assert.equal(requests.at(-1).url, target, `case ${k}`);
    const rows = await collect(client.query({ database: 'p', query: `SELECT * FROM m${k}` }));
    const time = Object.fromEntries(rows.map((row) => [row.n, BigInt(row.time)]));
    assert.equal(time[0], 1700000000n * scale, `case ${k}: a stored timestamp is sent as it is and scaled by the server`);
    assert.equal(time[1] % scale, 0n, `case ${k}`);
    assert.ok(time[1] >= (before / scale) * scale && time[1] <= after, `case ${k}: clock ${time[1]} not in [${before}, ${after}]`);
  }
});

test('toLineProtocol default tags are written, own tags win; write options defaultTags and gzip change nothing', async (t) => {
  const server = await started(t, {});
  const client = new MorvexDbClient(server.address);
  const point = new Point('tagged');
  point.setTag('host', 'own');
  point.setFloatField('v', 1);
  point.timestamp = 7;
  const line = point.toLineProtocol('ms', { host: 'default', region: 'eu west' });
  assert.equal(line, 'tagged,region=eu\\ west,host=own v=1 7');
  await client.write([line], 'd', { gzip: true, noSync: true, precision: { type: 'V3', field0: 'millisecond' }, defaultTags: { extra: 'x' } });

  const [request] = await server.call('requests');
  assert.equal(request.headers['content-encoding'], undefined);
  assert.equal(request.bodyLength, line.length, 'the body is the line, uncompressed');
  const rows = await collect(client.query({ database: 'd', query: 'SELECT * FROM tagged' }));
  assert.deepEqual(rows, [{ host: 'own', region: 'eu west', time: 7_000_000, v: 1 }]);
});

test('WHERE and LIMIT, one Raw chunk per record batch, empty answers, refused queries', async (t) => {
  const server = await started(t, { batchSize: 4 });
  const clients = clientsFor(server.address);
  const points = Array.from({ length: 10 }, (_, n) => {
    const point = new Point('w');
    point.setTag('city', n % 2 ? 'b' : "o'a");
    point.setIntField('n', n);
    point.timestamp = 1000 - n; // stored in reverse: the server answers in time order
    return point.toLineProtocol();
  });
  await clients.unsafe.write(points, 'db', { gzip: false, precision: { type: 'V2', field0: 's' } });

  const ns = (rows) => rows.map((row) => Number(row.n));
  const cases = [
    ['SELECT * FROM w', [9, 8, 7, 6, 5, 4, 3, 2, 1, 0], 3],
    ["SELECT * FROM w WHERE city = 'o''a'", [8, 6, 4, 2, 0], 2],
    ['select * from "w" limit 3;', [9, 8, 7], 1],
    ["SELECT * FROM w WHERE city = 'b' LIMIT 2", [9, 7], 1],
    ['SELECT * FROM w LIMIT 0', [], 0],
    ["SELECT * FROM w WHERE city = 'nowhere'", [], 0],
  ];
  for (const [query, expected, chunks] of cases) {
    const payload = { database: 'db', query };
    assert.deepEqual(ns(await collect(clients.unsafe.query(payload))), expected, query);
    assert.deepEqual(ns(await collect(clients.library.query(payload))), expected, query);
    const raw = await collect(clients.raw.query(payload));
    assert.equal(raw.length, chunks, query);
    assert.deepEqual(ns(rawRows(raw)), expected, query);
  }

  const refused = [
    [{ database: 'db', query: 'SELECT * FROM rain' }, /INVALID_ARGUMENT: table "rain" not found/],
    [{ database: 'nope', query: 'SELECT * FROM w' }, /INVALID_ARGUMENT: database "nope" not found/],
    [{ database: 'db', query: 'SELECT n FROM w' }, /INVALID_ARGUMENT: unsupported query/],
    [{ database: 'db', query: "SELECT * FROM w WHERE n = '1'" }, /INVALID_ARGUMENT: "n" is not a tag/],
  ];
  for (const [payload, message] of refused) {
    const [code, text] = failure(() => clients.library.query(payload));
    assert.equal(code, 'GenericFailure');
    assert.match(text, message);
  }
  assert.equal((await collect(clients.raw.query({ database: 'db', query: 'SELECT * FROM w LIMIT 1' }))).length, 1, 'usable after a refusal');
});

test('a wrong or missing token is refused on both roads; a headers entry replaces the token', async (t) => {
  const server = await started(t, { token: 's3cret' });
  const payload = { database: 'db', query: 'SELECT * FROM m' };
  const good = new MorvexDbClient(server.address, 's3cret');
  await good.write(['m f=1 1'], 'db');
  assert.deepEqual(await collect(good.query(payload)), [{ f: 1, time: 1 }]);

  for (const token of ['nope', '', undefined]) {
    const client = new MorvexDbClient(server.address, token);
    for (const options of [undefined, { gzip: false }]) {
      await assert.rejects(client.write(['m f=2 2'], 'db', options), { code: 'GenericFailure', message: 'Unauthorized' });
    }
    const [code, message] = failure(() => client.query(payload));
    assert.equal(code, 'GenericFailure', `token ${token}`);
    assert.match(message, /UNAUTHENTICATED/);
    await client.write(['m f=3 3'], 'db', { gzip: false, noSync: true, headers: { Authorization: 'Token s3cret' } });
  }
  assert.deepEqual((await collect(good.query(payload))).map((row) => row.f), [1, 3, 3, 3]);
});

test('a token with a tab or a non-ASCII character works for writes; queries refuse to send it', async (t) => {
  for (const token of ['tab\there', 'pässwörd']) {
    const server = await started(t, { token });
    const client = new MorvexDbClient(server.address, token);
    await client.write(['m f=1 1'], 'db');
    assert.equal((await server.call('points', { database: 'db' })).length, 1, JSON.stringify(token));
    const [code, message] = failure(() => client.query({ database: 'db', query: 'SELECT * FROM m' }));
    assert.equal(code, 'GenericFailure');
    assert.match(message, /tab or a byte above 0x7E/);
    assert.equal((await server.call('calls')).length, 0, 'no call reached the server');
  }
});

test('a malformed line, a type conflict and an unknown path are rejected "Unknown", storing nothing', async (t) => {
  const server = await started(t, {});
  const client = new MorvexDbClient(server.address);
  await client.write(['m f=1 1'], 'db');
  for (const lines of [['m f=2 2', 'm f='], ['m f=2 2', 'm,t=a f="text" 3'], ['m f=1 1 1']]) {
    await assert.rejects(client.write(lines, 'db'), { code: 'GenericFailure', message: 'Unknown' }, lines.join('\\n'));
  }
  // A base path after the port reaches the write path as written (a 404 here); Flight calls use
  // the method path alone.
  const based = new MorvexDbClient(`${server.address}/base`);
  await assert.rejects(based.write(['m f=9 9'], 'db'), { code: 'GenericFailure', message: 'Unknown' });
  assert.deepEqual((await collect(based.query({ database: 'db', query: 'SELECT * FROM m' }))).map((row) => row.f), [1]);
  assert.deepEqual(
    (await server.call('requests')).map((r) => [r.url.split('?')[0], r.status]),
    [['/api/v3/write_lp', 204], ['/api/v3/write_lp', 400], ['/api/v3/write_lp', 400], ['/api/v3/write_lp', 400], ['/base/api/v3/write_lp', 404]],
  );
});
