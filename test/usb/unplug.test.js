'use strict';
// Unplugging on the real USB stack: while idle, while a result fetch waits and
// while an update writes flash. Each time the documented code, nothing left
// locked, and after the replug a new connection works.
const test = require('node:test');
const assert = require('node:assert/strict');
const { waitFor } = require('./gadget');
const { seal, open, image } = require('./envelopes');
const { sleep, once, connectedBox, upload } = require('./helpers');

const SERIAL = 'USBUNPLUG001';

async function replugAndConnect(box, k) {
  const before = (await box.state()).enumerations;
  await box.replug();
  await box.waitEnumerations(before + 1);
  // hidapi sees the box once udev has announced it.
  await waitFor(() => k.getBoxList().includes(`${SERIAL},2,0;`), 20000, 'the box listed again');
  assert.equal(k.connectBox(SERIAL), 0);
}

async function runsAProcedure(box, k) {
  assert.equal(await upload(k, seal(box.key, 'print("alive")'), false), true);
  const [output, state] = await once((cb) => k.getLuaOutputAndState(cb));
  assert.equal(state, 0);
  assert.equal(open(box.key, output).toString(), 'alive\n');
}

test('unplug and replug on the real USB stack', async (t) => {
  const { box, k } = await connectedBox(t, { udc: 0, serial: SERIAL });

  await t.test('while idle: 37, gone from the listing, then back', async () => {
    await box.unplug();
    assert.equal(k.getState(), 37);
    assert.equal(k.getSerialNumber(), 'No Box');
    await waitFor(() => !k.getBoxList().includes(SERIAL), 20000, 'the box gone from the listing');
    assert.equal(k.connectBox(SERIAL), 3);
    await replugAndConnect(box, k);
    assert.equal(k.getState(), 200);
    await runsAProcedure(box, k);
  });

  await t.test('while a result fetch waits: state 2 with the error text, never locked afterwards', async () => {
    assert.equal(await upload(k, seal(box.key, 'for i = 1, 1000 do print("tick " .. i) sleep(50) end'), false), true);
    const fetched = once((cb) => k.getLuaOutputAndState(cb));
    await sleep(700);
    await box.unplug();
    const [output, state] = await fetched;
    // The script still ran: whether the unplug met an output fetch or a
    // status query, the failure, never state 0.
    assert.equal(state, 2, `state ${state}, output ${JSON.stringify(output)}`);
    assert.match(output, /FetchData error/);
    assert.equal(k.getState(), 37, 'not connected, and not locked');
    await replugAndConnect(box, k);
    assert.equal(k.getState(), 200);
    await runsAProcedure(box, k);
  });

  await t.test('while a live script runs: the poll reports the failed read, then the box is free', async () => {
    assert.equal(await upload(k, seal(box.key, 'while true do print("live") sleep(100) end'), true), true);
    const texts = [];
    const ended = new Promise((resolve) => {
      const poll = () => k.getLiveLuaOutputAndState((collided, output, busy) => {
        texts.push(output);
        if (collided || busy) poll();
        else resolve();
      }, 100);
      poll();
    });
    await sleep(800);
    await box.unplug();
    await ended;
    assert.match(texts.at(-1), /FetchLiveData error|^$/);
    assert.notEqual(k.getState(), 423);
    await replugAndConnect(box, k);
    await runsAProcedure(box, k);
  });

  await t.test('while an update writes flash: a failure code, and a later update succeeds', async () => {
    const fw = image(20, 200 * 1024);
    await box.requests(true);
    const done = new Promise((resolve) => {
      assert.equal(k.updateBox(seal(box.key, fw), fw.length, 20, null, 0, 0, (r) => resolve(r)), true);
    });
    // Unplug once the box has been in its bootloader and writes the firmware area.
    await waitFor(async () => (await box.state()).program === 'bootloader' && (await box.requests()).byCommand['19'] > 2,
      60000, 'the firmware transfer under way');
    await box.unplug();
    const result = await done;
    assert.ok(['20', '888'].includes(result), `update result ${result}`);
    assert.notEqual(k.getState(), 423, 'the update left nothing locked');
    await replugAndConnect(box, k);
    // The half-written firmware area holds no valid image: the box comes up in its bootloader.
    assert.equal(k.getState(), 601);
    const again = await new Promise((resolve) => {
      assert.equal(k.updateBox(seal(box.key, fw), fw.length, 20, null, 0, 0, (r) => resolve(r)), true);
    });
    assert.equal(again, '0');
    assert.equal(k.getState(), 200);
    assert.equal((await box.state()).firmwareVersion, 20);
  });
});
