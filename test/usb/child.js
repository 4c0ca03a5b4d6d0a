'use strict';
// Another process on the guest: `node child.js SERIAL [holdMs]` lists the
// boxes, connects to SERIAL, asks for its state, keeps the box holdMs long,
// and prints one JSON line. Used to check udev permissions and that a box a
// process lets go of can be opened by the next one.
const path = require('node:path');
const kestrin = require(path.join(__dirname, '..', '..'));

const [serial, holdMs = '0'] = process.argv.slice(2);
const k = new kestrin.newInstance();
const list = k.getBoxList();
const connect = k.connectBox(serial);
const state = k.getState();
const report = () => process.stdout.write(`${JSON.stringify({ uid: process.getuid(), groups: process.getgroups(), list, connect, state })}\n`);
if (Number(holdMs) > 0) {
  report();
  setTimeout(() => {}, Number(holdMs));
} else {
  report();
}
