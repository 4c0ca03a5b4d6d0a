'use strict';
// The { signal, timeoutMs } options of the promise layer, through the real
// addon against virtual boxes: what an abort or a time-out rejects with,
// what it leaves on the box (no script running, nothing locked, no box
// held), and that a call settled keeps nothing on the signal.
const test = require('node:test');
const assert = require('node:assert');
const { getEventListeners } = require('node:events');
const sim = require('../sim');
const kestrin = require('../lib/promises');
const codes = require('../lib/codes');
const { CMD, requestSeen, inChild } = require('./helpers');

const { KestrinError, KestrinAbortError } = kestrin;
const ENDLESS = 'while true do sleep(20) end';

let boxes = 0;
async function connected(options = {}) {
  boxes += 1;
  const serial = `KABRT${String(boxes).padStart(7, '0')}`;
  const plugged = sim.plug({ ...options, serial });
  const box = await kestrin.connect(serial);
  plugged.clearRequests();
  return { plugged, box, serial, seal: (lua) => sim.seal(plugged.key, lua) };
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  return assert.fail('expected a rejection');
}

// An abort's rejection, as Node's own AbortError, of the layer's class.
function assertAborted(error, reason) {
  assert.ok(error instanceof KestrinAbortError, `${error} is a KestrinAbortError`);
  assert.ok(error instanceof KestrinError);
  assert.deepStrictEqual([error.name, error.code, error.cause], ['AbortError', 'ABORT_ERR', reason]);
}

function assertTimedOut(error) {
  assert.ok(error instanceof KestrinError, `${error} is a KestrinError`);
  assert.ok(!(error instanceof KestrinAbortError));
  assert.deepStrictEqual([error.name, error.code], ['KestrinError', 'ETIMEDOUT']);
}

const terminations = (plugged) => plugged.requests().filter((r) => r.report[1] === CMD.terminate).length;

// Resolves once `condition()` holds (looked at every few milliseconds; the
// test's own time-out ends a wait that never ends).
async function until(condition) {
  while (!condition()) await new Promise((resolve) => setTimeout(resolve, 2));
}

test.afterEach(() => sim.reset());

// Every call that talks to a box, with `options` as its options.
function everyCall(box, seal, serial) {
  return {
    list: (options) => kestrin.list(options),
    connect: (options) => kestrin.connect(serial, options),
    state: (options) => box.state(options),
    versions: (options) => box.versions(options),
    run: (options) => box.run(seal('print(1)'), options),
    live: (options) => box.live(seal('print(1)'), options).next(),
    stop: (options) => box.stop(options),
    update: (options) => box.update({ firmware: seal('image'), firmwareSize: 5 }, options),
    close: (options) => box.close(options),
  };
}

test('options are checked like the other arguments, before anything reaches the box', async () => {
  const { plugged, box, seal } = await connected();
  const calls = everyCall(box, seal, 'KABRTOTHER01');
  for (const [options, type] of [
    [null, TypeError], [5, TypeError], ['fast', TypeError],
    [{ signal: {} }, TypeError], [{ signal: 'abort' }, TypeError], [{ signal: new AbortController() }, TypeError],
    [{ timeoutMs: '100' }, TypeError], [{ timeoutMs: 0 }, RangeError], [{ timeoutMs: -5 }, RangeError],
    [{ timeoutMs: 1.5 }, RangeError], [{ timeoutMs: NaN }, RangeError], [{ timeoutMs: 2 ** 31 }, RangeError],
    // A misspelt option would otherwise be ignored without a word.
    [{ timeout: 100 }, TypeError], [{ abortSignal: AbortSignal.abort() }, TypeError],
  ]) {
    for (const [name, call] of Object.entries(calls)) {
      const error = await rejection(call(options));
      assert.deepStrictEqual([error.code, error.constructor], ['EINVAL', type], `${name}(${JSON.stringify(options)})`);
    }
  }
  assert.strictEqual((await rejection(box.update({ firmware: seal('x'), firmwareSize: 1 },
    { onProgress: 'yes' }))).code, 'EINVAL');
  assert.deepStrictEqual(plugged.requests(), []);
  // None of them claimed the box or changed it.
  assert.strictEqual(sim.open(plugged.key, await box.run(seal('print("free")'))).toString(), 'free\n');
  assert.strictEqual(await box.close({ timeoutMs: 60000 }), true);
});

test('a signal aborted before the call rejects at once, and nothing reaches the box', async () => {
  const { plugged, box, seal, serial } = await connected();
  await box.close();
  const again = await kestrin.connect(serial);
  plugged.clearRequests();
  const calls = everyCall(again, seal, serial);
  for (const reason of [undefined, 'given up', new Error('the user left')]) {
    const controller = new AbortController();
    controller.abort(reason);
    for (const [name, call] of Object.entries(calls)) {
      const error = await rejection(call({ signal: controller.signal }));
      assertAborted(error, controller.signal.reason);
      // A time-out besides changes nothing.
      assertAborted(await rejection(call({ signal: controller.signal, timeoutMs: 1 })), controller.signal.reason);
      assert.deepStrictEqual(plugged.requests(), [], name);
    }
  }
  assert.strictEqual(await again.close(), true);
});

test('an aborted run stops the script first, and the box stays usable', async () => {
  const { plugged, box, seal } = await connected();
  for (const [what, options, abort, check] of [
    ['signal', (controller) => ({ signal: controller.signal }), (controller) => controller.abort('enough'),
      (error) => assertAborted(error, 'enough')],
    ['signal and time-out', (controller) => ({ signal: controller.signal, timeoutMs: 2147483647 }),
      (controller) => controller.abort('enough'), (error) => assertAborted(error, 'enough')],
    // Whenever the time is up (before the upload on a slow machine), no
    // script is left running.
    ['time-out', () => ({ timeoutMs: 300 }), null, assertTimedOut],
  ]) {
    plugged.clearRequests();
    const controller = new AbortController();
    const run = rejection(box.run(seal(ENDLESS), options(controller)));
    if (abort !== null) {
      await until(() => plugged.state().scriptRunning);
      abort(controller);
    }
    check(await run);
    // Settled only once the script was stopped.
    assert.strictEqual(plugged.state().scriptRunning, false, what);
    if (abort !== null) assert.ok(terminations(plugged) >= 1, what);
    assert.strictEqual(await box.state(), 200, what);
  }
  assert.strictEqual(sim.open(plugged.key, await box.run(seal('print("next")'))).toString(), 'next\n');
  await box.close();
});

test('a run aborted while it waits for a busy box rejects at once, and nothing is uploaded', async () => {
  const { plugged, box, seal } = await connected();
  plugged.fault({ forcedBusy: true });
  const controller = new AbortController();
  const run = box.run(seal('print(1)'), { signal: controller.signal });
  assert.ok(await requestSeen(plugged, CMD.status), 'the wait for an idle box began');
  controller.abort();
  assertAborted(await rejection(run), controller.signal.reason);
  plugged.clearFaults();
  assert.strictEqual(plugged.requests().filter((r) => r.report[1] === CMD.runLua).length, 0);
  // The claim is given back at once.
  assert.strictEqual(sim.open(plugged.key, await box.run(seal('print("now")'))).toString(), 'now\n');
  await box.close();
});

test('an abort during the upload stops the script the upload may have started', async () => {
  // Slow reports and a long script keep the upload going for a while.
  const { plugged, box, seal } = await connected({ latencyMs: 5 });
  const script = `-- ${'padding '.repeat(300)}\n${ENDLESS}`;
  const controller = new AbortController();
  const run = box.run(seal(script), { signal: controller.signal });
  assert.ok(await requestSeen(plugged, CMD.runLua), 'the upload began');
  controller.abort();
  assertAborted(await rejection(run), controller.signal.reason);
  assert.strictEqual(plugged.state().scriptRunning, false);
  assert.strictEqual(await box.state(), 200);
  await box.close();
});

test('an abort handler that throws loses no other call\'s abort: a run on another box sharing the signal is stopped', () => {
  // The update's onProgress throws at its 'abort-refused' report: as from an
  // event listener, an uncaught exception, in a process of its own.
  const result = inChild(`
    const { sim, nextSerial, CMD, requestSeen, sleep } = helpers;
    const kestrin = require(require('node:path').join(helpers.root, 'lib', 'promises'));
    const thrown = [];
    process.on('uncaughtException', (error) => thrown.push(error.message));
    // Each block commit keeps the box busy for 3 s: the update is still on
    // when the abort comes.
    const updated = sim.plug({ serial: nextSerial(), firmwareVersion: 12, flashMs: 3000 });
    const running = sim.plug({ serial: nextSerial() });
    const updating = await kestrin.connect(updated.serial);
    const runner = await kestrin.connect(running.serial);
    const image = sim.image({ version: 14, size: 4096 });
    const controller = new AbortController();
    const update = updating.update(
      { firmware: sim.seal(updated.key, image), firmwareSize: image.length, firmwareVersion: 14 },
      { signal: controller.signal, onProgress: (report) => {
        if (report.phase === 'abort-refused') throw new Error('onProgress failed');
      } });
    // Handed over first, so its handler comes first on the signal.
    await requestSeen(updated, CMD.bootMode);
    const run = runner.run(sim.seal(running.key, Buffer.from('while true do sleep(20) end')),
      { signal: controller.signal });
    while (!running.state().scriptRunning) await sleep(5);
    controller.abort('enough');
    // Without its abort the run would never end: 20 s is far beyond its stop.
    const outcome = await Promise.race([run.then(() => 'resolved', (error) => error.code),
      sleep(20000).then(() => 'still pending')]);
    const scriptRunning = running.state().scriptRunning;
    await update.catch(() => {});
    report({ outcome, scriptRunning, thrown });
  `, { name: 'throwing abort handler' });
  assert.deepStrictEqual(result, { outcome: 'ABORT_ERR', scriptRunning: false, thrown: ['onProgress failed'] });
});

test('a live iteration aborted during its upload rejects only once the stop has ended', async () => {
  // Slow reports and a long script keep the upload going for a while.
  const { plugged, box, seal } = await connected({ latencyMs: 5 });
  const script = `-- ${'padding '.repeat(300)}\n${ENDLESS}`;
  const controller = new AbortController();
  const iterator = box.live(seal(script), { signal: controller.signal });
  const step = rejection(iterator.next());
  assert.ok(await requestSeen(plugged, CMD.runLua), 'the upload began');
  // The stop's look for an idle box is answered 300 ms late.
  plugged.fault({ latencyMs: 5, delayCommand: CMD.status, delayMs: 300 });
  controller.abort('enough');
  assertAborted(await step, 'enough');
  const settledAt = sim.now();
  // New work waits for every stop made: once a run has its result, each stop
  // request and the look that ended its stop are in the log.
  assert.strictEqual(sim.open(plugged.key, await box.run(seal('print("after")'))).toString(), 'after\n');
  const requests = plugged.requests();
  const ended = [];
  requests.forEach((r, i) => {
    if (r.report[1] !== CMD.terminate) return;
    const look = requests.slice(i + 1).find((next) => next.report[1] === CMD.status);
    ended.push(look === undefined ? Infinity : look.at + 300);
  });
  assert.ok(ended.length >= 1, 'the abort stopped the script');
  for (const end of ended) assert.ok(end <= settledAt, `settled ${end - settledAt} ms before a stop ended`);
  plugged.clearFaults();
  assert.strictEqual(plugged.state().scriptRunning, false);
  assert.strictEqual(await box.state(), 200);
  await box.close();
});

test('an aborted live iteration stops the script first: while a poll waits, and while the caller holds it', async () => {
  const { plugged, box, seal } = await connected();
  const lua = 'local i = 0 while true do i = i + 1 print(i) sleep(20) end';
  for (const holding of [false, true]) {
    const controller = new AbortController();
    const iterator = box.live(seal(lua), { delayMs: holding ? 0 : 200, signal: controller.signal });
    assert.strictEqual((await iterator.next()).done, false);
    plugged.clearRequests();
    let step;
    if (holding) {
      // Between two steps the abort stops the script without waiting for
      // the caller to ask for the next one.
      controller.abort('held');
      await until(() => !plugged.state().scriptRunning);
      step = iterator.next();
    } else {
      step = iterator.next();   // a poll waits its 200 ms
      controller.abort('held');
    }
    assertAborted(await rejection(step), 'held');
    assert.strictEqual(plugged.state().scriptRunning, false);
    assert.ok(terminations(plugged) >= 1);
    assert.deepStrictEqual(await iterator.next(), { done: true, value: undefined });
    assert.strictEqual(await box.state(), 200);
  }
  // A time-out bounds the whole iteration.
  const error = await rejection((async () => {
    for await (const text of box.live(seal(lua), { delayMs: 0, timeoutMs: 300 })) void text;
  })());
  assertTimedOut(error);
  assert.strictEqual(plugged.state().scriptRunning, false);
  const text = [];
  for await (const chunk of box.live(seal('print("again")'))) text.push(chunk);
  assert.deepStrictEqual(text, ['again\n']);
  await box.close();
});

test('an aborted connect lets go of the box, and the next connect finds it free', async () => {
  for (const [what, fault, sign] of [
    // The key fetch is slow and then succeeds: the connection is let go of.
    ['slow key', { delayCommand: CMD.key, delayMs: 400 }, CMD.key],
    // The box stays busy: the key fetch waits for it, then gives up.
    ['busy box', { forcedBusy: true }, CMD.status],
  ]) {
    boxes += 1;
    const serial = `KABRT${String(boxes).padStart(7, '0')}`;
    const plugged = sim.plug({ serial });
    plugged.fault(fault);
    const controller = new AbortController();
    const connecting = rejection(kestrin.connect(serial, { signal: controller.signal }));
    assert.ok(await requestSeen(plugged, sign), what);
    controller.abort();
    assertAborted(await connecting, controller.signal.reason);
    plugged.clearFaults();
    // It waits for the aborted connection to let go of the box.
    const box = await kestrin.connect(serial);
    assert.strictEqual(await box.state(), 200, what);
    assert.strictEqual(await box.close(), true, what);
    assert.deepStrictEqual((await kestrin.list()).filter((entry) => entry.serial === serial),
      [{ serial, type: 2, inUse: false }], what);
  }
});

test('an aborted query, stop or close settles at once; the addon ends it, and the box answers the next', async () => {
  const { plugged, box, seal } = await connected();
  for (const [what, call, command, answer] of [
    ['state', (options) => box.state(options), CMD.status, 200],
    ['versions', (options) => box.versions(options), CMD.status, { bootLoader: 3, firmware: 12 }],
    ['list', (options) => kestrin.list(options), null, [{ serial: box.serial, type: 2, inUse: true }]],
    ['stop', (options) => box.stop(options), CMD.terminate, true],
  ]) {
    if (command !== null) plugged.fault({ delayCommand: command, delayMs: 300 });
    plugged.clearRequests();
    const controller = new AbortController();
    const settled = call({ signal: controller.signal });
    if (command !== null) assert.ok(await requestSeen(plugged, command), what);
    controller.abort(what);
    assertAborted(await rejection(settled), what);
    plugged.clearFaults();
    assert.deepStrictEqual(await call(), answer, what);
  }
  // A close aborted goes on; the next close shares it.
  const controller = new AbortController();
  const run = box.run(seal(ENDLESS));
  await until(() => plugged.state().scriptRunning);
  const closing = box.close({ signal: controller.signal });
  controller.abort();
  assertAborted(await rejection(closing), controller.signal.reason);
  assert.strictEqual(await box.close(), true);
  assert.strictEqual((await rejection(run)).code, 'ECANCELED');
  assert.strictEqual(plugged.state().scriptRunning, false);
});

test('an update is cancelled until it is handed over, and afterwards the abort is refused', async () => {
  const { plugged, box } = await connected({ firmwareVersion: 12 });
  const image = sim.image({ version: 14, size: 4096 });
  const images = { firmware: sim.seal(plugged.key, image), firmwareSize: image.length, firmwareVersion: 14 };
  // Before: the box had stopped answering, and the status query that finds
  // out is slow; nothing of the update reaches the box.
  plugged.fault({ delayCommand: CMD.status, delayMs: 400 });
  const early = new AbortController();
  const cancelled = box.update(images, { signal: early.signal });
  assert.ok(await requestSeen(plugged, CMD.status));
  early.abort('not now');
  assertAborted(await rejection(cancelled), 'not now');
  plugged.clearFaults();
  assert.strictEqual(await box.state(), 200);
  assert.deepStrictEqual(plugged.requests().filter((r) => r.report[1] !== CMD.status), []);
  // After: refused with one report, and the update runs to its end.
  plugged.clearRequests();
  const reports = [];
  const late = new AbortController();
  const updating = box.update(images, { signal: late.signal, onProgress: (report) => reports.push(report) });
  assert.ok(await requestSeen(plugged, CMD.bootMode), 'the update changes the box');
  late.abort('too late');
  assert.deepStrictEqual(reports.filter((report) => report.phase === 'abort-refused').length, 1);
  const refused = reports.find((report) => report.phase === 'abort-refused');
  assert.strictEqual(refused.step, 'firmware');
  for (const key of ['block', 'blocks', 'percent']) assert.strictEqual(typeof refused[key], 'number', key);
  assert.strictEqual(await updating, undefined);
  assert.strictEqual(plugged.state().firmwareVersion, 14);
  // Without onProgress the abort is refused all the same, and the update's
  // own result settles it.
  plugged.clearRequests();
  const again = new AbortController();
  const mismatch = rejection(box.update({ ...images, firmwareVersion: 15 }, { signal: again.signal }));
  assert.ok(await requestSeen(plugged, CMD.bootMode));
  again.abort();
  const error = await mismatch;
  assert.deepStrictEqual([error.code, error.result], ['EVERSION', 200]);
  assert.strictEqual(plugged.state().firmwareVersion, 14);
  // A time-out before the update is handed over cancels it.
  plugged.fault({ delayCommand: CMD.status, delayMs: 400 });
  plugged.clearRequests();
  assertTimedOut(await rejection(box.update({ ...images, firmwareVersion: 16 }, { timeoutMs: 1 })));
  plugged.clearFaults();
  assert.deepStrictEqual(plugged.requests().filter((r) => r.report[1] !== CMD.status), []);
  await box.close();
});

test('a signal shared by many calls keeps no listener of the calls that settled', async () => {
  const { plugged, box, seal } = await connected();
  const controller = new AbortController();
  const { signal } = controller;
  await Promise.all(Array.from({ length: 200 }, () => box.state({ signal })));
  for (let i = 0; i < 5; i += 1) await box.run(seal('print(1)'), { signal });
  for await (const text of box.live(seal('print(1)'), { signal })) void text;
  await box.versions({ signal });
  await kestrin.list({ signal });
  assert.strictEqual(getEventListeners(signal, 'abort').length, 0);
  // Settled calls do nothing when it aborts later.
  controller.abort();
  assert.strictEqual(await box.state(), 200);
  assert.strictEqual(terminations(plugged), 0);
  await box.close();
});

test('a long-lived signal with timeoutMs holds nothing of 100,000 calls that settled', () => {
  // Each call's time-out and its watch of the signal must go with the call:
  // a join of the two signals left ~60 bytes per call on the caller's signal
  // on Node 20 (far more on later lines), 6 MB here; the bound is a third of that.
  const result = inChild(`
    const { getEventListeners } = require('node:events');
    const kestrin = require(require('node:path').join(helpers.root, 'lib', 'promises'));
    helpers.sim.plug({ serial: helpers.nextSerial() });
    const controller = new AbortController();
    const { signal } = controller;
    const calls = async (count) => {
      for (let done = 0; done < count; done += 100) {
        await Promise.all(Array.from({ length: 100 }, () => kestrin.list({ signal, timeoutMs: 2147483647 })));
      }
    };
    await calls(2000);
    await helpers.collectGarbage();
    const before = process.memoryUsage().heapUsed;
    await calls(100000);
    await helpers.collectGarbage();
    const grownBytes = process.memoryUsage().heapUsed - before;
    const listeners = getEventListeners(signal, 'abort').length;
    controller.abort();
    report({ grownBytes, listeners, later: await kestrin.list({ signal }).catch((error) => error.code) });
  `, { flags: ['--expose-gc'] });
  assert.ok(result.grownBytes < 2e6, `the heap grew by ${result.grownBytes} bytes`);
  assert.strictEqual(result.listeners, 0);
  assert.strictEqual(result.later, 'ABORT_ERR');
});

test('watchers share the layer\'s one listener on a signal: no warning at twenty, all closed by its abort', async () => {
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning.name);
  process.on('warning', onWarning);
  const { box } = await connected();
  const watchers = [];
  try {
    const controller = new AbortController();
    const { signal } = controller;
    // Calls wait on the same listener as the watchers.
    const pending = Array.from({ length: 5 }, () => box.state({ signal }));
    for (let i = 0; i < 20; i += 1) watchers.push(kestrin.watch({ signal }));
    assert.strictEqual(getEventListeners(signal, 'abort').length, 1);
    // One watcher closed by itself leaves the others on the listener.
    watchers[0].close();
    assert.strictEqual(getEventListeners(signal, 'abort').length, 1);
    const closes = watchers.slice(1).map((watcher) => new Promise((resolve) => watcher.once('close', resolve)));
    controller.abort();
    await Promise.all(closes);
    assert.ok(watchers.every((watcher) => watcher.closed));
    for (const call of pending) assertAborted(await rejection(call), signal.reason);
    assert.strictEqual(getEventListeners(signal, 'abort').length, 0);
    // Watchers that closed take themselves off a signal that never aborts.
    const lasting = new AbortController().signal;
    const more = Array.from({ length: 12 }, () => kestrin.watch({ signal: lasting }));
    watchers.push(...more);
    for (const watcher of more) watcher.close();
    assert.strictEqual(getEventListeners(lasting, 'abort').length, 0);
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepStrictEqual(warnings, []);
  } finally {
    process.off('warning', onWarning);
    for (const watcher of watchers) watcher.close();
    await box.close();
  }
});

test('KestrinError is one class for kestrin/promises and kestrin/codes, with words for every code', async () => {
  assert.strictEqual(kestrin.KestrinError, codes.KestrinError);
  assert.strictEqual(kestrin.KestrinAbortError, codes.KestrinAbortError);
  const esm = await import('../lib/promises.mjs');
  const esmCodes = await import('../lib/codes.mjs');
  assert.strictEqual(esm.KestrinError, KestrinError);
  assert.strictEqual(esmCodes.KestrinError, KestrinError);
  assert.strictEqual(esmCodes.KestrinAbortError, KestrinAbortError);
  for (const code of ['ETIMEDOUT', 'ABORT_ERR']) {
    assert.strictEqual(typeof codes.errorCodes[code], 'string', code);
    assert.strictEqual(codes.errorCode[code], code);
  }
  const error = new KestrinError('words', { code: 'EIO', result: 2, details: 'text' });
  assert.deepStrictEqual([error.name, error.message, error.code, error.result, error.details],
    ['KestrinError', 'words', 'EIO', 2, 'text']);
  assert.ok(error instanceof Error);
  assert.match(error.stack, /^KestrinError: words/);
});
