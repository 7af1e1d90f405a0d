// Rows per second of the JavaScript thread's share of a query: making the row objects of the
// library and unsafe serializers (conversion alone, rows already converted on the workers), beside
// pure-JavaScript peers: building the same objects from prepared values, and a ReadableStream that
// enqueues prepared objects one per pull (the floor of the API shape).
//
// Rows: time (timestamp ns), two tags, two floats, an integer, a boolean. Best of five runs.
import { loadTestAddon } from '../test/support/test-addon.mjs';

const probe = loadTestAddon('serializer_probe');
const BATCHES = 50;
const ROWS = 10000;
const RUNS = 5;
const total = BATCHES * ROWS;

function best(fn) {
  let seconds = Infinity;
  for (let r = 0; r < RUNS; r++) seconds = Math.min(seconds, fn());
  return total / seconds;
}

function elapsed(fn) {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

// The values of one batch as the unsafe serializer gives them.
const columns = {
  time: Array.from({ length: ROWS }, (_, i) => 1700000000000000000n + BigInt(i) * 1000000000n),
  host: Array.from({ length: ROWS }, (_, i) => `server-${i % 16}`),
  region: Array.from({ length: ROWS }, (_, i) => (i % 2 ? 'eu-west-1' : 'us-east-2')),
  usage_user: Array.from({ length: ROWS }, (_, i) => 0.25 * (i % 400)),
  usage_system: Array.from({ length: ROWS }, (_, i) => 1 / (i + 1)),
  count: Array.from({ length: ROWS }, (_, i) => i * 7),
  ok: Array.from({ length: ROWS }, (_, i) => i % 3 !== 0),
};

let sink;
const literal = () => elapsed(() => {
  const c = columns;
  for (let b = 0; b < BATCHES; b++) {
    for (let i = 0; i < ROWS; i++) {
      sink = { count: c.count[i], host: c.host[i], ok: c.ok[i], region: c.region[i], time: c.time[i],
        usage_system: c.usage_system[i], usage_user: c.usage_user[i] };
    }
  }
});

const prepared = Array.from({ length: ROWS }, (_, i) => ({ count: columns.count[i], host: columns.host[i] }));
async function streamFloor() {
  let n = 0;
  const stream = new ReadableStream({
    pull(controller) {
      if (n === total) return controller.close();
      controller.enqueue(prepared[n++ % ROWS]);
    },
  });
  const start = process.hrtime.bigint();
  for await (const row of stream) sink = row;
  return Number(process.hrtime.bigint() - start) / 1e9;
}

const results = [
  ['unsafe: JsonRow -> object', best(() => probe.measureConversion('unsafe', BATCHES, ROWS))],
  ['library: ValueRow -> object', best(() => probe.measureConversion('library', BATCHES, ROWS))],
  ['peer: object literal of prepared values (JS)', best(literal)],
];
let floor = Infinity;
for (let r = 0; r < RUNS; r++) floor = Math.min(floor, await streamFloor());
results.push(['peer: ReadableStream of prepared objects (JS)', total / floor]);
void sink;

const base = results[3][1];
console.log(`${total} rows, 7 columns`);
console.log('| what | rows/s | vs stream floor |');
console.log('|---|---:|---:|');
for (const [what, rate] of results) {
  console.log(`| ${what} | ${Math.round(rate).toLocaleString('en-US')} | ${(rate / base).toFixed(2)}x |`);
}
