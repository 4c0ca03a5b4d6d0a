'use strict';
// Promises over the callback API of kestrin.node. The native module is used as
// it is: this layer only turns callbacks into promises and async iteration, and
// keeps track of what each box has pending, so that a stop or a close settles
// what the native side will never call back for. Its files under promises/,
// one per concern: docs/architecture.md, "Where things live".

const { listBoxes, connectedNative } = require('./promises/connect.js');
const { Box } = require('./promises/box.js');
const { watch, BoxWatcher } = require('./promises/watch.js');
const { connectResults, states, updateResults, errorCodes } = require('./codes.js');
const { traceMethods } = require('./promises/trace.js');

async function list() {
  return listBoxes();
}

async function connect(serial) {
  return new Box(await connectedNative(serial), serial);
}

module.exports = traceMethods({ list, connect, watch, BoxWatcher, connectResults, states, updateResults,
  errorCodes }, 'kestrin', ['list', 'connect', 'watch']);
