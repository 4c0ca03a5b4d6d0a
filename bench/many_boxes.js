'use strict';
// What boxes cost each other: each kind of work measured on one box alone,
// then on 16 boxes of its kind while 16 boxes of each other kind work at
// once (48 boxes, 1 ms per report each way). The workers wait on the addon's
// threads, so beyond the wire (each box has its own) the figures should not
// move: `ofAlone` is each figure with the others over the figure alone.
//
// - result: a procedure uploaded and its sealed result fetched, back to back;
//   the figure is the time of one run (upload, the fetch's 250 ms polls,
//   the final fetch);
// - live: a live script polled with a delay of 100 ms, each poll chained on
//   the last; the figure is polls per second per box;
// - update: a 32 KiB firmware update, the figure its whole time.
// Meanwhile a trivial fs.promises.stat every 20 ms checks that Node's pool is
// left to the application (p99 of its time).

const fs = require('node:fs');
const h = require('./lib/harness');

const LATENCY_MS = 1;
const BOXES = 16;
const PROCEDURE = 'print("start") sleep(600) print("end")';
const EXPECTED = 'start\nend\n';
const LIVE = 'for i = 1, 100000 do print("tick") sleep(50) end';
const LIVE_DELAY_MS = 100;
const WINDOW_MS = 6000;
const UPDATE_SIZE = 32 * 1024;

const pick = (sorted, q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))] : NaN);
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

function plug(sim, addon, count, script) {
  const made = [];
  for (let i = 0; i < count; i++) {
    const { key, serial } = h.plugBox(sim, { latencyMs: LATENCY_MS });
    made.push({ key, k: h.connect(addon, serial), envelope: sim.seal(key, Buffer.from(script)) });
  }
  return made;
}

// Runs back to back until `end`; resolves with each run's time.
async function results(sim, b, end) {
  const times = [];
  while (h.nowMs() < end) {
    const t = h.nowMs();
    const text = sim.open(b.key, await h.runProcedure(b.k, b.envelope)).toString();
    if (text !== EXPECTED) throw new Error(`unexpected procedure output ${JSON.stringify(text)}`);
    times.push(h.nowMs() - t);
  }
  return times;
}

// Polls a live script until `end`; resolves with its polls per second.
function live(b, end) {
  return new Promise((resolve, reject) => {
    let polls = 0;
    let start = 0;
    const poll = () => b.k.getLiveLuaOutputAndState((collided, output, boxBusy) => {
      polls++;
      if (!boxBusy && !collided) return reject(new Error('live script ended early'));
      if (h.nowMs() < end) poll();
      else resolve(polls * 1000 / (h.nowMs() - start));
    }, LIVE_DELAY_MS);
    h.uploadProcedure(b.k, b.envelope, true, () => { start = h.nowMs(); poll(); }, reject);
  });
}

// Updates until `end` (at least once); resolves with each update's time.
async function updates(sim, b, end) {
  const image = sim.image({ version: 13, size: UPDATE_SIZE });
  const envelope = sim.seal(b.key, image);
  const times = [];
  do {
    const t = h.nowMs();
    const code = await h.updateBox(b.k, [envelope, image.length, 13, null, 0, -1]);
    if (code !== '0') throw new Error(`update gave ${code}`);
    times.push(h.nowMs() - t);
  } while (h.nowMs() < end);
  return times;
}

async function statProbe(until) {
  const times = [];
  while (!until.done) {
    const t = h.nowMs();
    await fs.promises.stat(__filename);
    times.push(h.nowMs() - t);
    await h.sleep(20);
  }
  return times.sort((a, b) => a - b);
}

// `counts` boxes of each kind at once for WINDOW_MS; 0 leaves a kind out.
async function measure(sim, addon, counts) {
  sim.reset();
  const fetching = plug(sim, addon, counts.result, PROCEDURE);
  const polled = plug(sim, addon, counts.live, LIVE);
  const updating = plug(sim, addon, counts.update, '');
  const until = { done: false };
  const probe = statProbe(until);
  const end = h.nowMs() + WINDOW_MS;
  const [runTimes, pollRates, updateTimes] = await Promise.all([
    Promise.all(fetching.map((b) => results(sim, b, end))),
    Promise.all(polled.map((b) => live(b, end))),
    Promise.all(updating.map((b) => updates(sim, b, end))),
  ]);
  until.done = true;
  const stat = await probe;
  for (const b of polled) b.k.terminateLua();
  for (const b of [...fetching, ...polled, ...updating]) b.k.close();
  const figures = { statP99Ms: h.round(pick(stat, 0.99), 2) };
  if (counts.result) {
    const all = runTimes.flat();
    figures.result = { boxes: counts.result, runs: all.length, meanMs: h.round(mean(all), 1),
      worstBoxMeanMs: h.round(Math.max(...runTimes.map(mean)), 1) };
  }
  if (counts.live) {
    figures.live = { boxes: counts.live, pollsPerSecondPerBox: h.round(mean(pollRates), 2),
      worstBoxPollsPerSecond: h.round(Math.min(...pollRates), 2) };
  }
  if (counts.update) {
    const all = updateTimes.flat();
    figures.update = { boxes: counts.update, updates: all.length, meanMs: h.round(mean(all), 0),
      worstMs: h.round(Math.max(...all), 0) };
  }
  return figures;
}

h.run('many_boxes', async () => {
  const sim = h.loadSim();
  const addon = h.loadAddon();
  const alone = {
    result: (await measure(sim, addon, { result: 1, live: 0, update: 0 })).result,
    live: (await measure(sim, addon, { result: 0, live: 1, update: 0 })).live,
    update: (await measure(sim, addon, { result: 0, live: 0, update: 1 })).update,
  };
  const together = await measure(sim, addon, { result: BOXES, live: BOXES, update: BOXES });
  return {
    latencyMsPerReport: LATENCY_MS,
    windowMs: WINDOW_MS,
    alone,
    together,
    ofAlone: {
      resultRunTime: h.round(together.result.worstBoxMeanMs / alone.result.meanMs, 3),
      livePollRate: h.round(together.live.worstBoxPollsPerSecond / alone.live.pollsPerSecondPerBox, 3),
      updateTime: h.round(together.update.worstMs / alone.update.meanMs, 3),
    },
    statP99MsTogether: together.statP99Ms,
  };
});
