'use strict';
// The addon's own callback API, without the promise layer: one procedure run
// on a virtual box.
//   node examples/callbacks.js
const sim = require('../sim');
const { newInstance } = require('..');
const { connectResult, connectResults, states, resultState, resultStates } = require('../lib/codes');

const plugged = sim.plug({ serial: 'KSTRCALL0001' });
const kestrin = newInstance();

const code = kestrin.connectBox('KSTRCALL0001');
const state = kestrin.getState();
console.log(`connectBox: ${code} (${connectResults[code]}), state ${state} (${states[state]}), ` +
  `${kestrin.getFirmwareVersion()}`);
if (code !== connectResult.connected) process.exit(1);

const envelope = sim.seal(plugged.key, 'print("hello from the box")');
const queued = kestrin.processProcedure(envelope, (uploaded, collided) => {
  if (collided) return;   // an early notice; the upload's own callback follows
  console.log(`uploaded: ${uploaded}`);
  if (!uploaded) return;
  kestrin.getLuaOutputAndState((output, fetched) => {
    console.log(`state ${fetched} (${resultStates[fetched]}), sealed result of ${output.length} characters:`);
    if (fetched !== resultState.done || output === '') return;
    console.log(`  ${sim.open(plugged.key, output).toString().trim()}`);
    console.log(`close: ${kestrin.close()}`);
    sim.reset();
  });
}, false);
console.log(`processProcedure queued: ${queued}`);
