'use strict';
// updateBox: refused calls, failing updates, and the lock an update holds.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  sim, addon, commands, CMD, sleep, connected, seal, upload, startUpdate, requestSeen,
  waitForRequest, fetchResult, POOL_SIZE, holdPoolThreads, updateWhileQuerying,
} = require('./helpers');

test.afterEach(() => sim.reset());

test('refused calls return false, queue nothing and leave the lock as it was', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  let called = 0;
  const cb = () => { called += 1; };
  const refused = [
    ['six arguments', ['', 0, -1, null, 0, 0]],
    ['nine arguments', ['', 0, -1, null, 0, 0, cb, cb, cb]],
    ['eighth a string', ['', 0, -1, null, 0, 0, cb, 'cb']],
    ['eighth null', ['', 0, -1, null, 0, 0, cb, null]],
    ['eighth a number', ['', 0, -1, null, 0, 0, cb, 1]],
    ['number as firmware image', [1, 0, -1, null, 0, 0, cb]],
    ['string as firmware size', ['', '0', -1, null, 0, 0, cb]],
    ['string as expected firmware version', ['', 0, '-1', null, 0, 0, cb]],
    ['two images, string as bootloader size', ['', 0, -1, '', '0', 0, cb]],
    ['two images, null as expected bootloader version', ['', 0, -1, '', 0, null, cb]],
    ['seventh not a function', ['', 0, -1, null, 0, 0, 'cb']],
  ];
  const refuseAll = (label) => {
    for (const [name, args] of refused) {
      assert.equal(kestrin.updateBox(...args), false, `${label}: ${name}`);
    }
  };
  refuseAll('unlocked');
  assert.equal(kestrin.getState(), 200, 'still unlocked');

  await upload(box, kestrin, 'sleep(20000)');
  box.clearRequests();
  refuseAll('locked');
  assert.deepEqual(commands(box), []);
  assert.equal(kestrin.getState(), 423, 'still locked');
  // While a procedure holds the device nothing is queued either.
  assert.equal(kestrin.updateBox('', 0, -1, null, 0, 0, cb), false, 'locked');
  assert.equal(addon.newInstance().updateBox('', 0, -1, null, 0, 0, cb), false, 'no device');
  assert.equal(kestrin.terminateLua(), true);
  await sleep(200);
  assert.equal(called, 0);
});

test('envelopes that do not open and a box that is gone give their codes', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  const image = sim.image({ version: 5, size: 2000 });
  const cases = [
    { name: 'bootloader envelope', args: ['', 0, -1, 'AAAA', 2000, -1], code: '1' },
    { name: 'firmware envelope', args: ['!!', 2000, -1, null, 0, 0], code: '2' },
  ];
  for (const c of cases) {
    box.clearRequests();
    const run = startUpdate(kestrin, ...c.args);
    assert.equal(run.queued, true, c.name);
    assert.equal(await run.done, c.code, c.name);
    // Nothing but the connection check reached the box.
    assert.deepEqual([...new Set(commands(box))], [CMD.status], c.name);
    assert.equal(kestrin.getState(), 200, c.name);
  }
  box.unplug();
  const gone = startUpdate(kestrin, '', 0, -1, seal(box, image), image.length, -1);
  assert.equal(gone.queued, true);
  assert.equal(await gone.done, '999');
  assert.equal(kestrin.getState(), 37);
});

test('unplugged mid-transfer: "20", no crash, and the box can be updated after replug', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ firmwareVersion: 12 });
  const image = sim.image({ version: 13, size: 40000 });
  // Each block's commit answered 1.5 s late (inside the read time-out): the
  // transfer is still under way when the unplug comes, however slow the
  // machine.
  box.fault({ delayCommand: CMD.flashFirmware, delayMs: 1500 });
  const run = startUpdate(kestrin, seal(box, image), image.length, 13, null, 0, 0);
  assert.equal(run.queued, true);
  assert.ok(await requestSeen(box, CMD.flashFirmware), 'the transfer never began');
  box.unplug();
  assert.equal(await run.done, '20');
  assert.equal(run.calls.length, 1);

  box.clearFaults();
  box.replug();
  assert.equal(kestrin.connectBox(box.serial), 0);
  // Half a firmware: the box starts its bootloader.
  assert.equal(kestrin.getState(), 601);
  const retry = startUpdate(kestrin, seal(box, image), image.length, 13, null, 0, 0);
  assert.equal(await retry.done, '0');
  assert.ok(box.state().firmwareArea.subarray(0, image.length).equals(image));
  assert.equal(kestrin.getState(), 200);
});

test('an update holds the device until its callback', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ bootLoaderVersion: 3 });
  const image = sim.image({ version: 4, size: 2100 });
  let others = 0;
  const other = () => { others += 1; };
  const probe = () => kestrin.updateBox('', 0, -1, null, 0, 0, other);

  // The update's first status query is held up at the box: whatever the
  // main thread asks meanwhile meets the busy transport and sends nothing.
  box.fault({ delayCommand: CMD.status, delayMs: 600 });
  const run = startUpdate(kestrin, '', 0, -1, seal(box, image), image.length, 4);
  assert.equal(run.queued, true);
  assert.ok(waitForRequest(box, CMD.status), 'the update never asked the box');
  box.clearFaults();
  assert.equal(kestrin.getState(), 423);
  assert.equal(probe(), false, 'a second update');
  assert.equal(kestrin.getLuaOutputAndState(other), false, 'a result fetch');
  assert.equal(kestrin.getLiveLuaOutputAndState(other, 0), true, 'a live poll');

  // A stop while the box restarts is refused (nothing is sent) and does not
  // unlock the device.
  assert.ok(await requestSeen(box, CMD.reboot), 'the box never restarted');
  assert.equal(kestrin.terminateLua(), false);
  assert.equal(probe(), false, 'a second update after terminateLua');
  assert.equal(run.calls.length, 0);

  assert.equal(await run.done, '0');
  assert.equal(kestrin.getState(), 601);
  const after = startUpdate(kestrin, '', 0, -1, null, 0, 0);
  assert.equal(after.queued, true);
  assert.equal(await after.done, '0');
  await sleep(300);
  assert.equal(others, 0);
  assert.equal(run.calls.length, 1);
});

test('a live poll queued before an update does not unlock the device while it runs', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ bootLoaderVersion: 3 });
  await upload(box, kestrin, 'sleep(20000)', true);
  // Wakes while the update waits for the restarted box.
  let polled = 0;
  assert.equal(kestrin.getLiveLuaOutputAndState(() => { polled += 1; }, 1500), true);
  assert.equal(kestrin.terminateLua(), true);
  const image = sim.image({ version: 4, size: 2100 });
  const run = startUpdate(kestrin, '', 0, -1, seal(box, image), image.length, 4);
  assert.equal(run.queued, true);
  while (polled === 0 && run.calls.length === 0) await sleep(10);
  assert.equal(run.calls.length, 0, 'the poll came after the update');
  let probed = 0;
  assert.equal(kestrin.updateBox('', 0, -1, null, 0, 0, () => { probed += 1; }), false);
  assert.equal(await run.done, '0');
  await sleep(100);
  assert.equal(probed, 0);
});

test('an application polling getState throughout an update does not break it', { timeout: 90000 }, async () => {
  const { result, seen, box } = await updateWhileQuerying((kestrin) => kestrin.getState());
  assert.equal(result, '0');
  assert.ok(seen.has(423));
  const state = box.state();
  assert.equal(state.firmwareVersion, 14);
  assert.equal(state.bootLoaderVersion, 5);
});

test('a result fetch queued before an update does not unlock the device while it runs', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ bootLoaderVersion: 3 });
  // One pool thread is left: the fetch runs on it to its end, then the
  // update. The fetch's status query is held up at the box, so the fetch
  // ends after updateBox has returned: the update holds the device from then.
  const pool = await holdPoolThreads(POOL_SIZE - 1, 1500);
  box.fault({ delayCommand: CMD.status, delayMs: 600 });
  const fetch = fetchResult(kestrin);
  assert.equal(fetch.queued, true);
  assert.ok(waitForRequest(box, CMD.status), 'the fetch never asked the box');
  box.clearFaults();
  const image = sim.image({ version: 4, size: 2100 });
  const run = startUpdate(kestrin, '', 0, -1, seal(box, image), image.length, 4);
  assert.equal(run.queued, true);
  await fetch.done;
  assert.equal(run.calls.length, 0, 'the fetch came after the update');
  assert.equal(kestrin.getState(), 423);
  assert.equal(await run.done, '0');
  assert.equal(kestrin.getState(), 601);
  assert.equal(fetch.calls.length, 1);
  await pool.released;
  assert.equal(pool.stop(), true);
});
