'use strict';
// kestrin/sim's virtual time: the boxes, the addon's waits and the promise
// layer's timers on one virtual clock, so that what takes seconds of the
// box's time (restarts, a busy box's key fetch, a wait for an idle box)
// takes milliseconds of ours, with the same outcome and the same spacing of
// the box's requests as in real time.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { sim, CMD, addonPath, requestTimes, assertSpacing, inChild } = require('./helpers');

const time = sim.useVirtualTime();
const kestrin = require('kestrin/promises');

test.afterEach(() => sim.reset());

// Runs `body`; the virtual time it took, in ms.
async function timed(body) {
  const virtual = time.elapsedMs();
  const value = await body();
  return { value, virtualMs: time.elapsedMs() - virtual };
}

test('an update through the promise layer: its restarts pass in virtual time', { timeout: 30000 }, async () => {
  const plugged = sim.plug({ serial: 'KSTRVIRTUAL1', firmwareVersion: 12, bootLoaderVersion: 3 });
  const firmware = sim.image({ version: 20, size: 6000 });
  const bootLoader = sim.image({ version: 6, size: 2500 });
  const phases = [];
  const { value: versions, virtualMs } = await timed(async () => {
    const box = await kestrin.connect('KSTRVIRTUAL1');
    await box.update({
      firmware: sim.seal(plugged.key, firmware), firmwareSize: firmware.length, firmwareVersion: 20,
      bootLoader: sim.seal(plugged.key, bootLoader), bootLoaderSize: bootLoader.length, bootLoaderVersion: 6,
    }, { onProgress: ({ step, phase }) => phases.push(`${step}:${phase}`) });
    const after = await box.versions();
    await box.close();
    return after;
  });
  assert.deepEqual(versions, { bootLoader: 6, firmware: 20 });
  assert.deepEqual([...new Set(phases)], ['bootloader:writing', 'bootloader:restarting', 'bootloader:reconnecting',
    'firmware:writing', 'firmware:restarting', 'firmware:reconnecting']);
  // Two restarts, each waited out (500 ms of settling, then the reconnection's waits).
  const reboots = requestTimes(plugged, CMD.reboot).concat(requestTimes(plugged, CMD.bootFirmware));
  assert.equal(reboots.length, 2);
  // Seconds of the box's time (bench/virtual_time.js prints the wall time).
  assert.ok(virtualMs >= 3000, `${virtualMs} ms of virtual time`);
});

test('a busy box refuses its key for 5.4 s of virtual time, 200 ms between asks', { timeout: 30000 }, async () => {
  const plugged = sim.plug({ serial: 'KSTRVIRTUAL2' });
  plugged.fault({ forcedBusy: true });
  const { value: code, virtualMs } = await timed(
    () => kestrin.connect('KSTRVIRTUAL2').then(() => 'connected', (error) => error.code));
  assert.equal(code, 'ENOKEY');
  assert.ok(virtualMs >= 5000, `${virtualMs} ms of virtual time`);
  assertSpacing(requestTimes(plugged, CMD.key), 199, 'key request');
});

test("the promise layer's own waits follow virtual time: a run waits for a busy box", { timeout: 30000 }, async () => {
  const plugged = sim.plug({ serial: 'KSTRVIRTUAL3' });
  const box = await kestrin.connect('KSTRVIRTUAL3');
  // Busy for its next 8 status replies: run() looks every 100 ms (its
  // timers) until the box is idle, 2.2 s at most.
  plugged.fault({ busyCount: 8 });
  plugged.clearRequests();
  const { value: output, virtualMs } = await timed(() => box.run(sim.seal(plugged.key, 'print("after")')));
  assert.equal(sim.open(plugged.key, output).toString(), 'after\n');
  assert.ok(virtualMs >= 300, `${virtualMs} ms of virtual time`);
  // Each look (two status replies) 100 ms of the box's time after the last.
  const polls = requestTimes(plugged, CMD.status);
  const gaps = polls.slice(1).map((at, i) => at - polls[i]);
  assert.ok(gaps.filter((gap) => gap >= 99).length >= 3, `gaps ${gaps}`);
  assert.ok(gaps.every((gap) => gap < 1 || gap >= 99), `gaps ${gaps}`);
  await box.close();
});

test('timeoutMs counts virtual time: a busy box\'s connect times out at 1 s, not after its 5.4 s', { timeout: 30000 }, async () => {
  const cases = [
    // Time stands still from the time-out until its turn of JavaScript has
    // ended, the key fetch's next ask (200 ms on) still to come.
    { timeoutMs: 1000, code: 'ETIMEDOUT', atLeastMs: 1000, belowMs: 1200 },
    // Longer than the connect: it ends first, with its own answer.
    { timeoutMs: 10000, code: 'ENOKEY', atLeastMs: 5000, belowMs: 10000 },
  ];
  for (const [i, c] of cases.entries()) {
    const plugged = sim.plug({ serial: `KSTRVIRTTO${i}0` });
    plugged.fault({ forcedBusy: true });
    const { value: code, virtualMs } = await timed(() => kestrin.connect(plugged.serial, { timeoutMs: c.timeoutMs })
      .then(() => 'connected', (error) => error.code));
    assert.equal(code, c.code, `timeoutMs ${c.timeoutMs}`);
    assert.ok(virtualMs >= c.atLeastMs && virtualMs < c.belowMs, `${virtualMs} ms of virtual time`);
    // The key fetch the time-out gave up on still ends, and lets the box go.
    const free = await kestrin.connect(plugged.serial, { timeoutMs: 60000 }).then(() => 'connected', (error) => error.code);
    assert.equal(free, 'ENOKEY', 'the box was let go of');
    sim.reset();
  }
});

test('a cleared timer of the promise layer no longer moves virtual time', async () => {
  const timers = globalThis[Symbol.for('kestrin.timers')];
  let fired = false;
  const { virtualMs } = await timed(() => {
    // Cleared in the turn that set it, and cleared from a later turn.
    timers.clearTimeout(timers.setTimeout(() => { fired = true; }, 10000));
    const later = timers.setTimeout(() => { fired = true; }, 10000);
    return new Promise((resolve) => setImmediate(resolve)).then(() => {
      timers.clearTimeout(later);
      return time.sleep(100);
    });
  });
  assert.ok(virtualMs >= 100 && virtualMs < 1000, `${virtualMs} ms of virtual time`);
  await time.sleep(20000);
  assert.equal(fired, false);
});

test('the promise layer\'s timers fire in the order of their deadlines, more of them than the pool has threads', async () => {
  const timers = globalThis[Symbol.for('kestrin.timers')];
  const fired = [];
  const { virtualMs } = await timed(() => Promise.all(Array.from({ length: 12 }, (_, i) => 11 - i).map((i) =>
    new Promise((resolve) => {
      timers.setTimeout(() => {
        fired.push(i);
        resolve();
      }, 100 * (i + 1));
    }))));
  assert.deepEqual(fired, Array.from({ length: 12 }, (_, i) => i));
  assert.ok(virtualMs >= 1200 && virtualMs < 1300, `${virtualMs} ms of virtual time`);
});

test('a live script that prints once spans its poll, not the poll\'s 10 s guard', { timeout: 30000 }, async () => {
  const plugged = sim.plug({ serial: 'KSTRVIRTUAL6' });
  const box = await kestrin.connect('KSTRVIRTUAL6');
  for (const delayMs of [100, 0]) {
    const lines = [];
    const { virtualMs } = await timed(async () => {
      for await (const text of box.live(sim.seal(plugged.key, 'print("once")'), { delayMs })) lines.push(text);
    });
    assert.equal(lines.join(''), 'once\n');
    assert.ok(virtualMs < 1000, `delay ${delayMs}: ${virtualMs} ms of virtual time`);
  }
  await box.close();
});

test('a live script under virtual time yields its lines at its own pace', { timeout: 30000 }, async () => {
  const plugged = sim.plug({ serial: 'KSTRVIRTUAL4' });
  const box = await kestrin.connect('KSTRVIRTUAL4');
  const lines = [];
  const { virtualMs } = await timed(async () => {
    for await (const text of box.live(sim.seal(plugged.key, 'for i = 1, 3 do print("tick " .. i) sleep(1000) end'))) {
      lines.push(text);
    }
  });
  assert.equal(lines.join(''), 'tick 1\ntick 2\ntick 3\n');
  assert.ok(virtualMs >= 3000, `${virtualMs} ms of virtual time`);
  await box.close();
});

test("sleep(ms) moves the boxes' clock on by ms", async () => {
  const before = sim.now();
  await time.sleep(2500);
  assert.ok(sim.now() - before >= 2500);
  assert.equal(sim.useVirtualTime(), time, 'the same handle');
  assert.throws(() => time.sleep(-1), TypeError);
});

test('virtual time is refused once boxes are plugged, and is off unless chosen', { timeout: 30000 }, () => {
  const result = inChild(`
    const { sim } = helpers;
    sim.plug({ serial: 'KSTRVIRTUAL5' });
    let message = '';
    try { sim.useVirtualTime(); } catch (error) { message = error.message; }
    // The box's stretch read inside the wall clock's, so that it cannot be the longer on a slow machine.
    const wall = performance.now();
    const before = sim.now();
    helpers.blockFor(300);
    const box = sim.now() - before;
    report({ message, box, wall: performance.now() - wall });
  `, { prelude: "const { performance } = require('node:perf_hooks');" });
  assert.match(result.message, /boxes are plugged/);
  // Still real time: the box's clock saw the wall clock's 300 ms.
  assert.ok(result.box >= 299 && result.box <= result.wall + 1, JSON.stringify(result));
});

test('only the attached virtual box offers another clock: the addon carries none but the real one', () => {
  assert.doesNotMatch(execFileSync('nm', ['-C', addonPath], { encoding: 'utf8' }), /VirtualClock/);
});
