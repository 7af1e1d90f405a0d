// Builds and renders 1,000,000 points (3 tags, 4 fields, a timestamp) with Point.toLineProtocol,
// and the same lines with a plain JavaScript renderer, then prints points per second for both.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { reportGoal } from './summary.mjs';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { Point } = require(process.env.MORVEXDB_TEST_ADDON ? path.resolve(root, process.env.MORVEXDB_TEST_ADDON) : root);

const COUNT = Number(process.env.POINT_BENCH_COUNT ?? 1_000_000);
const SAMPLE = 1000;

// Inputs, made before any timing: tag values from small pools (some need escaping), field values
// per point.
const hosts = Array.from({ length: 100 }, (_, i) => `host-${i}`);
const regions = ['eu west', 'us-east', 'ap,south'];
const racks = Array.from({ length: 10 }, (_, i) => `r${i}`);
const labels = ['idle', 'busy "hot"', 'ok', 'a=b, c'];
const loads = new Float64Array(COUNT);
const counts = new Int32Array(COUNT);
let seed = 12345;
for (let i = 0; i < COUNT; i++) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  loads[i] = Math.round(seed / 2147483.648) / 1000; // 0 to 1000, three decimals
  counts[i] = (seed % 200001) - 100000;
}

// --- the module -------------------------------------------------------------------------------
function renderNative(i) {
  const p = new Point('cpu');
  p.setTag('host', hosts[i % 100]);
  p.setTag('rack', racks[i % 10]);
  p.setTag('region', regions[i % 3]);
  p.setIntField('count', counts[i]);
  p.setStringField('label', labels[i & 3]);
  p.setFloatField('load', loads[i]);
  p.setBooleanField('ok', (i & 1) === 0);
  p.timestamp = 1700000000 + i;
  return p.toLineProtocol('s');
}

// --- plain JavaScript: the same escaping, keys given in byte order --------------------------------
const measurementSpecial = /[\\, ]/;
const keySpecial = /[\\,= ]/;
const stringSpecial = /[\\"]/;
const escapeMeasurement = (s) => (measurementSpecial.test(s) ? s.replace(/[\\, ]/g, '\\$&') : s);
const escapeKey = (s) => (keySpecial.test(s) ? s.replace(/[\\,= ]/g, '\\$&') : s);
const escapeString = (s) => (stringSpecial.test(s) ? s.replace(/[\\"]/g, '\\$&') : s);

function renderJs(i) {
  return (
    escapeMeasurement('cpu') +
    ',' + escapeKey('host') + '=' + escapeKey(hosts[i % 100]) +
    ',' + escapeKey('rack') + '=' + escapeKey(racks[i % 10]) +
    ',' + escapeKey('region') + '=' + escapeKey(regions[i % 3]) +
    ' ' + escapeKey('count') + '=' + counts[i] + 'i' +
    ',' + escapeKey('label') + '="' + escapeString(labels[i & 3]) + '"' +
    ',' + escapeKey('load') + '=' + loads[i] +
    ',' + escapeKey('ok') + '=' + ((i & 1) === 0) +
    ' ' + (1700000000 + i)
  );
}

function run(render) {
  const sample = new Array(SAMPLE);
  let bytes = 0;
  const start = process.hrtime.bigint();
  for (let i = 0; i < COUNT; i++) {
    const line = render(i);
    bytes += line.length;
    if (i < SAMPLE) sample[i] = line;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { seconds, bytes, sample };
}

// Warm both paths up, then measure each twice, alternating, and keep the better run.
for (let i = 0; i < 20000; i++) {
  renderNative(i);
  renderJs(i);
}
const results = { module: [], javascript: [] };
for (let round = 0; round < 2; round++) {
  globalThis.gc?.();
  results.module.push(run(renderNative));
  globalThis.gc?.();
  results.javascript.push(run(renderJs));
}
const best = (runs) => runs.reduce((a, b) => (a.seconds <= b.seconds ? a : b));
const native = best(results.module);
const js = best(results.javascript);

for (let i = 0; i < SAMPLE; i++) {
  if (native.sample[i] !== js.sample[i]) {
    console.error(`line ${i} differs:\n  module:     ${native.sample[i]}\n  javascript: ${js.sample[i]}`);
    process.exit(1);
  }
}
if (native.bytes !== js.bytes) {
  console.error(`total lengths differ: ${native.bytes} and ${js.bytes}`);
  process.exit(1);
}

const rate = (r) => COUNT / r.seconds;
console.log(`${COUNT} points, 3 tags and 4 fields each; the first ${SAMPLE} lines are equal, e.g.\n  ${native.sample[1]}`);
console.table({
  'Point (module)': { 'points/s': Math.round(rate(native)), seconds: native.seconds.toFixed(3) },
  'plain JavaScript': { 'points/s': Math.round(rate(js)), seconds: js.seconds.toFixed(3) },
});
console.log(`module / JavaScript: ${(rate(native) / rate(js)).toFixed(2)}x`);
reportGoal({
  what: 'Point: build (3 tags, 4 fields) and toLineProtocol',
  figure: `${Math.round(rate(native)).toLocaleString('en-US')} points/s`,
  reference: 'JavaScript renderer',
  referenceFigure: `${Math.round(rate(js)).toLocaleString('en-US')} lines/s`,
  ratio: rate(native) / rate(js),
  goal: '>= 1x',
  met: rate(native) >= rate(js),
});
