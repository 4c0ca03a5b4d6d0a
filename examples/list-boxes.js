'use strict';
// Lists the boxes attached to this machine with their state.
//   node examples/list-boxes.js
const kestrin = require('../lib/promises');

async function main() {
  const boxes = await kestrin.list();
  if (boxes.length === 0) console.log('no box found');
  for (const { serial, type, inUse } of boxes) {
    if (inUse) {
      console.log(`${serial} (type ${type}): in use by another program`);
      continue;
    }
    const box = await kestrin.connect(serial);
    const state = await box.state();
    console.log(`${serial} (type ${type}): ${state}, ${kestrin.states[state]}`);
    await box.close();
  }
}

main().catch((error) => {
  console.error(`${error.code}: ${error.message}`);
  process.exitCode = 1;
});
