'use strict';
// Shared by the JS tests. The virtual box control is loaded before the addon,
// so the addon binds to the virtual hidapi already in the process.
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const sim = require(path.join(root, 'sim'));
const addonPath = path.join(root, 'build', 'Release', 'kestrin.node');
const addon = require(addonPath);

// Command codes (byte 1) of the reports a box received, oldest first.
function commands(box) {
  return box.requests().map((request) => request.report[1]);
}

function count(box, code) {
  return commands(box).filter((c) => c === code).length;
}

// Serials unique within a test process, 12 characters like a real box's.
let serials = 0;
function nextSerial() {
  serials += 1;
  return `KT${String(process.pid % 1000).padStart(3, '0')}${String(serials).padStart(7, '0')}`;
}

// Plugs a box (a fresh serial unless one is given) and connects a new
// instance to it.
function plugAndConnect(options = {}) {
  const box = sim.plug({ serial: nextSerial(), ...options });
  const kestrin = addon.newInstance();
  const code = kestrin.connectBox(box.serial);
  return { box, kestrin, code };
}

module.exports = { root, addonPath, addon, sim, commands, count, nextSerial, plugAndConnect };
