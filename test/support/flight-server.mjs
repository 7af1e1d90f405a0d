// The Flight test service: answers DoGet by scenario and records every call.
//
// Started by `startServer('flight', options)` (servers.mjs), which serves it on one port together
// with the HTTP/1.1 write recorder of write-server.mjs. Options of the 'flight' kind:
//   scenario  { name, ...options }  the scenario of calls that name none (default "empty")
//   tls       true                  TLS with a self-signed certificate made at start (tls.mjs)
//   plan      {...}                 the write recorder's plan (write-server.mjs)
//
// Choosing the scenario of a call. The ticket is read as the JSON ticket
// {"database","params"?,"query_type","sql_query"}. When the first word of "sql_query" is a scenario
// name, that scenario answers, with the rest of the text (if any) read as a JSON object of options:
//   "golden {\"file\":\"generated_primitive\"}"      "generate {\"batches\":100,\"batchSize\":10000}"
// (`scenarioQuery(name, options)` writes such a text). Otherwise the scenario set by the IPC command
// `setScenario` answers, or "empty" when none is set. Options that do not parse as JSON are answered
// with INVALID_ARGUMENT.
//
// Scenarios (options with their defaults). "Generated" rows are those of arrow-ipc.mjs
// (time, host, region, usage, temperature, count, ok).
//   empty                                      response headers, no message, status OK
//   golden       file                          every message of <testdata>/arrow-ipc/golden/<file>.stream
//                                              (".stream" optional; an absolute path is taken as is)
//   ipc          bytes | base64                every message of an Arrow IPC stream given as bytes
//                                              (bytes only through setScenario)
//   table        columns | rows, types, batchSize
//                                              a table built with apache-arrow: columns
//                                              [{ name, type, values }] or rows [{ col: value }] with
//                                              types { col: "Type" } (types and values: arrow-ipc.mjs);
//                                              batchSize rows per batch (default: one batch); no rows
//                                              gives the schema alone
//   generate     batches=1, batchSize=1000, rows, start=0
//                                              the schema and generated batches (rows, when given,
//                                              wins over batches)
//   slow         delayMs=1000, intervalMs=100, batches=3, batchSize=10
//                                              generate, answered late and spaced out
//   error-mid    before=1, after=1, batchSize=10, kind="header"
//                                              schema, `before` batches, one FlightData that does not
//                                              decode, `after` batches; kind "header": data_header is
//                                              64 bytes that are no flatbuffer; "body": a valid
//                                              record-batch header with its body cut in half;
//                                              "protobuf": a gRPC message that is no FlightData
//   error-end    batches=1, batchSize=10, code="INTERNAL", message="stream failed"
//                                              response headers, the batches, then the error status
//   error-status code="INVALID_ARGUMENT", message="bad query"
//                                              the error status as the only answer (no headers first)
//   stall        batches=1, batchSize=10       the batches, then nothing until the client cancels or
//                                              the IPC command `release` ends the call with OK
//   oversize     bytes=5242880, before=1, after=1
//                                              schema (id Int64, blob Binary), `before` small batches,
//                                              one batch whose blob is `bytes` long (a message over
//                                              4 MiB), `after` small batches
//   reset        batches=1, batchSize=10       the batches, then (once they have left) the TCP
//                                              connection is reset (RST)
//   tiny-batches count=10000                   schema and `count` one-row generated batches
//   repeat       batches=1000, batchSize=10000
//                                              schema and one generated batch (rows 0 to batchSize-1)
//                                              sent `batches` times: a long answer that costs the
//                                              server no memory
//   random-message    seed=1, count=8, size=256   gRPC messages of random bytes (no FlightData)
//   random-flightdata seed=1, count=8, size=256, after=1
//                                              schema, FlightData with random header and body,
//                                              `after` valid batches
//   truncate     seed=1, count=16, source="generated", includeSchema=false
//                                              the source's schema; `count` copies of its messages
//                                              (schema too with includeSchema) with header or body cut
//                                              at a random point; then the source's valid messages.
//                                              source: "generated" (2 batches of 10 rows) or a golden file
//   bitflip      seed=1, count=16, flips=4, source="generated", includeSchema=false
//                                              the same with `flips` random bits flipped
//   batch-before-schema                        a record batch, then the schema and 2 batches
//   dictionary-unknown-id                      schema (dictionary field "tag", value Int32), its
//                                              dictionary, a dictionary batch with an id not in the
//                                              schema, the record batch
//   dictionary-missing                         the same schema and record batch, no dictionary batch
//   huge-lengths only                          schema, then for each variant (or `only`) a record batch
//                                              declaring a huge length, each followed by a valid batch:
//                                              rows, node, nulls, buffer, offset (2^62), body (bodyLength
//                                              2^62), negative (row count -1)
// Every scenario also takes delayMs (wait before anything, response headers included) and
// intervalMs (wait after each message).
//
// Call records (what `calls` gives): { id, peer, metadata: { name: [values] } (as grpc-js gives it:
// without content-type, te, grpc-accept-encoding, accept-encoding, grpc-encoding, grpc-timeout),
// ticket (Uint8Array), ticketText, ticketJson (null when not JSON), scenario: { name, options },
// queued (messages handed to grpc-js), sent (messages whose bytes left for the socket: HTTP/2 flow
// control holds this back), bytesSent, cancelled (the client cancelled the call), done, status
// ({ code, name, message } once the call ended; name "CANCELLED" for a cancel, "RESET" for a reset),
// startedAt, endedAt (milliseconds since the server started) }.
//
// IPC commands (server.call(cmd, args)):
//   calls                         -> every call record, oldest first
//   lastCall                      -> the newest record, or null
//   waitForCalls { count=1, timeoutMs=10000 }      -> records, once `count` calls have arrived
//   waitForCall { id, cancelled, done, sentAtLeast, stableMs, timeoutMs=10000 }
//                                 -> the record of call `id` (default: the newest, waiting for a
//                                    first call) once every condition given holds: cancelled: true,
//                                    done: true, sent >= sentAtLeast, `sent` unchanged for stableMs
//                                    milliseconds (the plateau of a call held by flow control)
//   setScenario { name, ...options }   the scenario of calls whose query names none
//   clearScenario
//   release { id }                -> how many stalled calls were ended (all when no id)
//   resetCalls                    forget the records
//   (the front adds connections and pings, servers.mjs lists them)
import grpc from '@grpc/grpc-js';
import { columnsToBatches, encodeMessages, generatedBatches, joinIpcMessages, readTable, rowsToColumns, splitIpcStream } from './arrow-ipc.mjs';
import { encodeFlightData, flightServiceDefinition } from './flight-wire.mjs';
import {
  batchBeforeSchemaSteps,
  bitFlipSteps,
  goldenMessages,
  goldenPath,
  hugeLengthSteps,
  missingDictionarySteps,
  randomFlightDataSteps,
  randomMessageSteps,
  truncatedSteps,
  unknownDictionaryIdSteps,
} from './hostile.mjs';

// Steps of an answer:
//   { send: Buffer | { header, body }, good }   one message (a Buffer goes out as it is)
//   { headers: true }                           send the response headers now
//   { status: code, message }                   end the call with this status
//   { stall: true }                             wait until cancelled or released
//   { reset: true }                             reset the TCP connection once the messages have left
const good = (m) => ({ send: { header: m.header, body: m.body }, good: true, type: m.type });

// Encoded answers, kept while they fit in 512 MiB together (oldest dropped first).
const cache = new Map();
const CACHE_BYTES = 512 * 1024 * 1024;
const stepBytes = (steps) => steps.reduce((n, s) => n + (s.send?.length ?? (s.send?.header?.length ?? 0) + (s.send?.body?.length ?? 0)), 0);
function cached(key, make) {
  if (!cache.has(key)) {
    const steps = make();
    cache.set(key, { steps, bytes: stepBytes(steps) });
    let total = 0;
    for (const entry of cache.values()) total += entry.bytes;
    for (const [k, entry] of cache) {
      if (total <= CACHE_BYTES || k === key) break;
      cache.delete(k);
      total -= entry.bytes;
    }
  }
  return cache.get(key).steps;
}

function generatedSteps({ batches = 1, batchSize = 1000, rows, start = 0 } = {}) {
  return cached(`generate:${batches}:${batchSize}:${rows}:${start}`, () => {
    const { schema, batches: list } = generatedBatches({ batches, batchSize, rows, start });
    // Encoded once: a benchmark's answer must not be slowed down by the server.
    return encodeMessages(schema, list).map((m) => ({ send: encodeFlightData(m), message: m, good: true, type: m.type }));
  });
}

function statusCode(code) {
  if (typeof code === 'number') return code;
  const value = grpc.status[code];
  if (value === undefined) throw new Error(`unknown gRPC status "${code}"`);
  return value;
}

function oversizeSteps({ bytes = 5 * 1024 * 1024, before = 1, after = 1 } = {}) {
  const small = (id) => ({ id: BigInt(id), blob: new Uint8Array([id & 0xff]) });
  const rows = [];
  for (let i = 0; i < before; i++) rows.push(small(i));
  rows.push({ id: BigInt(before), blob: new Uint8Array(bytes).fill(0x5a) });
  for (let i = 0; i < after; i++) rows.push(small(before + 1 + i));
  const { schema, batches } = columnsToBatches(rowsToColumns(rows, { id: 'Int64', blob: 'Binary' }), { batchSize: 1 });
  return encodeMessages(schema, batches).map(good);
}

function errorMidSteps({ before = 1, after = 1, batchSize = 10, kind = 'header' } = {}) {
  const [schema, ...batches] = generatedSteps({ batches: before + after + 1, batchSize });
  let broken;
  if (kind === 'header') broken = { send: { header: Buffer.alloc(64, 0xab), body: Buffer.alloc(0) }, good: false };
  else if (kind === 'body') {
    const { header, body } = batches[before].message;
    broken = { send: { header, body: body.subarray(0, body.length >> 1) }, good: false };
  } else if (kind === 'protobuf') broken = { send: Buffer.from([0xff, 0xff, 0xff, 0xff]), good: false };
  else throw new Error(`unknown error-mid kind "${kind}" (header, body, protobuf)`);
  return [schema, ...batches.slice(0, before), broken, ...batches.slice(before + 1)];
}

export const SCENARIOS = {
  empty: () => [{ headers: true }],
  golden: ({ file } = {}) => {
    if (!file) throw new Error('golden needs the option "file"');
    return cached(`golden:${goldenPath(file)}`, () => goldenMessages(file).map(good));
  },
  ipc: ({ bytes, base64 } = {}) => splitIpcStream(bytes ? new Uint8Array(bytes) : Buffer.from(base64 ?? '', 'base64')).map(good),
  table: ({ columns, rows, types, batchSize } = {}) => {
    const { schema, batches } = columnsToBatches(columns ?? rowsToColumns(rows ?? [], types), { batchSize });
    return encodeMessages(schema, batches).map(good);
  },
  generate: (options) => generatedSteps(options),
  slow: ({ batches = 3, batchSize = 10 } = {}) => generatedSteps({ batches, batchSize }),
  'error-mid': errorMidSteps,
  'error-end': ({ batches = 1, batchSize = 10, code = 'INTERNAL', message = 'stream failed' } = {}) => [
    { headers: true },
    ...generatedSteps({ batches, batchSize }),
    { status: statusCode(code), message },
  ],
  'error-status': ({ code = 'INVALID_ARGUMENT', message = 'bad query' } = {}) => [{ status: statusCode(code), message }],
  stall: ({ batches = 1, batchSize = 10 } = {}) => [...generatedSteps({ batches, batchSize }), { stall: true }],
  oversize: oversizeSteps,
  reset: ({ batches = 1, batchSize = 10 } = {}) => [...generatedSteps({ batches, batchSize }), { reset: true }],
  'tiny-batches': ({ count = 10000 } = {}) => generatedSteps({ batches: count, batchSize: 1 }),
  repeat: ({ batches = 1000, batchSize = 10000 } = {}) => {
    const [schema, batch] = generatedSteps({ batches: 1, batchSize });
    return [schema, ...Array.from({ length: batches }, () => batch)];
  },
  'random-message': randomMessageSteps,
  'random-flightdata': randomFlightDataSteps,
  truncate: truncatedSteps,
  bitflip: bitFlipSteps,
  'batch-before-schema': batchBeforeSchemaSteps,
  'dictionary-unknown-id': unknownDictionaryIdSteps,
  'dictionary-missing': missingDictionarySteps,
  'huge-lengths': hugeLengthSteps,
};

const SCENARIO_DEFAULTS = { slow: { delayMs: 1000, intervalMs: 100 } };

// The sql_query text that makes this server answer with scenario `name`.
// BigInt values are written as decimal strings, which the 64-bit types of `table` take.
export function scenarioQuery(name, options) {
  if (!options || Object.keys(options).length === 0) return name;
  return `${name} ${JSON.stringify(options, (_, v) => (typeof v === 'bigint' ? String(v) : v))}`;
}

// { name, options } from a query text, or null when its first word names no scenario.
export function scenarioFromQuery(text) {
  if (typeof text !== 'string') return null;
  const match = /^\s*([a-z-]+)(?:\s+([\s\S]*))?$/.exec(text);
  if (!match || !Object.hasOwn(SCENARIOS, match[1])) return null;
  const rest = match[2]?.trim();
  const options = rest ? JSON.parse(rest) : {};
  if (!options || typeof options !== 'object' || Array.isArray(options)) throw new Error(`the options of ${match[1]} must be a JSON object`);
  return { name: match[1], options };
}

// The apache-arrow Table of what a correct client delivers from a scenario (its good messages), or
// null when the scenario sends none.
export function scenarioTable(name, options = {}) {
  const steps = SCENARIOS[name](options);
  const messages = steps.filter((s) => s.good).map((s) => s.message ?? s.send);
  return messages.length ? readTable(joinIpcMessages(messages)) : null;
}

const since = (t0) => Math.round((performance.now() - t0) * 10) / 10;

function metadataRecord(metadata) {
  const out = {};
  for (const [key, values] of Object.entries(metadata.toJSON())) {
    out[key] = values.map((v) => (Buffer.isBuffer(v) ? v.toString('base64') : v));
  }
  return out;
}

function parseTicket(bytes) {
  const text = Buffer.from(bytes).toString('utf8');
  try {
    const json = JSON.parse(text);
    return { text, json: json && typeof json === 'object' ? json : null };
  } catch {
    return { text, json: null };
  }
}

function statusWentOut(call, record) {
  const stream = call.call?.stream; // the HTTP/2 stream under grpc-js's call, when reachable
  if (!stream) return record.done;
  return Boolean(stream.sentTrailers) || Boolean(stream.sentHeaders && 'grpc-status' in stream.sentHeaders);
}

const publicRecord = ({ stalled, ...record }) => ({ ...record });

export function createFlightTestService({ resetConnection = () => false, startedAt = performance.now() } = {}) {
  const calls = [];
  let defaultScenario = null;

  async function answer(call, record, steps, { delayMs = 0, intervalMs = 0 }) {
    let closed = false;
    const closers = new Set();
    const close = () => {
      closed = true;
      for (const f of closers) f();
      closers.clear();
    };
    // Resolves when `register`'s event fires or the call closes, whichever comes first.
    const untilClosed = (register) =>
      new Promise((resolve) => {
        if (closed) return resolve();
        let settled = false;
        let cleanup;
        const done = () => {
          if (settled) return;
          settled = true;
          closers.delete(done);
          cleanup?.();
          resolve();
        };
        closers.add(done);
        cleanup = register?.(done);
      });
    const sleep = (ms) =>
      ms > 0
        ? untilClosed((done) => {
            const timer = setTimeout(done, ms);
            return () => clearTimeout(timer);
          })
        : undefined;
    const end = (status) => {
      record.done = true;
      record.status = status;
      record.endedAt = since(startedAt);
      close();
    };
    // grpc-js reports 'cancelled' whenever the HTTP/2 stream closes, also after a complete answer.
    // It is a cancel by the client (RST_STREAM, or the connection lost) when the status had not gone
    // out yet: the trailers are handed over only once every DATA frame has left. A reset of our own
    // is no cancel.
    let resetting = false;
    call.on('cancelled', () => {
      if (resetting || statusWentOut(call, record)) return;
      record.cancelled = true;
      if (!record.done) end({ code: grpc.status.CANCELLED, name: 'CANCELLED', message: 'cancelled by the client' });
    });
    call.on('error', () => {});

    await sleep(delayMs);
    for (const step of steps) {
      if (closed) return;
      if (step.headers) call.sendMetadata(new grpc.Metadata());
      else if (step.status !== undefined) {
        end({ code: step.status, name: grpc.status[step.status], message: step.message ?? '' });
        call.emit('error', { code: step.status, details: step.message ?? '' });
        return;
      } else if (step.stall) {
        await untilClosed((done) => {
          record.stalled = done;
          return () => delete record.stalled;
        });
        if (closed) return;
      } else if (step.reset) {
        const deadline = performance.now() + 2000;
        while (!closed && record.sent < record.queued && performance.now() < deadline) await sleep(5);
        if (closed) return;
        end({ code: grpc.status.UNAVAILABLE, name: 'RESET', message: 'connection reset by the server' });
        resetting = true;
        record.reset = resetConnection(call.getPeer());
        return;
      } else if (step.send) {
        const buffer = step.send instanceof Uint8Array ? step.send : encodeFlightData(step.send);
        record.queued++;
        const ok = call.write(buffer, (error) => {
          if (error) return;
          record.sent++;
          record.bytesSent += buffer.length;
        });
        if (!ok)
          await untilClosed((done) => {
            call.once('drain', done);
            return () => call.removeListener('drain', done);
          });
        await sleep(intervalMs);
      }
    }
    if (closed) return;
    end({ code: grpc.status.OK, name: 'OK', message: '' });
    call.end();
  }

  function DoGet(call) {
    const ticket = parseTicket(call.request.ticket);
    const record = {
      id: calls.length + 1,
      peer: call.getPeer(),
      metadata: metadataRecord(call.metadata),
      ticket: new Uint8Array(call.request.ticket),
      ticketText: ticket.text,
      ticketJson: ticket.json,
      scenario: null,
      queued: 0,
      sent: 0,
      bytesSent: 0,
      cancelled: false,
      done: false,
      status: null,
      reset: false,
      startedAt: since(startedAt),
      endedAt: null,
    };
    calls.push(record);
    let spec;
    let steps;
    try {
      spec = scenarioFromQuery(ticket.json?.sql_query) ?? defaultScenario ?? { name: 'empty', options: {} };
      record.scenario = spec;
      steps = SCENARIOS[spec.name](spec.options);
    } catch (error) {
      const message = `bad scenario: ${error.message}`;
      record.done = true;
      record.status = { code: grpc.status.INVALID_ARGUMENT, name: 'INVALID_ARGUMENT', message };
      record.endedAt = since(startedAt);
      call.emit('error', { code: grpc.status.INVALID_ARGUMENT, details: message });
      return;
    }
    const timing = { ...SCENARIO_DEFAULTS[spec.name], ...spec.options };
    answer(call, record, steps, timing).catch((error) => {
      if (!record.done) {
        record.done = true;
        record.status = { code: grpc.status.INTERNAL, name: 'INTERNAL', message: String(error?.message ?? error) };
        call.emit('error', { code: grpc.status.INTERNAL, details: String(error?.message ?? error) });
      }
    });
  }

  const waitUntil = async (what, test, timeoutMs = 10000) => {
    const deadline = performance.now() + timeoutMs;
    for (;;) {
      const value = test();
      if (value) return value;
      if (performance.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 5));
    }
  };

  const commands = {
    calls: () => calls.map(publicRecord),
    lastCall: () => (calls.length ? publicRecord(calls.at(-1)) : null),
    waitForCalls: async ({ count = 1, timeoutMs } = {}) => {
      await waitUntil(`${count} call(s)`, () => calls.length >= count, timeoutMs);
      return calls.map(publicRecord);
    },
    waitForCall: async ({ id, cancelled, done, sentAtLeast, stableMs, timeoutMs } = {}) => {
      const find = () => (id === undefined ? calls.at(-1) : calls.find((c) => c.id === id));
      let lastSent = -1;
      let lastChange = performance.now();
      const conditions = JSON.stringify({ id, cancelled, done, sentAtLeast, stableMs });
      const record = await waitUntil(
        `call ${conditions}`,
        () => {
          const c = find();
          if (!c) return null;
          if (c.sent !== lastSent) {
            lastSent = c.sent;
            lastChange = performance.now();
          }
          if (cancelled && !c.cancelled) return null;
          if (done && !c.done) return null;
          if (sentAtLeast !== undefined && c.sent < sentAtLeast) return null;
          if (stableMs !== undefined && performance.now() - lastChange < stableMs) return null;
          return c;
        },
        timeoutMs,
      );
      return publicRecord(record);
    },
    setScenario: ({ name, ...options } = {}) => {
      if (!Object.hasOwn(SCENARIOS, name)) throw new Error(`unknown scenario "${name}"`);
      defaultScenario = { name, options };
    },
    clearScenario: () => {
      defaultScenario = null;
    },
    release: ({ id } = {}) => {
      let n = 0;
      for (const c of calls) {
        if (c.stalled && (id === undefined || c.id === id)) {
          c.stalled();
          n++;
        }
      }
      return n;
    },
    resetCalls: () => {
      calls.length = 0;
    },
  };

  return { definition: flightServiceDefinition, implementation: { DoGet }, commands };
}

