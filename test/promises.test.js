'use strict';
// The promise layer, through the real addon against virtual boxes, and, for
// the two native behaviours a virtual box cannot be made to show on demand
// (the early busy notice, a live poll that is never queued), against a small
// stand-in for the addon.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const sim = require('../sim');
const kestrin = require('../lib/promises');
const { KestrinError } = kestrin;
const { layerOver, standIn, lockingStandIn } = require('./helpers');

const FETCH_ERROR = 'libkestrin_error:{"type":"error","message":' +
  '"FetchData error. Probably the box was unplugged by the user."\n}';
const TERMINATE_COMMAND = 39;
const REBOOT_COMMAND = 31;
const RUN_LUA_COMMAND = 38;

let boxes = 0;

async function connected(options = {}) {
  boxes += 1;
  const serial = options.serial || `KPROM${String(boxes).padStart(7, '0')}`;
  const plugged = sim.plug({ ...options, serial });
  const box = await kestrin.connect(serial);
  return { plugged, box, seal: (lua) => sim.seal(plugged.key, lua) };
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Fails instead of hanging when a promise never settles.
function within(ms, promise, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} did not settle within ${ms} ms`)), ms);
    }),
  ]);
}

// Every rejection of the layer carries one of its documented text codes, and
// all but a refused argument are KestrinErrors (of `layer`, the one loaded
// over a stand-in where a test uses one).
async function rejection(promise, layer = kestrin) {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof Error, `${error} is an Error`);
    if (error.code !== 'EINVAL') assert.ok(error instanceof layer.KestrinError, `${error} is a KestrinError`);
    assert.strictEqual(typeof error.code, 'string', `code ${error.code} is a text`);
    assert.ok(Object.hasOwn(kestrin.errorCodes, error.code), `${error.code} is documented`);
    return error;
  }
  assert.fail('expected a rejection');
}

async function collect(iterable) {
  let text = '';
  for await (const chunk of iterable) text += chunk;
  return text;
}

function terminations(plugged) {
  return plugged.requests().filter((r) => r.report[1] === TERMINATE_COMMAND).length;
}

test.afterEach(() => sim.reset());

test('list: one entry per box, odd serials and the in-use flag included; no entry from inside a serial', async () => {
  assert.deepStrictEqual(await kestrin.list(), []);
  sim.plug({ serial: 'KS,T;R1,2;0' });
  sim.plug({ serial: 'A,4,0;EVIL99' });
  sim.plug({ serial: 'KSTR ODD-1.2' });
  const busy = sim.plug({ serial: 'KSTRLIST0002', vendorId: 0x16d0, productId: 0x0b1a });
  busy.setOpenable(false);
  assert.deepStrictEqual(await kestrin.list(), [
    { serial: 'KSTR ODD-1.2', type: 2, inUse: false },
    { serial: 'KSTRLIST0002', type: 4, inUse: true },
  ]);
});

test('connect rejects with the connectBox result and leaves no box claimed', async () => {
  const shut = sim.plug({ serial: 'KSTRSHUT0001' });
  shut.setOpenable(false);
  const keyless = sim.plug({ serial: 'KSTRBUSY0001' });
  keyless.fault({ forcedBusy: true });
  for (const [serial, code, result, type] of [
    ['KSTRNONE0001', 'ENOTFOUND', 3, KestrinError], ['', 'EINVAL', 5, RangeError], ['ab', 'EINVAL', 5, RangeError],
    [42, 'EINVAL', 5, TypeError], ['KSTRSHUT0001', 'EOPEN', 2, KestrinError], ['KSTRBUSY0001', 'ENOKEY', 6, KestrinError],
  ]) {
    const error = await rejection(kestrin.connect(serial));
    assert.deepStrictEqual([error.code, error.result, error.constructor], [code, result, type],
      `connect(${JSON.stringify(serial)})`);
    assert.ok(error.message.includes(kestrin.connectResults[result]), error.message);
  }
  // The box that opened but gave no key was let go at once.
  const listed = (await kestrin.list()).find((b) => b.serial === 'KSTRBUSY0001');
  assert.strictEqual(listed.inUse, false);
});

test('state, versions and type of a connected box', async () => {
  const { box } = await connected({ firmwareVersion: 21, bootLoaderVersion: 5, vendorId: 0x0483, productId: 0xa0e8 });
  assert.strictEqual(box.type, 3);
  assert.deepStrictEqual(await box.versions(), { bootLoader: 5, firmware: 21 });
  assert.strictEqual(await box.state(), 200);
  assert.strictEqual(await box.close(), true);
  assert.strictEqual(await box.state(), 204);
});

test('run resolves to the sealed output of the whole procedure', async () => {
  const { plugged, box, seal } = await connected();
  const result = await box.run(seal(
    'for i = 1, 3 do print("burst " .. i .. string.rep("x", 30)) sleep(300) end'));
  const expected = [1, 2, 3].map((i) => `burst ${i}${'x'.repeat(30)}\n`).join('');
  assert.strictEqual(sim.open(plugged.key, result).toString('utf8'), expected);
  assert.strictEqual(await box.state(), 200);
  await box.close();
});

test('run rejects what does not run, and the box stays usable', async () => {
  const { plugged, box, seal } = await connected();
  for (const [envelope, code, type] of [[42, 'EINVAL', TypeError], [undefined, 'EINVAL', TypeError],
    ['%%% no base64 %%%', 'EUPLOAD', KestrinError]]) {
    const error = await rejection(box.run(envelope));
    assert.deepStrictEqual([error.code, error.constructor], [code, type]);
  }
  // The first of three chunks refused: the rest is never sent, nothing runs.
  plugged.fault({ statusCommand: 38, status: 11, statusCount: 1 });
  assert.strictEqual((await rejection(box.run(seal(`print("refused") -- ${'x'.repeat(100)}`)))).code,
    'EUPLOAD');
  const result = await box.run(seal('print("after the failures")'));
  assert.strictEqual(sim.open(plugged.key, result).toString(), 'after the failures\n');
  await box.close();
});

test('a box unplugged while run() awaits: EIO with the fetch state, nothing left locked', async () => {
  const { plugged, box, seal } = await connected();
  const run = box.run(seal('print("started") while true do sleep(50) end'));
  await sleep(600);
  plugged.unplug();
  const error = await within(10000, rejection(run), 'the run');
  assert.strictEqual(error.code, 'EIO');
  // Unplugged during the wait between polls the output fetch fails, at a
  // status query the query does: either way state 2 with the error text.
  assert.strictEqual(error.result, 2);
  assert.strictEqual(error.details, FETCH_ERROR);

  // Still away: refused at once as not found, not as busy after seconds.
  const started = Date.now();
  const away = await rejection(box.run(seal('print("too early")')));
  assert.deepStrictEqual([away.code, away.result], ['ENOTFOUND', 3]);
  assert.ok(Date.now() - started < 1500, `refused after ${Date.now() - started} ms`);

  // Plugged in again: the same Box runs again.
  plugged.replug();
  await sleep(400);
  const result = await within(15000, box.run(seal('print("back")')), 'the run after the replug');
  assert.strictEqual(sim.open(plugged.key, result).toString(), 'back\n');
  const text = await within(15000, collect(box.live(seal('print("live again")'))), 'the live script');
  assert.strictEqual(text, 'live again\n');
  assert.strictEqual(await box.close(), true);
});

test('close of a box that stopped answering releases it at once', async () => {
  const { plugged, box, seal } = await connected();
  const run = box.run(seal('while true do sleep(50) end'));
  await sleep(600);
  plugged.unplug();
  assert.strictEqual((await within(10000, rejection(run), 'the run')).code, 'EIO');
  assert.strictEqual(await box.state(), 37);
  const started = Date.now();
  assert.strictEqual(await box.close(), true);
  assert.ok(Date.now() - started < 1500, `closed after ${Date.now() - started} ms`);
  assert.strictEqual(await box.state(), 204);
  plugged.replug();
  await sleep(400);
  // Nothing of the old object holds the box.
  const again = await kestrin.connect(plugged.serial);
  assert.strictEqual(await again.close(), true);
});

test('bad arguments are refused before anything reaches the box', async () => {
  const { plugged, box, seal } = await connected();
  plugged.clearRequests();
  const image = { firmware: 'fw', firmwareSize: 100 };
  for (const [call, type] of [
    [() => box.update({ ...image, firmwareSize: NaN }), RangeError],
    [() => box.update({ ...image, firmwareSize: -1 }), RangeError],
    [() => box.update({ ...image, firmwareSize: 1.5 }), RangeError],
    [() => box.update({ ...image, firmwareSize: 2 ** 31 }), RangeError],
    [() => box.update({ ...image, firmwareSize: '100' }), TypeError],
    [() => box.update({ ...image, firmwareVersion: NaN }), RangeError],
    [() => box.update({ ...image, firmwareVersion: -2 }), RangeError],
    [() => box.update({ bootLoader: 'bl', bootLoaderSize: -4096 }), RangeError],
    [() => box.update({ bootLoader: 'bl', bootLoaderSize: Infinity }), RangeError],
    [() => box.update({ bootLoader: 'bl', bootLoaderVersion: NaN }), RangeError],
    [() => box.update({ firmware: 5 }), TypeError],
    [() => box.update({ bootLoader: {} }), TypeError],
    [() => box.update(null), TypeError],
    [() => box.live(seal('print(1)'), { delayMs: -1 }).next(), RangeError],
    [() => box.live(seal('print(1)'), { delayMs: NaN }).next(), RangeError],
    [() => box.live(seal('print(1)'), { delayMs: 2 ** 32 }).next(), RangeError],
    [() => box.live(seal('print(1)'), { delayMs: '100' }).next(), TypeError],
    [() => box.live(seal('print(1)'), 100).next(), TypeError],
    [() => box.live(null).next(), TypeError],
    [() => box.run(Buffer.from('x')), TypeError],
  ]) {
    const error = await rejection(call());
    assert.deepStrictEqual([error.code, error.constructor], ['EINVAL', type], String(call));
  }
  assert.deepStrictEqual(plugged.requests(), []);
  // None of them claimed the box.
  const result = await box.run(seal('print("still free")'));
  assert.strictEqual(sim.open(plugged.key, result).toString(), 'still free\n');
  await box.close();
});

test('stop cancels a pending run, and the next run works', async () => {
  const { plugged, box, seal } = await connected();
  const run = box.run(seal('while true do sleep(50) end'));
  await sleep(600);
  assert.strictEqual(await box.stop(), true);
  assert.strictEqual((await within(5000, rejection(run), 'the stopped run')).code, 'ECANCELED');
  assert.strictEqual(plugged.state().scriptRunning, false);
  assert.strictEqual(await box.state(), 200);
  const result = await box.run(seal('print("next")'));
  assert.strictEqual(sim.open(plugged.key, result).toString(), 'next\n');
  await box.close();
});

test('stop during the upload cancels the run and leaves no script running', async () => {
  // Slow reports and a long script keep the upload going for about a second.
  const { plugged, box, seal } = await connected({ latencyMs: 10 });
  const script = `-- ${'padding '.repeat(300)}\nwhile true do sleep(50) end`;
  const run = box.run(seal(script));
  await sleep(150);
  await box.stop();
  assert.strictEqual((await within(15000, rejection(run), 'the stopped upload')).code, 'ECANCELED');
  assert.strictEqual(plugged.state().scriptRunning, false);
  assert.strictEqual(await box.state(), 200);
  await box.close();
});

test('a second operation while one is under way is refused at once', async () => {
  const { box, seal } = await connected();
  const run = box.run(seal('while true do sleep(50) end'));
  assert.strictEqual((await rejection(box.run(seal('print(1)')))).code, 'EBUSY');
  assert.strictEqual((await rejection(box.live(seal('print(1)')).next())).code, 'EBUSY');
  assert.strictEqual((await rejection(box.update({ firmware: seal('image'), firmwareSize: 5 }))).code, 'EBUSY');
  await box.stop();
  assert.strictEqual((await rejection(run)).code, 'ECANCELED');
  await box.close();
  assert.strictEqual((await rejection(box.run(seal('print(1)')))).code, 'ECLOSED');
});

test('live yields everything the script prints, in order, and ends by itself', async () => {
  const { box, seal } = await connected({ outputCapacity: 64 });
  // More than the box's output queue holds between two polls: print blocks,
  // nothing is lost.
  const text = await within(30000, collect(box.live(seal(
    'for i = 1, 40 do print(string.format("line %02d %s", i, string.rep("=", 20))) if i % 10 == 0 then sleep(200) end end'),
  { delayMs: 150 })), 'the live script');
  const expected = Array.from({ length: 40 }, (_, i) =>
    `line ${String(i + 1).padStart(2, '0')} ${'='.repeat(20)}\n`).join('');
  assert.strictEqual(text, expected);
  assert.strictEqual(await box.state(), 200);
  await box.close();
});

test('live rejects a procedure that does not upload', async () => {
  const { box } = await connected();
  assert.strictEqual((await rejection(box.live(7).next())).code, 'EINVAL');
  assert.strictEqual((await rejection(box.live('%%%').next())).code, 'EUPLOAD');
  assert.strictEqual(await box.state(), 200);
  await box.close();
});

test('breaking off a live iteration stops the script', async () => {
  const { plugged, box, seal } = await connected();
  let chunks = 0;
  for await (const chunk of box.live(seal('local n = 0 while true do n = n + 1 print(n) sleep(100) end'))) {
    assert.match(chunk, /^(\d+\n)+$/);
    if (++chunks === 3) break;
  }
  assert.ok(terminations(plugged) >= 1);
  assert.strictEqual(plugged.state().scriptRunning, false);
  assert.strictEqual(await box.state(), 200);
  await box.close();
});

test('stop ends a live iteration with ECANCELED, as a run; close ends a live iteration and a pending run', async () => {
  const endless = 'while true do print("tick") sleep(100) end';
  const first = await connected();
  let stopped;
  const cancelled = await within(15000, rejection((async () => {
    for await (const chunk of first.box.live(first.seal(endless))) {
      assert.match(chunk, /tick/);
      if (stopped === undefined) stopped = await first.box.stop();
    }
  })()), 'the stopped live iteration');
  assert.strictEqual(stopped, true);
  assert.ok(cancelled instanceof kestrin.KestrinError);
  assert.deepStrictEqual([cancelled.code, cancelled.message], ['ECANCELED', 'the live script was stopped']);
  assert.strictEqual(first.plugged.state().scriptRunning, false);
  assert.strictEqual(await first.box.state(), 200);

  const second = await connected();
  await within(15000, (async () => {
    for await (const chunk of second.box.live(second.seal(endless))) {
      assert.match(chunk, /tick/);
      assert.strictEqual(await second.box.close(), true);
    }
  })(), 'the closed live iteration');
  assert.strictEqual(second.plugged.state().scriptRunning, false);

  const third = await connected();
  const run = third.box.run(third.seal('while true do sleep(50) end'));
  await sleep(400);
  assert.strictEqual(await third.box.close(), true);
  assert.strictEqual((await within(5000, rejection(run), 'the closed run')).code, 'ECANCELED');
  await first.box.close();
});

test('a stop still under way when the live iteration steps on ends it with ECANCELED, at the stop\'s end', async () => {
  // The stop's first answer comes late, so the iteration steps on (and
  // polls) while the stop has not ended; the script prints more than the
  // box holds, so it is still printing when stopped.
  const lines = 3000;
  let printed = '';
  for (let i = 1; i <= lines; i += 1) printed += `line ${i}\n`;
  for (const [stopAnswerMs, delayMs] of [[300, 10], [300, 0], [1200, 50]]) {
    const { plugged, box, seal } = await connected();
    plugged.fault({ delayCommand: TERMINATE_COMMAND, delayMs: stopAnswerMs });
    let text = '';
    let stop = null;
    const began = Date.now();
    const error = await within(20000, rejection((async () => {
      for await (const chunk of box.live(seal(`for i = 1, ${lines} do print('line ' .. i) end`), { delayMs })) {
        text += chunk;
        if (stop === null) stop = box.stop();
      }
    })()), `the live iteration stopped with a ${stopAnswerMs} ms answer`);
    const case_ = `stop answered after ${stopAnswerMs} ms, polls ${delayMs} ms apart`;
    assert.strictEqual(error.code, 'ECANCELED', case_);
    assert.strictEqual(await stop, true, case_);
    // Not the guard's 10 s for a poll that was never queued.
    assert.ok(Date.now() - began < stopAnswerMs + 5000, `${case_}: ${Date.now() - began} ms`);
    assert.ok(text !== printed && printed.startsWith(text), `${case_}: ${text.length} of ${printed.length}`);
    assert.strictEqual(plugged.state().scriptRunning, false, case_);
    plugged.clearFaults();
    assert.strictEqual(await box.state(), 200, case_);
    await box.close();
  }
});

test('a live script stopped by a stop that answered false ends with ECANCELED all the same', async () => {
  // The box says busy at every look of the stop after its 39 stopped the
  // script: the stop answers false, the device stays locked until a poll
  // finds the box idle.
  const { plugged, box, seal } = await connected();
  let printed = '';
  for (let i = 1; i <= 3000; i += 1) printed += `line ${i}\n`;
  let text = '';
  let stop = null;
  const error = await within(30000, rejection((async () => {
    for await (const chunk of box.live(seal("for i = 1, 3000 do print('line ' .. i) end"), { delayMs: 10 })) {
      text += chunk;
      if (stop === null) {
        plugged.fault({ busyCount: 16 });
        stop = box.stop();
      }
    }
  })()), 'the live iteration');
  assert.strictEqual(await stop, false);
  assert.strictEqual(error.code, 'ECANCELED');
  assert.ok(text !== printed && printed.startsWith(text), `${text.length} of ${printed.length}`);
  assert.strictEqual(plugged.state().scriptRunning, false);
  await box.close();
});

// An abort lets go of the live poll under way; the addon still runs it
// after its delay ("wait for their callbacks before the next upload").
test('a live poll let go of by an abort reads nothing of the next script\'s output', async () => {
  for (const next of ['run', 'live']) {
    const { plugged, box, seal } = await connected();
    const controller = new AbortController();
    const aborted = rejection((async () => {
      // The first poll is queued at once and sleeps its 400 ms.
      for await (const chunk of box.live(seal('sleep(5000)'), { delayMs: 400, signal: controller.signal })) {
        assert.fail(`the first script printed ${chunk}`);
      }
    })());
    while (!plugged.state().scriptRunning) await sleep(5);
    await sleep(20);
    controller.abort();
    assert.strictEqual((await within(10000, aborted, 'the aborted live iteration')).code, 'ABORT_ERR');
    // Prints from before the poll let go of wakes until after it.
    const script = seal("for i = 1, 20 do print('new ' .. i) sleep(50) end");
    let printed = '';
    for (let i = 1; i <= 20; i += 1) printed += `new ${i}\n`;
    const text = next === 'run'
      ? sim.open(plugged.key, await within(10000, box.run(script), 'the next run')).toString()
      : await within(10000, collect(box.live(script, { delayMs: 700 })), 'the next live iteration');
    assert.strictEqual(text, printed, `the ${next} after the aborted live iteration`);
    await box.close();
  }
});

// The addon keeps 16 MiB of a live script's output between two polls and
// says so (the poll's fourth argument); run() rejects with EOVERFLOW there.
test('a live iteration whose output passed what the addon keeps ends in EOVERFLOW, after what was kept', async () => {
  const { plugged, box, seal } = await connected();
  let text = '';
  const ended = await within(60000, (async () => {
    try {
      for await (const chunk of box.live(seal("for i = 1, 20 do print('line ' .. i) sleep(20) end"), { delayMs: 10 })) {
        // From the first chunk on the box's output never ends: the script's
        // last lines stay behind it, and the poll after the script's end
        // drains until the addon's limit.
        if (text === '') plugged.fault({ endlessOutput: true });
        text += chunk;
      }
      return 'ended as if finished';
    } catch (error) {
      return error;
    }
  })(), 'the live iteration');
  plugged.clearFaults();
  assert.ok(text.length >= 16 * 1024 * 1024, `${text.length} characters yielded`);
  assert.ok(!text.includes('line 20'), 'the last line is among what was dropped');
  assert.strictEqual(ended.code, 'EOVERFLOW', String(ended));
  assert.strictEqual(ended.result, 3);
  assert.strictEqual(await box.state(), 200);
  await box.close();
});

test('update resolves on 0 and rejects with the result code otherwise', async () => {
  const { plugged, box } = await connected({ firmwareVersion: 12 });
  const image = sim.image({ version: 13, size: 4096 });
  await box.update({ firmware: sim.seal(plugged.key, image), firmwareSize: image.length, firmwareVersion: 13 });
  assert.deepStrictEqual((await box.versions()).firmware, 13);
  assert.strictEqual(plugged.state().firmwareVersion, 13);

  for (const [images, code, result] of [
    [{ firmware: 'unused', firmwareSize: 0, firmwareVersion: 99 }, 'EVERSION', 200],
    [{ firmware: '%%% no base64 %%%', firmwareSize: 100 }, 'EIMAGE', 2],
    [{ bootLoader: '%%% no base64 %%%', bootLoaderSize: 100 }, 'EIMAGE', 1],
  ]) {
    const error = await rejection(box.update(images));
    assert.deepStrictEqual([error.code, error.result], [code, result]);
    assert.ok(error.message.includes(kestrin.updateResults[result]), error.message);
  }
  assert.strictEqual(await box.state(), 200);
  await box.close();
});

test('asking for the state while a run or an update is under way disturbs neither', async () => {
  const { plugged, box, seal } = await connected({ latencyMs: 1 });
  const asked = new Set();
  const poll = setInterval(() => box.state().then((s) => asked.add(s)), 5);
  try {
    const result = await box.run(seal('for i = 1, 10 do print(i) sleep(100) end'));
    assert.strictEqual(sim.open(plugged.key, result).toString(),
      Array.from({ length: 10 }, (_, i) => `${i + 1}\n`).join(''));

    const image = sim.image({ version: 14, size: 32 * 1024 });
    const update = box.update({ firmware: sim.seal(plugged.key, image), firmwareSize: image.length,
      firmwareVersion: 14 });
    await sleep(300);
    assert.strictEqual(await box.stop(), false);
    assert.strictEqual(await box.close(), false);
    assert.strictEqual((await rejection(box.versions())).code, 'EBUSY');
    await update;
  } finally {
    clearInterval(poll);
  }
  assert.deepStrictEqual([...asked], [423]);
  assert.strictEqual(plugged.state().firmwareVersion, 14);
  await box.close();
});

test('the early notice of a collided status query does not settle a run', async () => {
  const layer = layerOver(standIn({
    processProcedure(envelope, callback) {
      callback(false, true);   // before returning, as the addon does
      setImmediate(() => callback(true, false));
      return true;
    },
    getLuaOutputAndState(callback) {
      setImmediate(() => callback('SEALED', 0));
      return true;
    },
  }));
  const box = await layer.connect('KSTRFAKE0001');
  assert.strictEqual(await box.run('envelope'), 'SEALED');
});

test('a live poll that is never queued ends the iteration once the device is unlocked', async () => {
  let polls = 0;
  const layer = layerOver(lockingStandIn((device) => ({
    getLiveLuaOutputAndState(callback) {
      polls += 1;
      // The first poll reports the box still busy; the device is unlocked
      // behind the layer's back, so the second is queued nowhere.
      if (polls === 1) setImmediate(() => { device.unlock(); callback(false, 'first\n', true); });
      return true;
    },
    terminateLua: () => assert.fail('an ended script needs no stop'),
  })));
  const box = await layer.connect('KSTRFAKE0002');
  assert.strictEqual(await within(30000, collect(box.live('envelope', { delayMs: 0 })), 'the live iteration'),
    'first\n');
  assert.strictEqual(polls, 2);
});

test('a live poll that collided at the end does not end the iteration while the device stays locked', async () => {
  let polls = 0;
  const layer = layerOver(lockingStandIn((device) => ({
    getLiveLuaOutputAndState(callback) {
      polls += 1;
      // The first poll finds the box idle but its fetch collided: the last
      // output is still on the box and the device stays locked for the next.
      if (polls === 1) setImmediate(() => callback(true, '', false));
      else setImmediate(() => { device.unlock(); callback(false, 'last\n', false); });
      return true;
    },
    terminateLua: () => assert.fail('an ended script needs no stop'),
  })));
  const box = await layer.connect('KSTRFAKE0003');
  assert.strictEqual(await within(30000, collect(box.live('envelope', { delayMs: 0 })), 'the live iteration'),
    'last\n');
  assert.strictEqual(polls, 2);
});

test('a stop between two live polls ends the iteration with ECANCELED, without polling an unlocked device', async () => {
  let polls = 0;
  const layer = layerOver(lockingStandIn((device) => ({
    getLiveLuaOutputAndState(callback) {
      polls += 1;
      // As the addon does: on an unlocked device a poll is queued nowhere.
      if (device.locked) setImmediate(() => callback(false, `poll ${polls}\n`, true));
      return true;
    },
    terminateLua: (done) => { device.unlock(); setImmediate(done, true); return true; },
  })));
  const box = await layer.connect('KSTRFAKE0004');
  const chunks = [];
  const cancelled = await within(30000, rejection((async () => {
    for await (const chunk of box.live('envelope', { delayMs: 0 })) {
      chunks.push(chunk);
      assert.strictEqual(await box.stop(), true);
    }
  })(), layer), 'the live iteration');
  assert.strictEqual(cancelled.code, 'ECANCELED');
  assert.deepStrictEqual(chunks, ['poll 1\n']);
  assert.strictEqual(polls, 1);
});

test('after a stop cancels a run, the next upload waits until the stopped fetch has ended', async () => {
  let fetchWinding = false;
  let runs = 0;
  let pendingFetch = null;   // the first run's fetch: what it calls once it has ended
  let windDown = null;
  const layer = layerOver(standIn({
    processProcedure(envelope, callback) {
      runs += 1;
      // An upload meeting the stopped fetch's last exchange fails.
      const uploaded = !fetchWinding;
      setImmediate(() => callback(uploaded, false));
      return true;
    },
    getLuaOutputAndState(callback, ended) {
      // The first run's fetch waits until it is stopped; later ones answer.
      if (runs > 1) setImmediate(() => callback('SEALED', 0));
      else pendingFetch = ended;
      return true;
    },
    terminateLua(done) {
      // As the addon: the stopped fetch may still be in its last exchange,
      // however long that takes, and says when it has ended.
      fetchWinding = true;
      const ended = pendingFetch;
      windDown = () => { fetchWinding = false; ended(); };
      setImmediate(done, true);
      return true;
    },
  }));
  const box = await layer.connect('KSTRFAKE0005');
  const first = box.run('first');
  while (pendingFetch === null) await sleep(1);
  assert.strictEqual(await box.stop(), true);
  assert.strictEqual((await rejection(first, layer)).code, 'ECANCELED');
  const second = box.run('second');
  // Longer than any fixed grace the layer could have taken for it.
  await sleep(700);
  assert.strictEqual(runs, 1);
  windDown();
  assert.strictEqual(await second, 'SEALED');
});

test('stop and close while an update runs send the box nothing', async () => {
  const { plugged, box } = await connected();
  const image = sim.image({ version: 14, size: 16 * 1024 });
  const update = box.update({ firmware: sim.seal(plugged.key, image), firmwareSize: image.length,
    firmwareVersion: 14 });
  // Once the box has restarted into its bootloader, the update's thread
  // mostly sleeps while it checks that the box stays: a stop would get through.
  const restarted = Date.now() + 15000;
  while (!plugged.requests().some((r) => r.report[1] === REBOOT_COMMAND) && Date.now() < restarted) {
    await sleep(5);
  }
  await sleep(1000);
  assert.strictEqual(await box.stop(), false);
  assert.strictEqual(await box.close(), false);
  await update;
  assert.strictEqual(terminations(plugged), 0);
  assert.strictEqual(plugged.state().firmwareVersion, 14);
  assert.strictEqual(await box.close(), true);
});

test('asking for the state while a live script uploads disturbs neither', async () => {
  // A millisecond a report and some 320 chunks: the upload takes a while,
  // and the state is asked every millisecond throughout.
  const { plugged, box, seal } = await connected({ latencyMs: 1 });
  const asked = [];
  const poll = setInterval(() => box.state().then((s) => asked.push([s, plugged.state().scriptRunning])), 1);
  let text;
  try {
    text = await within(30000, collect(box.live(seal(`-- ${'padding '.repeat(2000)}\nprint("live")`), { delayMs: 20 })),
      'the live script');
  } finally {
    clearInterval(poll);
  }
  assert.strictEqual(text, 'live\n');
  // While the upload is under way the answer is 423, and the box is not
  // asked: no status query comes between its chunks.
  const sent = plugged.requests().map((r) => r.report[1]);
  const chunks = sent.filter((c) => c === RUN_LUA_COMMAND).length;
  assert.ok(chunks > 300, `${chunks} chunks`);
  assert.deepStrictEqual(sent.slice(sent.indexOf(RUN_LUA_COMMAND), sent.lastIndexOf(RUN_LUA_COMMAND) + 1)
    .filter((c) => c !== RUN_LUA_COMMAND), []);
  assert.ok(asked.some(([s, running]) => s === 423 && !running), JSON.stringify(asked.slice(0, 5)));
  assert.strictEqual(await box.state(), 200);
  const result = await box.run(seal('print("after")'));
  assert.strictEqual(sim.open(plugged.key, result).toString(), 'after\n');
  await box.close();
});

test('while a live script uploads, state() and versions() leave the box alone; a failed upload is followed by a stop', async () => {
  let finishUpload = null;
  let asked = 0;
  let locked = false;
  let stops = 0;
  const layer = layerOver(standIn({
    processProcedure(envelope, callback) {
      locked = true;
      finishUpload = callback;
      return true;
    },
    getState: () => {
      if (finishUpload !== null) asked += 1;
      return locked ? 423 : 200;
    },
    getFirmwareVersion: () => {
      asked += 1;
      return 'bl:3;fw:12;';
    },
    terminateLua(done) {
      stops += 1;
      locked = false;
      setImmediate(done, true);
      return true;
    },
  }));
  const box = await layer.connect('KSTRFAKE0006');
  const live = box.live('envelope').next();
  while (finishUpload === null) await sleep(1);
  // Any exchange now could meet a chunk and fail the upload.
  assert.strictEqual(await box.state(), 423);
  assert.strictEqual((await rejection(box.versions(), layer)).code, 'EBUSY');
  assert.strictEqual(asked, 0);
  // A chunk that met another exchange: the upload failed and the device
  // stays locked. As after a failed run, a stop unlocks it.
  finishUpload(false, false);
  assert.strictEqual((await rejection(live, layer)).code, 'EUPLOAD');
  assert.deepStrictEqual([stops, locked], [1, false]);
  assert.strictEqual(await box.state(), 200);
});

test('update refuses what would do nothing, or not what was asked, before anything reaches the box', async () => {
  const { plugged, box, seal } = await connected({ firmwareVersion: 12 });
  const image = seal(sim.image({ version: 13, size: 4096 }));
  plugged.clearRequests();
  for (const images of [
    undefined, {}, { firmwareVersion: 13 }, { firmware: '', firmwareSize: 0 },
    { firmwareImage: image, firmwareSize: 4096, firmwareVersion: 13 },
    { firmware: image, firmwareSize: 4096, firmwareVersion: 13, bootloader: image },
  ]) {
    const error = await rejection(box.update(images));
    assert.deepStrictEqual([error.code, error.constructor], ['EINVAL', TypeError], JSON.stringify(images));
  }
  assert.deepStrictEqual(plugged.requests(), []);
  assert.strictEqual(plugged.state().firmwareVersion, 12);
  // Nothing was claimed: the same box updates.
  await box.update({ firmware: image, firmwareSize: 4096, firmwareVersion: 13 });
  assert.strictEqual(plugged.state().firmwareVersion, 13);
  await box.close();
});

test('versions of a box that stopped answering are those that could not be read', async () => {
  const { plugged, box } = await connected({ firmwareVersion: 21, bootLoaderVersion: 5 });
  assert.deepStrictEqual(await box.versions(), { bootLoader: 5, firmware: 21 });
  plugged.unplug();
  assert.strictEqual(await box.state(), 37);
  assert.deepStrictEqual(await box.versions(), { bootLoader: -2, firmware: -2 });
  assert.strictEqual(await box.close(), true);
});

test('rejections say what happened: permissions, a box this program holds, a close, what is under way', async () => {
  const rules = path.join(__dirname, '..', 'udev', '70-kestrin.rules');
  assert.ok(fs.existsSync(rules));
  const locked = sim.plug({ serial: 'KSTRPERM0001' });
  locked.setAccessible(false);
  const denied = await rejection(kestrin.connect('KSTRPERM0001'));
  assert.deepStrictEqual([denied.code, denied.result], ['ENOSERIAL', 1]);
  assert.match(denied.message, /may not open/);
  assert.ok(denied.message.includes(rules), denied.message);

  const elsewhere = sim.plug({ serial: 'KSTRHELD0001' });
  elsewhere.setOpenable(false);
  const other = await rejection(kestrin.connect('KSTRHELD0001'));
  assert.deepStrictEqual([other.code, other.result], ['EOPEN', 2]);
  assert.match(other.message, /another program/);
  elsewhere.setOpenable(true);

  const { box, seal } = await connected({ serial: 'KSTRHELD0002' });
  const here = await rejection(kestrin.connect('KSTRHELD0002'));
  assert.deepStrictEqual([here.code, here.result], ['EOPEN', 2]);
  assert.match(here.message, /this program holds it open itself/);
  assert.doesNotMatch(here.message, /another program/);

  const endless = seal('while true do print("tick") sleep(100) end');
  const live = box.live(endless);
  await live.next();
  const busy = await rejection(box.run(seal('print(1)')));
  assert.strictEqual(busy.code, 'EBUSY');
  assert.match(busy.message, /a live script under way/);
  await box.stop();
  await live.return();

  const stopped = box.run(seal('while true do sleep(50) end'));
  await sleep(400);
  await box.stop();
  assert.match((await rejection(stopped)).message, /stopped/);
  const closed = box.run(seal('while true do sleep(50) end'));
  await sleep(400);
  assert.strictEqual(await box.close(), true);
  const cancelled = await rejection(closed);
  assert.strictEqual(cancelled.code, 'ECANCELED');
  assert.match(cancelled.message, /closed/);
  assert.doesNotMatch(cancelled.message, /stopped/);
  // Closed: the box is this program's no more.
  assert.strictEqual(await (await kestrin.connect('KSTRHELD0002')).close(), true);
});
