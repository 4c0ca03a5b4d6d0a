'use strict';
// What the real-USB cases share: a box the gadget serves with an instance of
// the addon that found it (or connected to it), and the callback methods
// wrapped so that a case can await them.
const assert = require('node:assert/strict');
const { Gadget, waitFor, ROOT } = require('./gadget');

const kestrin = require(ROOT);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls `fn` with a callback and resolves with that callback's arguments.
function once(fn) {
  return new Promise((resolve) => fn((...args) => resolve(args)));
}

// Starts a box (Gadget.start's options) and a new instance, and waits until
// the instance lists it; the box is stopped after the test `t`.
async function listedBox(t, options) {
  const box = await Gadget.start(options);
  t.after(() => box.stop());
  const k = new kestrin.newInstance();
  await waitFor(() => k.getBoxList().includes(options.serial), 20000, 'the box listed');
  return { box, k };
}

// As listedBox, and the instance connected to the box (closed after `t`).
async function connectedBox(t, options) {
  const { box, k } = await listedBox(t, options);
  assert.equal(k.connectBox(options.serial), 0);
  t.after(() => k.close());
  return { box, k };
}

// Starts a procedure and resolves with the upload's callback argument (the
// early collision notice is ignored, as the README says).
function upload(k, envelope, live) {
  return new Promise((resolve, reject) => {
    const queued = k.processProcedure(envelope, (uploaded, collided) => {
      if (!collided) resolve(uploaded);
    }, live);
    if (!queued) reject(new Error('processProcedure returned false'));
  });
}

// Polls a live script every `delayMs` until it has ended (the box idle and
// the device unlocked) and resolves with everything it printed.
function liveText(k, delayMs) {
  return new Promise((resolve) => {
    let text = '';
    const poll = () => k.getLiveLuaOutputAndState((collided, output, busy) => {
      if (!collided) text += output;
      if (collided || busy || k.getState() === 423) poll();
      else resolve(text);
    }, delayMs);
    poll();
  });
}

module.exports = { kestrin, sleep, once, listedBox, connectedBox, upload, liveText };
