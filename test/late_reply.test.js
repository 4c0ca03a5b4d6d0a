'use strict';
// The key fetch against a box whose answer to an earlier request comes late,
// after the read gave up: that answer is never taken for the key.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, addon, CMD, seal, startProcedure, fetchResult } = require('./helpers');

test.afterEach(() => sim.reset());

// connectBox asks the box's status once, the key fetch twice more, then for
// the key. The first status answer comes after three read time-outs, when
// the key request is the one waiting.
test('a status answer arriving during the key request is not taken for the key', { timeout: 30000 }, async () => {
  const box = sim.plug({ serial: 'LATEKEY00001' });
  box.fault({ lateReplyCommand: CMD.status, lateReplyCount: 1, lateReplyMs: 7000 });
  const kestrin = addon.newInstance();
  assert.equal(kestrin.connectBox(box.serial), 0);

  // The key the device holds is the box's: a procedure sealed with it runs,
  // and its result opens with it.
  box.clearFaults();
  const run = startProcedure(kestrin, seal(box, "print('right key')"), false);
  assert.equal(run.queued, true);
  assert.deepEqual(await run.done, [true, false]);
  const [envelope, state] = await fetchResult(kestrin).done;
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, envelope).toString(), 'right key\n');
});
