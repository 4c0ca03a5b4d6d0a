'use strict';
// The event loop while the promise layer's run() and live() work against a
// box that answers every report, only slowly: 0.9 s per report each way, and
// one whose status replies come 1.9 s late (both within the read time-out,
// so every exchange succeeds). The longest stall is the longest gap between
// ticks of a 1 ms interval. KESTRIN_BENCH_PROMISES: another promise layer
// to measure (an earlier lib/promises.js, to compare with).

const path = require('node:path');
const h = require('./lib/harness');

const sim = h.loadSim();
const kestrin = require(process.env.KESTRIN_BENCH_PROMISES || path.join(__dirname, '..', 'lib', 'promises.js'));

const GOAL_MS = 20;

const BOXES = {
  'latency 900 ms': { latencyMs: 900 },
  'status 1.9 s late': { delayCommand: h.CMD.status, delayMs: 1900 },
};

async function collect(iterable) {
  let text = '';
  for await (const piece of iterable) text += piece;
  return text;
}

const METHODS = {
  run: (box, b) => b.run(sim.seal(box.key, 'print("run")')),
  live: (box, b) => collect(b.live(sim.seal(box.key, 'print("live")'), { delayMs: 20 })),
};

h.run('slow_box_stall', async () => {
  const rows = [];
  for (const [kind, fault] of Object.entries(BOXES)) {
    for (const [name, call] of Object.entries(METHODS)) {
      sim.reset();
      const { box } = h.plugBox(sim, {});
      const connected = await kestrin.connect(box.serial);
      box.fault(fault);
      rows.push({ box: kind, method: name, ...await h.longestStall(() => call(box, connected)) });
      box.clearFaults();
      await connected.close();
    }
  }
  const worst = Math.max(...rows.map((r) => r.longestStallMs));
  return {
    goals: [
      { figure: 'promise layer, run() and live() on a slow box: longest event-loop stall (ms)',
        value: worst, goal: `< ${GOAL_MS}`, met: worst < GOAL_MS },
    ],
    rows,
  };
});
