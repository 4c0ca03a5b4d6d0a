'use strict';
// A box whose output never ends: the device's buffers stop at their limit,
// the fetch that fills one ends, and the overflow is reported, never lost.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, connected, upload, fetchResult, livePoll, sleep } = require('./helpers');

test.afterEach(() => sim.reset());

const LIMIT = 16 * 1024 * 1024;

// Waits for the script to end, and lets a status query take what it
// printed off the box before the fault replaces the box's output.
async function scriptEnded(box, kestrin) {
  while (box.state().scriptRunning) await sleep(5);
  kestrin.getState();
  assert.equal(box.state().outputPending, false);
}

test('result fetch from a box whose output never ends: state 3, the first 16 MiB sealed, then back to normal', { timeout: 120000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, "print('start')");
  await scriptEnded(box, kestrin);
  box.fault({ endlessOutput: true });
  // Status queries with output pending move it into the result buffer, as
  // they always have: 7,000 of them bring 17.5 MB, past the limit.
  for (let i = 0; i < 7000; i += 1) kestrin.getState();
  const first = fetchResult(kestrin);
  assert.equal(first.queued, true);
  const [envelope, state] = await first.done;
  assert.equal(state, 3);
  const plain = sim.open(box.key, envelope);
  assert.equal(plain.length, LIMIT);
  assert.equal(plain.subarray(0, 6).toString(), 'start\n');
  assert.equal(plain.indexOf('start', 1), -1);
  assert.equal(plain.subarray(6).every((b) => b === 0x6f), true);
  assert.equal(kestrin.isLocked(), false);

  // The overflow belonged to that hand-over; the next one starts afresh.
  box.fault({});
  await upload(box, kestrin, "print('next')");
  const second = fetchResult(kestrin);
  const [envelope2, state2] = await second.done;
  assert.equal(state2, 0);
  assert.equal(sim.open(box.key, envelope2).toString(), 'next\n');
});

test('the last live poll against a box whose output never ends: it ends at 16 MiB and says so', { timeout: 120000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, "print('live')", true);
  await scriptEnded(box, kestrin);
  box.fault({ endlessOutput: true });
  const poll = livePoll(kestrin, 0);
  const [collided, output, boxBusy, overflowed] = await poll.done;
  assert.deepEqual([collided, boxBusy, overflowed], [false, false, true]);
  assert.equal(output.length, LIMIT);
  assert.equal(output.startsWith('live\no'), true);
  assert.equal(kestrin.isLocked(), false);
});

test('the promise layer: a run whose output passes the limit rejects with EOVERFLOW, the sealed 16 MiB in details', { timeout: 120000 }, async () => {
  const layer = require('../lib/promises');
  // A box that holds all the script prints: 1,000 bytes past the limit, so
  // what the result fetch leaves behind fits one clearing before the next.
  const plugged = sim.plug({ serial: 'KOVER0000001', outputCapacity: LIMIT + 4096 });
  const box = await layer.connect(plugged.serial);
  const printing = `local line = string.rep('o', 1023) for i = 1, ${LIMIT / 1024} do print(line) end ` +
    "print(string.rep('o', 999))";
  await assert.rejects(box.run(sim.seal(plugged.key, Buffer.from(printing))), (error) => {
    assert.equal(error.code, 'EOVERFLOW');
    assert.equal(error.result, 3);
    const sealed = sim.open(plugged.key, error.details);
    assert.equal(sealed.length, LIMIT);
    assert.equal(sealed.every((b) => b === 0x6f || b === 0x0a), true);
    return true;
  });
  const result = await box.run(sim.seal(plugged.key, Buffer.from("print('after')")));
  assert.equal(sim.open(plugged.key, result).toString(), 'after\n');
  await box.close();
});
