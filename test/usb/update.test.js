'use strict';
// Bootloader and firmware updates on the real USB stack: every restart of the
// box is a real disconnect and a fresh enumeration that hidapi has to find.
const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor } = require('./gadget');
const { seal, image } = require('./envelopes');
const { connectedBox } = require('./helpers');

const SERIAL = 'USBUPDATE001';

function update(k, args) {
  return new Promise((resolve, reject) => {
    if (!k.updateBox(...args, (result) => resolve(result))) reject(new Error('updateBox returned false'));
  });
}

test('updates across real re-enumeration', async (t) => {
  const { box, k } = await connectedBox(t, { udc: 0, serial: SERIAL, firmware: 12, bootloader: 3 });
  assert.equal(k.getState(), 200);

  await t.test('bootloader and firmware in one update', async () => {
    const bl = image(4, 8 * 1024);
    const fw = image(13, 24 * 1024);
    const before = (await box.state()).enumerations;
    const result = await update(k, [seal(box.key, fw), fw.length, 13, seal(box.key, bl), bl.length, 4]);
    assert.equal(result, '0');
    const after = await box.state();
    assert.equal(after.bootLoaderVersion, 4);
    assert.equal(after.firmwareVersion, 13);
    assert.equal(after.program, 'firmware');
    assert.ok(after.enumerations >= before + 2,
      `the box left the bus and came back (enumerations ${before} -> ${after.enumerations})`);
    assert.equal(k.getState(), 200);
    assert.equal(k.getFirmwareVersion(), 'bl:4;fw:13;');
  });

  await t.test('a firmware-only update starting from the bootloader', async () => {
    const before = (await box.state()).enumerations;
    await box.restart('bootloader');
    await box.waitEnumerations(before + 1);
    // The controller has the box again; hidapi sees it once udev has announced it.
    await waitFor(() => k.getBoxList().includes(SERIAL), 20000, 'the box listed again');
    assert.equal(k.connectBox(SERIAL), 0);
    assert.equal(k.getState(), 601);
    const fw = image(14, 40 * 1024);
    assert.equal(await update(k, [seal(box.key, fw), fw.length, 14, null, 0, 0]), '0');
    const after = await box.state();
    assert.equal(after.firmwareVersion, 14);
    assert.equal(after.program, 'firmware');
    assert.equal(k.getState(), 200);
    assert.equal(k.getFirmwareVersion(), 'bl:4;fw:14;');
  });
});
