'use strict';
// Each long operation against each fault of the virtual box: the documented
// code or callback, no crash, no device left locked without a way out, and
// the box usable again after replug and connectBox. The update operations
// are in fault_matrix_update.test.js. Combinations that would only repeat
// another cell (a short transfer where any failed exchange is handled
// alike, a restart where the operation restarts nothing) are left out.
const assert = require('node:assert/strict');
const { CMD, sleep, seal, startProcedure, fetchResult, livePoll, errorText } = require('./helpers');
const { matrix, LOCKED } = require('./fault_matrix_helpers');

const REFUSED = 13;
const NO_BOX = 204;
const NOT_CONNECTED = 37;
const FETCH_ERROR = errorText('FetchData error. Probably the box was unplugged by the user.');
const LIVE_ERROR = errorText('FetchLiveData error. Probably the box was unplugged by the user.');
const RUNS = "print('started') sleep(20000)";
const LIVE = "for i = 1, 100000 do print('tick ' .. i) sleep(5) end";

// A procedure that keeps running (without live output), its upload done.
async function startRunning({ box, kestrin }) {
  const run = startProcedure(kestrin, seal(box, RUNS), false);
  assert.deepEqual(await run.done, [true, false]);
}

// The fault of a cell that names one: an unplug or the box's fault settings.
function armFault(cell, box) {
  if (cell.unplug) box.unplug();
  if (cell.faults) box.fault(cell.faults);
}

const connectCells = [
  { fault: 'unplug', arm: ({ box }) => box.unplug(), code: 3 },
  { fault: 'box in use elsewhere', arm: ({ box }) => box.setOpenable(false), code: 2 },
  // The status query of the connection gets no answer; nothing depends on it.
  { fault: 'stall', arm: ({ box }) => box.fault({ stallCommand: CMD.status, stallCount: 1 }), code: 0 },
  { fault: 'HID error', arm: ({ box }) => box.fault({ hidErrorAfter: 0 }), code: 6 },
  { fault: 'short transfer', arm: ({ box }) => box.fault({ shortReadCount: 1 }), code: 0 },
].map((cell) => ({
  op: 'connect',
  ...cell,
  act: (ctx) => {
    cell.arm(ctx);
    return ctx.kestrin.connectBox(ctx.serial);
  },
  expect: (code) => assert.equal(code, cell.code),
}));

const keyCells = [
  { fault: 'refusal status', faults: { statusCommand: CMD.key, status: REFUSED, statusCount: 1 } },
  { fault: 'stall', faults: { stallCommand: CMD.key, stallCount: 1 } },
  // Writes and reads both count; the connection's status query and the key
  // fetch's own come before the key (which asks twice while reading idle).
  { fault: 'HID error', faults: { hidErrorAfter: 4 } },
  { fault: 'short transfer', faults: { shortReadCount: 4 } },
  { fault: 'late reply', faults: { lateReplyCommand: CMD.key, lateReplyCount: 1 } },
].map((cell) => ({
  op: 'key fetch',
  fault: cell.fault,
  act: ({ box, kestrin, serial }) => {
    box.fault(cell.faults);
    return kestrin.connectBox(serial);
  },
  expect: (code) => assert.equal(code, 6),
}));

// The upload runs in the worker; the faults hit its chunks (command 38).
const uploadCells = [
  { fault: 'refusal status', faults: { statusCommand: CMD.runLua, status: REFUSED, statusCount: 1 }, state: 200 },
  { fault: 'stall', faults: { stallCommand: CMD.runLua, stallCount: 1 }, state: 200 },
  // The method's discarding fetch and status query, and the worker's fetch
  // that finds the idle box clear, come first (6 reports).
  { fault: 'HID error', faults: { hidErrorAfter: 6 }, state: NOT_CONNECTED },
  { fault: 'unplug', unplug: true, state: NOT_CONNECTED },
].map((cell) => ({
  op: 'procedure upload',
  fault: cell.fault,
  act: async ({ box, kestrin }) => {
    const envelope = seal(box, `${'-- padding\n'.repeat(20)}print('never')`);
    armFault(cell, box);
    const run = startProcedure(kestrin, envelope, false);
    assert.equal(run.queued, true);
    return { upload: await run.done, state: kestrin.getState() };
  },
  expect: ({ upload, state }) => {
    assert.deepEqual(upload, [false, false]);
    assert.equal(state, cell.state, 'an upload that failed leaves the device unlocked');
  },
}));

// A result fetch waits on a script that runs; the fault comes while it waits.
// Whether it meets an output fetch or a status query, the script was still
// running: the failure, never state 0.
const resultCells = [
  { fault: 'unplug', arm: ({ box }) => box.unplug(), results: [[FETCH_ERROR, 2]] },
  { fault: 'stall', arm: ({ box }) => box.fault({ stallCommand: CMD.fetch, stallCount: 1 }), results: [[FETCH_ERROR, 2]] },
  { fault: 'refusal status', arm: ({ box }) => box.fault({ statusCommand: CMD.fetch, status: REFUSED, statusCount: 1 }), results: [[FETCH_ERROR, 2]] },
  { fault: 'HID error', arm: ({ box }) => box.fault({ hidErrorAfter: 0 }), results: [[FETCH_ERROR, 2]] },
].map((cell) => ({
  op: 'result fetch',
  fault: cell.fault,
  prepare: startRunning,
  act: async (ctx) => {
    const pending = fetchResult(ctx.kestrin);
    assert.equal(pending.queued, true);
    await sleep(400);
    cell.arm(ctx);
    return pending.done;
  },
  expect: (result) => assert.ok(
    cell.results.some((r) => r[0] === result[0] && r[1] === result[1]),
    `unexpected result ${JSON.stringify(result)}`,
  ),
}));

// Live polls of a script that keeps printing; the fault comes before a poll.
const liveCells = [
  { fault: 'unplug', arm: ({ box }) => box.unplug(), poll: [false, LIVE_ERROR, false], unlocked: true },
  { fault: 'stall', arm: ({ box }) => box.fault({ stallCommand: CMD.fetch, stallCount: 1 }), poll: [false, LIVE_ERROR, true] },
  { fault: 'refusal status', arm: ({ box }) => box.fault({ statusCommand: CMD.fetch, status: REFUSED, statusCount: 1 }), poll: [false, LIVE_ERROR, true] },
  { fault: 'HID error', arm: ({ box }) => box.fault({ hidErrorAfter: 0 }), poll: [false, LIVE_ERROR, false], unlocked: true },
].map((cell) => ({
  op: 'live poll',
  fault: cell.fault,
  prepare: async ({ box, kestrin }) => {
    const run = startProcedure(kestrin, seal(box, LIVE), true);
    assert.deepEqual(await run.done, [true, false]);
    const [collided, text, busy] = await livePoll(kestrin, 50).done;
    assert.equal(collided, false);
    assert.equal(busy, true);
    assert.match(text, /^(tick \d+\n)*$/);
  },
  act: async (ctx) => {
    cell.arm(ctx);
    const poll = await livePoll(ctx.kestrin, 0).done;
    const next = livePoll(ctx.kestrin, 0);
    // A poll that should answer gets time to: after a read that timed out the
    // next exchange may first wait one more read time-out for the late answer,
    // and the other cells' blocking calls hold up this process's callbacks.
    const window = cell.unlocked ? 2500 : 15000;
    return { poll, next: next.queued, nextCalled: await Promise.race([next.done.then(() => true), sleep(window).then(() => false)]) };
  },
  expect: ({ poll, next, nextCalled }) => {
    assert.deepEqual(poll, cell.poll);
    assert.equal(next, true);
    // An idle (gone) box ends the polling: the next poll queues nothing.
    assert.equal(nextCalled, !cell.unlocked);
  },
}));

// terminateLua while a script runs; the fault hits the stop request.
const terminateCells = [
  { fault: 'refusal status', faults: { statusCommand: CMD.terminate, status: REFUSED, statusCount: 1 }, gone: false },
  { fault: 'stall', faults: { stallCommand: CMD.terminate, stallCount: 1 }, gone: false },
  { fault: 'unplug', unplug: true, gone: true },
  { fault: 'HID error', faults: { hidErrorAfter: 0 }, gone: true },
].map((cell) => ({
  op: 'termination',
  fault: cell.fault,
  prepare: startRunning,
  act: ({ box, kestrin }) => {
    armFault(cell, box);
    return { stopped: kestrin.terminateLua(), state: kestrin.getState() };
  },
  expect: ({ stopped, state }) => {
    // Never seen idle: no success. A box that did not stop still counts as
    // running a script; one that is gone leaves nothing locked.
    assert.equal(stopped, false);
    assert.equal(state, cell.gone ? NOT_CONNECTED : LOCKED);
  },
}));

// close while a script runs.
const closeCells = [
  { fault: 'unplug', unplug: true, closed: true, state: NO_BOX },
  { fault: 'HID error', faults: { hidErrorAfter: 0 }, closed: true, state: NO_BOX },
  // The box does not stop: close gives up and keeps the device, still
  // locked by its procedure, for terminateLua to free.
  { fault: 'refusal status', faults: { statusCommand: CMD.terminate, status: REFUSED, statusCount: 1 }, closed: false, state: LOCKED },
].map((cell) => ({
  op: 'close',
  fault: cell.fault,
  prepare: startRunning,
  act: ({ box, kestrin }) => {
    armFault(cell, box);
    return { closed: kestrin.close(), state: kestrin.getState() };
  },
  expect: ({ closed, state }) => {
    assert.equal(closed, cell.closed);
    assert.equal(state, cell.state);
  },
}));

matrix('fault matrix', [
  ...connectCells, ...keyCells, ...uploadCells, ...resultCells, ...liveCells, ...terminateCells, ...closeCells,
]);
