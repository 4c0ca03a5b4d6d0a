'use strict';
// `kestrin list` from the start of its process to its exit, beside
// `node -e "require('kestrin')"` (the addon loaded, nothing done): the
// command's own start-up and listing cost over loading the package. The two
// run in turns (ROUNDS each) so that a busy machine weighs on both alike;
// medians and their ratio, beside the goal (within 2x).

const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./lib/harness');

const ROUNDS = Number(process.env.CLI_BENCH_ROUNDS) || 15;
const GOAL_RATIO = 2;
const BIN = path.join(h.root, 'bin', 'kestrin');

function timed(args) {
  const started = h.nowMs();
  const child = spawnSync(process.execPath, args, { cwd: h.root, encoding: 'utf8' });
  const ms = h.nowMs() - started;
  if (child.status !== 0) throw new Error(`${args.join(' ')} exited with ${child.status}: ${child.stderr}`);
  return ms;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

h.run('cli_list', async () => {
  const list = [];
  const load = [];
  const ratios = [];
  // One of each first, unmeasured: the files in the page cache.
  timed([BIN, 'list']);
  timed(['-e', "require('kestrin')"]);
  for (let i = 0; i < ROUNDS; i += 1) {
    const a = timed([BIN, 'list']);
    const b = timed(['-e', "require('kestrin')"]);
    list.push(a);
    load.push(b);
    ratios.push(a / b);
  }
  const ratio = median(ratios);
  return {
    rounds: ROUNDS,
    listMsMedian: h.round(median(list), 1),
    requireMsMedian: h.round(median(load), 1),
    ratioMedian: h.round(ratio, 2),
    ratioRange: [h.round(Math.min(...ratios), 2), h.round(Math.max(...ratios), 2)],
    goal: { ratioAtMost: GOAL_RATIO, met: ratio <= GOAL_RATIO },
  };
});
