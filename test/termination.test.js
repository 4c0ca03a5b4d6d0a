'use strict';
// terminateLua: what the box receives, how collisions are retried, and what
// becomes of a result fetch that was waiting.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  sim, commands, CMD, sleep, connected, upload, fetchResult, waitForRequest, startProcedure, seal,
  POOL_SIZE, holdPoolThreads, requestTimes, assertSpacing,
} = require('./helpers');

test.afterEach(() => sim.reset());

const LONG = "print('started') sleep(20000)";

test('terminateLua while a result is awaited: that callback never comes, the device is free', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, LONG);
  const waiting = fetchResult(kestrin);
  assert.equal(waiting.queued, true);
  await sleep(400);
  assert.equal(kestrin.terminateLua(), true);
  assert.equal(box.state().scriptRunning, false);
  await sleep(800);
  assert.equal(waiting.calls.length, 0);
  assert.equal(kestrin.getState(), 200);

  // The next procedure starts without waiting, and its own fetch is not
  // silenced by the earlier termination.
  const started = Date.now();
  const run = startProcedure(kestrin, seal(box, "print('next')"), false);
  assert.equal(run.queued, true);
  assert.ok(Date.now() - started < 500);
  assert.deepEqual(await run.done, [true, false]);
  const [envelope, state] = await fetchResult(kestrin).done;
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, envelope).toString(), 'next\n');
});

test('a result fetch stopped during its wait between polls asks the box nothing more', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, LONG);
  box.clearRequests();
  const stopped = fetchResult(kestrin);
  assert.equal(stopped.queued, true);
  // Its status query found the box busy: it has begun its 250 ms wait.
  assert.ok(waitForRequest(box, CMD.status));
  assert.equal(kestrin.terminateLua(), true);
  box.clearRequests();
  // A leftover exchange here would make the next procedure's upload fail.
  await sleep(500);
  assert.deepEqual(commands(box), []);
  assert.equal(stopped.calls.length, 0);
});

test('a result fetch given a second function tells of its end once a stop cancelled it, and only then', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, LONG);
  box.clearRequests();
  const calls = [];
  let ended;
  const quiet = new Promise((resolve) => { ended = resolve; });
  assert.equal(kestrin.getLuaOutputAndState((...args) => calls.push(args), () => {
    // From here on the stopped fetch asks the box nothing more.
    box.clearRequests();
    ended();
  }), true);
  assert.ok(waitForRequest(box, CMD.status));
  assert.equal(kestrin.terminateLua(), true);
  await quiet;
  assert.deepEqual(calls, []);
  await sleep(300);
  assert.deepEqual(commands(box), []);
  // A fetch that is not stopped calls its callback, never the other one.
  await upload(box, kestrin, "print('done')");
  let endedToo = false;
  const [envelope, state] = await new Promise((resolve) => {
    kestrin.getLuaOutputAndState((...args) => resolve(args), () => { endedToo = true; });
  });
  assert.deepEqual([sim.open(box.key, envelope).toString(), state, endedToo], ['done\n', 0, false]);
});

test('an idle box: one stop request, one status query, one discarding fetch', () => {
  const { box, kestrin } = connected();
  assert.equal(kestrin.terminateLua(), true);
  assert.deepEqual(commands(box), [CMD.terminate, CMD.status, CMD.fetch]);
});

test('a stop request that collides is retried every 100 ms until it gets through', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  // A result fetch's status query holds the transport for 450 ms.
  box.fault({ delayCommand: CMD.status, delayMs: 450 });
  const pending = fetchResult(kestrin);
  assert.equal(pending.queued, true);
  const held = waitForRequest(box, CMD.status);
  assert.ok(held, 'the worker never asked the box');
  const asked = sim.now();
  assert.equal(kestrin.terminateLua(), true);
  const stops = box.requests().filter((r) => r.report[1] === CMD.terminate);
  assert.equal(stops.length, 1);
  // Sent on the first retry after the transport came free.
  assert.ok(stops[0].at >= held.at + 450, `stop at +${stops[0].at - held.at} ms`);
  assert.ok(stops[0].at - asked < 450 + 100 + 80, `stop at +${stops[0].at - asked} ms`);
  assert.ok(stops[0].at - asked >= 300, `stop at +${stops[0].at - asked} ms`);
  box.clearFaults();
  await sleep(600);
  assert.equal(pending.calls.length, 0);
});

test('a box that stays busy: 12 status queries 100 ms apart, false, still locked', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, LONG);
  box.fault({ forcedBusy: true });
  box.clearRequests();
  const started = Date.now();
  assert.equal(kestrin.terminateLua(), false);
  assert.ok(Date.now() - started >= 1200);
  assert.deepEqual(commands(box), [CMD.terminate, ...Array(12).fill(CMD.status)]);
  assertSpacing(requestTimes(box, CMD.status), 95);
  assert.equal(kestrin.getState(), 423);
  box.clearFaults();
  assert.equal(kestrin.terminateLua(), true);
  assert.equal(kestrin.getState(), 200);
});

test('a stopped result fetch does not take the output of the procedure started right after the stop', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, LONG);
  box.clearRequests();
  const stopped = fetchResult(kestrin);
  assert.equal(stopped.queued, true);
  // The fetch has just collected output and gone back to its 250 ms sleep:
  // stop now and start the next procedure, which is still running when the
  // stopped fetch wakes up. The stop takes about 100 ms, so the stopped
  // fetch polls about 150 ms after each poll of the new one; the new script
  // ends inside that gap, where a stopped fetch that went on polling would
  // see the box idle first and take the output.
  assert.ok(waitForRequest(box, CMD.fetch));
  assert.equal(kestrin.terminateLua(), true);
  const run = startProcedure(kestrin, seal(box, "print('next') sleep(560) print('done')"), false);
  assert.deepEqual(await run.done, [true, false]);
  const [envelope, state] = await fetchResult(kestrin).done;
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, envelope).toString(), 'next\ndone\n');
  assert.equal(stopped.calls.length, 0);
});

test('a result fetch stopped before its worker got a pool thread never asks the box', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, LONG);
  // Live polls of another box hold every pool thread, as an application
  // polling several boxes does: the fetch waits in the queue.
  const pool = await holdPoolThreads(POOL_SIZE, 1500);
  const stopped = fetchResult(kestrin);
  assert.equal(stopped.queued, true);
  assert.equal(kestrin.terminateLua(), true);
  box.clearRequests();
  await pool.released;
  // The fetch's worker has had its turn by now.
  await sleep(600);
  assert.deepEqual(commands(box), []);
  assert.equal(stopped.calls.length, 0);
  assert.equal(pool.stop(), true);
});

test('a stop whose status queries fail is no success, and leaves nothing locked behind the box', { timeout: 30000 }, async (t) => {
  // The stop request (one report out, one in) goes through; what follows fails.
  const cells = [
    ['HID error at the first poll', { hidErrorAfter: 2 }],
    ['the first poll refused', { statusCommand: CMD.status, status: 9, statusCount: 1 }],
    ['the first poll unanswered', { stallCommand: CMD.status, stallCount: 1 }],
  ];
  for (const [label, faults] of cells) {
    await t.test(label, async () => {
      const { box, kestrin } = connected();
      await upload(box, kestrin, LONG);
      assert.equal(kestrin.getState(), 423);
      box.fault(faults);
      assert.equal(kestrin.terminateLua(), false, 'the box was never seen idle');
      // Not connected from then on, and not locked for good: later calls get
      // their answers for a box that is not there.
      assert.equal(kestrin.getState(), 37);
      const run = startProcedure(kestrin, seal(box, "print('next')"), false);
      assert.equal(run.queued, true, 'not refused as locked');
      assert.deepEqual(await run.done, [false, false]);
      assert.equal(kestrin.getState(), 37);
      box.clearFaults();
      assert.equal(kestrin.connectBox(box.serial), 0);
      assert.equal(kestrin.getState(), 200);
    });
  }
});
