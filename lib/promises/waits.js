'use strict';
// The waits the addon makes on the event loop, which this layer makes with
// timers instead: the addon's own numbers (source/kestrin/codes.def), as its
// table gives them, so that the two cannot drift apart.

const addon = require('../index.js');

module.exports = Object.freeze(Object.fromEntries(
  addon[Symbol.for('kestrin.codes')].wait.map(([name, value]) => [name, value])));
