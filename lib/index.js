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

module.exports = require(fs.existsSync(built) ? built : require('node-gyp-build').path(root));
