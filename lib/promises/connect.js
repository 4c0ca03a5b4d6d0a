'use strict';
// Listing boxes and connecting a native object to one.

const { newInstance } = require('../index.js');
const { connectResult } = require('../codes.js');
const { connectFailure } = require('./errors.js');

// One entry per box: "serial,type,inUse;". The serial is free text, so each
// entry is found by the two numbers and the semicolon that end it.
function parseList(text) {
  const boxes = [];
  const entry = /([^]*?),(\d+),([01]);/y;
  let match;
  while ((match = entry.exec(text)) !== null) {
    boxes.push({ serial: match[1], type: Number(match[2]), inUse: match[3] === '1' });
  }
  return boxes;
}

let lister = null;

function listBoxes() {
  if (lister === null) lister = newInstance();
  return parseList(lister.getBoxList());
}

// connectBox on `native`; on failure the device object is dropped again
// (without a usable argument connectBox drops it at once), so a box that
// opened but gave no key is not left claimed.
function connectNative(native, serial) {
  const code = native.connectBox(serial);
  if (code !== connectResult.connected) {
    native.connectBox();
    throw connectFailure(code, serial);
  }
}

// A new native object connected to the box with this serial.
function connectedNative(serial) {
  const native = newInstance();
  connectNative(native, serial);
  return native;
}

module.exports = { listBoxes, connectNative, connectedNative };
