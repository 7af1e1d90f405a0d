// Lines per second of MorvexDbClient.write, beside Node's own `fetch` and Node's `http` client with a
// keep-alive agent sending the same bodies with the same headers, in the same run, to the same
// local node:http server (the write test server in a child process, request bodies not recorded).
//
// Scenarios: one POST of 100,000 lines; 1,000 POSTs of 100 lines with 1, 8 and 64 in flight. Every
// sender starts from the same array of lines (the peers join it themselves, as the module does).
// Each figure is the best of several runs after a warm-up run.
import http from 'node:http';

import { reportGoal } from './summary.mjs';
import { MorvexDbClient } from '../test/support/addon.mjs';
import { startServer } from '../test/support/servers.mjs';

const RUNS = 5;
const TOKEN = 'bench-token';

const line = (i) => `cpu,host=server-${i % 100},region=eu-west-${i % 3} usage_user=${(i % 1000) / 10},` +
  `usage_system=${(i % 77) / 7},count=${i}i,ok=${i % 2 === 0} ${1700000000000000000n + BigInt(i) * 1000n}`;
const lines = (count, from = 0) => Array.from({ length: count }, (_, i) => line(from + i));

const server = await startServer('write', { plan: { status: 204, recordBody: false } });
const target = `${server.address}/api/v3/write_lp?db=bench&precision=nanosecond`;
const headers = { authorization: `Token ${TOKEN}`, 'content-type': 'text/plain; charset=utf-8' };

const client = new MorvexDbClient(server.address, TOKEN);
// Time spent inside the write() calls themselves (argument conversion on the JavaScript thread).
let callSeconds = 0;
const morvex = (body) => {
  const start = process.hrtime.bigint();
  const promise = client.write(body, 'bench');
  callSeconds += Number(process.hrtime.bigint() - start) / 1e9;
  return promise;
};

const fetchWrite = async (body) => {
  const response = await fetch(target, { method: 'POST', headers, body: body.join('\n') });
  await response.arrayBuffer();
  if (response.status !== 204) throw new Error(`fetch: status ${response.status}`);
};

function nodeHttpWriter(sockets) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: sockets });
  const url = new URL(target);
  const write = (body) => new Promise((resolve, reject) => {
    const text = body.join('\n');
    const req = http.request({ host: url.hostname, port: url.port, path: url.pathname + url.search, method: 'POST', agent,
      headers: { ...headers, 'content-length': Buffer.byteLength(text) } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 204 ? resolve() : reject(new Error(`http: status ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(text);
  });
  return { write, close: () => agent.destroy() };
}

// Sends every body with `inFlight` writes outstanding at most; seconds taken.
async function run(send, bodies, inFlight) {
  let next = 0;
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: Math.min(inFlight, bodies.length) }, async () => {
    while (next < bodies.length) await send(bodies[next++]);
  }));
  return Number(process.hrtime.bigint() - start) / 1e9;
}

// The best run's seconds, and the seconds spent in write() calls during that run.
async function best(send, bodies, inFlight) {
  await run(send, bodies, inFlight);
  let seconds = Infinity;
  let calls = 0;
  for (let r = 0; r < RUNS; r++) {
    callSeconds = 0;
    const taken = await run(send, bodies, inFlight);
    if (taken < seconds) [seconds, calls] = [taken, callSeconds];
    await server.call('resetRequests');
  }
  return { seconds, calls };
}

const scenarios = [
  { name: '1 POST of 100,000 lines', bodies: [lines(100000)], inFlight: 1 },
  ...[1, 8, 64].map((inFlight) => ({
    name: `1,000 POSTs of 100 lines, ${inFlight} in flight`,
    bodies: Array.from({ length: 1000 }, (_, i) => lines(100, i * 100)),
    inFlight,
  })),
];

const rows = [];
for (const { name, bodies, inFlight } of scenarios) {
  const total = bodies.reduce((n, b) => n + b.length, 0);
  const peer = nodeHttpWriter(inFlight);
  const { seconds, calls } = await best(morvex, bodies, inFlight);
  const rate = async (send) => total / (await best(send, bodies, inFlight)).seconds;
  const viaFetch = await rate(fetchWrite);
  const viaHttp = await rate(peer.write);
  peer.close();
  rows.push({ name, ours: total / seconds, callShare: calls / seconds, viaFetch, viaHttp });
}
await server.stop();

const n = (x) => Math.round(x).toLocaleString('en-US');
const bytes = Buffer.byteLength(lines(100).join('\n'));
console.log(`lines of about ${Math.round(bytes / 100)} bytes; best of ${RUNS} runs; lines per second`);
console.log('| scenario | MorvexDbClient.write | fetch | node:http keep-alive | write / fetch | write / node:http | time inside write() calls |');
console.log('|---|---:|---:|---:|---:|---:|---:|');
for (const { name, ours, callShare, viaFetch, viaHttp } of rows) {
  console.log(`| ${name} | ${n(ours)} | ${n(viaFetch)} | ${n(viaHttp)} | ${(ours / viaFetch).toFixed(2)}x | ` +
    `${(ours / viaHttp).toFixed(2)}x | ${(callShare * 100).toFixed(0)}% |`);
}
const goal = (ok) => (ok ? 'met' : 'MISSED');
const report = (what, ours, reference, referenceRate, factor) =>
  reportGoal({
    what,
    figure: `${n(ours)} lines/s`,
    reference,
    referenceFigure: `${n(referenceRate)} lines/s`,
    ratio: ours / referenceRate,
    goal: `>= ${factor}x`,
    met: ours >= factor * referenceRate,
  });
const [batch, , , wide] = rows;
console.log(`goals: 1,000 x 100 at 64 in flight >= 2x fetch: ${goal(wide.ours >= 2 * wide.viaFetch)}; ` +
  `>= 1x node:http: ${goal(wide.ours >= wide.viaHttp)}; 1 x 100,000 >= 1x fetch: ${goal(batch.ours >= batch.viaFetch)}`);
report('write: 1,000 posts of 100 lines, 64 in flight', wide.ours, 'fetch', wide.viaFetch, 2);
report('write: 1,000 posts of 100 lines, 64 in flight', wide.ours, 'node:http, keep-alive agent', wide.viaHttp, 1);
report('write: 1 post of 100,000 lines', batch.ours, 'fetch', batch.viaFetch, 1);
