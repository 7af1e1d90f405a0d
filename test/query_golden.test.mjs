// The golden streams (written by another Arrow implementation) end to end: the Flight test server
// sends each one as a DoGet answer, and every row that a Library and an Unsafe client deliver is
// compared with the values the conversion rules give for the stream's integration JSON.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { MorvexDbClient, Serializer } from './support/addon.mjs';
import { jsonBatches, libraryRows, readIntegrationJson, unsafeRows } from './support/expected-rows.mjs';
import { scenarioQuery, startServer } from './support/servers.mjs';
import { readAll } from './support/streams.mjs';

const goldenDir = fileURLToPath(new URL('../../shared/testdata/arrow-ipc/golden/', import.meta.url));
const names = existsSync(goldenDir)
  ? readdirSync(goldenDir)
      .filter((f) => f.endsWith('.stream') && existsSync(join(goldenDir, f.replace(/\.stream$/, '.json.gz'))))
      .map((f) => f.replace(/\.stream$/, ''))
      .sort()
  : [];
const skip = names.length ? false : `no golden streams in ${goldenDir}`;

let server;
let library;
let unsafe;

before(async () => {
  if (skip) return;
  server = await startServer('flight');
  library = new MorvexDbClient(server.address, undefined, Serializer.Library);
  unsafe = new MorvexDbClient(server.address, undefined, Serializer.Unsafe);
});
after(() => server?.stop());

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
const isIndex = (key) => /^(0|[1-9][0-9]*)$/.test(key) && Number(key) < 2 ** 32 - 1;

describe('golden streams through a query', { skip }, () => {
  for (const name of names) {
    test(name, async () => {
      const batches = jsonBatches(readIntegrationJson(join(goldenDir, `${name}.json.gz`)));
      const query = { database: 'golden', query: scenarioQuery('golden', { file: name }) };

      const libraryGot = await readAll(library.query(query));
      const libraryWant = batches.flatMap(libraryRows);
      assert.equal(libraryGot.length, libraryWant.length, 'Library rows');
      libraryGot.forEach((row, i) => {
        assert.deepEqual(row, libraryWant[i], `Library row ${i}`);
        // Column order, each name once (names that are array indices come first in any object).
        assert.deepEqual(Object.keys(row).filter((k) => !isIndex(k)), Object.keys(libraryWant[i]).filter((k) => !isIndex(k)));
      });

      const unsafeGot = await readAll(unsafe.query(query));
      const unsafeWant = batches.flatMap((b) => unsafeRows(b) ?? []);
      assert.equal(unsafeGot.length, unsafeWant.length, 'Unsafe rows');
      unsafeGot.forEach((row, i) => {
        assert.deepEqual(row, unsafeWant[i], `Unsafe row ${i}`);
        const keys = Object.keys(row).filter((k) => !isIndex(k));
        assert.deepEqual(keys, [...keys].sort(byteOrder), 'keys in byte order');
      });
    });
  }

  test('the golden set exercises both outcomes of the Unsafe table', () => {
    const outcomes = new Set();
    for (const name of names) {
      for (const batch of jsonBatches(readIntegrationJson(join(goldenDir, `${name}.json.gz`)))) {
        if (batch.rows > 0) outcomes.add(unsafeRows(batch) === null ? 'refused' : 'converted');
      }
    }
    assert.deepEqual([...outcomes].sort(), ['converted', 'refused']);
  });
});
