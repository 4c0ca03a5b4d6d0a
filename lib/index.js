'use strict';
// The addon itself: exports.newInstance is the class KestrinInterface.
// Promise-based helpers live in ./promises. A kestrin.node built in this
// package (an install from source, npx kestrin-build-sim, a clone's make)
// comes first; otherwise the prebuilt one for this node, as node-gyp-build
// picks it from prebuilds/.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const built = path.join(root, 'build', 'Release', 'kestrin.node');

const addon = require(fs.existsSync(built) ? built : require('node-gyp-build').path(root));
// NODE_DEBUG=kestrin: the addon's exchanges join util.debuglog's lines on
// stderr. Decided once, at load, as debuglog decides it.
const traceOn = addon[Symbol.for('kestrin.trace')];
if (typeof traceOn === 'function' && require('node:util').debuglog('kestrin').enabled) traceOn(true);

module.exports = addon;
