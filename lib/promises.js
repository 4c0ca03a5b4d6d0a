'use strict';
// Promises over the callback API of kestrin.node. The native module is used as
// it is: this layer only turns callbacks into promises and async iteration, and
// keeps track of what each box has pending, so that a stop or a close settles
// what the native side will never call back for.
//
//   promises/connect.js  listing, connecting a native object
//   promises/box.js      the Box: state, versions, stop, update, close
//   promises/core.js     what a Box keeps: its claim, stops, waits for an idle box
//   promises/run.js      a procedure to its sealed result
//   promises/live.js     a live script's output as an async iterator
//   promises/errors.js   rejections and argument checks
//   promises/trace.js    NODE_DEBUG=kestrin: the steps on stderr

const { listBoxes, connectedNative } = require('./promises/connect.js');
const { Box } = require('./promises/box.js');
const { connectResults, states, updateResults, errorCodes } = require('./codes.js');
const { traceMethods } = require('./promises/trace.js');

async function list() {
  return listBoxes();
}

async function connect(serial) {
  return new Box(await connectedNative(serial), serial);
}

module.exports = traceMethods({ list, connect, connectResults, states, updateResults, errorCodes },
  'kestrin', ['list', 'connect', 'watch']);
