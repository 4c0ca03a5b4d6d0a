'use strict';
// The addon itself: exports.newInstance is the class KestrinInterface.
// Promise-based helpers live in ./promises. Which file is loaded:
// ./addon_file.js.
const addon = require(require('./addon_file').addonFile());
// NODE_DEBUG=kestrin: the addon's exchanges join util.debuglog's lines on
// stderr. Decided once, at load, as debuglog decides it.
const traceOn = addon[Symbol.for('kestrin.trace')];
if (typeof traceOn === 'function' && require('node:util').debuglog('kestrin').enabled) traceOn(true);

module.exports = addon;
