// Our IPC stream writer checked by an independent reader: every batch of every golden stream,
// decoded and written again by the native round-trip program (whole and sliced), must read back
// with apache-arrow as the same schema and values as the golden batch itself.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { RecordBatchReader, Vector } from 'apache-arrow';

const root = fileURLToPath(new URL('..', import.meta.url));
const program = join(root, 'build', 'test', 'native', 'arrow_roundtrip_test');
const goldenDir = join(root, '..', 'shared', 'testdata', 'arrow-ipc', 'golden');
const missing = !existsSync(program)
  ? `the native tests are not built (${program})`
  : !existsSync(goldenDir)
    ? `no test data in ${goldenDir}`
    : false;

// A comparable plain form of an apache-arrow value.
function plain(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'bigint') return `${value}n`;
  if (value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (ArrayBuffer.isView(value)) return Array.from(value, plain);
  if (value instanceof Vector) return Array.from({ length: value.length }, (_, i) => plain(value.get(i)));
  if (value instanceof Date) return value.getTime();
  if (typeof value === 'object') {
    const object = typeof value.toJSON === 'function' ? value.toJSON() : value;
    if (object !== value) return plain(object);
    return Object.fromEntries(Object.entries(object).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

function schemaOf(stream) {
  const field = (f) => ({
    name: f.name,
    type: String(f.type),
    nullable: f.nullable,
    metadata: [...f.metadata].sort(),
    children: (f.type.children ?? []).map(field),
  });
  return { fields: stream.schema.fields.map(field), metadata: [...stream.schema.metadata].sort() };
}

// Rows [from, from + count) of `batch`, column by column.
function columnsOf(batch, from = 0, count = batch.numRows - from) {
  return batch.schema.fields.map((f, j) => {
    const column = batch.getChildAt(j);
    return { name: f.name, values: Array.from({ length: count }, (_, i) => plain(column.get(from + i))) };
  });
}

// The schema and the record batches of an IPC stream, or the error apache-arrow gives.
function readable(bytes) {
  try {
    const reader = RecordBatchReader.from(bytes).open();
    const schema = reader.schema;
    return { table: { schema, batches: [...reader] } };
  } catch (error) {
    return { error };
  }
}

const streams = missing ? [] : readdirSync(goldenDir).filter((f) => f.endsWith('.stream')).map((f) => f.slice(0, -7));

describe('IPC chunks of our writer read with apache-arrow', { skip: missing }, () => {
  let chunkDir;
  before(() => {
    chunkDir = mkdtempSync(join(tmpdir(), 'morvex-arrow-'));
    execFileSync(program, ['--gtest_filter=Golden/RoundTripTest.*', '--gtest_brief=1'], {
      env: { ...process.env, MORVEX_ARROW_CHUNK_DIR: chunkDir },
      stdio: ['ignore', 'ignore', 'inherit'],
    });
  });
  after(() => rmSync(chunkDir, { recursive: true, force: true }));

  for (const name of streams) {
    const golden = readable(readFileSync(join(goldenDir, `${name}.stream`)));
    // apache-arrow 21 lacks some layouts (ListView, RunEndEncoded): then it must refuse our chunks
    // the same way, and the native round trip alone checks their values.
    test(name, () => {
      const chunks = readdirSync(chunkDir).filter((f) => f.startsWith(`${name}.`) && !f.includes('.slice.'));
      if (golden.table) {
        // apache-arrow yields one empty batch for a stream that has none.
        const batches = golden.table.batches;
        const none = chunks.length === 0 && batches.length === 1 && batches[0].numRows === 0;
        assert.equal(chunks.length, none ? 0 : batches.length);
      }
      for (let b = 0; b < chunks.length; b++) {
        const whole = readable(readFileSync(join(chunkDir, `${name}.${b}.arrows`)));
        if (golden.error) {
          assert.equal(whole.error?.message, golden.error.message);
          continue;
        }
        assert.ifError(whole.error);
        assert.equal(whole.table.batches.length, 1, `batch ${b}`);
        assert.deepEqual(schemaOf(whole.table), schemaOf(golden.table));
        const original = golden.table.batches[b];
        assert.deepEqual(columnsOf(whole.table.batches[0]), columnsOf(original), `batch ${b}`);

        const slicePath = join(chunkDir, `${name}.${b}.slice.arrows`);
        if (original.numRows >= 2) {
          const sliced = readable(readFileSync(slicePath));
          assert.ifError(sliced.error);
          assert.deepEqual(columnsOf(sliced.table.batches[0]), columnsOf(original, 1, original.numRows - 2),
            `slice of batch ${b}`);
        }
      }
    });
  }
});
