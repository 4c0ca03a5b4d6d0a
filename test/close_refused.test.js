'use strict';
// close() that gives up (the box does not come to rest) keeps the box object,
// and leaves it as it was: what close took for its attempt is given back, so
// the object is not half closed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, sleep, connected, upload, livePoll } = require('./helpers');

test.afterEach(() => sim.reset());

test('a close that gives up leaves live polls answering and the box usable', { timeout: 30000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, "while true do print('tick') sleep(50) end", true);
  box.fault({ forcedBusy: true });  // never seen idle: the stop and the close give up
  assert.equal(kestrin.close(), false);
  assert.equal(kestrin.getState(), 423, 'the box object stays, locked by its procedure');

  box.clearFaults();
  box.startScript("while true do print('tock') sleep(50) end");
  const poll = livePoll(kestrin, 0);
  assert.equal(poll.queued, true);
  const answered = await Promise.race([poll.done, sleep(3000).then(() => null)]);
  assert.notEqual(answered, null, 'a poll after the failed close never called back');
  const [collided, output, boxBusy] = answered;
  assert.equal(collided, false);
  assert.equal(boxBusy, true);
  assert.match(output, /^(tick\n)*(tock\n)*$/);  // what the stop left in the device first

  assert.equal(kestrin.terminateLua(), true);
  assert.equal(kestrin.close(), true);
  assert.equal(kestrin.getState(), 204);
});
