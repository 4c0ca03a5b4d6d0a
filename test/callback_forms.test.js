'use strict';
// The callback forms of getState, getFirmwareVersion, getBoxList, connectBox
// and close: the answer and the requests of the synchronous form, worked out
// on the addon's threads; the instance they leave; calls made meanwhile.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, addon, commands, nextSerial, connected } = require('./helpers');

test.afterEach(() => sim.reset());

// Calls `method` with `args` and a callback; resolves with what `returned`
// and the callback's arguments, and how often it was called by then.
function later(native, method, ...args) {
  const calls = [];
  let returned;
  const answer = new Promise((resolve) => {
    returned = native[method](...args, (...got) => {
      calls.push(got);
      setImmediate(() => resolve(got));
    });
  });
  return { returned, calls, answer };
}

// Two boxes plugged alike, each with an instance: one asked in the
// synchronous form, the other in the callback form.
const CASES = [
  { name: 'getState without a box', method: 'getState', connect: false },
  { name: 'getState of an idle box', method: 'getState' },
  { name: 'getState of a box running a script', method: 'getState', prepare: (box) => box.fault({ busyCount: 1 }) },
  { name: 'getState of a box in its bootloader', method: 'getState', plug: { program: 'bootloader' } },
  { name: 'getState of an unplugged box', method: 'getState', prepare: (box) => box.unplug() },
  { name: 'getFirmwareVersion without a box', method: 'getFirmwareVersion', connect: false },
  { name: 'getFirmwareVersion before the status cache is filled', method: 'getFirmwareVersion' },
  { name: 'getFirmwareVersion from the status cache', method: 'getFirmwareVersion',
    prepare: (box, native) => native.getState() },
  { name: 'connectBox of a box that is there', method: 'connectBox', args: (box) => [box.serial], connect: false },
  { name: 'connectBox of a box held elsewhere', method: 'connectBox', args: (box) => [box.serial],
    connect: false, prepare: (box) => box.setOpenable(false) },
  { name: 'connectBox of a serial no box has', method: 'connectBox', args: () => ['NOSUCHSERIAL'] },
  { name: 'connectBox of a box this user may not open', method: 'connectBox', args: () => ['NOSUCHSERIAL'],
    connect: false, prepare: (box) => box.setAccessible(false) },
  { name: 'connectBox without a serial', method: 'connectBox', args: () => [] },
  { name: 'connectBox with two characters', method: 'connectBox', args: () => ['KT'] },
  { name: 'connectBox with two strings', method: 'connectBox', args: (box) => [box.serial, box.serial] },
  { name: 'connectBox of a box that stays busy: no key', method: 'connectBox', args: (box) => [box.serial],
    connect: false, prepare: (box) => box.fault({ forcedBusy: true }) },
  { name: 'close of an idle box', method: 'close' },
  { name: 'close without a box', method: 'close', connect: false },
  { name: 'close of a box that stays busy', method: 'close', prepare: (box) => box.fault({ forcedBusy: true }) },
];

test.describe('each callback form answers as the synchronous form, with the same requests', () => {
  for (const { name, method, args = () => [], connect = true, plug = {}, prepare = () => {} } of CASES) {
    test(name, { timeout: 60000 }, async () => {
      const twins = [0, 1].map(() => {
        const box = sim.plug({ serial: nextSerial(), ...plug });
        const native = addon.newInstance();
        if (connect) assert.equal(native.connectBox(box.serial), 0);
        prepare(box, native);
        box.clearRequests();
        return { box, native };
      });
      const [sync, withCallback] = twins;
      const expected = sync.native[method](...args(sync.box));
      const call = later(withCallback.native, method, ...args(withCallback.box));
      assert.equal(call.returned, true, 'the callback form returns true at once');
      assert.deepEqual(await call.answer, [expected]);
      assert.equal(call.calls.length, 1);
      assert.deepEqual(commands(withCallback.box), commands(sync.box));
      // The instances are left alike: the same state, the same box held.
      for (const twin of twins) twin.box.clearFaults();
      assert.equal(withCallback.native.getState(), sync.native.getState());
    });
  }

  test('getBoxList', async () => {
    sim.plug({ serial: nextSerial() });
    const held = connected();
    sim.plug({ serial: nextSerial(), vendorId: 0x16d0, productId: 0x0b1a });
    const call = later(addon.newInstance(), 'getBoxList');
    assert.equal(call.returned, true);
    const [text] = await call.answer;
    assert.equal(text, addon.newInstance().getBoxList());
    assert.match(text, new RegExp(`${held.box.serial},2,1;`));
  });
});

test('connectBox with a callback lets go of the box held before and holds the new one', async () => {
  const first = connected();
  const second = sim.plug({ serial: nextSerial() });
  const call = later(first.kestrin, 'connectBox', second.serial);
  assert.deepEqual(await call.answer, [0]);
  const other = addon.newInstance();
  assert.equal(other.connectBox(first.box.serial), 0, 'the box held before is free');
  assert.equal(other.connectBox(second.serial), 2, 'the new one is held');
  assert.equal(first.kestrin.getSerialNumber(), second.serial);

  // Without a serial it only lets go, as connectBox() does.
  const drop = later(first.kestrin, 'connectBox');
  assert.deepEqual(await drop.answer, [5]);
  assert.equal(first.kestrin.getState(), 204);
  assert.equal(other.connectBox(second.serial), 0);
});

test.describe('calls made while a callback form runs', () => {
  test('close while connectBox connects: the connection answers once, and nothing stays held', { timeout: 30000 }, async () => {
    // The connection stops the box's script, which takes three polls.
    const box = sim.plug({ serial: nextSerial() });
    box.startScript('sleep(20000)');
    box.fault({ busyCount: 3 });
    const native = addon.newInstance();
    const call = later(native, 'connectBox', box.serial);
    assert.equal(native.close(), true);
    const [code] = await call.answer;
    assert.ok([0, 2, 6].includes(code), `connectBox answered ${code}`);
    assert.equal(call.calls.length, 1);
    assert.equal(native.getState(), 204);
    assert.equal(addon.newInstance().connectBox(box.serial), 0, 'the box is free');
  });

  test('connectBox while close waits: the close answers, and the new box stays held', { timeout: 30000 }, async () => {
    const { box, kestrin: native } = connected();
    box.fault({ busyCount: 3 });
    box.startScript('sleep(20000)');
    const other = sim.plug({ serial: nextSerial() });
    const call = later(native, 'close');
    assert.equal(native.connectBox(other.serial), 0);
    assert.equal(call.calls.length, 0);
    const [closed] = await call.answer;
    assert.equal(typeof closed, 'boolean');
    assert.equal(native.getState(), 200, 'the close let go of nothing but its own box');
    assert.equal(native.getSerialNumber(), other.serial);
    assert.equal(native.close(), true);
  });

  test('getState with a callback, asked throughout an update, answers 423 and breaks nothing', { timeout: 60000 }, async () => {
    const { box, kestrin: native } = connected({ latencyMs: 1 });
    const image = sim.image({ version: 14, size: 8 * 1024 });
    let result;
    const done = new Promise((resolve) => {
      assert.equal(native.updateBox(sim.seal(box.key, image), image.length, 14, null, 0, -1, (code) => {
        result = code;
        resolve();
      }), true);
    });
    const answers = new Set();
    const asking = (async () => {
      while (result === undefined) answers.add((await later(native, 'getState').answer)[0]);
    })();
    await done;
    await asking;
    assert.equal(result, '0');
    // As the synchronous form: 423, or, asked just as the update's own
    // re-connection opens the box again, 37 for that moment.
    assert.ok(answers.has(423), [...answers].join());
    assert.equal(box.state().firmwareVersion, 14);
  });
});

test('other first arguments keep the synchronous forms', () => {
  const { box, kestrin: native } = connected();
  for (const argument of [5, 'x', null, undefined, {}]) {
    assert.equal(native.getState(argument), 200, String(argument));
    assert.match(native.getFirmwareVersion(argument), /^bl:-?\d+;fw:-?\d+;$/);
    assert.equal(typeof native.getBoxList(argument), 'string');
  }
  // connectBox reads a function only as the last argument.
  assert.equal(native.connectBox(() => {}, box.serial), 5);
  assert.equal(native.connectBox(box.serial), 0);
  assert.equal(native.close(5), true);
});
