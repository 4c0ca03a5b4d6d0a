'use strict';
// The tour on real boxes: what can be done without the box's key.

const kestrin = require('../../lib/promises');
const say = require('./say');

async function tour(reason) {
  say.heading('Boxes attached to this machine');
  if (reason) say.line(reason);
  const boxes = await kestrin.list();
  if (boxes.length === 0) {
    say.line('none found (on Linux, see README: the udev rules give access to the boxes)');
  }
  for (const { serial, type, inUse } of boxes) {
    if (inUse) {
      say.line(`${serial}  type ${type}  in use by another program`);
      continue;
    }
    try {
      const box = await kestrin.connect(serial);
      const state = await box.state();
      const { bootLoader, firmware } = await box.versions();
      say.line(`${serial}  type ${type}  state ${state} (${kestrin.states[state]}), ` +
        `bootloader ${bootLoader}, firmware ${firmware}`);
      await box.close();
    } catch (error) {
      say.line(`${serial}  type ${type}  ${error.message}`);
    }
  }
  say.heading('Why the tour stops here');
  say.line('Procedures and firmware images reach a box only sealed under that box\'s own key.');
  say.line('The addon fetches the key when it connects and never hands it out, so this demo');
  say.line('cannot seal anything for a real box: the server that knows the key does that.');
  say.line('Run `make demo` (the virtual box) to see every capability.');
}

module.exports = { tour };
