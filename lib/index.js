'use strict';
// The addon itself: exports.newInstance is the class KestrinInterface.
// Promise-based helpers live in ./promises.
module.exports = require('../build/Release/kestrin.node');
