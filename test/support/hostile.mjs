// Hostile DoGet answers: seeded, reproducible malformations of valid Arrow IPC messages. Each
// function gives the steps of an answer (see flight-server.mjs for the step forms); a message step
// marked `good: true` is one that a correct client delivers.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BufferRegion, DictionaryBatch, FieldNode, Message, RecordBatch } from 'apache-arrow/ipc/metadata/message';
import { columnsToBatches, encodeMessages, generatedBatches, splitIpcStream } from './arrow-ipc.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const TESTDATA_DIR = process.env.MORVEX_TESTDATA_DIR ?? path.resolve(here, '..', '..', '..', 'shared', 'testdata');
export const GOLDEN_DIR = path.join(TESTDATA_DIR, 'arrow-ipc', 'golden');

export function goldenPath(file) {
  if (path.isAbsolute(file)) return file;
  return path.join(GOLDEN_DIR, file.endsWith('.stream') ? file : `${file}.stream`);
}

export const goldenMessages = (file) => splitIpcStream(readFileSync(goldenPath(file)));

// mulberry32: a small seeded generator, enough for reproducible malformations.
export function seededRandom(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n) => Math.floor(next() * n),
    bytes(n) {
      const out = Buffer.allocUnsafe(n);
      for (let i = 0; i < n; i++) out[i] = Math.floor(next() * 256);
      return out;
    },
  };
}

const good = (m) => ({ send: { header: m.header, body: m.body }, good: true, type: m.type });
const bad = (header, body, what) => ({ send: { header, body }, good: false, what });

function sourceMessages(source) {
  if (!source || source === 'generated') {
    const { schema, batches } = generatedBatches({ batches: 2, batchSize: 10 });
    return encodeMessages(schema, batches);
  }
  return goldenMessages(source);
}

// Random bytes as whole gRPC messages: not FlightData at all.
export function randomMessageSteps({ seed = 1, count = 8, size = 256 } = {}) {
  const rng = seededRandom(seed);
  return Array.from({ length: count }, () => ({ send: rng.bytes(1 + rng.int(size)), good: false, what: 'random message' }));
}

// A valid schema, then FlightData whose header and body are random bytes, then `after` valid batches.
export function randomFlightDataSteps({ seed = 1, count = 8, size = 256, after = 1 } = {}) {
  const rng = seededRandom(seed);
  const [schema, ...batches] = sourceMessages('generated');
  return [
    good(schema),
    ...Array.from({ length: count }, () => bad(rng.bytes(1 + rng.int(size)), rng.bytes(rng.int(size)), 'random FlightData')),
    ...batches.slice(0, after).map(good),
  ];
}

function mutatedSteps({ seed, count, source, includeSchema }, mutate) {
  const rng = seededRandom(seed);
  const messages = sourceMessages(source);
  const lead = messages.filter((m) => m.type === 'schema');
  const rest = messages.filter((m) => m.type !== 'schema');
  const candidates = includeSchema ? messages : rest;
  const steps = lead.map(good);
  for (let i = 0; i < count && candidates.length; i++) {
    const m = candidates[rng.int(candidates.length)];
    steps.push(mutate(rng, Buffer.from(m.header), Buffer.from(m.body), m.type));
  }
  return [...steps, ...rest.map(good)];
}

// Copies of valid messages with the header or the body cut short at a random point.
export function truncatedSteps({ seed = 1, count = 16, source = 'generated', includeSchema = false } = {}) {
  return mutatedSteps({ seed, count, source, includeSchema }, (rng, header, body, type) => {
    const cutBody = body.length > 0 && rng.next() < 0.5;
    return cutBody
      ? bad(header, body.subarray(0, rng.int(body.length)), `${type} with a truncated body`)
      : bad(header.subarray(0, rng.int(header.length)), body, `${type} with a truncated header`);
  });
}

// Copies of valid messages with `flips` random bits of header and body flipped.
export function bitFlipSteps({ seed = 1, count = 16, flips = 4, source = 'generated', includeSchema = false } = {}) {
  return mutatedSteps({ seed, count, source, includeSchema }, (rng, header, body, type) => {
    for (let k = 0; k < flips; k++) {
      const bit = rng.int((header.length + body.length) * 8);
      const byte = bit >> 3;
      if (byte < header.length) header[byte] ^= 1 << (bit & 7);
      else body[byte - header.length] ^= 1 << (bit & 7);
    }
    return bad(header, body, `${type} with ${flips} flipped bits`);
  });
}

export function batchBeforeSchemaSteps() {
  const [schema, ...batches] = sourceMessages('generated');
  return [bad(batches[0].header, batches[0].body, 'record batch before the schema'), good(schema), ...batches.map(good)];
}

function dictionaryMessages() {
  const { schema, batches } = columnsToBatches([
    { name: 'tag', type: 'Dictionary<Utf8, Int32>', values: ['a', 'b', 'a', null] },
    { name: 'value', type: 'Int32', values: [1, 2, 3, 4] },
  ]);
  return encodeMessages(schema, batches);
}

// Schema with dictionary id D, its dictionary, a dictionary batch with an id the schema does not
// have, then the record batch (which needs only D).
export function unknownDictionaryIdSteps() {
  const [schema, dictionary, batch] = dictionaryMessages();
  const message = Message.decode(dictionary.header);
  const header = message.header();
  const renumbered = new DictionaryBatch(header.data, header.id + 1000, header.isDelta);
  const encoded = Message.encode(Message.from(renumbered, message.bodyLength));
  return [good(schema), good(dictionary), bad(encoded, dictionary.body, 'dictionary batch with an unknown id'), good(batch)];
}

// Schema with a dictionary field, then a record batch, with no dictionary batch at all.
export function missingDictionarySteps() {
  const [schema, , batch] = dictionaryMessages();
  return [good(schema), bad(batch.header, batch.body, 'record batch whose dictionary was never sent')];
}

const HUGE = 2 ** 62;
export const HUGE_LENGTH_VARIANTS = ['rows', 'node', 'nulls', 'buffer', 'offset', 'body', 'negative'];

// Record batches that declare lengths far beyond their bytes, each followed by a valid batch.
export function hugeLengthSteps({ only } = {}) {
  const [schema, batch] = sourceMessages('generated');
  const message = Message.decode(batch.header);
  const rb = message.header();
  const nodes = () => rb.nodes.map((n) => new FieldNode(n.length, n.nullCount));
  const buffers = () => rb.buffers.map((b) => new BufferRegion(b.offset, b.length));
  const encode = (header, bodyLength = message.bodyLength) => Message.encode(Message.from(header, bodyLength));
  const variant = {
    rows: () => encode(new RecordBatch(HUGE, nodes(), buffers(), rb.compression)),
    node: () => {
      const n = nodes();
      n[0].length = HUGE;
      return encode(new RecordBatch(rb.length, n, buffers(), rb.compression));
    },
    nulls: () => {
      const n = nodes();
      n[0].nullCount = HUGE;
      return encode(new RecordBatch(rb.length, n, buffers(), rb.compression));
    },
    buffer: () => {
      const b = buffers();
      b[b.length - 1].length = HUGE;
      return encode(new RecordBatch(rb.length, nodes(), b, rb.compression));
    },
    offset: () => {
      const b = buffers();
      b[b.length - 1].offset = HUGE;
      return encode(new RecordBatch(rb.length, nodes(), b, rb.compression));
    },
    body: () => encode(new RecordBatch(rb.length, nodes(), buffers(), rb.compression), HUGE),
    negative: () => encode(new RecordBatch(-1, nodes(), buffers(), rb.compression)),
  };
  const names = only ? [only] : HUGE_LENGTH_VARIANTS;
  const steps = [good(schema)];
  for (const name of names) {
    if (!variant[name]) throw new Error(`unknown huge-lengths variant "${name}" (${HUGE_LENGTH_VARIANTS.join(', ')})`);
    steps.push(bad(variant[name](), batch.body, `record batch with a huge ${name} length`), good(batch));
  }
  return steps;
}
