'use strict';
// The application's share of the process while boxes work: Node's pool and
// event loop, with Node's default pool of 4 threads and boxes of 1 ms per
// report each way. Each figure is printed beside its goal and beside what the
// design before the addon's own threads gave (measured the same way when the
// workers slept on pool threads and the promise layer blocked in
// processProcedure; null where it was not measured).

const fs = require('node:fs');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const h = require('./lib/harness');

const LATENCY_MS = 1;
const BOXES = 16;
const LIVE_SCRIPT = 'for i = 1, 100000 do print("tick") sleep(50) end';
const LIVE_COUNTS = [1, 2, 4, 8, 16];
const LIVE_DELAY_MS = 100;
const LIVE_WINDOW_MS = 3000;
const UPDATE_SIZE = 32 * 1024;

const before = {
  statP99Ms: 3000,          // 8 fetches awaiting 3 s procedures
  pollsPerSecond8Boxes: 40, // 8 live scripts, delay 100 ms
  updateSlowdown: null,
  promiseStallMs: 2300,     // run() on a box busy for 1 s
};

const addon = h.loadAddon();
const sim = h.loadSim();
const pick = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];

function boxes(count, script) {
  const made = [];
  for (let i = 0; i < count; i++) {
    const { box, key, serial } = h.plugBox(sim, { latencyMs: LATENCY_MS });
    made.push({ box, key, k: h.connect(addon, serial), envelope: sim.seal(key, Buffer.from(script)) });
  }
  return made;
}

function uploaded(b, live) {
  return new Promise((resolve, reject) => h.uploadProcedure(b.k, b.envelope, live, resolve, reject));
}

// Chained live polls until stop() is called; counts the polls that answered.
function pollChain(b, delayMs) {
  const chain = { polls: 0, stopped: false };
  const next = () => {
    if (chain.stopped) return;
    b.k.getLiveLuaOutputAndState(() => { chain.polls += 1; next(); }, delayMs);
  };
  next();
  return chain;
}

async function statProbe(ms) {
  const times = [];
  const end = h.nowMs() + ms;
  while (h.nowMs() < end) {
    const t = h.nowMs();
    await fs.promises.stat(__filename);
    times.push(h.nowMs() - t);
    await h.sleep(10);
  }
  return times.sort((a, b) => a - b);
}

async function loopDelayP99(ms, during = () => h.sleep(ms)) {
  const hist = monitorEventLoopDelay({ resolution: 1 });
  hist.enable();
  const result = await during();
  hist.disable();
  return { p99: hist.percentile(99) / 1e6, result };
}

async function sixteenBoxes() {
  sim.reset();
  const idle = await loopDelayP99(2000);
  const fetching = boxes(BOXES, 'sleep(4000) print("end")');
  const live = boxes(BOXES, LIVE_SCRIPT);
  await Promise.all([...fetching.map((b) => uploaded(b, false)), ...live.map((b) => uploaded(b, true))]);
  const results = fetching.map((b) => new Promise((resolve) => b.k.getLuaOutputAndState(resolve)));
  const chains = live.map((b) => pollChain(b, LIVE_DELAY_MS));
  const busy = await loopDelayP99(3000, () => statProbe(3000));
  await Promise.all(results);
  for (const c of chains) c.stopped = true;
  for (const b of live) b.k.terminateLua();
  const stat = busy.result;
  return {
    statP99Ms: h.round(pick(stat, 0.99), 2),
    statProbes: stat.length,
    idleLoopDelayP99Ms: h.round(idle.p99, 2),
    loopDelayP99Ms: h.round(busy.p99, 2),
  };
}

// The time of a poll's exchanges: a poll without delay, on one box.
async function pollExchangeMs() {
  sim.reset();
  const [b] = boxes(1, LIVE_SCRIPT);
  await uploaded(b, true);
  const chain = pollChain(b, 0);
  await h.sleep(1000);
  chain.stopped = true;
  const ms = 1000 / chain.polls;
  await h.sleep(50);
  b.k.terminateLua();
  return ms;
}

async function livePolls() {
  const exchangeMs = await pollExchangeMs();
  const rows = [];
  for (const n of LIVE_COUNTS) {
    sim.reset();
    const live = boxes(n, LIVE_SCRIPT);
    await Promise.all(live.map((b) => uploaded(b, true)));
    const chains = live.map((b) => pollChain(b, LIVE_DELAY_MS));
    await h.sleep(LIVE_WINDOW_MS);
    const polls = chains.reduce((sum, c) => sum + c.polls, 0);
    for (const c of chains) c.stopped = true;
    await h.sleep(LIVE_DELAY_MS + 50);
    for (const b of live) b.k.terminateLua();
    const perSecond = polls * 1000 / LIVE_WINDOW_MS;
    const bound = n * 1000 / (LIVE_DELAY_MS + exchangeMs);
    rows.push({ boxes: n, pollsPerSecond: h.round(perSecond, 1), goal: h.round(0.9 * bound, 1),
      ofBound: h.round(perSecond / bound, 3) });
  }
  return { delayMs: LIVE_DELAY_MS, pollExchangeMs: h.round(exchangeMs, 2), rows };
}

async function timedUpdate(b, image) {
  const t = h.nowMs();
  const code = await h.updateBox(b.k, [sim.seal(b.key, image), image.length, 13, null, 0, 0]);
  if (code !== '0') throw new Error(`update gave ${code}`);
  return h.nowMs() - t;
}

async function updatesWithFetches() {
  const image = sim.image({ version: 13, size: UPDATE_SIZE });
  sim.reset();
  const [lone] = boxes(1, '');
  const aloneMs = await timedUpdate(lone, image);
  sim.reset();
  const updating = boxes(4, '');
  const fetching = boxes(4, 'sleep(3000) print("end")');
  await Promise.all(fetching.map((b) => uploaded(b, false)));
  const results = fetching.map((b) => new Promise((resolve) => b.k.getLuaOutputAndState(resolve)));
  const times = await Promise.all(updating.map((b) => timedUpdate(b, image)));
  await Promise.all(results);
  return { imageBytes: UPDATE_SIZE, aloneMs: h.round(aloneMs, 0),
    withOthersMs: times.map((t) => h.round(t, 0)),
    worstSlowdown: h.round(Math.max(...times) / aloneMs, 3) };
}

// The longest gap between ticks of a 1 ms interval while `work` runs.
async function longestStall(work) {
  let last = h.nowMs();
  let longest = 0;
  const tick = setInterval(() => {
    const now = h.nowMs();
    longest = Math.max(longest, now - last);
    last = now;
  }, 1);
  const t = h.nowMs();
  const result = await work();
  clearInterval(tick);
  longest = Math.max(longest, h.nowMs() - last);
  return { longestStallMs: h.round(longest, 2), ms: h.round(h.nowMs() - t, 0), result };
}

// The promise layer's stop() and close() on a box whose script takes three
// polls to stop and on one that stays busy; beside them the synchronous
// terminateLua() on the same boxes, the stop the layer made before.
async function promiseStops() {
  const kestrin = require('../lib/promises');
  const rows = [];
  for (const [name, fault] of [['stops after 3 polls', { busyCount: 3 }], ['stays busy', { forcedBusy: true }]]) {
    const stall = async (act) => {
      sim.reset();
      const { box: plugged, serial } = h.plugBox(sim, { latencyMs: LATENCY_MS });
      const box = await kestrin.connect(serial);
      plugged.startScript('sleep(20000)');
      plugged.fault(fault);
      const figures = await longestStall(() => act(box, plugged));
      plugged.clearFaults();
      await box.close();
      return figures;
    };
    const stop = await stall((box) => box.stop());
    const close = await stall((box) => box.close());
    const sync = await (async () => {
      sim.reset();
      const { box: plugged, serial } = h.plugBox(sim, { latencyMs: LATENCY_MS });
      const k = h.connect(addon, serial);
      plugged.startScript('sleep(20000)');
      plugged.fault(fault);
      const figures = await longestStall(async () => k.terminateLua());
      plugged.clearFaults();
      k.close();
      return figures;
    })();
    rows.push({ box: name, stopStallMs: stop.longestStallMs, stopMs: stop.ms, stopped: stop.result,
      closeStallMs: close.longestStallMs, closeMs: close.ms, closed: close.result,
      syncTerminateLuaStallMs: sync.longestStallMs });
  }
  return rows;
}

async function promiseOnBusyBox() {
  sim.reset();
  const kestrin = require('../lib/promises');
  const { box: plugged, key, serial } = h.plugBox(sim, { latencyMs: LATENCY_MS });
  const box = await kestrin.connect(serial);
  plugged.startScript('sleep(1000)');
  const run = await longestStall(() => box.run(sim.seal(key, Buffer.from('print("x")'))));
  await box.close();
  return { longestStallMs: run.longestStallMs, runMs: run.ms };
}

h.run('loop_free', async () => {
  const a = await sixteenBoxes();
  const b = await livePolls();
  const c = await updatesWithFetches();
  const d = await promiseOnBusyBox();
  const e = await promiseStops();
  const worstStop = Math.max(...e.map((r) => Math.max(r.stopStallMs, r.closeStallMs)));
  const worstLive = Math.min(...b.rows.map((r) => r.ofBound));
  return {
    goals: [
      { figure: '16 boxes awaiting results + 16 polled: fs.promises.stat p99 (ms)', value: a.statP99Ms,
        goal: '< 5', met: a.statP99Ms < 5, before: before.statP99Ms },
      { figure: 'same: event-loop delay p99 above idle (ms)',
        value: h.round(a.loopDelayP99Ms - a.idleLoopDelayP99Ms, 2), goal: '<= 1',
        met: a.loopDelayP99Ms - a.idleLoopDelayP99Ms <= 1, before: null },
      { figure: `live polls, delay ${b.delayMs} ms, 1..16 boxes: worst share of n*1000/(d+exchange)`,
        value: worstLive, goal: '>= 0.9', met: worstLive >= 0.9,
        before: `${before.pollsPerSecond8Boxes} polls/s with 8 boxes` },
      { figure: '4 updates + 4 result fetches: worst update time over its time alone', value: c.worstSlowdown,
        goal: '<= 1.1', met: c.worstSlowdown <= 1.1, before: before.updateSlowdown },
      { figure: 'promise layer, run() on a box busy for 1 s: longest event-loop stall (ms)',
        value: d.longestStallMs, goal: '< 20', met: d.longestStallMs < 20, before: before.promiseStallMs },
      { figure: 'promise layer, stop() and close() on a box whose script stops late or stays busy: longest event-loop stall (ms)',
        value: worstStop, goal: '< 20', met: worstStop < 20,
        before: `terminateLua() on the same boxes: ${e.map((r) => `${r.syncTerminateLuaStallMs} ms (${r.box})`).join(', ')}` },
    ],
    sixteenBoxes: a,
    livePolls: b,
    updates: c,
    promiseOnBusyBox: d,
    promiseStops: e,
  };
});
