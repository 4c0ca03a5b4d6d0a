'use strict';
// What the debug trace costs an exchange: bench/exchange.js in interleaved
// runs, with the trace off (this build), with it on (NODE_DEBUG=kestrin,
// stderr thrown away) and, when given, with another build of the addon
// (one without the trace, to compare with):
//   node bench/trace_cost.js [OTHER/kestrin.node] [RUNS]
// Figures: the median over the runs of each run's best getState time per
// exchange, and the medians of the per-round ratios to the other build.

const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./lib/harness');

const other = process.argv[2] && process.argv[2] !== '-' ? path.resolve(process.argv[2]) : null;
const RUNS = Number(process.argv[3]) || 5;
const GOAL_OFF_RATIO = 1.01;

function exchangeRun(extraEnv) {
  const env = { ...process.env, ...extraEnv };
  if (!('NODE_DEBUG' in extraEnv)) delete env.NODE_DEBUG;
  const child = spawnSync(process.execPath, [path.join(__dirname, 'exchange.js')],
    { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 20 });
  const figures = JSON.parse(child.stdout.trim().split('\n').pop());
  if (figures.error) throw new Error(figures.error);
  return figures.getState.usPerExchange;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

h.run('trace_cost', async () => {
  const variants = { off: {}, on: { NODE_DEBUG: 'kestrin' } };
  if (other !== null) variants.other = { KESTRIN_BENCH_ADDON: other };
  const names = Object.keys(variants);
  const runs = Object.fromEntries(names.map((n) => [n, []]));
  for (let r = 0; r < RUNS; r++) {
    // Each round in another order, so drift of the machine spreads evenly.
    const order = names.map((_, i) => names[(i + r) % names.length]);
    for (const name of order) runs[name].push(exchangeRun(variants[name]));
  }
  const figures = { unit: 'microseconds per getState exchange', runs: RUNS };
  for (const name of names) figures[name] = { median: h.round(median(runs[name])), each: runs[name] };
  const ratio = (a, b) => h.round(median(runs[a].map((v, i) => v / runs[b][i])), 4);
  figures.onToOff = ratio('on', 'off');
  if (other !== null) {
    figures.offToOther = ratio('off', 'other');
    figures.goal = `offToOther <= ${GOAL_OFF_RATIO}`;
  }
  return figures;
});
