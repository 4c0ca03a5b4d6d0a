'use strict';
// How soon an aborted call of the promise layer settles: from abort() to the
// rejection, for a run whose script runs (the script is stopped first), a
// live iteration waiting on a poll (the same), a run waiting for a busy box,
// a pending state query, a connect waiting for the key and an update not yet
// handed over. Boxes answer after 1 ms per report. The goal is 300 ms, plus
// the stop's own time where a script runs: `stopMs` is a plain stop() of the
// same script.

const h = require('./lib/harness');

const sim = h.loadSim();
const kestrin = require('../lib/promises');

const ROUNDS = 7;
const GOAL_MS = 300;
const ENDLESS = 'while true do sleep(10) end';
const CMD = { status: 27, key: 35 };

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function until(condition) {
  while (!condition()) await h.sleep(1);
}

// ms from abort() to the settling of `call(signal)`, once `ready()` holds.
async function settle(name, call, ready) {
  const controller = new AbortController();
  const settled = call(controller.signal).then(() => { throw new Error(`${name}: settled before the abort`); }, (error) => {
    if (error.code !== 'ABORT_ERR') throw error;
    return h.nowMs();
  });
  await ready();
  const aborted = h.nowMs();
  controller.abort();
  return (await settled) - aborted;
}

let boxes = 0;
async function connected(options = {}) {
  boxes += 1;
  const { box, key, serial } = h.plugBox(sim, { latencyMs: 1, serial: `KBNCH${String(boxes).padStart(7, '0')}`, ...options });
  return { plugged: box, key, serial, box: await kestrin.connect(serial) };
}

const scriptRunning = (plugged) => () => until(() => plugged.state().scriptRunning);
const requestOf = (plugged, command) => () => until(() => plugged.requests().some((r) => r.report[1] === command));

const CASES = {
  async runningScript({ plugged, key, box }) {
    return settle('runningScript', (signal) => box.run(sim.seal(key, ENDLESS), { signal }), scriptRunning(plugged));
  },
  async livePoll({ plugged, key, box }) {
    const iterate = async (signal) => {
      for await (const text of box.live(sim.seal(key, `print(1) ${ENDLESS}`), { delayMs: 200, signal })) void text;
    };
    return settle('livePoll', iterate, scriptRunning(plugged));
  },
  async busyBoxWait({ plugged, key, box }) {
    plugged.fault({ forcedBusy: true });
    plugged.clearRequests();
    const ms = await settle('busyBoxWait', (signal) => box.run(sim.seal(key, 'print(1)'), { signal }),
      requestOf(plugged, CMD.status));
    plugged.clearFaults();
    return ms;
  },
  async pendingState({ plugged, box }) {
    // A query asked before (by the aborted run's wait, say) would be shared.
    await box.state();
    plugged.fault({ delayCommand: CMD.status, delayMs: 1000 });
    plugged.clearRequests();
    const ms = await settle('pendingState', (signal) => box.state({ signal }), requestOf(plugged, CMD.status));
    plugged.clearFaults();
    await box.state();
    return ms;
  },
  async updateBeforeHandover({ plugged, key, box }) {
    const image = sim.image({ version: 13, size: 4096 });
    plugged.fault({ delayCommand: CMD.status, delayMs: 1000 });
    plugged.clearRequests();
    const ms = await settle('updateBeforeHandover', (signal) => box.update({ firmware: sim.seal(key, image), firmwareSize: image.length },
      { signal }), requestOf(plugged, CMD.status));
    plugged.clearFaults();
    await box.state();
    return ms;
  },
};

// A plain stop of a running script: the stop's own time.
async function stopTime({ plugged, key, box }) {
  const run = box.run(sim.seal(key, ENDLESS)).catch(() => {});
  await scriptRunning(plugged)();
  const started = h.nowMs();
  await box.stop();
  const ms = h.nowMs() - started;
  await run;
  return ms;
}

async function connectSettle() {
  boxes += 1;
  const serial = `KBNCH${String(boxes).padStart(7, '0')}`;
  const { box: plugged } = h.plugBox(sim, { latencyMs: 1, serial });
  plugged.fault({ delayCommand: CMD.key, delayMs: 1000 });
  const ms = await settle('connectKey', (signal) => kestrin.connect(serial, { signal }), requestOf(plugged, CMD.key));
  plugged.clearFaults();
  await (await kestrin.connect(serial)).close();
  return ms;
}

h.run('abort_settle', async () => {
  const settleMs = {};
  const stops = [];
  for (const name of [...Object.keys(CASES), 'connectKey']) settleMs[name] = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const box = await connected();
    stops.push(await stopTime(box));
    for (const [name, measure] of Object.entries(CASES)) settleMs[name].push(await measure(box));
    settleMs.connectKey.push(await connectSettle());
    await box.box.close();
  }
  // The stop's own time is 8 ms or, when its first request meets the
  // fetch's or the poll's exchange, 100 ms more (its retry).
  const stopMs = { median: h.round(median(stops), 1), max: h.round(Math.max(...stops), 1) };
  const rows = {};
  for (const [name, values] of Object.entries(settleMs)) {
    const stopsFirst = name === 'runningScript' || name === 'livePoll';
    const goalMs = GOAL_MS + (stopsFirst ? stopMs.max : 0);
    rows[name] = {
      settleMsMedian: h.round(median(values), 1),
      settleMsMax: h.round(Math.max(...values), 1),
      goalMs: h.round(goalMs, 1),
      withinGoal: Math.max(...values) <= goalMs,
    };
  }
  return { rounds: ROUNDS, latencyMsPerReport: 1, stopMs, goal: `${GOAL_MS} ms, plus stopMs.max where a script runs`, rows };
});
