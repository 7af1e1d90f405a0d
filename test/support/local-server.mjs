// The bundled local server: a tiny in-memory time-series database that speaks the module's two
// protocols on one port (HTTP/1.1 writes and Flight DoGet queries; connections that open with the
// HTTP/2 preface go to gRPC, see front.mjs).
//
//   node test/support/local-server.mjs [--token T] [--batch-size N] [--generate N]
// prints "http://127.0.0.1:<port>" on standard output and serves until it is stopped (SIGINT,
// SIGTERM). Tests and the demo start it with `startServer('local', { token, batchSize, generate })`
// (servers.mjs): it then stops when the parent stops it or exits.
//
// Writes: POST "/api/v3/write_lp" (query parameters "db", "precision") and "/api/v2/write"
// ("bucket", "precision", "org", which is ignored). Both paths take the precisions "nanosecond",
// "microsecond", "millisecond", "second" and "ns", "us", "ms", "s" (default nanosecond). The body is
// parsed by line-protocol.mjs and stored only when every line is good: all or nothing.
//   204  stored (also for an empty body)
//   400  JSON { "error": message, "line": n } for a malformed line, a missing "db"/"bucket", an
//        unknown precision, or a field whose type differs from the type it already has in its
//        measurement (or a name used both as tag and field, or the name "time")
//   401  JSON { "error": "unauthorized" } when a token is configured and "authorization" is neither
//        "Token <token>" nor "Bearer <token>", compared as UTF-8 bytes (checked before anything else)
//   404  other paths; 405 other methods on the write paths
// Points are kept per database and measurement, in arrival order; a point written twice is kept twice.
//
// Queries: the JSON ticket's "database" and "sql_query" (query_type "sql" or "morvexQl"):
//   SELECT * FROM <measurement> [WHERE <tag> = '<value>'] [LIMIT <n>] [;]
// keywords in any letter case; the measurement and tag may be double-quoted ("" inside for a quote),
// the value is single-quoted ('' inside for a quote). The answer is the schema and the rows in
// record batches of `batchSize` rows (default 1000), rows ordered by time (equal times in arrival
// order). Columns, all nullable (null where a point lacks the tag or field):
//   "time" Timestamp(ns) without time zone, then one Utf8 column per tag, then one column per field,
//   tags and fields each in ascending byte order of their names. Field types: float Float64,
//   integer Int64, uinteger Uint64 (the line protocol's "u" values reach 2^64 - 1, as in a real
//   server), string Utf8, boolean Bool.
// A measurement with no matching row gives the schema alone. Anything else is answered
// INVALID_ARGUMENT with a message (ticket not JSON, unknown database or measurement, a WHERE column
// that is no tag, any other query text, query_type "flightSql"); with a token configured, metadata
// "authorization" other than "Bearer <token>" or "Token <token>" is answered UNAUTHENTICATED.
// Encoded answers are cached (keyed by database version, query and batch size), so a benchmark
// repeating a query measures the client, not this server.
//
// IPC commands (besides those of servers.mjs):
//   points { database, measurement }   -> [{ measurement, time (BigInt), tags {}, fields {}, types {} }]
//                                         (every measurement when none is named)
//   databases                          -> { database: { measurement: row count } }
//   clear { database }                 forget one database, or all
//   generate { database="bench", measurement="cpu", rows, start=0 }
//                                      append generated rows (tags host, region; fields usage,
//                                      temperature (float), count (integer), ok (boolean); the values
//                                      of arrow-ipc.mjs's generated rows)
//   requests                           -> [{ id, method, url, headers, bodyLength, status, error }]
//   calls                              -> [{ id, metadata, ticketText, status: { code, name, message } }]
import grpc from '@grpc/grpc-js';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { columnsToBatches, encodeMessages, generatedRow } from './arrow-ipc.mjs';
import { encodeFlightData, flightServiceDefinition } from './flight-wire.mjs';
import { serveOnOnePort } from './front.mjs';
import { LineProtocolError, PRECISION_SCALE, parseLineProtocol } from './line-protocol.mjs';

const COLUMN_TYPES = { float: 'Float64', integer: 'Int64', uinteger: 'Uint64', string: 'Utf8', boolean: 'Bool' };
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

class Measurement {
  constructor(name) {
    this.name = name;
    this.rows = 0;
    this.time = [];
    this.tags = new Map(); // name -> values (undefined where absent)
    this.fields = new Map(); // name -> { type, values }
  }

  append(point) {
    const row = this.rows++;
    this.time.push(point.time);
    for (const [name, value] of point.tags) {
      if (!this.tags.has(name)) this.tags.set(name, new Array(row));
      this.tags.get(name)[row] = value;
    }
    for (const [name, { type, value }] of point.fields) {
      if (!this.fields.has(name)) this.fields.set(name, { type, values: new Array(row) });
      this.fields.get(name).values[row] = value;
    }
  }

  // Appends `count` rows given column-wise: time [], tags { name: [] }, fields { name: { type, values } }.
  appendColumns(count, time, tags, fields) {
    const start = this.rows;
    this.rows += count;
    for (const t of time) this.time.push(t);
    for (const [name, values] of Object.entries(tags)) {
      if (!this.tags.has(name)) this.tags.set(name, new Array(start));
      const column = this.tags.get(name);
      column.length = start;
      for (const v of values) column.push(v);
    }
    for (const [name, { type, values }] of Object.entries(fields)) {
      if (!this.fields.has(name)) this.fields.set(name, { type, values: new Array(start) });
      const column = this.fields.get(name).values;
      column.length = start;
      for (const v of values) column.push(v);
    }
  }

  // Type conflicts against what is stored and what came earlier in the same request.
  conflict(point, pending) {
    const kind = (name) => (this.tags.has(name) ? 'tag' : this.fields.has(name) ? this.fields.get(name).type : pending.get(name));
    for (const name of point.tags.keys()) {
      if (name === 'time') return 'the name "time" is the timestamp column';
      const k = kind(name);
      if (k !== undefined && k !== 'tag') return `"${name}" is a field of "${this.name}", not a tag`;
      pending.set(name, 'tag');
    }
    for (const [name, { type }] of point.fields) {
      if (name === 'time') return 'the name "time" is the timestamp column';
      const k = kind(name);
      if (k === 'tag') return `"${name}" is a tag of "${this.name}", not a field`;
      if (k !== undefined && k !== type) return `field "${name}" of "${this.name}" is ${k}, not ${type}`;
      pending.set(name, type);
    }
    return null;
  }
}

class Database {
  constructor() {
    this.measurements = new Map();
    this.version = 0;
  }

  table(name) {
    if (!this.measurements.has(name)) this.measurements.set(name, new Measurement(name));
    return this.measurements.get(name);
  }
}

// A name: double-quoted ("" for a quote inside) or bare; a bare tag name stops at "=".
const NAME = String.raw`("(?:[^"]|"")+"|[^\s";]+)`;
const TAG = String.raw`("(?:[^"]|"")+"|[^\s";=]+)`;
const SELECT = new RegExp(
  String.raw`^\s*select\s+\*\s+from\s+${NAME}` +
    String.raw`(?:\s+where\s+${TAG}\s*=\s*'((?:[^']|'')*)')?` +
    String.raw`(?:\s+limit\s+(\d+))?\s*;?\s*$`,
  'i',
);
const identifier = (text) => (text.startsWith('"') ? text.slice(1, -1).replaceAll('""', '"') : text);

export function parseSelect(sql) {
  const m = SELECT.exec(sql);
  if (!m) return null;
  return {
    measurement: identifier(m[1]),
    where: m[2] === undefined ? null : { tag: identifier(m[2]), value: m[3].replaceAll("''", "'") },
    limit: m[4] === undefined ? null : Number(m[4]),
  };
}

class QueryError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

export function createLocalServer({ token = null, batchSize = 1000 } = {}) {
  const databases = new Map();
  const requests = [];
  const calls = [];
  const answers = new Map(); // cache of encoded answers
  const database = (name) => {
    if (!databases.has(name)) databases.set(name, new Database());
    return databases.get(name);
  };
  const authorized = (value) => token === null || value === `Token ${token}` || value === `Bearer ${token}`;
  // Node decodes HTTP header values byte by byte (latin1); a token is compared as its UTF-8 bytes,
  // so a token with non-ASCII characters is accepted as a client sends it.
  const httpAuthorized = (value) => {
    if (token === null) return true;
    if (value === null) return false;
    const sent = Buffer.from(value, 'latin1');
    return [`Token ${token}`, `Bearer ${token}`].some((expected) => sent.equals(Buffer.from(expected, 'utf8')));
  };

  function store(dbName, points) {
    const db = database(dbName);
    const pending = new Map();
    for (const point of points) {
      const existing = db.measurements.get(point.measurement);
      const table = existing ?? new Measurement(point.measurement);
      if (!pending.has(point.measurement)) pending.set(point.measurement, new Map());
      const problem = table.conflict(point, pending.get(point.measurement));
      if (problem) return problem;
    }
    for (const point of points) db.table(point.measurement).append(point);
    if (points.length) db.version++;
    return null;
  }

  function answerQuery(ticket) {
    let json;
    try {
      json = JSON.parse(Buffer.from(ticket).toString('utf8'));
    } catch {
      throw new QueryError(grpc.status.INVALID_ARGUMENT, 'the ticket is not JSON');
    }
    const { database: dbName, sql_query: sql, query_type: type = 'sql' } = json ?? {};
    const invalid = (message) => new QueryError(grpc.status.INVALID_ARGUMENT, message);
    if (typeof dbName !== 'string' || typeof sql !== 'string') throw invalid('the ticket needs "database" and "sql_query"');
    if (type !== 'sql' && type !== 'morvexQl') throw invalid(`query type "${type}" is not supported`);
    const query = parseSelect(sql);
    if (!query) throw invalid(`unsupported query: ${sql} (only SELECT * FROM <measurement> [WHERE <tag> = '<value>'] [LIMIT <n>])`);
    const db = databases.get(dbName);
    if (!db) throw invalid(`database "${dbName}" not found`);
    const table = db.measurements.get(query.measurement);
    if (!table) throw invalid(`table "${query.measurement}" not found in database "${dbName}"`);
    if (query.where && !table.tags.has(query.where.tag)) throw invalid(`"${query.where.tag}" is not a tag of "${query.measurement}"`);

    const key = JSON.stringify([dbName, db.version, query, batchSize]);
    if (answers.has(key)) return answers.get(key);

    let rows = Array.from({ length: table.rows }, (_, r) => r);
    if (query.where) {
      const values = table.tags.get(query.where.tag);
      rows = rows.filter((r) => values[r] === query.where.value);
    }
    const ordered = rows.every((r, k) => k === 0 || table.time[rows[k - 1]] <= table.time[r]);
    if (!ordered) rows.sort((a, b) => (table.time[a] < table.time[b] ? -1 : table.time[a] > table.time[b] ? 1 : a - b));
    if (query.limit !== null) rows = rows.slice(0, query.limit);
    const pick = (values) => rows.map((r) => values[r] ?? null);
    const columns = [
      { name: 'time', type: 'Timestamp<ns>', values: pick(table.time) },
      ...[...table.tags.keys()].sort(byteOrder).map((name) => ({ name, type: 'Utf8', values: pick(table.tags.get(name)) })),
      ...[...table.fields.keys()].sort(byteOrder).map((name) => {
        const { type, values } = table.fields.get(name);
        return { name, type: COLUMN_TYPES[type], values: pick(values) };
      }),
    ];
    const { schema, batches } = columnsToBatches(columns, { batchSize });
    const encoded = encodeMessages(schema, batches).map((m) => encodeFlightData(m));
    if (answers.size >= 8) answers.delete(answers.keys().next().value);
    answers.set(key, encoded);
    return encoded;
  }

  async function DoGet(call) {
    const ticketText = Buffer.from(call.request.ticket).toString('utf8');
    const record = { id: calls.length + 1, metadata: call.metadata.toJSON(), ticketText, status: null };
    calls.push(record);
    const fail = (code, message) => {
      record.status = { code, name: grpc.status[code], message };
      call.emit('error', { code, details: message });
    };
    const auth = call.metadata.get('authorization');
    if (!authorized(auth.length === 1 ? String(auth[0]) : null)) return fail(grpc.status.UNAUTHENTICATED, 'unauthenticated');
    let messages;
    try {
      messages = answerQuery(call.request.ticket);
    } catch (error) {
      return fail(error.code ?? grpc.status.INTERNAL, error.message);
    }
    let cancelled = false;
    // grpc-js reports 'cancelled' whenever the HTTP/2 stream closes, also after a complete answer:
    // only a call without a status yet was cancelled by the client.
    call.on('cancelled', () => {
      cancelled = true;
      record.status ??= { code: grpc.status.CANCELLED, name: 'CANCELLED', message: 'cancelled by the client' };
    });
    call.on('error', () => {});
    for (const message of messages) {
      if (cancelled) return;
      if (!call.write(message)) {
        await new Promise((resolve) => {
          const done = () => {
            call.removeListener('drain', done);
            call.removeListener('cancelled', done);
            resolve();
          };
          call.once('drain', done);
          call.once('cancelled', done);
        });
      }
    }
    if (cancelled) return;
    record.status = { code: grpc.status.OK, name: 'OK', message: '' };
    call.end();
  }

  const httpServer = http.createServer({ keepAliveTimeout: 0, requestTimeout: 0, maxHeaderSize: 1024 * 1024 }, (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const record = { id: requests.length + 1, method: req.method, url: req.url, headers: { ...req.headers } };
    Object.assign(record, { bodyLength: 0, status: null, error: null });
    requests.push(record);
    const answer = (status, error, line) => {
      record.status = status;
      record.error = error ?? null;
      if (error === undefined) res.writeHead(status).end();
      else res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(line === undefined ? { error } : { error, line }));
    };
    const v3 = url.pathname === '/api/v3/write_lp';
    if (!v3 && url.pathname !== '/api/v2/write') {
      req.resume();
      return answer(404, `no route for ${url.pathname}`);
    }
    if (req.method !== 'POST') {
      req.resume();
      return answer(405, 'method not allowed');
    }
    if (!httpAuthorized(req.headers.authorization ?? null)) {
      req.resume();
      return answer(401, 'unauthorized');
    }
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      record.bodyLength = body.length;
      const dbName = url.searchParams.get(v3 ? 'db' : 'bucket');
      if (!dbName) return answer(400, `missing query parameter "${v3 ? 'db' : 'bucket'}"`);
      const precision = url.searchParams.get('precision') ?? 'nanosecond';
      if (!Object.hasOwn(PRECISION_SCALE, precision)) return answer(400, `unknown precision "${precision}"`);
      let points;
      try {
        points = parseLineProtocol(body, { precision });
      } catch (error) {
        if (error instanceof LineProtocolError) return answer(400, error.message, error.line);
        throw error;
      }
      const problem = store(dbName, points);
      if (problem) return answer(400, problem);
      answer(204);
    });
  });

  const rowsOf = (table) =>
    Array.from({ length: table.rows }, (_, r) => {
      const tags = {};
      const fields = {};
      const types = {};
      for (const [name, values] of table.tags) if (values[r] !== undefined) tags[name] = values[r];
      for (const [name, { type, values }] of table.fields) {
        if (values[r] === undefined) continue;
        fields[name] = values[r];
        types[name] = type;
      }
      return { measurement: table.name, time: table.time[r], tags, fields, types };
    });

  const commands = {
    points: ({ database: dbName, measurement } = {}) => {
      const db = databases.get(dbName);
      if (!db) return [];
      const tables = measurement === undefined ? [...db.measurements.values()] : [db.measurements.get(measurement)].filter(Boolean);
      return tables.flatMap(rowsOf);
    },
    databases: () =>
      Object.fromEntries([...databases].map(([name, db]) => [name, Object.fromEntries([...db.measurements].map(([m, t]) => [m, t.rows]))])),
    clear: ({ database: dbName } = {}) => {
      if (dbName === undefined) databases.clear();
      else databases.delete(dbName);
      answers.clear();
    },
    generate: ({ database: dbName = 'bench', measurement = 'cpu', rows = 0, start = 0 } = {}) => {
      const db = database(dbName);
      const table = db.table(measurement);
      const g = Array.from({ length: rows }, (_, i) => generatedRow(start + i));
      const column = (key) => g.map((row) => row[key]);
      table.appendColumns(rows, column('time'), { host: column('host'), region: column('region') }, {
        count: { type: 'integer', values: column('count') },
        ok: { type: 'boolean', values: column('ok') },
        temperature: { type: 'float', values: column('temperature') },
        usage: { type: 'float', values: column('usage') },
      });
      db.version++;
      return table.rows;
    },
    requests: () => requests,
    calls: () => calls,
  };

  return { grpcService: { definition: flightServiceDefinition, implementation: { DoGet } }, httpServer, commands };
}

// Serves a local server on one port: { port, address, commands, close() }.
export async function startLocalServer({ token = null, batchSize = 1000, generate = 0, host = '127.0.0.1' } = {}) {
  const local = createLocalServer({ token, batchSize });
  if (generate > 0) local.commands.generate({ rows: generate });
  const front = await serveOnOnePort({ grpcService: local.grpcService, httpServer: local.httpServer, host });
  return { port: front.port, address: `http://${host}:${front.port}`, commands: local.commands, front, close: () => front.close() };
}

function argumentsOf(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = argv[i + 1];
    if (name === '--token' && value !== undefined) options.token = value;
    else if (name === '--batch-size' && /^\d+$/.test(value ?? '') && Number(value) > 0) options.batchSize = Number(value);
    else if (name === '--generate' && /^\d+$/.test(value ?? '')) options.generate = Number(value);
    else throw new Error(`usage: node test/support/local-server.mjs [--token T] [--batch-size N] [--generate N] (at "${name}")`);
    i++;
  }
  return options;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  let options;
  try {
    options = argumentsOf(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(2);
  }
  const server = await startLocalServer(options);
  process.stdout.write(`${server.address}\n`);
  const stop = () => {
    server.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
