'use strict';
// What the other methods do while an update runs: status queries answer
// without breaking it, and nothing but the update's own requests reaches the
// box between its first request and its callback.
process.env.UV_THREADPOOL_SIZE = '8';
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  sim, commands, CMD, sleep, connected, seal, startUpdate, requestSeen, updateWhileQuerying,
} = require('./helpers');

test.after(() => sim.reset());

test.describe('status queries polled throughout an update', { concurrency: true }, () => {
  // Each answer must be one the method can give for this box.
  const queries = [
    { method: 'getSerialNumber', answers: (box) => [box.serial, 'No Box'] },
    { method: 'getFirmwareVersion', answers: () => null },
    { method: 'isBoxInBootloader', answers: () => [0, 1] },
  ];
  for (const q of queries) {
    test(`${q.method} every 2 ms does not break it`, { timeout: 90000 }, async () => {
      const { result, seen, box } = await updateWhileQuerying((kestrin) => kestrin[q.method]());
      assert.equal(result, '0');
      const state = box.state();
      assert.deepEqual([state.bootLoaderVersion, state.firmwareVersion], [5, 14]);
      const allowed = q.answers(box);
      if (allowed) for (const answer of seen) assert.ok(allowed.includes(answer), `${answer}`);
      assert.ok(seen.size > 0);
    });
  }
});

test('processProcedure, terminateLua and close during an update send nothing and answer busy', { timeout: 90000 }, async () => {
  const { box, kestrin } = connected({ firmwareVersion: 12, bootLoaderVersion: 3 });
  const firmware = sim.image({ version: 14, size: 2100 });
  const bootLoader = sim.image({ version: 5, size: 1500 });
  const procedure = seal(box, 'print("never")');
  let procedureCalls = 0;
  const others = () => [
    ['processProcedure', kestrin.processProcedure(procedure, () => { procedureCalls += 1; }, false), false],
    ['processProcedure live', kestrin.processProcedure(procedure, () => { procedureCalls += 1; }, true), false],
    ['terminateLua', kestrin.terminateLua(), false],
    ['close', kestrin.close(), false],
  ];
  const run = startUpdate(kestrin, seal(box, firmware), firmware.length, 14,
    seal(box, bootLoader), bootLoader.length, 5);
  assert.equal(run.queued, true);
  // At the start, while the box writes its bootloader, while it restarts
  // and while it writes its firmware.
  for (const phase of [null, CMD.flashBootLoader, CMD.reboot, CMD.flashFirmware]) {
    if (phase !== null) assert.ok(await requestSeen(box, phase), `the update never sent ${phase}`);
    const started = Date.now();
    for (const [name, answer, busy] of others()) assert.equal(answer, busy, `${name} at ${phase}`);
    // The busy answers come at once: the update cannot end while the
    // script thread waits, so there is nothing to wait for.
    assert.ok(Date.now() - started < 1000, `took ${Date.now() - started} ms at ${phase}`);
  }
  assert.equal(await run.done, '0');
  // The update's own requests only: no stop, no upload, no output fetch.
  const foreign = commands(box).filter((c) => [CMD.terminate, CMD.runLua, CMD.fetch].includes(c));
  assert.deepEqual(foreign, []);
  const state = box.state();
  assert.deepEqual([state.bootLoaderVersion, state.firmwareVersion], [5, 14]);
  await sleep(100);
  assert.equal(procedureCalls, 0);
  // Afterwards the object works as before.
  assert.equal(kestrin.getState(), 200);
  assert.equal(kestrin.terminateLua(), true);
  assert.equal(kestrin.close(), true);
  assert.equal(kestrin.getState(), 204);
});
