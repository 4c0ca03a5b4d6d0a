'use strict';
// A tour of the addon. `make demo` runs it on a virtual box; with real boxes
// attached, `node examples/demo.js --hardware` lists them instead. Without the
// virtual box library loaded it falls back to the hardware listing by itself.

// Loads the virtual box, which attaches itself to the addon: null once the
// addon drives virtual boxes, else why not.
function virtualBoxReason() {
  try {
    require('../sim');
  } catch (error) {
    return `the virtual box is not built (${error.code || error.message}); run \`make build\``;
  }
  return null;
}

async function main() {
  if (process.argv.includes('--hardware')) {
    await require('./demo/hardware').tour();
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
