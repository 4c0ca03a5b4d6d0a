'use strict';
// updateBox: the sizes of both images are checked before the first request
// that changes the box, and an image whose size is wrong is an error of its
// own, never a silent success.
process.env.UV_THREADPOOL_SIZE = '8';
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, commands, CMD, connected, seal, startUpdate, inChild } = require('./helpers');

test.after(() => sim.reset());

// Requests that leave the box as it was.
const QUERIES = new Set([CMD.status, CMD.bootState, 24]);
// The largest image the 256 block numbers can address.
const LARGEST = 256 * 2048 - 1;

// A plaintext of `length` bytes that starts like an image of `version`.
function plaintext(version, length) {
  const image = sim.image({ version, size: Math.min(length, 1 << 19) });
  if (length <= image.length) return image.subarray(0, length);
  return Buffer.concat([image, Buffer.alloc(length - image.length, 0x5a)]);
}

test.describe('sizes that do not fit', { concurrency: true }, () => {
  const fw = (length, size) => ({ firmware: [length, size] });
  const bl = (length, size) => ({ bootLoader: [length, size] });
  const cases = [
    // The stated size and what the envelope holds disagree.
    { name: 'firmware plaintext 1000 bytes longer than stated', ...fw(5000, 4000), code: '2000' },
    { name: 'firmware plaintext shorter than stated', ...fw(3000, 4000), code: '2000' },
    { name: 'firmware plaintext 17 bytes longer than stated', ...fw(4017, 4000), code: '2000' },
    { name: 'negative firmware size', ...fw(3000, -1), code: '2000' },
    { name: 'bootloader plaintext longer than stated', ...bl(5000, 4000), code: '1000' },
    { name: 'bootloader plaintext shorter than stated', ...bl(3000, 4000), code: '1000' },
    // More than the 256 block numbers can address.
    { name: 'firmware of 256 whole blocks', ...fw(LARGEST + 1, LARGEST + 1), code: '2000' },
    { name: 'firmware larger than its area', ...fw(600000, 600000), code: '2000' },
    { name: 'bootloader of 256 whole blocks', ...bl(LARGEST + 1, LARGEST + 1), code: '1000' },
    { name: 'bootloader that fits only without its surplus', ...bl(LARGEST + 1, LARGEST), code: '1000' },
    // The firmware step would come after the bootloader was written: its size
    // is checked before anything else happens.
    { name: 'good bootloader, firmware size wrong', ...bl(3000, 3000), ...fw(5000, 4000), code: '2000' },
    { name: 'good bootloader, firmware too large', ...bl(3000, 3000), ...fw(LARGEST + 1, LARGEST + 1), code: '2000' },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 60000 }, async () => {
      const { box, kestrin } = connected({ firmwareVersion: 12, bootLoaderVersion: 3 });
      const before = box.state();
      const image = (pair, version) => (pair ? seal(box, plaintext(version, pair[0])) : '');
      const args = [image(c.firmware, 40), c.firmware ? c.firmware[1] : 0, -1,
        c.bootLoader ? image(c.bootLoader, 9) : null, c.bootLoader ? c.bootLoader[1] : 0, -1];
      const run = startUpdate(kestrin, ...args);
      assert.equal(run.queued, true);
      assert.equal(await run.done, c.code);
      const changing = commands(box).filter((code) => !QUERIES.has(code));
      assert.deepEqual(changing, [], 'requests that change the box');
      const after = box.state();
      assert.equal(after.program, before.program);
      assert.equal(after.bootMode, before.bootMode);
      assert.ok(after.firmwareArea.equals(before.firmwareArea));
      assert.ok(after.bootLoaderArea.equals(before.bootLoaderArea));
      assert.equal(kestrin.getState(), 200);
    });
  }

  test('the largest image that fits is written, surplus dropped', { timeout: 60000 }, async () => {
    const { box, kestrin } = connected({ firmwareVersion: 12 });
    const image = sim.image({ version: 41, size: LARGEST });
    const withSurplus = Buffer.concat([image, Buffer.alloc(16, 0x77)]);
    const run = startUpdate(kestrin, seal(box, withSurplus), LARGEST, 41, null, 0, 0);
    assert.equal(await run.done, '0');
    const area = box.state().firmwareArea;
    assert.ok(area.subarray(0, LARGEST).equals(image));
    assert.equal(area[LARGEST], 0);
  });
});

// A text far longer than any image it could carry for the size given is
// refused before it is decoded into memory. Each case runs in a process of
// its own, measured by the growth of its peak resident size.
test('an envelope far too long for its size is refused without decoding it', { timeout: 180000 }, () => {
  const cases = [
    ['firmware', 'huge, 5000, -1, null, 0, 0', '2000'],
    ['bootloader', "'', 0, -1, huge, 5000, -1", '1000'],
    ['firmware behind a good bootloader', 'huge, 5000, -1, small, 5000, -1', '2000'],
  ];
  for (const [name, args, code] of cases) {
    const out = inChild(`
      const { sim, connected, seal, startUpdate } = helpers;
      const { box, kestrin } = connected();
      const small = seal(box, sim.image({ version: 9, size: 5000 }));
      // 84 million characters of valid envelope text (63 MB once decoded),
      // held flat as a string read from a file would be.
      const huge = Buffer.alloc(84 * 1000 * 1000, 'A').toString('latin1');
      const peakBefore = process.resourceUsage().maxRSS * 1024;
      const run = startUpdate(kestrin, ${args});
      run.done.then((result) => {
        const grown = process.resourceUsage().maxRSS * 1024 - peakBefore;
        report({ result, calls: run.calls.length, grownMB: Math.round(grown / 1e6) });
      });
    `, { timeout: 60000, name });
    assert.equal(out.result, code, name);
    assert.equal(out.calls, 1, name);
    // The worker's copy of the argument takes 84 MB; decoding it took
    // 450 MB more.
    assert.ok(out.grownMB < 130, `${name}: ${JSON.stringify(out)}`);
  }
});
