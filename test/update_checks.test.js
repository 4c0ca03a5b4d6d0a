'use strict';
// updateBox with both images: an image that would fail its checks (not an
// envelope, or its size wrong) ends the update with its code before the
// first request that changes the box, whichever of the two it is.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, commands, CMD, connected, seal, startUpdate } = require('./helpers');

test.after(() => sim.reset());

// Requests that leave the box as it was.
const QUERIES = new Set([CMD.status, CMD.bootState, 24]);

test('with both images, a bootloader or firmware image failing its checks ends the update untouched', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ firmwareVersion: 12, bootLoaderVersion: 3 });
  const bootLoader = sim.image({ version: 9, size: 3000 });
  const firmware = sim.image({ version: 40, size: 3000 });
  const cases = [
    // [what, firmware image, bootloader image, bootloader size, code]
    ['the bootloader image is no envelope', seal(box, firmware), '!!not base64!!', 3000, '1'],
    ['the bootloader image is shorter than its counter block', seal(box, firmware), 'AAAA', 3000, '1'],
    ['the bootloader size is wrong', seal(box, firmware), seal(box, bootLoader), 2000, '1000'],
    ['the firmware image is no envelope', '!!not base64!!', seal(box, bootLoader), 3000, '2'],
  ];
  const before = box.state();
  for (const [what, firmwareImage, bootLoaderImage, bootLoaderSize, code] of cases) {
    box.clearRequests();
    const run = startUpdate(kestrin, firmwareImage, 3000, 40, bootLoaderImage, bootLoaderSize, 9);
    assert.equal(run.queued, true, what);
    assert.equal(await run.done, code, what);
    assert.deepEqual(commands(box).filter((c) => !QUERIES.has(c)), [], `${what}: requests that change the box`);
    const after = box.state();
    assert.equal(after.program, before.program, what);
    assert.ok(after.bootLoaderArea.equals(before.bootLoaderArea), what);
    assert.ok(after.firmwareArea.equals(before.firmwareArea), what);
    assert.equal(kestrin.isLocked(), false, what);
  }
  kestrin.close();
});
