// MorvexDbClient construction: the class on the exports, the conversion of the four arguments in
// their order, the "authorization" metadata and header built from the token, the bytes a token may
// hold, the factory flag, and methods called on an object without a client record.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import addon, { MorvexDbClient, Point } from './support/addon.mjs';
import { startServer, unusedAddress } from './support/servers.mjs';

const QUERY = { database: 'db', query: 'select 1' };
const UNWRAP = 'Failed to unwrap exclusive reference of `MorvexDBClient` type from napi value';

async function started(t, kind, options) {
  const server = await startServer(kind, options);
  t.after(() => server.stop());
  return server;
}

const connectionsSeen = async (server) => (await server.call('connections')).total;

async function drain(stream) {
  const items = [];
  for await (const item of stream) items.push(item);
  return items;
}

// An assert.throws validator: an Error with this code and a message equal to `message` (a text) or
// matching it (a RegExp).
const fails = (code, message) => (error) => {
  assert.ok(error instanceof Error, `not an Error: ${error}`);
  assert.equal(error.code, code, error.message);
  if (message instanceof RegExp) assert.match(error.message, message);
  else assert.equal(error.message, message);
  return true;
};

test('MorvexDbClient is a class on the exports with "query" and "write" on its prototype and no static members', () => {
  assert.ok(Object.hasOwn(addon, 'MorvexDbClient'));
  assert.equal(typeof MorvexDbClient, 'function');
  assert.equal(MorvexDbClient.name, 'MorvexDbClient');
  const prototype = MorvexDbClient.prototype;
  assert.deepEqual(Object.getOwnPropertyNames(prototype).sort(), ['constructor', 'query', 'write']);
  assert.deepEqual(Object.getOwnPropertySymbols(prototype), []);
  assert.equal(prototype.constructor, MorvexDbClient);
  for (const name of ['query', 'write']) {
    const { value, ...attributes } = Object.getOwnPropertyDescriptor(prototype, name);
    assert.equal(typeof value, 'function', name);
    assert.deepEqual(attributes, { writable: true, enumerable: true, configurable: true }, name);
  }
  // Only what every function has (a sloppy-mode one: V8 makes the class from a function template).
  const functionOwn = new Set(['length', 'name', 'prototype', 'arguments', 'caller']);
  assert.deepEqual(Object.getOwnPropertyNames(MorvexDbClient).filter((name) => !functionOwn.has(name)), []);
  assert.deepEqual(Object.getOwnPropertySymbols(MorvexDbClient), []);
});

test('construction over "http" connects before the constructor returns, and queries use that connection', async (t) => {
  const server = await started(t, 'flight');
  const client = new MorvexDbClient(server.address);
  assert.ok(client instanceof MorvexDbClient);
  assert.deepEqual(Object.keys(client), []);
  assert.deepEqual(await server.call('connections'), { total: 1, open: 1, http2: 1, http1: 0 });
  assert.deepEqual(await drain(client.query(QUERY)), []);
  assert.equal(await connectionsSeen(server), 1);
});

describe('argument conversion', () => {
  let server;
  let seenBefore;
  before(async () => {
    server = await startServer('flight');
    seenBefore = await connectionsSeen(server);
  });
  after(() => server?.stop());

  const notText = (value) => new RegExp(`^Failed to convert JavaScript value \`${value}\` into a string$`);
  const notNumber = (type, member) => new RegExp(`\`${type}\`.* on FlightOptions\\.${member}$`);
  const noSerializer = (text) => `value \`${text}\` does not match any variant of enum \`Serializer\``;

  // [what, args from the address, code, message]: in the order address, token, serializer,
  // flightOptions, the first failure decides.
  const ERRORS = [
    ['no arguments', () => [], 'StringExpected', notText('Undefined')],
    ['a number as address', () => [5], 'StringExpected', notText('Number 5')],
    ['a bad address and a bad token: the address', () => [7, 8], 'StringExpected', notText('Number 7')],
    ['a number as token', (a) => [a, 5], 'StringExpected', notText('Number 5')],
    ['an object as token', (a) => [a, {}], 'StringExpected', notText('Object')],
    ['a bad token and a bad serializer: the token', (a) => [a, false, 'x'], 'StringExpected', notText('Boolean false')],
    ['a member name as serializer', (a) => [a, null, 'Raw'], 'InvalidArg', noSerializer('Raw')],
    ['the empty text as serializer', (a) => [a, undefined, ''], 'InvalidArg', noSerializer('')],
    [
      'a number as serializer',
      (a) => [a, null, 2],
      'StringExpected',
      /^Failed to convert napi value into enum `Serializer`\. StringExpected, .*`Number 2`/,
    ],
    ['a bad serializer and bad flightOptions: the serializer', (a) => [a, null, 'x', { keepAliveInterval: 'x' }], 'InvalidArg', noSerializer('x')],
    ['keepAliveInterval null', (a) => [a, null, null, { keepAliveInterval: null }], 'NumberExpected', notNumber('Null', 'keepAliveInterval')],
    ['keepAliveTimeout null', (a) => [a, null, null, { keepAliveTimeout: null }], 'NumberExpected', notNumber('Null', 'keepAliveTimeout')],
    ['keepAliveInterval "5"', (a) => [a, null, null, { keepAliveInterval: '5' }], 'NumberExpected', notNumber('String', 'keepAliveInterval')],
    [
      'keepAliveTimeout true after a good interval',
      (a) => [a, null, null, { keepAliveInterval: 1, keepAliveTimeout: true }],
      'NumberExpected',
      notNumber('Boolean', 'keepAliveTimeout'),
    ],
    ['keepAliveInterval as BigInt', (a) => [a, null, null, { keepAliveInterval: 5n }], 'NumberExpected', notNumber('BigInt', 'keepAliveInterval')],
    // The token's bytes are checked when the HTTP client is built, after every conversion.
    ['a token with a line feed and a bad serializer: the serializer', (a) => [a, 'x\ny', 'x'], 'InvalidArg', noSerializer('x')],
  ];
  for (const [what, args, code, message] of ERRORS) {
    test(`${what} throws ${code}`, () => {
      assert.throws(() => new MorvexDbClient(...args(server.address)), fails(code, message));
    });
  }

  test('a failing FlightOptions member leaves the next unread; a failing serializer leaves flightOptions unread', () => {
    const reads = [];
    const options = (interval) => ({
      get keepAliveInterval() {
        reads.push('keepAliveInterval');
        return interval;
      },
      get keepAliveTimeout() {
        reads.push('keepAliveTimeout');
        return 20;
      },
    });
    assert.throws(() => new MorvexDbClient(server.address, null, null, options('5')), fails('NumberExpected', notNumber('String', 'keepAliveInterval')));
    assert.deepEqual(reads.splice(0), ['keepAliveInterval']);
    assert.throws(() => new MorvexDbClient(server.address, null, 'x', options(1)), fails('InvalidArg', noSerializer('x')));
    assert.deepEqual(reads, []);
  });

  test('an exception thrown by a getter of flightOptions reaches the caller unchanged', () => {
    const thrown = new RangeError('from the getter');
    const getter = {
      get keepAliveInterval() {
        throw thrown;
      },
    };
    const trap = new Proxy({}, { get: () => { throw thrown; } });
    for (const options of [getter, trap]) {
      assert.throws(() => new MorvexDbClient(server.address, 'token', 'raw', options), (error) => error === thrown);
    }
  });

  test('no failed conversion opened a connection', async () => {
    assert.equal(await connectionsSeen(server), seenBefore);
  });

  // Each of these constructs and connects: undefined and null are absent, a number, string or
  // boolean in place of FlightOptions reads as an object without members, a fifth argument is never read.
  const ACCEPTED = [
    ['null token, serializer and flightOptions', (a) => [a, null, null, null]],
    ['undefined token, serializer and flightOptions', (a) => [a, undefined, undefined, undefined]],
    ['serializer "unsafe"', (a) => [a, 'token', 'unsafe']],
    ['serializer "library"', (a) => [a, 'token', 'library']],
    ['serializer "raw"', (a) => [a, 'token', 'raw']],
    ['an empty FlightOptions', (a) => [a, null, null, {}]],
    ['a number as FlightOptions', (a) => [a, null, null, 7]],
    ['a string as FlightOptions', (a) => [a, null, null, 'keepAliveInterval']],
    ['a boolean as FlightOptions', (a) => [a, null, null, true]],
    ['FlightOptions of 0 s and 4294967295 s', (a) => [a, null, null, { keepAliveInterval: 0, keepAliveTimeout: 4294967295 }]],
    ['a fifth argument', (a) => [a, 'token', 'raw', {}, Symbol('fifth')]],
  ];
  test('accepted arguments construct a connected client', async () => {
    for (const [what, args] of ACCEPTED) {
      const seen = await connectionsSeen(server);
      assert.ok(new MorvexDbClient(...args(server.address)) instanceof MorvexDbClient, what);
      assert.equal(await connectionsSeen(server), seen + 1, what);
    }
  });
});

test('without a serializer (undefined or null) queries give the rows of the unsafe serializer', async (t) => {
  // A Uint64 shows the serializer: the library serializer makes a BigInt, the unsafe one a number.
  const server = await started(t, 'flight', { scenario: { name: 'table', columns: [{ name: 'u', type: 'Uint64', values: [5] }] } });
  const rows = (serializer) => drain(new MorvexDbClient(server.address, null, serializer).query(QUERY));
  assert.deepEqual(await rows('library'), [{ u: 5n }]);
  for (const serializer of [undefined, null, 'unsafe']) {
    assert.deepEqual(await rows(serializer), [{ u: 5 }], String(serializer));
  }
  const [chunk] = await rows('raw');
  assert.ok(chunk instanceof Uint8Array);
});

// Records the raw bytes of requests, for what Node's HTTP stacks do not pass on: HTTP/1.1 parsers
// trim the blank that ends "Token ", and nghttp2 drops an HTTP/2 field value that ends in one. It
// runs in a child process (the constructor and `query` block this thread). An HTTP/2 connection
// gets the server's SETTINGS, enough for the channel to become READY; its first HEADERS frame is
// recorded and the connection closed, so that call fails. HTTP/1.1 requests are recorded (head
// only) and answered 204.
const RECORDER = String.raw`
const net = require('node:net');
const PREFACE_LENGTH = 24; // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
const SETTINGS_AND_ACK = Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0]);
const records = [];
const server = net.createServer((socket) => {
  socket.on('error', () => {});
  let buffer = Buffer.alloc(0);
  let kind = null;
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (kind === null) {
      if (buffer.length < 3) return;
      kind = buffer.subarray(0, 3).toString('latin1') === 'PRI' ? 'h2' : 'h1';
      if (kind === 'h2') socket.write(SETTINGS_AND_ACK);
    }
    if (kind === 'h2') {
      for (let at = PREFACE_LENGTH; buffer.length >= at + 9; ) {
        const length = buffer.readUIntBE(at, 3);
        if (buffer.length < at + 9 + length) return;
        if (buffer[at + 3] === 1) {
          records.push({ kind, bytes: buffer.subarray(at + 9, at + 9 + length).toString('base64') });
          socket.destroy();
          return;
        }
        at += 9 + length;
      }
      return;
    }
    for (;;) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buffer.subarray(0, end);
      const length = /\r\ncontent-length:[ \t]*(\d+)/i.exec(head.toString('latin1'));
      const total = end + 4 + (length ? Number(length[1]) : 0);
      if (buffer.length < total) return;
      records.push({ kind, bytes: head.toString('base64') });
      buffer = buffer.subarray(total);
      socket.write('HTTP/1.1 204 No Content\r\n\r\n');
    }
  });
});
server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port }));
process.on('message', () => process.send({ records }));
process.on('disconnect', () => process.exit(0));
`;

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function startRecorder(t) {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const child = spawn(process.execPath, ['-e', RECORDER], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'], env });
  t.after(() => child.kill());
  const next = () => new Promise((resolve) => child.once('message', resolve));
  const { port } = await withTimeout(next(), 10000, 'starting the recorder');
  return {
    address: `http://127.0.0.1:${port}`,
    // [{ kind: 'h2' | 'h1', bytes }]: an HPACK header block, or an HTTP/1.1 head without its blank line.
    async records() {
      const answer = next();
      child.send('records');
      const { records } = await withTimeout(answer, 10000, 'reading the records');
      return records.map(({ kind, bytes }) => ({ kind, bytes: Buffer.from(bytes, 'base64') }));
    },
  };
}

// The bytes of the one "authorization" field of an HTTP/1.1 head, the blanks after the colon left out.
function authorizationField(head) {
  const lines = head.toString('latin1').split('\r\n').filter((line) => /^authorization:/i.test(line));
  assert.equal(lines.length, 1, head.toString('latin1'));
  return Buffer.from(lines[0].slice('authorization:'.length).replace(/^[ \t]*/, ''), 'latin1');
}

// Whether an HPACK header block holds `value` as a string literal: its 7-bit length, then its bytes
// (gRPC sends the values of text metadata as plain literals, never Huffman-coded).
const holdsLiteral = (block, value) => block.includes(Buffer.concat([Buffer.from([Buffer.byteLength(value)]), Buffer.from(value)]));

describe('the token in the "authorization" metadata and header', () => {
  test('queries carry "Bearer <token>" and writes "Token <token>"; without a token queries carry none', async (t) => {
    const server = await started(t, 'flight');
    // Node's parsers drop the blank that ends "Token " (checked on the wire below).
    for (const [token, metadata, header] of [
      ['secret', ['Bearer secret'], 'Token secret'],
      [undefined, undefined, 'Token'],
      [null, undefined, 'Token'],
    ]) {
      const client = new MorvexDbClient(server.address, token);
      await drain(client.query(QUERY));
      assert.deepEqual((await server.call('lastCall')).metadata.authorization, metadata, String(token));
      await client.write(['m f=1'], 'db');
      const [request] = (await server.call('requests')).slice(-1);
      assert.equal(request.headers.authorization, header, String(token));
    }
  });

  test('on the wire: "Bearer " and "Token " with the empty token, no metadata and "Token " without one', async (t) => {
    const recorder = await startRecorder(t);
    for (const [token, metadata, header] of [
      ['secret', 'Bearer secret', 'Token secret'],
      ['', 'Bearer ', 'Token '],
      [undefined, null, 'Token '],
    ]) {
      const client = new MorvexDbClient(recorder.address, token, null, {});
      assert.throws(() => client.query(QUERY), fails('GenericFailure', /^DoGet failed/));
      await client.write(['m f=1'], 'db');
      const [block, head] = (await recorder.records()).slice(-2);
      assert.equal(block.kind, 'h2');
      assert.ok(holdsLiteral(block.bytes, '/arrow.flight.protocol.FlightService/DoGet'), 'the recorder reads header blocks');
      if (metadata) assert.ok(holdsLiteral(block.bytes, metadata), `${JSON.stringify(token)}: "${metadata}"`);
      else assert.ok(!block.bytes.includes('Bearer'), 'no authorization metadata');
      assert.equal(head.kind, 'h1');
      assert.deepEqual(authorizationField(head.bytes), Buffer.from(header), JSON.stringify(token));
    }
  });

  test('a tab or non-ASCII characters: construction and writes accept them, queries fail cleanly', async (t) => {
    const recorder = await startRecorder(t);
    for (const token of ['a\tb', 'tökén ✓']) {
      const client = new MorvexDbClient(recorder.address, token, null, {});
      await client.write(['m f=1'], 'db');
      const [head] = (await recorder.records()).slice(-1);
      assert.deepEqual(authorizationField(head.bytes), Buffer.from(`Token ${token}`, 'utf8'), JSON.stringify(token));
      // gRPC sends only visible ASCII and blanks in text metadata: the call is refused before anything leaves.
      assert.throws(
        () => client.query(QUERY),
        (error) => {
          fails('GenericFailure', /INVALID_ARGUMENT/)(error);
          assert.ok(!error.message.includes(token));
          return true;
        },
      );
      assert.equal((await recorder.records()).filter((r) => r.kind === 'h2').length, 0, JSON.stringify(token));
    }
  });

  test('a control character other than tab fails construction after connecting, and no message holds the token', async (t) => {
    const server = await started(t, 'flight');
    for (const [name, byte] of [
      ['line feed', '\n'],
      ['carriage return', '\r'],
      ['NUL', '\0'],
      ['0x1F', '\x1f'],
      ['DEL', '\x7f'],
    ]) {
      const token = `s3cr3t${byte}t0ken`;
      const seen = await connectionsSeen(server);
      assert.throws(
        () => new MorvexDbClient(server.address, token),
        (error) => {
          fails('GenericFailure', /^Failed to build the HTTP client: the token/)(error);
          const texts = [error.message, error.stack, error.cause?.message ?? '', JSON.stringify(error)];
          assert.ok(texts.every((text) => !text.includes('s3cr3t') && !text.includes('t0ken')), name);
          return true;
        },
        name,
      );
      assert.equal(await connectionsSeen(server), seen + 1, `${name}: the channel connected first`);
    }
    // A failed connection is reported before an invalid token.
    const refused = await unusedAddress();
    assert.throws(() => new MorvexDbClient(refused, 'a\nb'), fails('GenericFailure', 'error connecting'));
  });
});

describe('methods without a client record', () => {
  test(
    'while Point.fromMeasurement creates its object, MorvexDbClient returns without a record or a connection',
    { skip: typeof Point?.fromMeasurement !== 'function' && 'Point.fromMeasurement is not in this build yet' },
    async (t) => {
      const server = await started(t, 'flight');
      let inner = [];
      class Measured extends Point {
        constructor(...args) {
          super(...args);
          // The factory flag is set: neither constructor reads its arguments.
          inner = [new MorvexDbClient(server.address, 'token'), new MorvexDbClient()];
        }
      }
      const point = Measured.fromMeasurement('cpu');
      assert.ok(point instanceof Measured);
      assert.equal(point.measurement, 'cpu');
      assert.equal(inner.length, 2);
      for (const client of inner) {
        assert.ok(client instanceof MorvexDbClient);
        assert.throws(() => client.query(QUERY), fails('InvalidArg', UNWRAP));
        assert.throws(() => client.write(['m f=1'], 'db'), fails('InvalidArg', UNWRAP));
      }
      assert.equal(await connectionsSeen(server), 0);
      // The flag is cleared afterwards.
      assert.throws(() => new MorvexDbClient(), fails('StringExpected', /`Undefined`/));
    },
  );

  const foreign = () => [{}, Object.create(MorvexDbClient.prototype), new (class Other {})(), ...(Point ? [new Point('cpu')] : [])];

  test(
    'a `this` that is no MorvexDbClient gives the unwrap error with code InvalidArg',
    () => {
      for (const self of foreign()) {
        for (const method of ['query', 'write']) {
          assert.throws(() => MorvexDbClient.prototype[method].call(self, QUERY, 'db'), fails('InvalidArg', UNWRAP), method);
        }
      }
    },
  );
});
