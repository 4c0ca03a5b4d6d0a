'use strict';
// The script methods that queue work, called with arguments of the wrong
// kind or without a box object: each answers its documented fixed value at
// once, never throws, never calls back, asks the box nothing and leaves the
// device unlocked, and the instance works normally afterwards.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, sim, plugAndConnect } = require('./helpers.js');

const fn = () => { throw new Error('a refused call must never call back'); };
const image = 'AAAAAAAAAAAAAAAAAAAAAA==';

// [what, call, answer]
const refusedWithABox = [
  ['processProcedure: a number for the envelope', (k) => k.processProcedure(42, fn, false), false],
  ['processProcedure: null for the envelope', (k) => k.processProcedure(null, fn, false), false],
  // A boxed string is a bad argument the method must refuse, on purpose.
  // eslint-disable-next-line no-new-wrappers
  ['processProcedure: a string object for the envelope', (k) => k.processProcedure(new String('x'), fn, false), false],
  ['processProcedure: no function', (k) => k.processProcedure('', 'fn', false), false],
  ['processProcedure: a number for live', (k) => k.processProcedure('', fn, 1), false],
  ['processProcedure: two arguments', (k) => k.processProcedure('', fn), false],
  ['processProcedure: four arguments', (k) => k.processProcedure('', fn, false, 1), false],
  ['getLuaOutputAndState: no function', (k) => k.getLuaOutputAndState('fn'), false],
  ['getLuaOutputAndState: nothing', (k) => k.getLuaOutputAndState(), false],
  // Queues a poll only while a live script holds the device.
  ['getLiveLuaOutputAndState: not locked', (k) => k.getLiveLuaOutputAndState(fn, 0), true],
  ['getLiveLuaOutputAndState: no function', (k) => k.getLiveLuaOutputAndState(undefined, 0), true],
  ['updateBox: a number for the firmware image', (k) => k.updateBox(42, 16, 1, null, 0, 0, fn), false],
  ['updateBox: a buffer for the firmware image', (k) => k.updateBox(Buffer.from(image), 16, 1, null, 0, 0, fn), false],
  ['updateBox: a string for the firmware size', (k) => k.updateBox(image, '16', 1, null, 0, 0, fn), false],
  ['updateBox: a string for the expected firmware version', (k) => k.updateBox(image, 16, '1', null, 0, 0, fn), false],
  ['updateBox: two images, a string for the bootloader size', (k) => k.updateBox(image, 16, 1, image, '16', 1, fn), false],
  ['updateBox: two images, no expected bootloader version', (k) => k.updateBox(image, 16, 1, image, 16, undefined, fn), false],
  ['updateBox: no function', (k) => k.updateBox(image, 16, 1, null, 0, 0, 'fn'), false],
  ['updateBox: six arguments', (k) => k.updateBox(image, 16, 1, null, 0, fn), false],
];

test('bad arguments to the methods that queue work get their fixed answers, and nothing reaches the box', async () => {
  const { box, kestrin, code } = plugAndConnect();
  assert.equal(code, 0);
  for (const [what, call, answer] of refusedWithABox) {
    box.clearRequests();
    assert.equal(call(kestrin), answer, what);
    assert.equal(kestrin.isLocked(), false, `${what}: the device stayed locked`);
    assert.deepEqual(box.requests().map((r) => r.report[1]), [], `${what}: the box was asked`);
  }
  // Nothing was queued: a refused call that had queued work would call
  // back (and throw) meanwhile.
  await new Promise((resolve) => setTimeout(resolve, 300));
  const envelope = sim.seal(box.key, Buffer.from("print('after')"));
  const uploaded = await new Promise((resolve) => {
    assert.equal(kestrin.processProcedure(envelope, (ok, collided) => { if (!collided) resolve(ok); }, false), true);
  });
  assert.equal(uploaded, true);
  const [out, state] = await new Promise((resolve) => {
    assert.equal(kestrin.getLuaOutputAndState((...args) => resolve(args)), true);
  });
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, out).toString(), 'after\n');
  kestrin.close();
});

// [what, call, answer] on an instance that never connected (no box object).
const withoutABox = [
  ['processProcedure', (k) => k.processProcedure('', fn, false), false],
  ['getLuaOutputAndState', (k) => k.getLuaOutputAndState(fn), false],
  ['getLiveLuaOutputAndState', (k) => k.getLiveLuaOutputAndState(fn, 0), true],
  ['terminateLua', (k) => k.terminateLua(), false],
  ['updateBox', (k) => k.updateBox(image, 16, 1, null, 0, 0, fn), false],
  ['isLocked', (k) => k.isLocked(), false],
];

test('without a box object the methods that queue work or stop a script answer their fixed values', async () => {
  const box = sim.plug({ serial: 'KSTRNOBOX001' });
  const kestrin = addon.newInstance();
  for (const [what, call, answer] of withoutABox) {
    assert.equal(call(kestrin), answer, what);
  }
  assert.deepEqual(box.requests(), []);
  await new Promise((resolve) => setTimeout(resolve, 300));
  // A connection later works as usual.
  assert.equal(kestrin.connectBox(box.serial), 0);
  assert.equal(kestrin.getState(), 200);
  kestrin.close();
});
