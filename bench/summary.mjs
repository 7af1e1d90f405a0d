// The goals table of `npm run bench`. Each benchmark reports its goal rows with `reportGoal`; they
// are appended as JSON lines to the file named by BENCH_SUMMARY (nothing happens when it is unset,
// so a benchmark also runs alone). `node bench/summary.mjs <file>` prints the rows as one table.
import { appendFileSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// what: the measured row; figure: its value as text; reference: what it is compared with, and
// referenceFigure its value; ratio: figure over reference (null for a row that is a bound);
// goal: the goal as text; met: whether this run meets it.
export function reportGoal({ what, figure, reference, referenceFigure, ratio, goal, met }) {
  const file = process.env.BENCH_SUMMARY;
  if (!file) return;
  appendFileSync(file, `${JSON.stringify({ what, figure, reference, referenceFigure, ratio, goal, met })}\n`);
}

function printTable(file) {
  const rows = readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  console.log('| what | figure | reference | reference figure | ratio | goal | met |');
  console.log('|---|---:|---|---:|---:|---|---|');
  for (const r of rows) {
    const ratio = typeof r.ratio === 'number' ? `${r.ratio.toFixed(2)}x` : '';
    console.log(`| ${r.what} | ${r.figure} | ${r.reference} | ${r.referenceFigure} | ${ratio} | ${r.goal} | ${r.met ? 'yes' : 'NO'} |`);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) printTable(process.argv[2]);
