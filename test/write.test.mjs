// MorvexDbClient.write against the write test server: argument and option conversion, the write
// URL as the server receives it, the body, the status mapping, headers and redirects.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { MorvexDbClient } from './support/addon.mjs';
import { startServer } from './support/servers.mjs';

async function writeServer(t, plan) {
  const server = await startServer('write', { plan });
  t.after(() => server.stop());
  return server;
}

// The outcome of a write as data: 'resolved' (with undefined) or { code, message }.
async function outcome(promise) {
  try {
    const value = await promise;
    assert.equal(value, undefined);
    return 'resolved';
  } catch (error) {
    assert.ok(error instanceof Error);
    return { code: error.code, message: error.message };
  }
}

const basic = (user, password) => `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;
// The header names of a request as sent, in order.
const headerNames = (request) => request.rawHeaders.filter((_, i) => i % 2 === 0);

describe('argument conversion', () => {
  const options = (extra) => ({ gzip: true, ...extra });
  const cases = [
    // [what, arguments, code, message]
    ['options without members', [[], 'db', {}], 'InvalidArg', 'Missing field `gzip`'],
    ['options that are a number', [[], 'db', 5], 'InvalidArg', 'Missing field `gzip`'],
    ['gzip not a boolean', [[], 'db', { gzip: 1 }], 'BooleanExpected',
      'Failed to convert JavaScript value of type `Number` into a boolean on WriteOptions.gzip'],
    ['noSync null', [[], 'db', options({ noSync: null })], 'BooleanExpected',
      'Failed to convert JavaScript value of type `Null` into a boolean on WriteOptions.noSync'],
    ['precision type in lower case', [[], 'db', options({ precision: { type: 'v2' } })], 'InvalidArg',
      'Unknown variant `v2` on WriteOptions.precision'],
    ['precision read before gzip', [[], 'db', { precision: { type: 'V9' } }], 'InvalidArg',
      'Unknown variant `V9` on WriteOptions.precision'],
    ['precision without type', [[], 'db', options({ precision: {} })], 'InvalidArg',
      'Missing field `type` on WriteOptions.precision'],
    ['precision type not a string', [[], 'db', options({ precision: { type: 2 } })], 'StringExpected',
      'Failed to convert JavaScript value `Number 2` into a string on Precision.type on WriteOptions.precision'],
    ['precision without field0', [[], 'db', options({ precision: { type: 'V2' } })], 'InvalidArg',
      'Missing field `field0` on WriteOptions.precision'],
    ['a V3 unit under V2', [[], 'db', options({ precision: { type: 'V2', field0: 'second' } })], 'InvalidArg',
      'value `second` does not match any variant of enum `TimeUnitV2` on WriteOptions.precision'],
    ['a V2 unit under V3', [[], 'db', options({ precision: { type: 'V3', field0: 'ns' } })], 'InvalidArg',
      'value `ns` does not match any variant of enum `TimeUnitV3` on WriteOptions.precision'],
    ['field0 not a string', [[], 'db', options({ precision: { type: 'V3', field0: 1 } })], 'StringExpected',
      'Failed to convert napi value into enum `TimeUnitV3`. StringExpected, Failed to convert JavaScript value ' +
      '`Number 1` into a string on WriteOptions.precision'],
    ['a header value not a string', [[], 'db', options({ headers: { 'x-a': 1 } })], 'StringExpected',
      'Failed to convert JavaScript value `Number 1` into a string on WriteOptions.headers'],
    ['a default tag not a string', [[], 'db', options({ defaultTags: { host: false } })], 'StringExpected',
      'Failed to convert JavaScript value `Boolean false` into a string on WriteOptions.defaultTags'],
    ['lines a string', ['m f=1i 1', 'db'], 'InvalidArg', 'Given napi value is not an array'],
    ['lines missing', [], 'InvalidArg', 'Given napi value is not an array'],
    ['lines holding null', [['m f=1i 1', null], 'db'], 'StringExpected', 'Failed to convert JavaScript value `Null` into a string'],
    ['lines with a hole', [[, 'm f=1i 1'], 'db'], 'StringExpected', 'Failed to convert JavaScript value `Undefined` into a string'],
    ['database a number', [[], 5], 'StringExpected', 'Failed to convert JavaScript value `Number 5` into a string'],
    ['database missing', [[]], 'StringExpected', 'Failed to convert JavaScript value `Undefined` into a string'],
    ['org a number', [[], 'db', undefined, 7], 'StringExpected', 'Failed to convert JavaScript value `Number 7` into a string'],
    // Arguments are converted in order: lines, database, options, org.
    ['lines before database', [5, 5], 'InvalidArg', 'Given napi value is not an array'],
    ['database before options', [[], 5, {}], 'StringExpected', 'Failed to convert JavaScript value `Number 5` into a string'],
    ['options before org', [[], 'db', {}, 5], 'InvalidArg', 'Missing field `gzip`'],
  ];

  test('failures are thrown before any promise exists, and nothing is sent', async (t) => {
    const server = await writeServer(t);
    const client = new MorvexDbClient(server.address, 'tok');
    for (const [what, args, code, message] of cases) {
      let returned;
      assert.throws(() => { returned = client.write(...args); }, (error) => {
        assert.ok(error instanceof Error, what);
        assert.deepEqual({ code: error.code, message: error.message }, { code, message }, what);
        return true;
      });
      assert.equal(returned, undefined, what);
    }
    // null members read as objects leave a TypeError pending, which is thrown as it is.
    for (const member of ['precision', 'headers', 'defaultTags']) {
      assert.throws(() => client.write([], 'db', options({ [member]: null })), (error) => {
        assert.ok(error instanceof TypeError, member);
        assert.equal(error.code, undefined, member);
        return true;
      });
    }
    // So is an exception thrown by a getter of an element or a member.
    const boom = new Error('boom');
    const lines = ['m f=1i 1'];
    Object.defineProperty(lines, 1, { enumerable: true, get() { throw boom; } });
    assert.throws(() => client.write(lines, 'db'), (error) => error === boom);
    assert.throws(() => client.write([], 'db', { get gzip() { throw boom; } }), (error) => error === boom);

    // The client is still usable, and the only request is this one.
    assert.equal(await outcome(client.write(['m f=1i 1'], 'db', null, null)), 'resolved');
    const requests = await server.call('requests');
    assert.equal(requests.length, 1);
    assert.equal(requests[0].url, '/api/v3/write_lp?db=db&precision=nanosecond');
  });
});

describe('the write URL as the server receives it', () => {
  test('paths, query pairs and precisions', async (t) => {
    const server = await writeServer(t);
    const client = new MorvexDbClient(server.address, 'tok');
    const v2Units = { s: 's', ms: 'ms', us: 'us', ns: 'ns' };
    const v3Units = { second: 'second', millisecond: 'millisecond', microsecond: 'microsecond', nanosecond: 'nanosecond' };
    const cases = [
      // [database, options, org, url]
      ['metrics', undefined, undefined, '/api/v3/write_lp?db=metrics&precision=nanosecond'],
      ['metrics', null, null, '/api/v3/write_lp?db=metrics&precision=nanosecond'],
      // A given object without noSync takes the v2 path, yet keeps the unit text "nanosecond".
      ['metrics', { gzip: false }, undefined, '/api/v2/write?bucket=metrics&precision=nanosecond'],
      ['metrics', { gzip: true, noSync: true, precision: { type: 'V3', field0: 'second' } }, 'acme',
        '/api/v3/write_lp?db=metrics&precision=second&org=acme'],
      ['metrics', { gzip: true, noSync: false, precision: { type: 'V2', field0: 'ms' } }, undefined,
        '/api/v2/write?bucket=metrics&precision=ms'],
      // The unit text follows the precision alone, not the path.
      ['metrics', { gzip: true, noSync: true, precision: { type: 'V2', field0: 'us' } }, undefined,
        '/api/v3/write_lp?db=metrics&precision=us'],
      ...Object.entries({ ...v2Units, ...v3Units }).map(([unit, text]) => [
        'm', { gzip: true, precision: { type: unit.length > 2 ? 'V3' : 'V2', field0: unit } }, undefined,
        `/api/v2/write?bucket=m&precision=${text}`]),
      ['metrics', undefined, '', '/api/v3/write_lp?db=metrics&precision=nanosecond&org='],
      ['a b&c/d', undefined, undefined, '/api/v3/write_lp?db=a+b%26c%2Fd&precision=nanosecond'],
      ['é*-._~', { gzip: false }, 'o=1?#', '/api/v2/write?bucket=%C3%A9*-._%7E&precision=nanosecond&org=o%3D1%3F%23'],
      // defaultTags change nothing in the URL.
      ['m', { gzip: true, noSync: true, defaultTags: { host: 'a' } }, undefined, '/api/v3/write_lp?db=m&precision=nanosecond'],
    ];
    for (const [database, options, org] of cases) {
      assert.equal(await outcome(client.write([], database, options, org)), 'resolved');
    }
    const requests = await server.call('requests');
    assert.deepEqual(requests.map((r) => r.url), cases.map((c) => c[3]));
    assert.ok(requests.every((r) => r.method === 'POST' && r.httpVersion === '1.1'));
  });

  test('the address and the path are joined as they are, then normalized', async (t) => {
    const server = await writeServer(t);
    const cases = [
      // [address, url as received]
      [`${server.address}/`, '//api/v3/write_lp?db=m&precision=nanosecond'],
      [`${server.address}/base`, '/base/api/v3/write_lp?db=m&precision=nanosecond'],
      // The address's query takes the path into it; the pairs follow after "&".
      [`${server.address}/?x=1`, '/?x=1/api/v3/write_lp&db=m&precision=nanosecond'],
      [`${server.address}/a/../b/./c`, '/b/c/api/v3/write_lp?db=m&precision=nanosecond'],
      [`HTTP://127.0.0.1:${server.port}`, '/api/v3/write_lp?db=m&precision=nanosecond'],
    ];
    for (const [address] of cases) {
      assert.equal(await outcome(new MorvexDbClient(address).write([], 'm')), 'resolved', address);
    }
    const requests = await server.call('requests');
    assert.deepEqual(requests.map((r) => r.url), cases.map((c) => c[1]));
    assert.ok(requests.every((r) => r.headers.host === `127.0.0.1:${server.port}`));
  });

  test('an address the HTTP client cannot send to: Cancelled, nothing sent', async (t) => {
    const server = await writeServer(t);
    // "localhost:<port>" has no scheme, so no client can be built on it (the Flight channel
    // cannot connect); a scheme other than http and https connects the channel, and the write
    // parses but cannot be sent.
    assert.throws(() => new MorvexDbClient(`localhost:${server.port}`), { code: 'GenericFailure', message: 'error connecting' });
    const client = new MorvexDbClient(`localhost://127.0.0.1:${server.port}`);
    assert.deepEqual(await outcome(client.write(['m f=1i 1'], 'm')), { code: 'Cancelled', message: '' });
    assert.deepEqual(await server.call('requests'), []);
  });
});

describe('body', () => {
  test('lines joined with a line feed, sent unchanged and uncompressed', async (t) => {
    const server = await writeServer(t);
    const client = new MorvexDbClient(server.address, 'tok');
    const many = Array.from({ length: 20000 }, (_, i) => `cpu,host=h${i % 7} usage=${i}.5,n=${i}i ${1700000000000000000n + BigInt(i)}`);
    const cases = [
      // [lines, options, body]
      [['m f=1i 1', 'm f=2i 2'], undefined, 'm f=1i 1\nm f=2i 2'],
      [[], undefined, ''],
      [['m f=1i 1'], undefined, 'm f=1i 1'],
      [['', ''], undefined, '\n'],
      // Lines are neither checked nor changed.
      [['a\n', 'b\r\n', 'c'], undefined, 'a\n\nb\r\n\nc'],
      [['m s="é ✓ 𝄞"'], undefined, 'm s="é ✓ 𝄞"'],
      // A lone surrogate goes out as U+FFFD, three bytes like the surrogate's own count.
      [['m s="\uD800"', 'x'], undefined, 'm s="\uFFFD"\nx'],
      [['m f=1i 1', 'm f=2i 2'], { gzip: true, defaultTags: { host: 'h1', region: 'eu' } }, 'm f=1i 1\nm f=2i 2'],
      [many, { gzip: true }, many.join('\n')],
    ];
    for (const [lines, options] of cases) {
      assert.equal(await outcome(client.write(lines, 'db', options)), 'resolved');
    }
    const requests = await server.call('requests');
    assert.equal(requests.length, cases.length);
    requests.forEach((request, i) => {
      const body = Buffer.from(cases[i][2]);
      assert.ok(Buffer.from(request.body).equals(body), `case ${i}`);
      assert.equal(request.headers['content-length'], String(body.length), `case ${i}`);
      assert.equal(request.headers['content-encoding'], undefined, `case ${i}`);
      assert.equal(request.headers['transfer-encoding'], undefined, `case ${i}`);
      assert.equal(request.headers.expect, undefined, `case ${i}`);
    });
  });
});

describe('status mapping', () => {
  test('200 and 204 resolve; 401 is "Unauthorized"; every other answer "Unknown"', async (t) => {
    const answers = [
      // [answer of the server, outcome]
      [200, 'resolved'],
      [204, 'resolved'],
      [{ status: 200, body: 'x'.repeat(3 << 20) }, 'resolved'],
      [201, { code: 'GenericFailure', message: 'Unknown' }],
      [202, { code: 'GenericFailure', message: 'Unknown' }],
      [400, { code: 'GenericFailure', message: 'Unknown' }],
      [401, { code: 'GenericFailure', message: 'Unauthorized' }],
      [{ status: 401, body: 'token rejected' }, { code: 'GenericFailure', message: 'Unauthorized' }],
      [403, { code: 'GenericFailure', message: 'Unknown' }],
      [404, { code: 'GenericFailure', message: 'Unknown' }],
      [500, { code: 'GenericFailure', message: 'Unknown' }],
      [503, { code: 'GenericFailure', message: 'Unknown' }],
      // A redirect status without "location" is the response itself.
      [302, { code: 'GenericFailure', message: 'Unknown' }],
      // The connection (a reused one) closes after the request, with no answer at all; the
      // request is not sent again, as the server may have taken it.
      [{ close: true }, { code: 'Cancelled', message: '' }],
    ];
    const server = await writeServer(t, { sequence: answers.map((a) => a[0]) });
    const client = new MorvexDbClient(server.address, 'tok');
    const outcomes = [];
    for (let i = 0; i < answers.length; i++) outcomes.push(await outcome(client.write([`m f=${i}i`], 'db')));
    assert.deepEqual(outcomes, answers.map((a) => a[1]));
    const requests = await server.call('requests');
    assert.deepEqual(requests.map((r) => r.bodyText), answers.map((_, i) => `m f=${i}i`));
    // The client stays usable after every failure.
    assert.equal(await outcome(client.write(['m f=1i'], 'db')), 'resolved');
  });

  test('no server listening: "Cancelled" with an empty message', async (t) => {
    const server = await writeServer(t);
    const client = new MorvexDbClient(server.address, 'tok');
    await server.stop();
    for (let i = 0; i < 2; i++) {
      assert.deepEqual(await outcome(client.write(['m f=1i 1'], 'db')), { code: 'Cancelled', message: '' });
    }
  });
});

describe('headers', () => {
  test('the defaults, and what replaces them', async (t) => {
    const server = await writeServer(t);
    const address = (userinfo) => `http://${userinfo}@127.0.0.1:${server.port}`;
    const cases = [
      // [what, address, token, headers, expected (lower-case name -> value; undefined: absent)]
      ['defaults', server.address, 'tok', undefined,
        { accept: '*/*', authorization: 'Token tok', 'content-type': 'text/plain; charset=utf-8' }],
      // The server's parser drops the blank that ends "Token ".
      ['no token', server.address, undefined, undefined, { authorization: 'Token' }],
      ['a token with a tab and non-ASCII', server.address, 'a\tb€', undefined, { authorization: 'Token a\tb€' }],
      ['Content-Type replaces the default', server.address, 'tok', { 'Content-Type': 'application/json' },
        { 'content-type': 'application/json', authorization: 'Token tok', accept: '*/*' }],
      ['accept replaces the default', server.address, 'tok', { ACCEPT: 'text/plain' }, { accept: 'text/plain' }],
      ['credentials replace the token', address('us%40er:p%3Ass%20w'), 'tok', undefined,
        { authorization: basic('us@er', 'p:ss w'), host: `127.0.0.1:${server.port}` }],
      ['a user without a password', address('user'), 'tok', undefined, { authorization: basic('user', '') }],
      ['a password without a user', address(':secret'), 'tok', undefined, { authorization: basic('', 'secret') }],
      ['authorization replaces the token', server.address, 'tok', { Authorization: 'Bearer x' }, { authorization: 'Bearer x' }],
      ['authorization replaces Basic', address('u:p'), 'tok', { authorization: 'Bearer y' }, { authorization: 'Bearer y' }],
      ['other headers are added, names in lower case', server.address, 'tok',
        { 'X-Request-Id': 'r1', 'x-tab': 'a\tb', 'x-bytes': 'é', 'x-empty': '' },
        { 'x-request-id': 'r1', 'x-tab': 'a\tb', 'x-bytes': 'é', 'x-empty': '', authorization: 'Token tok' }],
    ];
    for (const [what, url, token, headers] of cases) {
      const client = new MorvexDbClient(url, token);
      assert.equal(await outcome(client.write(['m f=1i 1'], 'db', headers && { gzip: true, noSync: true, headers })), 'resolved', what);
    }
    const requests = await server.call('requests');
    requests.forEach((request, i) => {
      const [what, , , , expected] = cases[i];
      const names = headerNames(request);
      assert.ok(names.every((name) => name === name.toLowerCase() || ['Host', 'Content-Length'].includes(name)), what);
      assert.equal(new Set(names.map((n) => n.toLowerCase())).size, names.length, `${what}: a header sent twice`);
      for (const [name, value] of Object.entries(expected)) {
        // node:http gives header bytes as Latin-1; the module sends UTF-8.
        const got = request.headers[name] === undefined ? undefined : Buffer.from(request.headers[name], 'latin1').toString('utf8');
        assert.equal(got, value, `${what}: ${name}`);
      }
      assert.equal(request.url, '/api/v3/write_lp?db=db&precision=nanosecond', what);
    });
  });

  test('two names that differ in letter case name one header', async (t) => {
    const server = await writeServer(t);
    const client = new MorvexDbClient(server.address, 'tok');
    assert.equal(await outcome(client.write([], 'db', { gzip: true, headers: { 'X-A': '1', 'x-a': '2', 'CONTENT-type': 'a/b', 'Content-Type': 'c/d' } })), 'resolved');
    const [request] = await server.call('requests');
    const names = headerNames(request);
    assert.equal(names.filter((n) => n === 'x-a').length, 1);
    assert.equal(names.filter((n) => n === 'content-type').length, 1);
    assert.ok(['1', '2'].includes(request.headers['x-a']));
    assert.ok(['a/b', 'c/d'].includes(request.headers['content-type']));
  });

  test('an invalid name or value: GenericFailure naming the header, never its value; nothing sent', async (t) => {
    const server = await writeServer(t);
    const client = new MorvexDbClient(server.address, 'tok');
    const secret = 'S3CRET';
    const cases = [
      // [headers, name the message must hold]
      [{ 'bad name': secret }, 'bad name'],
      [{ '': secret }, null],
      [{ 'x(y)': secret }, 'x(y)'],
      [{ 'naïve': secret }, 'naïve'],
      [{ 'x-a': `${secret}\n` }, 'x-a'],
      [{ 'x-a': `${secret}\r\nx-injected: 1` }, 'x-a'],
      [{ 'x-a': `${secret}\0` }, 'x-a'],
      [{ 'x-a': `${secret}\x7f` }, 'x-a'],
      [{ 'x-a': `${secret}\x1b` }, 'x-a'],
      // One bad entry fails the whole map.
      [{ 'x-good': 'fine', 'x-bad': `${secret}\n`, 'x-also-good': 'fine' }, 'x-bad'],
      [{ authorization: `Token ${secret}\n` }, 'authorization'],
    ];
    for (const [headers, name] of cases) {
      const what = JSON.stringify(headers);
      const result = await outcome(client.write(['m f=1i 1'], 'db', { gzip: true, headers }));
      assert.equal(result.code, 'GenericFailure', what);
      assert.ok(!result.message.includes(secret), `${what}: ${result.message}`);
      if (name !== null) assert.ok(result.message.includes(name), `${what}: ${result.message}`);
    }
    assert.deepEqual(await server.call('requests'), []);
    assert.equal(await outcome(client.write(['m f=1i 1'], 'db')), 'resolved');
    assert.equal((await server.call('requests')).length, 1);
  });
});

describe('redirects', () => {
  test('a loop fails with "Cancelled" after 10 redirects', async (t) => {
    const server = await writeServer(t, { redirect: 'loop' });
    const client = new MorvexDbClient(server.address, 'tok');
    assert.deepEqual(await outcome(client.write(['m f=1i 1'], 'db')), { code: 'Cancelled', message: '' });
    const requests = await server.call('requests');
    assert.equal(requests.length, 11);
    // 307 repeats the request: method, body and headers.
    assert.ok(requests.every((r) => r.method === 'POST' && r.bodyText === 'm f=1i 1' && r.headers.authorization === 'Token tok'));
  });

  test('a single redirect is followed, and its answer decides', async (t) => {
    const server = await writeServer(t);
    const client = new MorvexDbClient(server.address, 'tok');
    const cases = [
      // [redirect answer, final answer, outcome, [method, body] of the second request]
      [{ redirect: '/moved?x=1', redirectStatus: 307 }, 204, 'resolved', ['POST', 'm f=1i 1']],
      [{ redirect: '/moved?x=1', redirectStatus: 308 }, 401, { code: 'GenericFailure', message: 'Unauthorized' }, ['POST', 'm f=1i 1']],
      // 302 and 303 turn the POST into a GET without the body.
      [{ redirect: '/moved?x=1', redirectStatus: 302 }, 200, 'resolved', ['GET', '']],
      [{ redirect: '/moved?x=1', redirectStatus: 303 }, 500, { code: 'GenericFailure', message: 'Unknown' }, ['GET', '']],
    ];
    for (const [redirect, final, expected, [method, body]] of cases) {
      await server.call('resetRequests');
      await server.call('setPlan', { sequence: [redirect, final] });
      assert.deepEqual(await outcome(client.write(['m f=1i 1'], 'db')), expected);
      const [first, second, ...rest] = await server.call('requests');
      assert.equal(rest.length, 0);
      assert.equal(first.url, '/api/v3/write_lp?db=db&precision=nanosecond');
      assert.deepEqual([second.method, second.url, second.bodyText, second.headers.authorization], [method, '/moved?x=1', body, 'Token tok']);
    }
  });

  test('authorization does not follow a redirect to another origin', async (t) => {
    const target = await writeServer(t);
    const server = await writeServer(t, { sequence: [{ redirect: `${target.address}/elsewhere` }] });
    const client = new MorvexDbClient(server.address, 'tok');
    assert.equal(await outcome(client.write(['m f=1i 1'], 'db', { gzip: true, headers: { 'x-a': '1' } })), 'resolved');
    const [request] = await target.call('requests');
    assert.deepEqual([request.method, request.url, request.bodyText, request.headers['x-a']], ['POST', '/elsewhere', 'm f=1i 1', '1']);
    assert.equal(request.headers.authorization, undefined);
  });
});
