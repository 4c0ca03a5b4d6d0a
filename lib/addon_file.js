'use strict';
// Which kestrin.node the package loads: one built in the package (an install
// from source, a clone's make) first, otherwise the prebuilt one
// node-gyp-build picks from prebuilds/ for this platform. Both are Node-API
// builds, so whichever is found loads under every Node line and Electron
// alike. PREBUILDS_ONLY (node-gyp-build's own switch) passes over build/.
// Not part of the public API.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

// node-gyp-build's choice among prebuilds/ alone. Left to itself it takes the
// first .node file of build/Release, which beside a prebuilt addon is the
// virtual box's control addon (npx kestrin-build-sim builds only that); it
// reads its switch PREBUILDS_ONLY once, as it loads, so an instance of its
// own is loaded with the switch on.
function prebuiltFile() {
  const id = require.resolve('node-gyp-build');
  const cached = require.cache[id];
  const saved = process.env.PREBUILDS_ONLY;
  process.env.PREBUILDS_ONLY = '1';
  delete require.cache[id];
  try {
    return require(id).path(root);
  } finally {
    if (saved === undefined) delete process.env.PREBUILDS_ONLY;
    else process.env.PREBUILDS_ONLY = saved;
    if (cached) require.cache[id] = cached;
    else delete require.cache[id];
  }
}

function addonFile() {
  const built = path.join(root, 'build', 'Release', 'kestrin.node');
  if (!process.env.PREBUILDS_ONLY && fs.existsSync(built)) return built;
  return prebuiltFile();
}

module.exports = { addonFile };
