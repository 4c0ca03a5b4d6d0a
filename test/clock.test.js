'use strict';
// The addon users get waits in real time: its clock seam is never switched
// to virtual time (only the native tests and the fuzzers do that), so a
// stop request to a box that stays busy takes its twelve polls of 100 ms on
// the wall clock, and the box's log (real time too) agrees.
const test = require('node:test');
const assert = require('node:assert/strict');
const { performance } = require('node:perf_hooks');
const { sim, CMD, connected, requestTimes, assertSpacing } = require('./helpers');

test.afterEach(() => sim.reset());

test('terminateLua against a box that stays busy takes 12 polls 100 ms apart of real time', { timeout: 20000 }, () => {
  const { box, kestrin } = connected();
  box.fault({ forcedBusy: true });
  const wallBefore = performance.now();
  const boxBefore = sim.now();
  assert.equal(kestrin.terminateLua(), false);
  // The box's stretch read inside the wall clock's, so that it cannot be the longer on a slow machine.
  const boxElapsed = sim.now() - boxBefore;
  const wall = performance.now() - wallBefore;
  const polls = requestTimes(box, CMD.status);
  assert.equal(polls.length, 12);
  assertSpacing(polls, 99, 'poll');
  assert.ok(wall >= 1199, `took ${wall} ms of wall time`);
  // The box's clock is the wall clock here: it saw the same stretch.
  assert.ok(boxElapsed >= 1199 && boxElapsed <= wall + 1, `box saw ${boxElapsed} ms`);
});
