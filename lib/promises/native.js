'use strict';
// The addon's calls that talk to a box or list boxes, in their callback
// forms: their exchanges run on the addon's threads, and the event loop only
// gets the answer. The layer uses no other form of them.

const { state, connectResult, version } = require('../codes.js');

// Resolves with what `start`'s callback gets; with `fallback` when nothing
// was queued (no memory for the work), since then nothing calls back.
function answer(start, fallback) {
  return new Promise((resolve) => {
    if (!start(resolve)) resolve(fallback);
  });
}

const stateOf = (native) => answer((done) => native.getState(done), state.notConnected);

const versionTextOf = (native) => answer((done) => native.getFirmwareVersion(done),
  `bl:${version.exchangeFailed};fw:${version.exchangeFailed};`);

const boxListOf = (native) => answer((done) => native.getBoxList(done), '');

const connectOf = (native, serial) => answer((done) => native.connectBox(serial, done),
  connectResult.openFailed);

// Lets go of the box held (as connectBox without a serial does).
const dropOf = (native) => answer((done) => native.connectBox(done), connectResult.noUsableSerial);

const closeOf = (native) => answer((done) => native.close(done), false);

module.exports = { stateOf, versionTextOf, boxListOf, connectOf, dropOf, closeOf };
