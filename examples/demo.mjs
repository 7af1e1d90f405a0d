// The module at work against the bundled local server (`npm run demo`): builds a few hundred points,
// writes them through both write paths, and reads them back with each of the three serializers.
//
// The server runs in a child process. It could not run in this one: the client's constructor and
// `query` block the JavaScript thread until the server has answered.
import { tableFromIPC } from 'apache-arrow';

import morvex from '../index.js';
import { startServer } from '../test/support/servers.mjs';

const { MorvexDbClient, Point, Serializer, TimeUnitV2, TimeUnitV3 } = morvex;

const TOKEN = 'demo-token';
const DATABASE = 'demo';

// "weather": 240 points with stored timestamps (whole seconds), one every 10 minutes per city.
function weatherPoints() {
  const cities = [
    ['Paris', 'FR', 12.0],
    ['Berlin', 'DE', 9.5],
    ['Oslo', 'NO', 4.0],
    ['Rome', 'IT', 17.5],
  ];
  const skies = ['clear', 'cloudy', 'rain', 'fog'];
  const start = 1_700_000_000; // 2023-11-14T22:13:20Z
  return Array.from({ length: 240 }, (_, i) => {
    const [city, country, mean] = cities[i % cities.length];
    const step = Math.floor(i / cities.length);
    const point = new Point('weather');
    point.setTag('city', city);
    point.setTag('country', country);
    point.setFloatField('temperature', Math.round((mean + 4 * Math.sin(step / 6)) * 10) / 10);
    point.setIntField('humidity', 55 + ((step * 7 + i) % 40));
    point.setUintegerField('readings', 1 + step);
    point.setStringField('sky', skies[(step + i) % skies.length]);
    point.setBooleanField('raining', skies[(step + i) % skies.length] === 'rain');
    point.timestamp = start + step * 600;
    return point;
  });
}

// "cpu": 120 points without a stored timestamp, so each line takes the clock's time when rendered.
function cpuPoints() {
  const hosts = ['alpha', 'bravo', 'charlie'];
  return Array.from({ length: 120 }, (_, i) => {
    const point = Point.fromMeasurement('cpu');
    point.setTag('host', hosts[i % hosts.length]);
    point.setFloatField('usage', Math.round(((i * 37) % 1000) / 10) / 100);
    point.setIntField('cores', 4 << (i % 3));
    point.setUintegerField('uptime', 86_400 + i * 60);
    point.setStringField('state', i % 17 === 0 ? 'degraded' : 'ok');
    point.setBooleanField('throttled', i % 17 === 0);
    return point;
  });
}

// A readable, aligned table of a few rows. Strings are quoted, BigInts end in "n", nulls show "-".
function printTable(rows, columns, { quote = true } = {}) {
  const text = (value) => {
    if (value === null || value === undefined) return '-';
    if (typeof value === 'bigint') return `${value}n`;
    if (typeof value === 'string') return quote ? JSON.stringify(value) : value;
    return String(value);
  };
  const cells = rows.map((row) => columns.map((name) => text(row[name])));
  const widths = columns.map((name, c) => Math.max(name.length, ...cells.map((line) => line[c].length)));
  const line = (values) => `  ${values.map((v, c) => v.padEnd(widths[c])).join('  ')}`.trimEnd();
  console.log(line(columns));
  console.log(line(widths.map((w) => '-'.repeat(w))));
  for (const values of cells) console.log(line(values));
}

async function collect(stream) {
  const items = [];
  for await (const item of stream) items.push(item);
  return items;
}

async function main(server) {
  const clients = {
    unsafe: new MorvexDbClient(server.address, TOKEN), // the default serializer: Unsafe
    library: new MorvexDbClient(server.address, TOKEN, Serializer.Library),
    raw: new MorvexDbClient(server.address, TOKEN, Serializer.Raw),
  };

  console.log('== Write');
  // Stored timestamps are seconds: the v2 path ("/api/v2/write", chosen by options without
  // `noSync`) with the precision "s".
  const weather = weatherPoints().map((point) => point.toLineProtocol());
  console.log(`  ${weather[0]}`);
  await clients.unsafe.write(weather, DATABASE, { gzip: false, precision: { type: 'V2', field0: TimeUnitV2.Second } }, 'demo-org');
  // Clock timestamps rendered in milliseconds, with a default tag: the v3 path ("/api/v3/write_lp",
  // chosen by `noSync: true`) with the precision "millisecond".
  const cpu = cpuPoints().map((point) => point.toLineProtocol(TimeUnitV2.Millisecond, { region: 'eu-west' }));
  console.log(`  ${cpu[0]}`);
  await clients.unsafe.write(cpu, DATABASE, { gzip: false, noSync: true, precision: { type: 'V3', field0: TimeUnitV3.Millisecond } });
  for (const request of await server.call('requests')) {
    console.log(`  POST ${request.url} -> ${request.status} (${request.bodyLength} bytes)`);
  }
  const stored = (await server.call('databases'))[DATABASE];
  console.log(`  stored: ${Object.entries(stored).map(([name, rows]) => `${rows} rows in "${name}"`).join(', ')}`);

  const parisQuery = "SELECT * FROM weather WHERE city = 'Paris' LIMIT 5";
  console.log(`\n== Serializer.Unsafe: ${parisQuery}`);
  console.log('  plain objects, keys in byte order; "time" (nanoseconds) is beyond 2^53, so a BigInt');
  const paris = await collect(clients.unsafe.query({ database: DATABASE, query: parisQuery }));
  printTable(paris, Object.keys(paris[0]));

  const cpuQuery = "SELECT * FROM cpu WHERE host = 'bravo' LIMIT 5";
  console.log(`\n== Serializer.Library: ${cpuQuery}`);
  console.log('  plain objects of cell values: timestamps as "<count>_<unit>", UInt64 as BigInt');
  const bravo = await collect(clients.library.query({ database: DATABASE, query: cpuQuery }));
  // A row's properties come in no fixed order; the table shows them sorted.
  printTable(bravo, ['time', ...Object.keys(bravo[0]).filter((name) => name !== 'time').sort()]);

  const allQuery = 'SELECT * FROM weather';
  console.log(`\n== Serializer.Raw: ${allQuery}`);
  const chunks = await collect(clients.raw.query({ database: DATABASE, query: allQuery }));
  const tables = chunks.map((chunk) => tableFromIPC(chunk));
  console.log(`  ${chunks.length} Buffers, one Arrow IPC stream per record batch: ${tables.map((t) => t.numRows).join(' + ')} rows`);
  console.log('  schema of the first chunk, read with apache-arrow:');
  printTable(
    tables[0].schema.fields.map((field) => ({ column: field.name, type: String(field.type), nullable: field.nullable })),
    ['column', 'type', 'nullable'],
    { quote: false },
  );
  const rainy = tables.reduce((n, table) => n + [...table.getChild('raining')].filter(Boolean).length, 0);
  console.log(`  rows with raining = true: ${rainy}`);
}

const server = await startServer('local', { token: TOKEN, batchSize: 100 });
console.log(`Local server (child process ${server.pid}) at ${server.address}\n`);
try {
  await main(server);
} finally {
  await server.stop();
}
console.log('\nServer stopped.');
