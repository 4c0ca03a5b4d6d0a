'use strict';
// Plug events on the real USB stack: the gadget pulled out and put back while
// this process holds it open, told by watch() from udev's monitor, with the
// serial and type the listing shows and hidapi's path (the kernel's name of
// the box's HID interface). Prints how long after the gadget's unbind and
// bind each event came (the kernel's own detection included), beside the goal.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { waitFor, ROOT } = require('./gadget');
const { connectedBox } = require('./helpers');

const promises = require(path.join(ROOT, 'lib', 'promises.js'));

const SERIAL = 'USBWATCH0001';
const GOAL_MS = 1000;

test('watch() on the real USB stack: a replug of an open box gives its detach and its attach', async (t) => {
  const { box, k } = await connectedBox(t, { udc: 0, serial: SERIAL });
  const watcher = promises.watch();
  t.after(() => watcher.close());
  const events = watcher[Symbol.asyncIterator]();

  const unplugAt = performance.now();
  await box.unplug();
  const detach = (await events.next()).value;
  const detachMs = performance.now() - unplugAt;
  assert.equal(k.getState(), 37);

  const replugAt = performance.now();
  await box.replug();
  const attach = (await events.next()).value;
  const attachMs = performance.now() - replugAt;
  const listedAtAttach = (await promises.list()).some((entry) => entry.serial === SERIAL);
  console.log(JSON.stringify({
    watchUsb: {
      detachAfterUnbindMs: Math.round(detachMs), attachAfterBindMs: Math.round(attachMs),
      goalMs: GOAL_MS, listedAtAttach,
    },
  }));
  assert.equal(detach.type, 'detach');
  assert.equal(attach.type, 'attach');
  for (const event of [detach, attach]) {
    assert.equal(event.serial, SERIAL);
    assert.equal(event.boxType, 2);
    // hidapi's libusb path: bus, ports, configuration and interface.
    assert.match(event.path, /^\d+-\d+(\.\d+)*:\d+\.\d+$/);
  }
  assert.equal(detach.path, attach.path);
  // The interface's sysfs folder lies in its USB device's.
  const interfaceDir = fs.realpathSync(path.join('/sys/bus/usb/devices', attach.path));
  assert.equal(fs.readFileSync(path.join(interfaceDir, 'bInterfaceClass'), 'utf8').trim(), '03');
  assert.equal(fs.readFileSync(path.join(path.dirname(interfaceDir), 'serial'), 'utf8').trim(), SERIAL);

  // The attach came once the box can be used.
  await waitFor(() => k.getBoxList().includes(`${SERIAL},2,0;`), 20000, 'the box listed again');
  assert.equal(k.connectBox(SERIAL), 0);
  assert.equal(k.getState(), 200);


});
