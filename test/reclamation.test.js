'use strict';
// An instance that JavaScript no longer references, collected while work it
// queued is in flight: the work runs to its callback as if the instance were
// still held, and only then is the box let go. Each case runs in a process
// of its own with the collector exposed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { inChild: inProcess } = require('./helpers');

// What the cases' children share. Callbacks made here hold nothing of the
// instance that queues them (a closure made inside the caller's scope would
// keep the caller alive).
const PRELUDE = `
  const { sim, addon, connected, seal } = helpers;
  const collect = helpers.collectGarbage;
  const fetchInto = (kestrin, resolve) => kestrin.getLuaOutputAndState((...args) => resolve(args));
  const pollInto = (kestrin, resolve, delay) =>
    kestrin.getLiveLuaOutputAndState((...args) => resolve(args), delay);
  // A promise and the function that resolves it.
  const deferred = () => {
    let resolve;
    const promise = new Promise((r) => { resolve = r; });
    return { promise, resolve };
  };
  // Connects a box in a scope of its own, uploads lua and, in the upload's
  // callback, hands the instance to then(); resolves with the box once the
  // upload has reported. Nothing outside that scope keeps the instance.
  const uploadThen = (lua, live, then) => new Promise((uploaded) => {
    const held = connected();
    held.kestrin.processProcedure(seal(held.box, lua), () => {
      then(held.kestrin);
      uploaded(held.box);
    }, live);
  });
`;

// Runs `body` (an async function body with sim, addon, connected, seal,
// collect, fetchInto, pollInto, deferred, uploadThen and report in scope)
// and returns what it reported.
function inChild(body) {
  return inProcess(body, { flags: ['--expose-gc'], prelude: PRELUDE });
}

test.describe('work in flight keeps its instance', { concurrency: true }, () => {
  test('an update runs to its callback and the box ends updated', { timeout: 100000 }, () => {
    const result = inChild(`
      const image = sim.image({ version: 13, size: 5000 });
      let box;
      const done = deferred();
      (() => {
        const held = connected({ firmwareVersion: 12 });
        box = held.box;
        held.kestrin.updateBox(seal(box, image), image.length, 13, null, 0, 0, done.resolve);
      })();
      // Collected again and again while the box restarts and is written.
      const collecting = setInterval(() => globalThis.gc(), 20);
      const code = await done.promise;
      clearInterval(collecting);
      await collect();
      const state = box.state();
      report({ code, firmwareVersion: state.firmwareVersion, program: state.program,
        afterCollection: addon.newInstance().connectBox(box.serial) });
    `);
    // Once the callback has run, the instance can go, and the box with it.
    assert.equal(result.code, '0');
    assert.equal(result.firmwareVersion, 13);
    assert.equal(result.program, 'firmware');
    assert.equal(result.afterCollection, 0);
  });

  test('a result fetch hands over everything the script printed', { timeout: 60000 }, () => {
    const result = inChild(`
      const done = deferred();
      const box = await uploadThen('for i = 1, 3 do print(i) sleep(300) end', false,
        (kestrin) => fetchInto(kestrin, done.resolve));
      await collect();
      const whileFetching = addon.newInstance().connectBox(box.serial);
      const [envelope, state] = await done.promise;
      await collect();
      report({ text: state === 0 ? sim.open(box.key, envelope).toString() : envelope, state, whileFetching,
        afterCollection: addon.newInstance().connectBox(box.serial) });
    `);
    assert.deepEqual(result, { text: '1\n2\n3\n', state: 0, whileFetching: 2, afterCollection: 0 });
  });

  test('a live poll answers with the output', { timeout: 60000 }, () => {
    const result = inChild(`
      const done = deferred();
      await uploadThen('print("live") sleep(800)', true, (kestrin) => pollInto(kestrin, done.resolve, 400));
      await collect();
      const [collided, output, boxBusy] = await done.promise;
      report({ collided, output, boxBusy });
    `);
    assert.deepEqual(result, { collided: false, output: 'live\n', boxBusy: true });
  });
});

test('process.exit ends work in flight instead of waiting for it', { timeout: 60000 }, () => {
  // A fetch polling a box that stays busy has no end of its own; an update
  // would take seconds more. Exiting lets go of both boxes, so the work
  // ends at its next exchange and the process is gone.
  const result = inChild(`
    const busy = connected();
    busy.box.startScript('while true do sleep(10) end');
    const fetching = busy.kestrin.getLuaOutputAndState(() => {});
    const updating = connected();
    const image = sim.image({ version: 13, size: 40000 });
    const updateQueued = updating.kestrin.updateBox(seal(updating.box, image), image.length, 13,
      null, 0, 0, () => {});
    setTimeout(() => report({ fetching, updateQueued }), 300);
  `);
  assert.deepEqual(result, { fetching: true, updateQueued: true });
});
