'use strict';
// Promises over the callback API of kestrin.node. The native module is used as
// it is: this layer only turns callbacks into promises and async iteration, and
// keeps track of what each box has pending, so that a stop or a close settles
// what the native side will never call back for. Its files under promises/,
// one per concern: docs/architecture.md, "Where things live".

const { listBoxes, connectedNative, releaseAborted } = require('./promises/connect.js');
const { Box } = require('./promises/box.js');
const { watch, BoxWatcher } = require('./promises/watch.js');
const { callSignal, CALL_OPTIONS } = require('./promises/abort.js');
const { connectResults, states, updateResults, errorCodes, KestrinError, KestrinAbortError } = require('./codes.js');
const { traceMethods } = require('./promises/trace.js');

async function list(options) {
  return callSignal(options, CALL_OPTIONS, 'list').race(() => listBoxes());
}

// An aborted connect lets go of the box once connectBox has answered.
async function connect(serial, options) {
  const call = callSignal(options, CALL_OPTIONS, 'connect');
  const native = await call.race(() => connectedNative(serial), (connecting) => releaseAborted(serial, connecting));
  return new Box(native, serial);
}

module.exports = traceMethods({
  list, connect, watch, BoxWatcher, connectResults, states, updateResults, errorCodes, KestrinError,
  KestrinAbortError,
}, 'kestrin', ['list', 'connect', 'watch']);
