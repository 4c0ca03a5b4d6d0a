'use strict';
// The boxes the kernel sees, from its device list in /sys: identifiers and
// serial are readable there by every user, so a box this user may not open
// (which hidapi lists without a serial, and the listing then leaves out) is
// still found. KESTRIN_SYSTEM_ROOT in the command's environment puts another
// folder in the place of / for /sys, /dev, /etc, /proc and the libraries: a
// test hook, so that these readings are tried against a fixture.

const fs = require('node:fs');
const path = require('node:path');

// The identifier pairs of the boxes and their types, in the addon's order;
// udev/70-kestrin.rules grants the same pairs.
const PAIRS = [
  { vendorId: 0x0483, productId: 0x5750, type: 2 },
  { vendorId: 0x0483, productId: 0xa0e7, type: 2 },
  { vendorId: 0x16d0, productId: 0x0b1a, type: 4 },
  { vendorId: 0x0483, productId: 0xa0e8, type: 3 },
];

const rootOf = (env) => (env.KESTRIN_SYSTEM_ROOT ? env.KESTRIN_SYSTEM_ROOT : '/');

// `file` (an absolute path of the system) under the root.
const under = (env, file) => path.join(rootOf(env), file);

function attribute(folder, name) {
  try {
    return fs.readFileSync(path.join(folder, name), 'latin1').trim();
  } catch {
    return null;
  }
}

// [{ port, vendorId, productId, type, serial, node }] of every box the kernel
// has, in the order of its ports; `port` is the kernel's name of the device
// (bus-port.port...), `node` the device file libusb opens.
function kernelBoxes(env) {
  const folder = under(env, '/sys/bus/usb/devices');
  let names;
  try {
    names = fs.readdirSync(folder);
  } catch {
    return [];   // no sysfs (a container without it): nothing to tell
  }
  const boxes = [];
  for (const port of names.filter((name) => !name.includes(':')).sort()) {
    const device = path.join(folder, port);
    const vendorId = parseInt(attribute(device, 'idVendor'), 16);
    const productId = parseInt(attribute(device, 'idProduct'), 16);
    const pair = PAIRS.find((p) => p.vendorId === vendorId && p.productId === productId);
    if (pair === undefined) continue;
    const bus = Number(attribute(device, 'busnum'));
    const number = Number(attribute(device, 'devnum'));
    const node = Number.isInteger(bus) && Number.isInteger(number) && bus > 0
      ? `/dev/bus/usb/${String(bus).padStart(3, '0')}/${String(number).padStart(3, '0')}` : null;
    boxes.push({ port, vendorId, productId, type: pair.type, serial: attribute(device, 'serial'), node });
  }
  return boxes;
}

// Whether the listing holds the kernel's box (it gives 12 characters of a serial).
function listedIn(kernelBox, listed) {
  if (kernelBox.serial === null) return false;
  return listed.some((box) => box.serial !== '' && kernelBox.serial.startsWith(box.serial) &&
    (box.serial === kernelBox.serial || box.serial.length === 12));
}

module.exports = { PAIRS, kernelBoxes, listedIn, under, rootOf };
