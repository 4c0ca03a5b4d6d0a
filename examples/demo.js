'use strict';
// A tour of the addon. `make demo` runs it on a virtual box; with real boxes
// attached, `node examples/demo.js --hardware` lists them instead. Without the
// virtual box library loaded it falls back to the hardware listing by itself.

const fs = require('node:fs');
const path = require('node:path');

const SIM_LIBRARY_DIR = path.join(__dirname, '..', 'build', 'Release', 'sim');

// The hidapi libraries this process has loaded, by path (the sixth field of
// a row, to its end: a path may hold spaces).
function loadedHidapi() {
  return fs.readFileSync('/proc/self/maps', 'utf8').split('\n')
    .map((row) => (/^(?:\S+\s+){5}(.+)$/.exec(row) || [])[1])
    .filter((file) => file && /libhidapi-libusb\.so/.test(file))
    .filter((file, i, all) => all.indexOf(file) === i);
}

// Loads the virtual box and the addon, and tells whether the addon drives
// virtual boxes: only when the one hidapi in the process is the virtual one.
function virtualBoxReason() {
  try {
    require('../sim');
  } catch (error) {
    return `the virtual box is not built (${error.code || error.message}); run \`make build\``;
  }
  require('..');
  const loaded = loadedHidapi();
  const foreign = loaded.filter((file) => !file.startsWith(SIM_LIBRARY_DIR + path.sep));
  if (loaded.length === 0 || foreign.length > 0) {
    return `the addon uses ${foreign.join(', ') || 'no hidapi'}, not the virtual box ` +
      '(start it with LD_LIBRARY_PATH=build/Release/sim)';
  }
  return null;
}

async function main() {
  if (process.argv.includes('--hardware')) {
    require('..');
    const virtual = loadedHidapi().some((file) => file.startsWith(SIM_LIBRARY_DIR + path.sep));
    await require('./demo/hardware').tour(virtual
      ? 'LD_LIBRARY_PATH points at the virtual box library: real boxes cannot be seen this way.'
      : undefined);
    return;
  }
  const reason = virtualBoxReason();
  if (reason === null) await require('./demo/virtual').tour();
  else await require('./demo/hardware').tour(`Not on the virtual box: ${reason}.`);
}

main().then(() => {
  console.log(`\nDone in ${require('./demo/say').elapsed()}.`);
}, (error) => {
  console.error(error);
  process.exitCode = 1;
});
