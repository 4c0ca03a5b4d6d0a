'use strict';
// Two boxes on two controllers at once: each runs its own procedure and live
// script through its own instance, and unplugging one leaves the other alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Gadget, waitFor } = require('./gadget');
const { seal, open } = require('./envelopes');
const { kestrin, liveText } = require('./helpers');

const SERIALS = ['USBTWO000001', 'USBTWO000002'];

function run(k, key, lua) {
  return new Promise((resolve, reject) => {
    const queued = k.processProcedure(seal(key, lua), (uploaded, collided) => {
      if (collided) return;
      if (!uploaded) return reject(new Error('upload failed'));
      k.getLuaOutputAndState((output, state) => resolve({ state, text: state === 0 ? open(key, output).toString() : output }));
    }, false);
    if (!queued) reject(new Error('processProcedure returned false'));
  });
}

function live(k, key, lua) {
  return new Promise((resolve, reject) => {
    const queued = k.processProcedure(seal(key, lua), (uploaded, collided) => {
      if (collided) return;
      if (!uploaded) reject(new Error('upload failed'));
      else liveText(k, 50).then(resolve);
    }, true);
    if (!queued) reject(new Error('processProcedure returned false'));
  });
}

test('two boxes at once', async (t) => {
  const boxes = [await Gadget.start({ udc: 0, serial: SERIALS[0] }),
    await Gadget.start({ udc: 1, serial: SERIALS[1], ids: '16d0:0b1a' })];
  t.after(() => Promise.all(boxes.map((b) => b.stop())));
  const ks = [new kestrin.newInstance(), new kestrin.newInstance()];
  await waitFor(() => ks[0].getBoxList() === `${SERIALS[0]},2,0;${SERIALS[1]},4,0;`, 20000, 'both boxes listed');
  assert.equal(ks[0].connectBox(SERIALS[0]), 0);
  assert.equal(ks[1].connectBox(SERIALS[1]), 0);
  t.after(() => ks.forEach((k) => k.close()));

  await t.test('a procedure on each, at the same time', async () => {
    const lua = (n) => `for i = 1, 20 do print("${n}:" .. i) sleep(20) end`;
    const results = await Promise.all(ks.map((k, i) => run(k, boxes[i].key, lua(i))));
    for (let i = 0; i < 2; ++i) {
      assert.equal(results[i].state, 0);
      assert.equal(results[i].text, Array.from({ length: 20 }, (_, j) => `${i}:${j + 1}\n`).join(''));
    }
  });

  await t.test('a live script on each, at the same time, each line once and in order', async () => {
    const lua = (n) => `for i = 1, 30 do print("${n}:" .. i) if i % 5 == 0 then sleep(60) end end`;
    const texts = await Promise.all(ks.map((k, i) => live(k, boxes[i].key, lua(i))));
    for (let i = 0; i < 2; ++i) {
      assert.equal(texts[i], Array.from({ length: 30 }, (_, j) => `${i}:${j + 1}\n`).join(''));
    }
  });

  await t.test('unplugging one leaves the other running', async () => {
    const other = run(ks[1], boxes[1].key, 'for i = 1, 10 do print(i) sleep(100) end');
    await boxes[0].unplug();
    assert.equal(ks[0].getState(), 37);
    const r = await other;
    assert.equal(r.state, 0);
    assert.equal(r.text, Array.from({ length: 10 }, (_, j) => `${j + 1}\n`).join(''));
    assert.equal(ks[1].getState(), 200);
    await boxes[0].replug();
    await waitFor(() => ks[1].getBoxList().startsWith(`${SERIALS[0]},2,0;`), 20000, 'the first box back');
    assert.equal(ks[0].connectBox(SERIALS[0]), 0);
    assert.equal(ks[0].getState(), 200);
  });
});
