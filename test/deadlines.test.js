'use strict';
// Each synchronous method has one deadline for its whole call: a box that
// answers every exchange just inside the read time-out cannot stretch the
// retries and sleeps of a call (connectBox took two minutes against one).
// Past its deadline a call starts no exchange and gives up with the answer it
// gives for a box that stayed busy.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, addon, nextSerial, CMD, seal } = require('./helpers');

// Each report takes this long each way: an exchange takes 1.8 s of the
// 2 s read time-out.
const LATENCY_MS = 900;
const EXCHANGE_MS = 2 * LATENCY_MS;
// Deadlines as the blocking-calls table of docs/api.md gives them.
const DEADLINES = {
  connectBox: 9400, close: 12500, terminateLua: 7300, processProcedure: 6200, status: 4000,
};

test.afterEach(() => sim.reset());

// A busy box (a script that does not stop) whose every answer is slow.
function slowBusyBox({ connect = true } = {}) {
  const box = sim.plug({ serial: nextSerial() });
  const kestrin = addon.newInstance();
  if (connect) assert.equal(kestrin.connectBox(box.serial), 0);
  box.fault({ latencyMs: LATENCY_MS, forcedBusy: true });
  box.clearRequests();
  return { box, kestrin };
}

// Runs `call`, then checks that it ended within its deadline plus the
// exchange under way at that moment (and a margin for a loaded machine), and
// that no request reached the box after the deadline but that last one.
function withinDeadline(box, deadlineMs, call) {
  const started = sim.now();
  const result = call();
  const elapsed = sim.now() - started;
  assert.ok(elapsed <= deadlineMs + EXCHANGE_MS + 1500, `returned after ${Math.round(elapsed)} ms`);
  const late = box.requests().filter((r) => r.at - started > deadlineMs + LATENCY_MS + 500);
  assert.deepEqual(late.map((r) => r.report[1]), [], 'requests sent after the deadline');
  return result;
}

test('connectBox: the stops and the key fetch within one deadline; 6 as for a box that stays busy', { timeout: 60000 }, () => {
  const { box, kestrin } = slowBusyBox({ connect: false });
  assert.equal(withinDeadline(box, DEADLINES.connectBox, () => kestrin.connectBox(box.serial)), 6);
  box.clearFaults();
  assert.equal(kestrin.connectBox(box.serial), 0, 'a prompt box connects as ever');
});

test('terminateLua and close give up in time with their documented answers', { timeout: 60000 }, () => {
  const { box, kestrin } = slowBusyBox();
  assert.equal(withinDeadline(box, DEADLINES.terminateLua, () => kestrin.terminateLua()), false);
  box.clearRequests();
  assert.equal(withinDeadline(box, DEADLINES.close, () => kestrin.close()), false);
  assert.equal(kestrin.getState(), 210, 'the device is kept');
  box.clearFaults();
  assert.equal(kestrin.close(), true);
});

test('processProcedure gives up waiting in time: false, no callback', { timeout: 60000 }, async () => {
  const { box, kestrin } = slowBusyBox();
  let called = false;
  const queued = withinDeadline(box, DEADLINES.processProcedure,
    () => kestrin.processProcedure(seal(box, 'print(1)'), () => { called = true; }, false));
  assert.equal(queued, false);
  assert.equal(box.requests().some((r) => r.report[1] === CMD.runLua), false);
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(called, false);
});

test('getState reads pending output only while its deadline lasts', { timeout: 60000 }, () => {
  // A script that keeps printing: every output fetch finds more to come.
  const { box, kestrin } = slowBusyBox();
  box.clearFaults();
  box.startScript('while true do print(string.rep("x", 49)) end');
  box.fault({ latencyMs: LATENCY_MS });
  box.clearRequests();
  // Busy as far as it could tell: its last query did not start in time.
  assert.equal(withinDeadline(box, DEADLINES.status, () => kestrin.getState()), 210);
  box.clearFaults();
  assert.equal(kestrin.getState(), 210, 'still connected');
  assert.equal(kestrin.terminateLua(), true);
  assert.equal(kestrin.getState(), 200);
});
