'use strict';
// updateBox runs that succeed or compare versions, each on its own box and
// all at once: every run waits out real restarts of the box.
process.env.UV_THREADPOOL_SIZE = '8';
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, commands, CMD, sleep, connected, seal, startUpdate } = require('./helpers');

test.after(() => sim.reset());

const UPDATE_COMMANDS = [CMD.piece, CMD.flashFirmware, CMD.flashBootLoader, CMD.reboot,
  CMD.bootFirmware, CMD.bootMode];

function areaHolds(area, image) {
  return area.subarray(0, image.length).equals(image);
}

test.describe('update runs', { concurrency: true }, () => {
  test('firmware only: the area holds the image, the box runs the new version', { timeout: 60000 }, async () => {
    const { box, kestrin } = connected({ firmwareVersion: 12, bootLoaderVersion: 3 });
    const image = sim.image({ version: 13, size: 5000 });
    const bootLoaderBefore = box.state().bootLoaderArea;
    const run = startUpdate(kestrin, seal(box, image), image.length, 13, null, 'ignored', 'ignored');
    assert.equal(run.queued, true);
    assert.equal(await run.done, '0');
    const state = box.state();
    assert.ok(areaHolds(state.firmwareArea, image));
    assert.ok(state.bootLoaderArea.equals(bootLoaderBefore));
    assert.equal(state.firmwareVersion, 13);
    assert.equal(state.program, 'firmware');
    assert.equal(kestrin.getState(), 200);
    assert.equal(run.calls.length, 1);
  });

  test('bootloader only: the box is left in its new bootloader', { timeout: 60000 }, async () => {
    const { box, kestrin } = connected({ firmwareVersion: 12, bootLoaderVersion: 3 });
    const image = sim.image({ version: 4, size: 3000 });
    const firmwareBefore = box.state().firmwareArea;
    const run = startUpdate(kestrin, '', 0, -1, seal(box, image), image.length, 4);
    assert.equal(run.queued, true);
    assert.equal(await run.done, '0');
    const state = box.state();
    assert.ok(areaHolds(state.bootLoaderArea, image));
    assert.ok(state.firmwareArea.equals(firmwareBefore));
    assert.equal(state.bootLoaderVersion, 4);
    assert.equal(state.program, 'bootloader');
    assert.equal(kestrin.getState(), 601);
  });

  test('both images: bootloader first, then firmware, both versions match', { timeout: 60000 }, async () => {
    const { box, kestrin } = connected({ firmwareVersion: 12, bootLoaderVersion: 3 });
    const firmware = sim.image({ version: 20, size: 6000 });
    const bootLoader = sim.image({ version: 6, size: 2500 });
    const run = startUpdate(kestrin, seal(box, firmware), firmware.length, 20,
      seal(box, bootLoader), bootLoader.length, 6);
    assert.equal(run.queued, true);
    assert.equal(await run.done, '0');
    const state = box.state();
    assert.ok(areaHolds(state.firmwareArea, firmware));
    assert.ok(areaHolds(state.bootLoaderArea, bootLoader));
    assert.deepEqual([state.bootLoaderVersion, state.firmwareVersion], [6, 20]);
    // The bootloader area is written while the firmware runs, the firmware
    // area while the bootloader runs.
    const sent = commands(box);
    assert.ok(sent.lastIndexOf(CMD.flashBootLoader) < sent.indexOf(CMD.flashFirmware));
    assert.equal(state.program, 'firmware');
  });

  test('a bootloader of another version than expected gives "100"', { timeout: 60000 }, async () => {
    const { box, kestrin } = connected({ bootLoaderVersion: 3 });
    const image = sim.image({ version: 8, size: 2100 });
    const run = startUpdate(kestrin, '', 0, -1, seal(box, image), image.length, 9);
    assert.equal(await run.done, '100');
    assert.equal(box.state().bootLoaderVersion, 8);
  });

  test('without images only the firmware version is compared', { timeout: 20000 }, async () => {
    const { box, kestrin } = connected({ firmwareVersion: 12 });
    const cases = [
      { args: ['', 0, -1, null, 0, 0], code: '0', silent: true },
      { args: ['text', 0, 12, null, 'x', {}], code: '0', silent: false },
      { args: ['text', 0, 7, null, 0, 0], code: '200', silent: false },
      // An empty bootloader image skips that step and its comparison.
      { args: ['', 0, -1, '', 2000, 99], code: '0', silent: true },
    ];
    for (const c of cases) {
      box.clearRequests();
      const run = startUpdate(kestrin, ...c.args);
      assert.equal(run.queued, true, JSON.stringify(c.args));
      assert.equal(await run.done, c.code, JSON.stringify(c.args));
      const sent = commands(box);
      if (c.silent) assert.deepEqual(sent, [], JSON.stringify(c.args));
      assert.deepEqual(sent.filter((x) => UPDATE_COMMANDS.includes(x)), [], JSON.stringify(c.args));
      await sleep(0);
      assert.equal(kestrin.getState(), 200);
    }
  });
});
