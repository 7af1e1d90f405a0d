// Self-checks of the test servers in test/support, driven by grpc-js and node:http clients.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { tableFromIPC } from 'apache-arrow';
import { peerQueryIpc, peerQueryRows, openPeer, readAll, rowStreamFloor, rowStreamFloorMacrotask } from '../bench/peers/flight-peer.mjs';
import { generatedRow } from './support/arrow-ipc.mjs';
import { connectFlight } from './support/flight-client.mjs';
import { buildTicket } from './support/flight-wire.mjs';
import { GOLDEN_DIR, goldenMessages } from './support/hostile.mjs';
import { parseLineProtocol } from './support/line-protocol.mjs';
import { scenarioQuery, scenarioTable, startServer, unusedAddress } from './support/servers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const json = (value) => JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? `${v}n` : v));
const rowsOf = (table) => table.toArray().map((r) => r.toJSON());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const noTestdata = !existsSync(GOLDEN_DIR) && 'the Arrow IPC test data is not there';

async function started(t, kind, options) {
  const server = await startServer(kind, options);
  t.after(() => server.stop());
  return server;
}

function flight(t, address, options) {
  const client = connectFlight(address, options);
  t.after(() => client.close());
  return client;
}

function request(port, { method = 'POST', path: target = '/', headers = {}, body = '', agent, host = '127.0.0.1', ...rest } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, method, path: target, headers, agent, ...rest }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

describe('Flight test server', () => {
  test('golden streams go out message by message, byte for byte', { skip: noTestdata }, async (t) => {
    const server = await started(t, 'flight');
    const client = flight(t, server.address);
    const files = readdirSync(GOLDEN_DIR).filter((f) => f.endsWith('.stream'));
    assert.ok(files.length > 20);
    for (const file of files) {
      const expected = goldenMessages(file);
      const { messages, error, table } = await client.collect({ database: 'db', query: scenarioQuery('golden', { file }) });
      assert.equal(error, null, file);
      assert.equal(messages.length, expected.length, file);
      messages.forEach((m, i) => assert.ok(m.header.equals(expected[i].header) && m.body.equals(expected[i].body), `${file} message ${i}`));
      let direct = null;
      try {
        direct = tableFromIPC(readFileSync(path.join(GOLDEN_DIR, file)));
      } catch {
        continue; // a type apache-arrow cannot read
      }
      assert.equal(json(rowsOf(table)), json(rowsOf(direct)), file);
    }
  });

  test('tables of many Arrow types and generated rows read back with apache-arrow', async (t) => {
    const server = await started(t, 'flight');
    const client = flight(t, server.address);
    const columns = [
      { name: 'i64', type: 'Int64', values: ['9223372036854775807', null, -1] },
      { name: 'u64', type: 'Uint64', values: ['18446744073709551615', 0, null] },
      { name: 'ts', type: 'Timestamp<ns, UTC>', values: ['1700000000123456789', null, 0] },
      { name: 's', type: 'Utf8', values: ['é', null, ''] },
      { name: 'l', type: 'List<Int32>', values: [[1, null], null, []] },
      { name: 'st', type: 'Struct<a: Float64, b: Bool>', values: [{ a: 1.5, b: true }, null, { a: null, b: false }] },
      { name: 'm', type: 'Map<Utf8, Int16>', values: [{ k: 1 }, null, []] },
      { name: 'd', type: 'Dictionary<Utf8, Int8>', values: ['x', 'y', 'x'] },
      { name: 'dec', type: 'Decimal<10, 2>', values: ['-12345', null, 7] },
    ];
    const { table, error } = await client.collect({ database: 'db', query: scenarioQuery('table', { columns, batchSize: 2 }) });
    assert.equal(error, null);
    assert.deepEqual(
      table.schema.fields.map((f) => String(f.type)),
      ['Int64', 'Uint64', 'Timestamp<NANOSECOND, UTC>', 'Utf8', 'List<Int32>', 'Struct<{a:Float64, b:Bool}>', 'Map<{key:Utf8, value:Int16}>', 'Dictionary<Int8, Utf8>', 'Decimal[10e+2]'],
    );
    assert.equal(table.batches.length, 2);
    assert.equal(table.getChild('i64').get(0), 9223372036854775807n);
    assert.equal(table.getChild('u64').get(0), 18446744073709551615n);
    assert.equal(table.getChild('ts').data[0].values[0], 1700000000123456789n);
    assert.deepEqual([...table.getChild('s')], ['é', null, '']);
    assert.deepEqual(table.getChild('l').get(0).toArray(), Int32Array.from([1, 0]));
    assert.equal(table.getChild('l').get(0).get(1), null);
    assert.equal(table.getChild('st').get(2).toJSON().b, false);
    assert.deepEqual(table.getChild('m').get(0).toJSON(), { k: 1 });
    assert.deepEqual([...table.getChild('d')], ['x', 'y', 'x']);
    assert.deepEqual(table.getChild('dec').data[0].values.subarray(0, 4), Uint32Array.from([0xffffcfc7, 0xffffffff, 0xffffffff, 0xffffffff]));

    const rows = [{ a: '1', b: 'x' }, { b: 'y' }];
    const byRows = await client.collect({ database: 'db', query: scenarioQuery('table', { rows, types: { a: 'Int64' } }) });
    assert.equal(json(rowsOf(byRows.table)), json([{ a: 1n, b: 'x' }, { a: null, b: 'y' }]));

    const generated = await client.collect({ database: 'db', query: scenarioQuery('generate', { rows: 25, batchSize: 10, start: 5 }) });
    assert.equal(generated.messages.length, 4);
    assert.equal(generated.table.batches.length, 3);
    const row = generated.table.get(24);
    const expected = generatedRow(29);
    assert.equal(generated.table.getChild('time').data[2].values[4], expected.time);
    assert.deepEqual([row.host, row.region, row.usage, row.temperature, row.count, row.ok], [expected.host, expected.region, expected.usage, expected.temperature, expected.count, expected.ok]);
    assert.equal(json(rowsOf(generated.table)), json(rowsOf(scenarioTable('generate', { rows: 25, batchSize: 10, start: 5 }))));
  });

  test('error scenarios: bad element mid-stream, error status at the end or alone, slow, reset, oversize', async (t) => {
    const server = await started(t, 'flight');
    const client = flight(t, server.address);
    const big = flight(t, server.address, { channelOptions: { 'grpc.max_receive_message_length': 64 << 20 } });
    const cases = [
      // scenario, options, messages received, status, rows of the good messages
      ['error-mid', { before: 2, after: 1 }, 5, null, 30],
      ['error-mid', { kind: 'body' }, 4, null, 20],
      ['error-end', { batches: 2, message: 'late failure' }, 3, 'INTERNAL late failure', 20],
      ['error-end', { batches: 0, code: 'UNAVAILABLE' }, 1, 'UNAVAILABLE stream failed', 0],
      ['error-status', { code: 'INVALID_ARGUMENT', message: 'no such table' }, 0, 'INVALID_ARGUMENT no such table', null],
      ['reset', { batches: 2 }, 3, 'UNAVAILABLE', 20],
      ['oversize', {}, 2, 'RESOURCE_EXHAUSTED', 3],
    ];
    for (const [name, options, count, status, rows] of cases) {
      const { messages, error } = await client.collect({ database: 'db', query: scenarioQuery(name, options) });
      const what = `${name} ${json(options)}`;
      assert.equal(messages.length, count, what);
      if (status === null) assert.equal(error, null, what);
      else assert.ok(`${error?.name} ${error?.details}`.startsWith(status), `${what}: ${json(error)}`);
      assert.equal(scenarioTable(name, options)?.numRows ?? null, rows, what);
    }
    const calls = await server.call('calls');
    assert.equal(calls.find((c) => c.scenario.name === 'reset').status.name, 'RESET');
    assert.equal(calls.find((c) => c.scenario.name === 'reset').reset, true);
    assert.equal(calls.find((c) => c.scenario.name === 'reset').cancelled, false);

    const oversize = await big.collect({ database: 'db', query: scenarioQuery('oversize', { bytes: 5 << 20 }) });
    assert.equal(oversize.error, null);
    assert.ok(oversize.messages.some((m) => m.body.length >= 5 << 20));
    assert.equal(oversize.table.numRows, 3);

    const t0 = performance.now();
    const slow = await client.collect({ database: 'db', query: scenarioQuery('slow', { delayMs: 300, intervalMs: 50, batches: 2 }) });
    assert.ok(performance.now() - t0 >= 380);
    assert.equal(slow.table.numRows, 20);

    const bad = await client.collect({ database: 'db', query: 'generate {not json' });
    assert.equal(bad.error.name, 'INVALID_ARGUMENT');
  });

  test('hostile scenarios are reproducible and malformed where they say', async (t) => {
    const server = await started(t, 'flight');
    const client = flight(t, server.address);
    const get = (name, options) => client.collect({ database: 'db', query: scenarioQuery(name, options) });
    for (const [name, options, count] of [
      ['truncate', { seed: 7 }, 1 + 16 + 2],
      ['bitflip', { seed: 7, flips: 3, count: 5 }, 1 + 5 + 2],
      ['random-flightdata', { seed: 3 }, 1 + 8 + 1],
      ...(noTestdata ? [] : [['truncate', { seed: 2, source: 'generated_dictionary', includeSchema: true }, 1 + 16 + 5]]),
    ]) {
      const a = await get(name, options);
      const b = await get(name, options);
      assert.equal(a.messages.length, count, name);
      a.messages.forEach((m, i) => assert.ok(m.header.equals(b.messages[i].header) && m.body.equals(b.messages[i].body), `${name} ${i}`));
    }
    const [seven, eight] = [await get('truncate', { seed: 7 }), await get('truncate', { seed: 8 })];
    assert.ok(seven.messages.some((m, i) => !m.header.equals(eight.messages[i].header) || !m.body.equals(eight.messages[i].body)));
    const valid = (await get('generate', { batches: 2, batchSize: 10 })).messages;
    const mutated = seven.messages.slice(1, 17);
    assert.ok(mutated.every((m) => !valid.some((v) => v.header.equals(m.header) && v.body.equals(m.body))), 'every copy is damaged');

    const random = await get('random-message', { seed: 1, count: 4 });
    assert.equal(random.error.name, 'INTERNAL'); // grpc-js cannot parse the first one as FlightData

    const huge = await get('huge-lengths');
    assert.equal(huge.messages.length, 1 + 2 * 7);
    for (const only of ['rows', 'buffer', 'body']) assert.equal((await get('huge-lengths', { only })).messages.length, 3);

    const beforeSchema = await get('batch-before-schema');
    assert.equal(beforeSchema.messages.length, 4);
    assert.ok(beforeSchema.decodeError);

    const unknownId = await get('dictionary-unknown-id');
    assert.equal(unknownId.messages.length, 4);
    assert.equal(scenarioTable('dictionary-unknown-id').numRows, 4);
    assert.equal((await get('dictionary-missing')).messages.length, 2);

    const tiny = await get('tiny-batches', { count: 10000 });
    assert.equal(tiny.messages.length, 10001);
    assert.equal(tiny.table.numRows, 10000);
    assert.equal(tiny.table.batches.length, 10000);
  });

  test('records metadata and ticket; scenarios come from the query or from setScenario', async (t) => {
    const server = await started(t, 'flight', { scenario: { name: 'generate', batches: 1, batchSize: 3 } });
    const client = flight(t, server.address, { token: 'secret' });
    const payload = { database: 'db1', query: 'SELECT 1', type: 'flight_sql', params: { b: '2', a: 'x' } };
    const first = await client.collect(payload);
    assert.equal(first.table.numRows, 3);
    await server.call('setScenario', { name: 'error-status', code: 'NOT_FOUND', message: 'gone' });
    const second = await client.collect({ database: 'db1', query: 'SELECT 2' });
    assert.equal(second.error.name, 'NOT_FOUND');
    await server.call('clearScenario');
    const third = await client.collect({ database: 'db1', query: 'SELECT 3' });
    assert.deepEqual([third.error, third.messages.length], [null, 0]);

    const [call] = await server.call('calls');
    assert.deepEqual(call.metadata.authorization, ['Bearer secret']);
    assert.equal(call.ticketText, '{"database":"db1","params":{"a":"x","b":"2"},"query_type":"flightSql","sql_query":"SELECT 1"}');
    assert.equal(Buffer.from(call.ticket).toString(), buildTicket(payload));
    assert.deepEqual(call.ticketJson.params, { a: 'x', b: '2' });
    assert.deepEqual(call.scenario, { name: 'generate', options: { batches: 1, batchSize: 3 } });
    assert.deepEqual([call.queued, call.sent, call.done, call.cancelled, call.status.name], [2, 2, true, false, 'OK']);
    await assert.rejects(server.call('setScenario', { name: 'nope' }), /unknown scenario "nope"/);
  });

  test('counts what HTTP/2 flow control lets out, and sees a cancel', async (t) => {
    const server = await started(t, 'flight');
    const client = flight(t, server.address);
    const call = client.doGet({ database: 'db', query: scenarioQuery('generate', { batches: 400, batchSize: 1000 }) });
    let received = 0;
    await new Promise((resolve) => {
      call.once('data', () => {
        received++;
        call.pause();
        resolve();
      });
    });
    const held = await server.call('waitForCall', { sentAtLeast: 2, stableMs: 300 });
    assert.ok(held.sent < 100, `sent ${held.sent}`);
    assert.ok(held.queued - held.sent <= 17, `queued ${held.queued}, sent ${held.sent}`);
    assert.equal(held.done, false);
    call.on('data', () => received++);
    const ended = new Promise((resolve) => call.on('end', resolve));
    call.resume();
    await ended;
    assert.equal(received, 401);
    assert.equal((await server.call('waitForCall', { id: held.id, done: true })).sent, 401);

    const stalled = client.doGet({ database: 'db', query: scenarioQuery('stall', { batches: 2 }) });
    stalled.on('data', () => {});
    stalled.on('error', () => {});
    const waiting = await server.call('waitForCall', { id: held.id + 1, sentAtLeast: 3 });
    assert.equal(waiting.done, false);
    stalled.cancel();
    const cancelled = await server.call('waitForCall', { id: waiting.id, cancelled: true });
    assert.equal(cancelled.status.name, 'CANCELLED');

    const released = client.collect({ database: 'db', query: scenarioQuery('stall') });
    const stall = await server.call('waitForCall', { id: held.id + 2, sentAtLeast: 2 });
    assert.equal(await server.call('release', { id: stall.id }), 1);
    const answer = await released;
    assert.deepEqual([answer.error, answer.table.numRows], [null, 10]);
  });

  test('keep-alive pings of a client are counted', async (t) => {
    const server = await started(t, 'flight');
    const channelOptions = { 'grpc.keepalive_time_ms': 100, 'grpc.keepalive_timeout_ms': 1000, 'grpc.keepalive_permit_without_calls': 1 };
    const client = flight(t, server.address, { channelOptions });
    await client.collect({ database: 'db', query: 'empty' });
    await sleep(700);
    const { count, at } = await server.call('pings');
    assert.ok(count >= 3, `pings ${count}`);
    assert.equal(at.length, count);
    assert.equal((await server.call('pings', { reset: true })).count >= count, true);
    assert.ok((await server.call('pings')).count < count);
  });

  test('TLS variant: a self-signed certificate, trusted only when given', async (t) => {
    const server = await started(t, 'flight', { tls: true });
    assert.match(server.address, /^https:\/\/127\.0\.0\.1:\d+$/);
    const sni = { 'grpc.ssl_target_name_override': 'localhost' };
    const trusted = flight(t, server.address, { rootCerts: Buffer.from(server.cert), channelOptions: sni });
    const ok = await trusted.collect({ database: 'db', query: scenarioQuery('generate', { batches: 1, batchSize: 2 }) });
    assert.deepEqual([ok.error, ok.table.numRows], [null, 2]);
    const untrusted = flight(t, server.address, { channelOptions: sni });
    const refused = await untrusted.collect({ database: 'db', query: 'empty' });
    assert.equal(refused.error.name, 'UNAVAILABLE');

    const status = await new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', port: server.port, method: 'POST', path: '/api/v3/write_lp?db=x', ca: server.cert }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('error', reject);
      req.end('m f=1');
    });
    assert.equal(status, 204);
    const [record] = await server.call('requests');
    assert.equal(record.bodyText, 'm f=1');
  });
});

describe('write test server', () => {
  test('one port: HTTP/2 preface to gRPC, everything else to the HTTP/1.1 recorder', async (t) => {
    const server = await started(t, 'write');
    const client = flight(t, server.address);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    t.after(() => agent.destroy());
    const headers = { 'X-Custom-Header': 'Value  with  spaces', Authorization: 'Token abc', 'content-type': 'text/plain; charset=utf-8' };
    const first = await request(server.port, { path: '/api/v2/write?bucket=b&precision=ms', headers, body: 'm f=1i 1\nm f=2i 2', agent });
    const flightAnswer = await client.collect({ database: 'db', query: scenarioQuery('generate', { batches: 1, batchSize: 2 }) });
    const second = await request(server.port, { path: '/api/v3/write_lp?db=x', body: '', agent });
    assert.deepEqual([first.status, second.status, flightAnswer.table.numRows], [204, 204, 2]);

    const [a, b] = await server.call('requests');
    assert.deepEqual([a.method, a.url, a.httpVersion, a.bodyText, a.bodyLength], ['POST', '/api/v2/write?bucket=b&precision=ms', '1.1', 'm f=1i 1\nm f=2i 2', 17]);
    assert.deepEqual(a.rawHeaders.slice(0, 6), ['X-Custom-Header', 'Value  with  spaces', 'Authorization', 'Token abc', 'content-type', 'text/plain; charset=utf-8']);
    assert.equal(a.headers.authorization, 'Token abc');
    assert.equal(a.connection, b.connection, 'the keep-alive connection is reused');
    assert.deepEqual(await server.call('connections'), { total: 2, open: 2, http2: 1, http1: 1 });
  });

  test('answers by plan: sequences, every second request, delays, closes, hangs, redirect loops', async (t) => {
    const server = await started(t, 'write', { plan: { sequence: [200, 401, { status: 500 }] } });
    const statuses = async (n) => {
      const out = [];
      for (let i = 0; i < n; i++) out.push((await request(server.port, { path: `/w${i}` })).status);
      return out;
    };
    assert.deepEqual(await statuses(5), [200, 401, 500, 204, 204]);

    await server.call('setPlan', { status: 200, failEvery: 2 });
    await server.call('resetRequests');
    assert.deepEqual(await statuses(4), [200, 500, 200, 500]);

    await server.call('setPlan', { delayMs: 200 });
    const t0 = performance.now();
    assert.equal((await request(server.port)).status, 204);
    assert.ok(performance.now() - t0 >= 190);

    await server.call('setPlan', { close: true });
    await assert.rejects(request(server.port), /socket hang up|ECONNRESET/);

    await server.call('setPlan', { hang: true });
    const hung = new Promise((resolve) => {
      const req = http.request({ host: '127.0.0.1', port: server.port, method: 'POST', path: '/hang' });
      req.setTimeout(200, () => {
        req.destroy();
        resolve('timed out');
      });
      req.on('error', () => {});
      req.on('response', () => resolve('answered'));
      req.end();
    });
    assert.equal(await hung, 'timed out');

    await server.call('setPlan', { redirect: 'loop' });
    await server.call('resetRequests');
    await assert.rejects(fetch(`${server.address}/api/v3/write_lp?db=x`, { method: 'POST', body: 'm f=1' }), /fetch failed/);
    const loop = await server.call('requests');
    assert.equal(loop.length, 21); // fetch follows 20 redirects
    assert.ok(loop.every((r) => r.url === '/api/v3/write_lp?db=x' && r.answer.status === 307));

    await server.call('setPlan', { recordBody: false });
    await server.call('resetRequests');
    await request(server.port, { body: 'x'.repeat(1000) });
    const [lean] = await server.call('requests');
    assert.deepEqual([lean.bodyLength, lean.body.length], [1000, 0]);
  });
});

describe('forward proxy', () => {
  test('forwards to loopback targets only, recording what passed through', async (t) => {
    const target = await started(t, 'write');
    const proxy = await started(t, 'proxy');
    const url = `http://127.0.0.1:${target.port}/api/v3/write_lp?db=x`;
    const viaProxy = await request(proxy.port, { path: url, headers: { host: `127.0.0.1:${target.port}` }, body: 'm f=1' });
    assert.equal(viaProxy.status, 204);
    const refused = await request(proxy.port, { path: 'http://example.invalid/api', headers: { host: 'example.invalid' } });
    assert.equal(refused.status, 502);

    const tunnelled = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: proxy.port, method: 'CONNECT', path: `127.0.0.1:${target.port}` });
      req.on('connect', (res, socket) => {
        socket.write(`POST /tunnel HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\nconnection: close\r\n\r\n`);
        let text = '';
        socket.on('data', (d) => (text += d));
        socket.on('end', () => resolve([res.statusCode, text.split('\r\n')[0]]));
      });
      req.on('error', reject);
      req.end();
    });
    assert.deepEqual(tunnelled, [200, 'HTTP/1.1 204 No Content']);

    const records = await proxy.call('requests');
    assert.deepEqual(
      records.map((r) => [r.method, r.url, r.forwarded, r.status]),
      [
        ['POST', url, true, 204],
        ['POST', 'http://example.invalid/api', false, null],
        ['CONNECT', `127.0.0.1:${target.port}`, true, null],
      ],
    );
    assert.deepEqual((await target.call('requests')).map((r) => r.url), ['/api/v3/write_lp?db=x', '/tunnel']);
  });
});

describe('local server', () => {
  test('line-protocol parser: escapes, suffixes, strings, booleans, precision', () => {
    const now = () => 99n;
    const one = (line, precision) => {
      const [p] = parseLineProtocol(line, { now, precision });
      return [p.measurement, Object.fromEntries(p.tags), Object.fromEntries([...p.fields].map(([k, v]) => [k, [v.type, v.value]])), p.time];
    };
    const cases = [
      ['m f=1', ['m', {}, { f: ['float', 1] }, 99n]],
      ['cpu\\ load,region=eu\\ west,host=a\\,b n=-3i,ok=true,u=7u,value=1 42', ['cpu load', { region: 'eu west', host: 'a,b' }, { n: ['integer', -3n], ok: ['boolean', true], u: ['uinteger', 7n], value: ['float', 1] }, 42n]],
      ['a=b f=1 1', ['a=b', {}, { f: ['float', 1] }, 1n]],
      ['a\\\\b,k\\=1=v\\=w,x\\\\y=z\\ z f\\,g\\ h=1 1', ['a\\b', { 'k=1': 'v=w', 'x\\y': 'z z' }, { 'f,g h': ['float', 1] }, 1n]],
      ['m\\x,t=a\\b f=1 1', ['m\\x', { t: 'a\\b' }, { f: ['float', 1] }, 1n]],
      ['m a="",b="\\\\",c="q\\"q",d="a, b=c d",e="\\n" 1', ['m', {}, { a: ['string', ''], b: ['string', '\\'], c: ['string', 'q"q'], d: ['string', 'a, b=c d'], e: ['string', '\\n'] }, 1n]],
      ['m a=t,b=T,c=true,d=True,e=TRUE,f=f,g=F,h=false,i=False,j=FALSE 1', ['m', {}, Object.fromEntries('abcdefghij'.split('').map((k, i) => [k, ['boolean', i < 5]])), 1n]],
      ['m a=-0,b=1e3,c=.5,d=-1.25E-2,e=inf,f=-inf,g=+inf 1', ['m', {}, { a: ['float', -0], b: ['float', 1000], c: ['float', 0.5], d: ['float', -0.0125], e: ['float', Infinity], f: ['float', -Infinity], g: ['float', Infinity] }, 1n]],
      ['m a=9223372036854775807i,b=-9223372036854775808i,c=18446744073709551615u,d=0u -5', ['m', {}, { a: ['integer', 2n ** 63n - 1n], b: ['integer', -(2n ** 63n)], c: ['uinteger', 2n ** 64n - 1n], d: ['uinteger', 0n] }, -5n]],
      ['m f=1,f=2i 1', ['m', {}, { f: ['integer', 2n] }, 1n]],
    ];
    for (const [line, expected] of cases) assert.deepEqual(one(line), expected, line);
    assert.ok(Number.isNaN(parseLineProtocol('m f=NaN 1')[0].fields.get('f').value));
    assert.deepEqual([one('m f=1 5', 'ms')[3], one('m f=1 5', 'second')[3], one('m f=1 5', 'us')[3], one('m f=1 5', 'ns')[3]], [5_000_000n, 5_000_000_000n, 5_000n, 5n]);

    const many = parseLineProtocol('# comment\r\n\r\n  m f=1 1\r\nm s="two\nlines" 2\n\nm f=3 3\n', { now });
    assert.deepEqual(many.map((p) => [p.time, [...p.fields.values()][0].value]), [[1n, 1], [2n, 'two\nlines'], [3n, 3]]);
    assert.deepEqual(parseLineProtocol(''), []);

    const malformed = [
      ['m', /line 1: missing fields/],
      ['m ', /missing fields/],
      ['m f', /missing "=" after field key "f"/],
      ['m f=', /missing field value/],
      ['m f=1,', /missing field key/],
      [',t=a f=1', /missing measurement/],
      ['m,t= f=1', /missing value of tag "t"/],
      ['m,=a f=1', /missing tag key/],
      ['m,t f=1', /missing "=" after tag key "t"/],
      ['m =1', /missing field key/],
      ['m f=1i2', /invalid field value: 1i2/],
      ['m f=abc', /invalid field value: abc/],
      ['m f=9223372036854775808i', /integer field value out of range/],
      ['m f=18446744073709551616u', /unsigned field value out of range/],
      ['m f=-1u', /invalid field value: -1u/],
      ['m f=1e999', /float field value out of range/],
      ['m f="abc', /unterminated string/],
      ['m f=1 12a', /invalid timestamp: 12a/],
      ['m f=1 9223372036854775808', /timestamp out of range/],
      ['m f=1 1 2', /unexpected text: 2/],
      ['m f=1 1\nm f=2 2\nbad', /line 3: missing fields/],
    ];
    for (const [text, message] of malformed) assert.throws(() => parseLineProtocol(text), message, text);
    assert.throws(() => parseLineProtocol('m f=1 9223372036854775', { precision: 'ms' }), /timestamp out of range/);
    assert.throws(() => parseLineProtocol('m f=1', { precision: 'hour' }), /unknown precision "hour"/);
  });

  test('write, then query through Flight: types, tags, WHERE, LIMIT, batches', async (t) => {
    const server = await started(t, 'local', { batchSize: 2 });
    const client = flight(t, server.address);
    const write = (target, body) => request(server.port, { path: target, body });
    const lines = [
      'weather,city=Paris,zone=eu temp=21.5,hum=40i,count=7u,ok=true,note="sunny" 1700000000',
      'weather,city=Berlin temp=18,hum=55i,ok=false 1700000001',
      'weather,city=Paris,zone=eu temp=22.5 1700000002',
    ];
    assert.equal((await write('/api/v3/write_lp?db=demo&precision=second', lines.join('\n'))).status, 204);
    assert.equal((await write('/api/v2/write?bucket=demo&precision=ms&org=o', 'weather,city=Rome temp=30 1699999999000')).status, 204);

    const all = await client.collect({ database: 'demo', query: 'SELECT * FROM weather' });
    assert.equal(all.error, null);
    assert.deepEqual(
      all.table.schema.fields.map((f) => `${f.name}:${f.type}`),
      ['time:Timestamp<NANOSECOND>', 'city:Utf8', 'zone:Utf8', 'count:Uint64', 'hum:Int64', 'note:Utf8', 'ok:Bool', 'temp:Float64'],
    );
    assert.equal(all.table.batches.length, 2);
    assert.deepEqual([...all.table.getChild('city')], ['Rome', 'Paris', 'Berlin', 'Paris']);
    assert.deepEqual([...all.table.getChild('time').data.flatMap((d) => [...d.values])], [1699999999000000000n, 1700000000000000000n, 1700000001000000000n, 1700000002000000000n]);
    assert.equal(json(rowsOf(all.table)[1]), json({ time: 1700000000000, city: 'Paris', zone: 'eu', count: 7n, hum: 40n, note: 'sunny', ok: true, temp: 21.5 }));
    assert.equal(json(rowsOf(all.table)[2]), json({ time: 1700000001000, city: 'Berlin', zone: null, count: null, hum: 55n, note: null, ok: false, temp: 18 }));

    const paris = await client.collect({ database: 'demo', query: `select * from "weather" where city = 'Paris' limit 1;` });
    assert.deepEqual([...paris.table.getChild('temp')], [21.5]);
    const none = await client.collect({ database: 'demo', query: "SELECT * FROM weather WHERE city = 'Oslo'" });
    assert.deepEqual([none.error, none.messages.length, none.table.numRows], [null, 1, 0]);

    const refused = [
      [{ database: 'nope', query: 'SELECT * FROM weather' }, /database "nope" not found/],
      [{ database: 'demo', query: 'SELECT * FROM rain' }, /table "rain" not found/],
      [{ database: 'demo', query: "SELECT * FROM weather WHERE temp = '1'" }, /"temp" is not a tag/],
      [{ database: 'demo', query: 'SELECT city FROM weather' }, /unsupported query/],
      [{ database: 'demo', query: 'SELECT * FROM weather', type: 'flight_sql' }, /query type "flightSql" is not supported/],
      ['not json', /the ticket is not JSON/],
    ];
    for (const [query, message] of refused) {
      const { error } = await client.collect(query);
      assert.equal(error?.name, 'INVALID_ARGUMENT', json(query));
      assert.match(error.details, message);
    }

    const bad = await write('/api/v3/write_lp?db=demo', 'weather temp=1 1\nweather temp=');
    assert.equal(bad.status, 400);
    assert.deepEqual(JSON.parse(bad.body), { error: 'line 2: missing field value', line: 2 });
    const conflict = await write('/api/v3/write_lp?db=demo', 'weather temp="hot" 5');
    assert.equal(conflict.status, 400);
    assert.match(JSON.parse(conflict.body).error, /field "temp" of "weather" is float, not string/);
    for (const [target, status] of [['/api/v3/write_lp', 400], ['/api/v2/write?bucket=b&precision=hour', 400], ['/api/v1/write', 404]]) {
      assert.equal((await write(target, 'm f=1')).status, status, target);
    }
    assert.equal((await request(server.port, { method: 'GET', path: '/api/v3/write_lp?db=x' })).status, 405);
    const stored = await server.call('points', { database: 'demo' });
    assert.equal(stored.length, 4, 'refused writes stored nothing');
    assert.deepEqual(stored[0].types, { temp: 'float', hum: 'integer', count: 'uinteger', ok: 'boolean', note: 'string' });
    assert.deepEqual(await server.call('databases'), { demo: { weather: 4 } });
  });

  test('a configured token guards writes and queries', async (t) => {
    const server = await started(t, 'local', { token: 'T0k' });
    const write = (authorization) => request(server.port, { path: '/api/v3/write_lp?db=d', headers: authorization ? { authorization } : {}, body: 'm f=1 1' });
    assert.deepEqual(
      [await write(), await write('Token nope'), await write('Token T0k'), await write('Bearer T0k'), await write('token T0k')].map((r) => r.status),
      [401, 401, 204, 204, 401],
    );
    const anonymous = flight(t, server.address);
    assert.equal((await anonymous.collect({ database: 'd', query: 'SELECT * FROM m' })).error.name, 'UNAUTHENTICATED');
    const wrong = flight(t, server.address, { token: 'x' });
    assert.equal((await wrong.collect({ database: 'd', query: 'SELECT * FROM m' })).error.name, 'UNAUTHENTICATED');
    const right = flight(t, server.address, { token: 'T0k' });
    assert.equal((await right.collect({ database: 'd', query: 'SELECT * FROM m' })).table.numRows, 2);
  });

  test('runs on its own and prints its address; generated rows for benchmarks', async (t) => {
    const child = spawn(process.execPath, [path.join(here, 'support', 'local-server.mjs'), '--batch-size', '3', '--generate', '10'], { stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => child.kill());
    const address = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(String(d).trim())));
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+$/);
    const client = flight(t, address);
    const { table } = await client.collect({ database: 'bench', query: 'SELECT * FROM cpu' });
    assert.equal(table.numRows, 10);
    assert.equal(table.batches.length, 4);
    assert.deepEqual(table.schema.fields.map((f) => f.name), ['time', 'host', 'region', 'count', 'ok', 'temperature', 'usage']);
    const expected = generatedRow(9);
    assert.deepEqual([table.get(9).host, table.get(9).count, table.get(9).usage], [expected.host, expected.count, expected.usage]);
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal)));
    child.kill('SIGTERM');
    assert.equal(await exited, null);

    const usage = spawn(process.execPath, [path.join(here, 'support', 'local-server.mjs'), '--batch-size', 'x'], { stdio: 'ignore' });
    assert.equal(await new Promise((resolve) => usage.once('exit', resolve)), 2);
  });
});

describe('peers and lifecycle', () => {
  test('the benchmark peer decodes rows and counts IPC bytes; the ReadableStream floors', async (t) => {
    const server = await started(t, 'local', { generate: 50, batchSize: 20 });
    const peer = openPeer(server.address);
    t.after(() => peer.close());
    const payload = { database: 'bench', query: 'SELECT * FROM cpu' };
    const { rows, batches, kept } = await peerQueryRows(peer, payload, { keep: true });
    assert.deepEqual([rows, batches, kept.length], [50, 3, 50]);
    assert.equal(kept[49].host, generatedRow(49).host);
    const ipc = await peerQueryIpc(peer, payload);
    assert.equal(ipc.messages, 4);
    assert.ok(ipc.bytes > 50 * 40);
    await assert.rejects(peerQueryRows(peer, { database: 'nope', query: 'SELECT * FROM cpu' }), /database "nope" not found/);

    const prepared = [{ a: 1 }, { a: 2 }, { a: 3 }];
    for (const stream of [rowStreamFloor(prepared), rowStreamFloorMacrotask(prepared)]) {
      const seen = [];
      assert.equal(await readAll(stream, (row) => seen.push(row)), 3);
      assert.deepEqual(seen, prepared);
    }
  });

  test('servers stop when the parent process dies', async () => {
    const script = `
      import { startServer } from ${JSON.stringify(pathToFileURL(path.join(here, 'support', 'servers.mjs')).href)};
      const servers = await Promise.all(['flight', 'local', 'proxy'].map((kind) => startServer(kind)));
      console.log(servers.map((s) => s.pid).join(' '));
      setTimeout(() => process.kill(process.pid, 'SIGKILL'), 50);
    `;
    const parent = spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
    const pids = await new Promise((resolve) => parent.stdout.once('data', (d) => resolve(String(d).trim().split(' ').map(Number))));
    assert.equal(pids.length, 3);
    await new Promise((resolve) => parent.once('exit', resolve));
    const alive = (pid) => {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    };
    const deadline = performance.now() + 5000;
    while (pids.some(alive) && performance.now() < deadline) await sleep(20);
    assert.deepEqual(pids.filter(alive), []);
  });

  test('unusedAddress names a port where nothing listens', async () => {
    const { port } = new URL(await unusedAddress());
    await assert.rejects(request(Number(port)), { code: 'ECONNREFUSED' });
  });

  test('a server left running does not keep the test process alive', async () => {
    const script = `
      import { startServer } from ${JSON.stringify(pathToFileURL(path.join(here, 'support', 'servers.mjs')).href)};
      const server = await startServer('flight');
      await server.call('ping');
      console.log(server.pid);
    `;
    const parent = spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
    const code = await new Promise((resolve) => parent.once('exit', resolve));
    assert.equal(code, 0);
  });
});
