'use strict';
// No method of the promise layer holds the event loop, whatever the box:
// one that stays busy, one that answers every report after the read has
// given up, one that never answers. The pool has a single thread, so work
// that held one would keep an fs call waiting too.
process.env.UV_THREADPOOL_SIZE = '1';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sim, addon, nextSerial } = require('./helpers');
const kestrin = require('../lib/promises');

// The read time-out of one exchange: a box that answers late or never
// keeps each exchange this long.
const READ_TIMEOUT_MS = 2000;

// The forms of the addon's methods that talk to a box (or list boxes) on
// the calling thread. Every call of them is logged with where the layer
// made it (the tests run side by side: a call is told by its place).
const proto = addon.newInstance.prototype;
const blockingCalls = [];
for (const name of ['getState', 'getFirmwareVersion', 'isBoxInBootloader', 'getSerialNumber',
  'getBoxList', 'connectBox', 'close', 'terminateLua']) {
  const original = proto[name];
  proto[name] = function (...args) {
    if (typeof args[args.length - 1] !== 'function') {
      const caller = new Error().stack.split('\n').find((line) => line.includes(`lib${path.sep}promises`));
      blockingCalls.push(`${name}() ${caller ? caller.trim() : ''}`);
    }
    return original.apply(this, args);
  };
}

// How each kind of box is plugged, and what it is made to do once connected.
// The busy one takes a millisecond a report, as USB does: an update's wait
// for a block commit asks a busy box without pause.
const KINDS = {
  'a box that stays busy': {
    plug: { latencyMs: 1 },
    spoil: (box) => {
      box.startScript('sleep(600000)');
      box.fault({ forcedBusy: true });
    },
  },
  'a box that answers every report 2.5 s late': {
    spoil: (box) => box.fault({ lateReplyCommand: -1, lateReplyCount: 1e6 }),
  },
  'a box that never answers': {
    spoil: (box) => box.fault({ stallCommand: -1, stallCount: 1e6 }),
  },
};

async function collect(iterable) {
  let text = '';
  for await (const piece of iterable) text += piece;
  return text;
}

// Each method on a box connected (or, for list and connect, plugged) while
// it still answered. `quick`: a call that makes a few exchanges with a busy
// box, answered at once; it ends too soon for a timer to tell anything.
const METHODS = [
  { name: 'list', plugged: true, call: () => kestrin.list() },
  { name: 'connect', plugged: true, call: (box) => kestrin.connect(box.serial) },
  { name: 'state', quickWhenBusy: true, call: (box, b) => b.state() },
  { name: 'versions', quickWhenBusy: true, call: (box, b) => b.versions() },
  { name: 'run', call: (box, b) => b.run(sim.seal(box.key, 'print("run")')) },
  { name: 'live', call: (box, b) => collect(b.live(sim.seal(box.key, 'print("live")'), { delayMs: 20 })) },
  { name: 'stop', call: (box, b) => b.stop() },
  { name: 'update', call: (box, b) => {
    const image = sim.image({ version: 13, size: 4096 });
    return b.update({ firmware: sim.seal(box.key, image), firmwareSize: image.length, firmwareVersion: 13 });
  } },
  { name: 'close', call: (box, b) => b.close() },
];

test.afterEach(() => assert.deepEqual(blockingCalls.splice(0), [], 'a blocking form was called'));
test.after(() => sim.reset());

// The kinds side by side, and the methods of each: every check below is
// one call's own, so they need not wait for each other.
test.describe('the promise layer lets a timer run during each method', { concurrency: true }, () => {
  for (const [kind, { plug = {}, spoil }] of Object.entries(KINDS)) {
    for (const method of METHODS) {
      test(`${method.name} on ${kind}`, { timeout: 60000 }, async () => {
        const box = sim.plug({ serial: nextSerial(), ...plug });
        const connected = method.plugged ? null : await kestrin.connect(box.serial);
        spoil(box);
        box.clearRequests();
        // A timer due at once, and an fs call it starts: a method that held
        // the loop in an exchange would let them run only once that
        // exchange had ended.
        const seen = { at: null, statAt: null, settled: false };
        setTimeout(() => {
          seen.at = sim.now();
          seen.settledBefore = seen.settled;
          fs.promises.stat(__filename).then(() => { seen.statAt = sim.now(); });
        }, 0);
        const outcome = await method.call(box, connected).then(() => null, (error) => error);
        seen.settled = true;
        if (outcome !== null) assert.ok(Object.hasOwn(kestrin.errorCodes, outcome.code), String(outcome));

        const requests = box.requests();
        const busy = kind.includes('busy');
        if (requests.length > 0 && !(method.quickWhenBusy && busy)) {
          // The last exchange ended no earlier than its request (a box that
          // answers late or never: no earlier than the read's time-out).
          const lastEnd = requests[requests.length - 1].at + (busy ? 0 : READ_TIMEOUT_MS);
          assert.equal(seen.settledBefore, false, 'the method settled before the timer ran');
          assert.ok(seen.at < lastEnd, `the timer ran at ${seen.at}, the last exchange ended at ${lastEnd} or later`);
          assert.ok(seen.statAt !== null && seen.statAt < lastEnd, `the fs call ended at ${seen.statAt}`);
        }
        box.clearFaults();
        if (connected !== null) await connected.close();
      });
    }
  }
});

// A box that answers every report, only slowly (within the read time-out):
// each exchange takes twice its latency. The loop keeps ticking through
// every one of them: the wait for an idle box, the clearing of output left
// on the box and the upload included, not only the result fetch.
test.describe('run and live let the loop tick through every exchange with a slow box', { concurrency: true }, () => {
  const LATENCY_MS = 500;
  for (const [name, call] of [
    ['run', (box, b) => b.run(sim.seal(box.key, 'print("run")'))],
    ['live', (box, b) => collect(b.live(sim.seal(box.key, 'print("live")'), { delayMs: 20 }))],
  ]) {
    test(name, { timeout: 90000 }, async () => {
      const box = sim.plug({ serial: nextSerial() });
      const connected = await kestrin.connect(box.serial);
      box.fault({ latencyMs: LATENCY_MS });
      box.clearRequests();
      const ticks = [];
      const ticking = setInterval(() => ticks.push(sim.now()), 5);
      try {
        await call(box, connected);
      } finally {
        clearInterval(ticking);
      }
      const requests = box.requests();
      assert.ok(requests.length >= 3, `${requests.length} exchanges`);
      // The box logs a request once the write has taken it; its answer comes
      // LATENCY_MS later, and the host waits for it all that time.
      for (const { at, report } of requests) {
        assert.ok(ticks.some((tick) => tick > at && tick < at + LATENCY_MS),
          `no tick of the loop during the exchange of command ${report[1]} at ${at}`);
      }
      box.clearFaults();
      await connected.close();
    });
  }
});
