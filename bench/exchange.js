'use strict';
// Host cost of one exchange with a zero-latency virtual box.
//
// Status queries in a tight loop on the main thread, timed per exchange
// (the exchanges a call makes are counted from the box's request log), next
// to the same number of raw hidapi exchanges against the box model alone.
// The difference is what the addon adds: the call from JavaScript, the
// device object's logic, the transport guard and its own hidapi calls.

const h = require('./lib/harness');

const ROUNDS = 7;          // timed rounds per loop; the best one is reported
const CALLS = 20000;       // script calls per round
const RAW = 20000;         // raw exchanges per round
const SAMPLE = 200;        // calls whose exchanges are counted from the log

function timeCalls(fn, calls) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) fn();
  return Number(process.hrtime.bigint() - start) / 1e3; // microseconds
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { best: sorted[0], median: sorted[Math.floor(sorted.length / 2)] };
}

// Exchanges one call makes, and which commands, from the request log.
function countExchanges(box, fn) {
  box.clearRequests();
  for (let i = 0; i < SAMPLE; i++) fn();
  const log = h.requestsOf(box);
  const commands = {};
  for (const r of log) commands[r.command] = (commands[r.command] || 0) + 1;
  for (const c of Object.keys(commands)) commands[c] = h.round(commands[c] / SAMPLE, 3);
  return { perCall: log.length / SAMPLE, commands };
}

function measureCall(box, name, fn, expect) {
  for (let i = 0; i < 500; i++) fn(); // warm-up: status cache, JIT
  const first = fn();
  if (expect !== undefined && !expect.includes(first)) throw new Error(`${name}() gave ${first}`);
  const counted = countExchanges(box, fn);
  const rounds = [];
  for (let r = 0; r < ROUNDS; r++) rounds.push(timeCalls(fn, CALLS) / CALLS);
  const perCall = stats(rounds);
  return {
    answer: first,
    exchangesPerCall: counted.perCall,
    commandsPerCall: counted.commands,
    usPerCall: h.round(perCall.best),
    usPerCallMedian: h.round(perCall.median),
    usPerExchange: counted.perCall > 0 ? h.round(perCall.best / counted.perCall) : null,
  };
}

function measureRaw(hooks, serial, drainFirst, count = RAW) {
  const command = h.CMD.status;
  const warm = hooks.rawExchanges(serial, 500, command, drainFirst);
  if (!warm || warm.ok !== 500) throw new Error('raw exchanges with the box failed');
  const rounds = [];
  for (let r = 0; r < ROUNDS; r++) {
    const res = hooks.rawExchanges(serial, count, command, drainFirst);
    if (!res || res.ok !== count) throw new Error('raw exchanges with the box failed');
    rounds.push(res.elapsedNs / 1e3 / count);
  }
  const s = stats(rounds);
  return { usPerExchange: h.round(s.best), usPerExchangeMedian: h.round(s.median) };
}

h.run('exchange', async () => {
  const sim = h.loadSim();
  const addon = h.loadAddon();
  const hooks = require(h.root + '/build/Release/sim_control.node');
  if (typeof hooks.rawExchanges !== 'function') throw new Error('the control addon has no rawExchanges hook');

  sim.reset();
  // Both flash areas erased, so the box model answers a status request from
  // its flags alone; a second box with images in both areas shows whether
  // the model's version check adds to an exchange.
  const { box, serial } = h.plugBox(sim, { latencyMs: 0, firmwareVersion: -1, bootLoaderVersion: -1 });
  const withImages = h.plugBox(sim, { latencyMs: 0 });

  // The box model alone, before the addon claims the box.
  const boxAlone = measureRaw(hooks, serial, false);
  const boxAloneWithDrain = measureRaw(hooks, serial, true);
  const boxAloneWithImages = measureRaw(hooks, withImages.serial, false, 1000);

  const k = h.connect(addon, serial);
  const getState = measureCall(box, 'getState', () => k.getState(), [200, 601]);
  const isBoxInBootloader = measureCall(box, 'isBoxInBootloader', () => k.isBoxInBootloader(), [0, 1]);
  const getFirmwareVersion = measureCall(box, 'getFirmwareVersion', () => k.getFirmwareVersion());
  const getVersion = measureCall(box, 'getVersion', () => k.getVersion(), ['2.4.0']);
  k.close();

  const total = getState.usPerExchange;
  const addonShare = total - boxAlone.usPerExchange;
  return {
    unit: 'microseconds',
    getState,
    isBoxInBootloader,
    getFirmwareVersion,
    getVersion,
    boxAlone,
    boxAloneWithDrainRead: boxAloneWithDrain,
    boxAloneStatusWithImages: boxAloneWithImages,
    perExchange: {
      total: total,
      box: boxAlone.usPerExchange,
      addon: h.round(addonShare),
      addonPercent: h.round((100 * addonShare) / total, 1),
      // The transport empties the input queue with a zero-time-out read before
      // each request; priced here on the raw loop.
      drainReadCost: h.round(boxAloneWithDrain.usPerExchange - boxAlone.usPerExchange),
    },
    rounds: ROUNDS,
    callsPerRound: CALLS,
    rawExchangesPerRound: RAW,
  };
});
