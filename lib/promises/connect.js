'use strict';
// Listing boxes and connecting a native object to one; which boxes this
// process's Box objects hold open.

const { newInstance } = require('../index.js');
const { connectResult } = require('../codes.js');
const { connectFailure } = require('./errors.js');
const { boxesOf, connectOf, dropOf } = require('./native.js');
const { traceNative } = require('./trace.js');

async function listBoxes() {
  return boxesOf();
}

// The holders of each serial this process connected a Box to, weakly: a Box
// the application dropped is reclaimed, and its box let go, as before. A box
// that will not open while one of them holds it is held by this program.
const holders = new Map();

function hold(holder, serial, holding) {
  let set = holders.get(serial);
  if (set === undefined) {
    if (!holding) return;
    set = new Set();
    holders.set(serial, set);
  }
  for (const ref of set) if (ref.deref() === undefined || ref.deref() === holder) set.delete(ref);
  if (holding) set.add(new WeakRef(holder));
  if (set.size === 0) holders.delete(serial);
}

function heldHere(serial, except) {
  const set = holders.get(serial);
  if (set === undefined) return false;
  for (const ref of set) {
    const holder = ref.deref();
    if (holder !== undefined && holder !== except) return true;
  }
  return false;
}

// connectBox on `native`; on failure the device object is dropped again
// (without a usable argument connectBox drops it at once), so a box that
// opened but gave no key is not left claimed. `holder` is what holds the
// box once connected (a Box's core), for the registry above.
async function connectNative(native, serial, holder) {
  if (holder !== undefined) hold(holder, serial, false);
  const code = await connectOf(native, serial);
  if (code !== connectResult.connected) {
    await dropOf(native);
    throw connectFailure(code, serial, { heldHere: heldHere(serial, holder) });
  }
  if (holder !== undefined) hold(holder, serial, true);
}

// Serials whose aborted connection is still under way: it is let go of once
// connectBox has answered, and a new connection to the box waits for that
// rather than finding it held by this very program.
const releasing = new Map();

// A new native object connected to the box with this serial.
async function connectedNative(serial) {
  const released = releasing.get(serial);
  if (released !== undefined) await released;
  const native = traceNative(newInstance());
  await connectNative(native, serial);
  return native;
}

// `connecting` is connectedNative's promise for a connection given up.
function releaseAborted(serial, connecting) {
  const released = Promise.all([
    releasing.get(serial),
    connecting.then((native) => dropOf(native), () => {}),
  ]).then(() => {
    if (releasing.get(serial) === released) releasing.delete(serial);
  });
  releasing.set(serial, released);
}

module.exports = { listBoxes, connectNative, connectedNative, releaseAborted, hold };
