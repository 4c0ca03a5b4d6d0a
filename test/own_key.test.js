'use strict';
// Only the key a box handed out opens an envelope: a connection whose key
// fetch failed (connectBox 6) runs no procedure and flashes no image, whatever
// key the envelope was sealed under; a later connection that fetches the key
// works as usual.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, addon, commands, nextSerial, CMD, startProcedure, fetchResult } = require('./helpers');

const ZERO_KEY = Buffer.alloc(16);

function startUpdate(kestrin, ...args) {
  return new Promise((resolve) => {
    const queued = kestrin.updateBox(...args, (result) => resolve(result));
    if (!queued) resolve(null);
  });
}

// A box kept busy while connecting (a script that will not stop) does not
// hand out its key; it is idle again afterwards.
function connectWithoutKey(box) {
  const kestrin = addon.newInstance();
  box.fault({ forcedBusy: true });
  assert.equal(kestrin.connectBox(box.serial), 6);
  box.clearFaults();
  box.clearRequests();
  assert.equal(kestrin.getState(), 200);
  return kestrin;
}

test('without a fetched key nothing opens, neither under the all-zero key nor under the box key', { timeout: 60000 }, async (t) => {
  const box = sim.plug({ serial: nextSerial() });
  const kestrin = connectWithoutKey(box);
  const image = sim.image({ version: 99, size: 4096 });
  const sent = () => commands(box).filter((c) => c !== CMD.status && c !== CMD.fetch && c !== CMD.bootState);

  for (const [label, key] of [['all-zero key', ZERO_KEY], ['box key', box.key]]) {
    await t.test(`${label}: processProcedure`, async () => {
      const run = startProcedure(kestrin, sim.seal(key, 'print("owned")'), false);
      assert.equal(run.queued, true);
      assert.deepEqual(await run.done, [false, false], 'the envelope does not open');
      assert.equal(commands(box).includes(CMD.runLua), false, 'no chunk reached the box');
      assert.equal(kestrin.getState(), 200, 'unlocked, as after any envelope that does not open');
    });

    await t.test(`${label}: updateBox, firmware and bootloader`, async () => {
      const sealed = sim.seal(key, image);
      assert.equal(await startUpdate(kestrin, sealed, image.length, 99, null, 0, 0), '2');
      assert.equal(await startUpdate(kestrin, '', 0, -1, sealed, image.length, 99), '1');
      assert.deepEqual(sent(), [], 'no mode switch, piece or commit');
      assert.equal(box.state().firmwareVersion, 12);
      assert.equal(box.state().bootLoaderVersion, 3);
    });
  }

  await t.test('a result fetch seals nothing under the all-zero key', async () => {
    box.startScript('print("secret")');
    while (box.state().scriptRunning) await new Promise((r) => setTimeout(r, 5));
    const fetch = fetchResult(kestrin);
    assert.equal(fetch.queued, true);
    const [envelope, state] = await fetch.done;
    assert.deepEqual([envelope, state], ['', 0], 'sealing failed: nothing handed over');
  });

  await t.test('a new connection that fetches the key restores the normal path', async () => {
    assert.equal(kestrin.connectBox(box.serial), 0);
    const run = startProcedure(kestrin, sim.seal(box.key, 'print("mine")'), false);
    assert.deepEqual(await run.done, [true, false]);
    const [envelope, state] = await fetchResult(kestrin).done;
    assert.equal(state, 0);
    assert.equal(sim.open(box.key, envelope).toString(), 'mine\n');
    assert.equal(kestrin.close(), true);
  });
});
