// The wire form of Flight DoGet, written by hand so that a test peer controls every byte it sends:
// the protobuf messages Ticket and FlightData (flight.proto beside this file holds the same
// definitions for @grpc/proto-loader), the grpc-js service definition with these codecs, and the
// JSON ticket text.
//
// `flightServiceDefinition.DoGet` takes requests as `{ ticket: Buffer }` and answers with Buffers
// that are already encoded FlightData (or any bytes at all, for hostile answers); a plain object
// `{ header, body, appMetadata, descriptor }` is encoded on the way out.

export const DO_GET_PATH = '/arrow.flight.protocol.FlightService/DoGet';

function varintSize(n) {
  let size = 1;
  while (n >= 0x80) {
    n = Math.floor(n / 0x80);
    size++;
  }
  return size;
}

function writeVarint(out, pos, n) {
  while (n >= 0x80) {
    out[pos++] = (n % 0x80) | 0x80;
    n = Math.floor(n / 0x80);
  }
  out[pos++] = n;
  return pos;
}

function readVarint(buf, state) {
  let result = 0;
  let scale = 1;
  for (let i = 0; i < 10; i++) {
    if (state.pos >= buf.length) throw new Error('protobuf varint runs past the end');
    const byte = buf[state.pos++];
    result += (byte & 0x7f) * scale;
    if (byte < 0x80) return result;
    scale *= 0x80;
  }
  throw new Error('protobuf varint longer than 10 bytes');
}

// Reads every field of a protobuf message: [{ number, wireType, value }] (value is a subarray for
// length-delimited fields, a number for varints).
export function readProtobufFields(buf) {
  const fields = [];
  const state = { pos: 0 };
  while (state.pos < buf.length) {
    const key = readVarint(buf, state);
    const number = Math.floor(key / 8);
    const wireType = key % 8;
    if (wireType === 0) fields.push({ number, wireType, value: readVarint(buf, state) });
    else if (wireType === 2) {
      const length = readVarint(buf, state);
      if (state.pos + length > buf.length) throw new Error('protobuf field runs past the end');
      fields.push({ number, wireType, value: buf.subarray(state.pos, state.pos + length) });
      state.pos += length;
    } else if (wireType === 1) state.pos += 8;
    else if (wireType === 5) state.pos += 4;
    else throw new Error(`protobuf wire type ${wireType} not supported`);
    if (state.pos > buf.length) throw new Error('protobuf field runs past the end');
  }
  return fields;
}

function lengthDelimited(parts) {
  // parts: [[fieldNumber, bytes]]; fields with no bytes are left out, as proto3 does.
  let size = 0;
  for (const [number, bytes] of parts) {
    if (!bytes || bytes.length === 0) continue;
    size += varintSize(number * 8 + 2) + varintSize(bytes.length) + bytes.length;
  }
  const out = Buffer.allocUnsafe(size);
  let pos = 0;
  for (const [number, bytes] of parts) {
    if (!bytes || bytes.length === 0) continue;
    pos = writeVarint(out, pos, number * 8 + 2);
    pos = writeVarint(out, pos, bytes.length);
    out.set(bytes, pos);
    pos += bytes.length;
  }
  return out;
}

export function encodeFlightDescriptor({ type = 0, cmd, path = [] } = {}) {
  const typeBytes = type ? Buffer.from([0x08, type]) : Buffer.alloc(0);
  const rest = lengthDelimited([[2, cmd], ...path.map((p) => [3, Buffer.from(p)])]);
  return Buffer.concat([typeBytes, rest]);
}

// FlightData: 1 flight_descriptor, 2 data_header, 3 app_metadata, 1000 data_body (written last).
export function encodeFlightData({ header, body, appMetadata, descriptor } = {}) {
  return lengthDelimited([
    [1, descriptor ? encodeFlightDescriptor(descriptor) : undefined],
    [2, header],
    [3, appMetadata],
    [1000, body],
  ]);
}

export function decodeFlightData(buf) {
  const out = { header: Buffer.alloc(0), body: Buffer.alloc(0), appMetadata: Buffer.alloc(0), descriptor: null };
  for (const f of readProtobufFields(buf)) {
    if (f.wireType !== 2) continue;
    if (f.number === 2) out.header = f.value;
    else if (f.number === 3) out.appMetadata = f.value;
    else if (f.number === 1000) out.body = f.value;
    else if (f.number === 1) out.descriptor = f.value;
  }
  return out;
}

export const encodeTicket = ({ ticket }) => lengthDelimited([[1, Buffer.from(ticket)]]);

export function decodeTicket(buf) {
  let ticket = Buffer.alloc(0);
  for (const f of readProtobufFields(buf)) if (f.number === 1 && f.wireType === 2) ticket = Buffer.from(f.value);
  return { ticket };
}

export const flightServiceDefinition = {
  DoGet: {
    path: DO_GET_PATH,
    requestStream: false,
    responseStream: true,
    requestSerialize: encodeTicket,
    requestDeserialize: decodeTicket,
    responseSerialize: (m) => (m instanceof Uint8Array ? m : encodeFlightData(m)),
    responseDeserialize: decodeFlightData,
    originalName: 'DoGet',
  },
};

// The ticket text of a query payload { database, query, type?, params? }, as the module writes it:
// compact JSON, keys in ascending byte order, "query_type" "sql" | "morvexQl" | "flightSql".
const QUERY_TYPES = { sql: 'sql', morvexql: 'morvexQl', flight_sql: 'flightSql' };
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// Written member by member: a JavaScript object would put integer-like keys first.
const jsonObject = (entries) => `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${v}`).join(',')}}`;

export function buildTicket({ database, query, type, params }) {
  const queryType = type === undefined ? 'sql' : QUERY_TYPES[type];
  if (queryType === undefined) throw new Error(`unknown query type ${type}`);
  const members = [['database', JSON.stringify(database)]];
  if (params !== undefined) {
    const names = Object.keys(params).filter((k) => params[k] !== undefined).sort(byteOrder);
    members.push(['params', jsonObject(names.map((k) => [k, JSON.stringify(params[k])]))]);
  }
  members.push(['query_type', JSON.stringify(queryType)], ['sql_query', JSON.stringify(query)]);
  return jsonObject(members);
}
