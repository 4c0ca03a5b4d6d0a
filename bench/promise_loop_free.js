'use strict';
// The event loop while the promise layer works against boxes that misbehave:
// the longest stall (the longest gap between ticks of a 1 ms interval) during
// each of its methods, on a box that stays busy (a script that does not stop,
// 1 ms per report), one that answers every report 2.5 s late (after the read
// has given up) and one that never answers. Each figure is printed beside the
// goal and beside what the layer gave when it called the addon's synchronous
// forms (measured by this benchmark over that layer).

const h = require('./lib/harness');

const sim = h.loadSim();
const kestrin = require('../lib/promises');

const GOAL_MS = 20;

const KINDS = {
  busy: {
    plug: { latencyMs: 1 },
    spoil: (box) => {
      box.startScript('sleep(600000)');
      box.fault({ forcedBusy: true });
    },
  },
  late: { plug: {}, spoil: (box) => box.fault({ lateReplyCommand: -1, lateReplyCount: 1e6 }) },
  silent: { plug: {}, spoil: (box) => box.fault({ stallCommand: -1, stallCount: 1e6 }) },
};

async function collect(iterable) {
  let text = '';
  for await (const piece of iterable) text += piece;
  return text;
}

const METHODS = {
  list: { plugged: true, call: () => kestrin.list() },
  connect: { plugged: true, call: (box) => kestrin.connect(box.serial) },
  state: { call: (box, b) => b.state() },
  versions: { call: (box, b) => b.versions() },
  run: { call: (box, b) => b.run(sim.seal(box.key, 'print("run")')) },
  live: { call: (box, b) => collect(b.live(sim.seal(box.key, 'print("live")'), { delayMs: 20 })) },
  stop: { call: (box, b) => b.stop() },
  update: { call: (box, b) => {
    const image = sim.image({ version: 13, size: 4096 });
    return b.update({ firmware: sim.seal(box.key, image), firmwareSize: image.length, firmwareVersion: 13 });
  } },
  close: { call: (box, b) => b.close() },
};

// The layer over the synchronous forms, measured by this benchmark (ms).
const before = {
  busy: { list: 0.9, connect: 5553, state: 4.6, versions: 4.9, run: 11.7, live: 10.1, stop: 1.7, update: 5.4, close: 5.9 },
  late: { list: 0.5, connect: 9502, state: 2000, versions: 7001, run: 11502, live: 11502, stop: 1.4, update: 11502, close: 2000 },
  silent: { list: 0.1, connect: 10002, state: 2000, versions: 6001, run: 12002, live: 12002, stop: 1.7, update: 12002, close: 2000 },
};

async function measure(kind, name) {
  sim.reset();
  const { plug, spoil } = KINDS[kind];
  const method = METHODS[name];
  const { box } = h.plugBox(sim, plug);
  const connected = method.plugged ? null : await kestrin.connect(box.serial);
  spoil(box);
  const figures = await h.longestStall(() => method.call(box, connected));
  box.clearFaults();
  if (connected !== null) await connected.close();
  return { box: kind, method: name, ...figures, before: before[kind][name] };
}

h.run('promise_loop_free', async () => {
  const rows = [];
  for (const kind of Object.keys(KINDS)) {
    for (const name of Object.keys(METHODS)) rows.push(await measure(kind, name));
  }
  const worst = Math.max(...rows.map((r) => r.longestStallMs));
  const worstBefore = Math.max(...rows.map((r) => r.before));
  return {
    goals: [
      { figure: 'promise layer, every method on a busy, a 2.5 s late and a silent box: longest event-loop stall (ms)',
        value: worst, goal: `< ${GOAL_MS}`, met: worst < GOAL_MS, before: worstBefore },
    ],
    rows,
  };
});
