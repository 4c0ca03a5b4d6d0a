'use strict';
// Which kestrin.node the package loads: one built in the package (an install
// from source, npx kestrin-build-sim, a clone's make) first, otherwise the
// prebuilt one node-gyp-build picks from prebuilds/ for this platform. Both
// are Node-API builds, so whichever is found loads under every Node line and
// Electron alike. PREBUILDS_ONLY (node-gyp-build's own switch) passes over
// build/. Not part of the public API.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

function addonFile() {
  const built = path.join(root, 'build', 'Release', 'kestrin.node');
  if (!process.env.PREBUILDS_ONLY && fs.existsSync(built)) return built;
  return require('node-gyp-build').path(root);
}

module.exports = { addonFile };
