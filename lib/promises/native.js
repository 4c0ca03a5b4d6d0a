'use strict';
// The addon's calls that talk to a box or list boxes: the callback forms of
// the script API and the addon's internal interface (keyed
// Symbol.for('kestrin.core'): typed values in, numbers and objects out).
// Their waits and exchanges run on the addon's threads, and the event loop
// only gets the answer. The layer uses no other form of them.

const addon = require('../index.js');
const { state, connectResult, version } = require('../codes.js');
const { traceCall, untraced } = require('./trace.js');

const core = addon[Symbol.for('kestrin.core')];

// Resolves with what `start`'s callback gets; with `fallback` when nothing
// was queued (no memory for the work), since then nothing calls back.
function answer(start, fallback) {
  return new Promise((resolve) => {
    if (!start(resolve)) resolve(fallback);
  });
}

const stateOf = (native) => answer((done) => native.getState(done), state.notConnected);

// { bootLoader, firmware }; a box that did not answer has versions that
// could not be read.
const versionsOf = (native) => answer((done) => traceCall('core.versions',
  (callback) => core.versions(untraced(native), callback), done),
{ bootLoader: version.exchangeFailed, firmware: version.exchangeFailed });

// [{ serial, type, inUse }, ...]
const boxesOf = () => answer((done) => traceCall('core.list', (callback) => core.list(callback), done), []);

// The wait for an idle box, the clearing of old output and the upload, on
// an addon thread; `done` gets { uploaded, state, withdrawn }. Returns the
// function that withdraws the upload until it has begun (true when it has
// not, and now never will), or what the addon answered instead: a state
// code (no box object, locked by an update), false.
const uploadTo = (native, envelope, live, done) => traceCall('core.upload',
  (callback) => core.upload(untraced(native), envelope, live, callback), done);

// `images`: { firmware, firmwareSize, firmwareVersion, bootLoader,
// bootLoaderSize, bootLoaderVersion }; `done` gets the numeric update result.
// True once queued, else a state code (locked) or false.
const updateOn = (native, images, done, progress) => traceCall('core.update',
  (callback) => (progress === undefined ? core.update(untraced(native), images, callback)
    : core.update(untraced(native), images, callback, progress)), done);

const connectOf = (native, serial) => answer((done) => native.connectBox(serial, done),
  connectResult.openFailed);

// Lets go of the box held (as connectBox without a serial does).
const dropOf = (native) => answer((done) => native.connectBox(done), connectResult.noUsableSerial);

const closeOf = (native) => answer((done) => native.close(done), false);

module.exports = { stateOf, versionsOf, boxesOf, uploadTo, updateOn, connectOf, dropOf, closeOf };
