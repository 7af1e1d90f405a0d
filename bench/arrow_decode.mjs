// `npm run bench`: the native IPC decoder (bench/arrow_decode.cpp) and, as the pure-JavaScript peer,
// apache-arrow decoding the same stream of 1,000,000 rows.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { tableFromIPC } from 'apache-arrow';

const program = fileURLToPath(new URL('../build/bench/arrow_decode', import.meta.url));
if (!existsSync(program)) {
  console.log(`skipped: ${program} is missing (bash scripts/build.sh builds it)`);
  process.exit(0);
}

const dir = mkdtempSync(join(tmpdir(), 'morvex-bench-'));
try {
  const file = join(dir, 'mixed.arrows');
  process.stdout.write(execFileSync(program, ['--write', file], { encoding: 'utf8' }));
  const bytes = readFileSync(file);

  const best = (runs, f) => {
    let seconds = Infinity;
    for (let i = 0; i < runs; i++) {
      const start = process.hrtime.bigint();
      f();
      seconds = Math.min(seconds, Number(process.hrtime.bigint() - start) / 1e9);
    }
    return seconds;
  };
  let rows = 0;
  const decode = best(15, () => {
    rows = tableFromIPC(bytes).numRows;
  });
  const read = best(5, () => {
    const table = tableFromIPC(bytes);
    let sum = 0;
    for (const batch of table.batches) {
      const columns = batch.schema.fields.map((_, j) => batch.getChildAt(j));
      for (let i = 0; i < batch.numRows; i++) {
        sum += (Number(columns[0].get(i)) % 256) + columns[1].get(i).length + columns[2].get(i).length +
          columns[3].get(i) + (columns[4].get(i) ?? 0) + Number(columns[5].get(i)) + (columns[6].get(i) ? 1 : 0);
      }
    }
    if (sum === 0) throw new Error('nothing read');
  });
  const line = (name, s) =>
    console.log(`${name.padEnd(44)} ${(s * 1e3).toFixed(3).padStart(12)} ${(bytes.length / s / 1e6).toFixed(0).padStart(12)} ${(rows / s).toExponential(3).padStart(14)}`);
  console.log(`apache-arrow (pure JavaScript peer), ${bytes.length / 1e6} MB stream file`);
  line('tableFromIPC', decode);
  line('tableFromIPC, then every value read once', read);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
