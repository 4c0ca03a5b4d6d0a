'use strict';
// Procedures, live scripts, stops, a busy and a stalled box on the real USB stack.
const test = require('node:test');
const assert = require('node:assert/strict');
const { ROOT } = require('./gadget');
const { seal, open } = require('./envelopes');
const { kestrin, once, connectedBox, upload, liveText } = require('./helpers');

const promises = require(`${ROOT}/lib/promises`);

const SERIAL = 'USBSCRIPT001';

test('scripts on a box on the real USB stack', async (t) => {
  const { box, k } = await connectedBox(t, { udc: 0, serial: SERIAL });

  await t.test('a procedure runs and its whole output comes back sealed under the box key', async () => {
    const lua = 'local t = 0\nfor i = 1, 40 do t = t + i; print(string.format("row %02d %s", i, string.rep("x", 30))) end\nprint("sum " .. t)';
    assert.equal(await upload(k, seal(box.key, lua), false), true);
    const [output, state] = await once((cb) => assert.equal(k.getLuaOutputAndState(cb), true));
    assert.equal(state, 0);
    const rows = Array.from({ length: 40 }, (_, i) => `row ${String(i + 1).padStart(2, '0')} ${'x'.repeat(30)}\n`);
    assert.equal(open(box.key, output).toString('utf8'), `${rows.join('')}sum 820\n`);
    assert.equal(k.getState(), 200);
  });

  await t.test('a live script: every line exactly once and in order', async () => {
    const lines = 60;
    const lua = `for i = 1, ${lines} do print("line " .. i) if i % 10 == 0 then sleep(120) end end`;
    const p = await promises.connect(SERIAL).catch((e) => e);
    assert.deepEqual([p.code, p.result], ['EOPEN', 2], 'the box is held by the first instance');
    assert.equal(await upload(k, seal(box.key, lua), true), true);
    const text = await liveText(k, 50);
    assert.deepEqual(text.split('\n'), [...Array.from({ length: lines }, (_, i) => `line ${i + 1}`), '']);
    assert.equal(k.getState(), 200);
  });

  await t.test('a script that never ends is stopped, and the box is free for the next one', async () => {
    assert.equal(await upload(k, seal(box.key, 'local n = 0 while true do n = n + 1 end'), false), true);
    assert.equal((await box.state()).scriptRunning, 1);
    let called = false;
    assert.equal(k.getLuaOutputAndState(() => { called = true; }), true);
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(k.terminateLua(), true);
    assert.equal((await box.state()).scriptRunning, 0);
    assert.equal(k.getState(), 200);
    assert.equal(await upload(k, seal(box.key, 'print("next")'), false), true);
    const [output, state] = await once((cb) => k.getLuaOutputAndState(cb));
    assert.equal(state, 0);
    assert.equal(open(box.key, output).toString(), 'next\n');
    assert.equal(called, false, 'the stopped fetch never calls back');
  });

  await t.test('a box that reports busy hands out no key: connection answers 6', async () => {
    assert.equal(k.close(), true);
    await box.fault({ forcedBusy: true });
    const other = new kestrin.newInstance();
    assert.equal(other.connectBox(SERIAL), 6);
    assert.equal(other.getState(), 210);
    assert.equal(other.close(), false, 'a box that stays busy keeps its box object');
    await box.clearFaults();
    assert.equal(other.close(), true);
    assert.equal(k.connectBox(SERIAL), 0);
  });

  await t.test('a stalled answer times out and counts as not connected; a new connection works', async () => {
    await box.fault({ stallCount: 1, stallCommand: 27 });
    const started = Date.now();
    assert.equal(k.getState(), 37);
    assert.ok(Date.now() - started >= 1900, 'the host waited for its read time-out');
    assert.equal(k.getState(), 37);
    assert.equal(k.connectBox(SERIAL), 0);
    assert.equal(k.getState(), 200);
  });

  await t.test('reports held up in the kernel while the box took none are not taken for answers later', async () => {
    await box.hold(true);
    assert.equal(k.getState(), 37);
    await box.hold(false);
    // The box now answers what it had held. Those answers reach the handle
    // open at the time; one still on its way when a new handle opens would
    // come in during that handle's first exchanges, where no answer tells
    // which request it belongs to.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(k.connectBox(SERIAL), 0);
    assert.equal(k.getState(), 200);
    // The key fetched on reconnection is the box's own: a procedure opens and its result too.
    assert.equal(await upload(k, seal(box.key, 'print("after the hold")'), false), true);
    const [output, state] = await once((cb) => k.getLuaOutputAndState(cb));
    assert.equal(state, 0);
    assert.equal(open(box.key, output).toString(), 'after the hold\n');
  });
});
