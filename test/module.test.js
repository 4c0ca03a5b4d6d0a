'use strict';
// The module's face: its one export, the class and its method table,
// construction, the answers of an instance without a box, loading in worker
// threads, and what happens to a box when its instance is reclaimed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const {
  addon, addonPath, sim, nextSerial, plugAndConnect, errorText, inChild, recorded, fetchResult, livePoll,
} = require('./helpers');

const { METHODS, FALLBACKS, ARGUMENT_LISTS } = require('./module_table');

test.beforeEach(() => sim.reset());

test('the exports are the class and the plug watcher', () => {
  assert.deepEqual(Object.getOwnPropertyNames(addon), ['newInstance', 'watchBoxes']);
  assert.equal(typeof addon.watchBoxes, 'function');
  assert.equal(typeof addon.newInstance, 'function');
  assert.equal(addon.newInstance.name, 'KestrinInterface');
});

test('the prototype holds the eighteen methods in table order and nothing else', () => {
  const proto = addon.newInstance.prototype;
  const names = Object.getOwnPropertyNames(proto);
  assert.deepEqual(names.filter((n) => n !== 'constructor'), METHODS);
  assert.equal(names.length, METHODS.length + 1);
  assert.equal(proto.constructor, addon.newInstance);
  assert.deepEqual(Object.getOwnPropertySymbols(proto), []);
  for (const name of METHODS) assert.equal(typeof proto[name], 'function', name);
});

test('construction with and without new, with any arguments, gives the same kind of instance', () => {
  const argLists = [[], ['KSTR00000001'], ['a', 'b', 3, {}], [undefined], [null]];
  for (const args of argLists) {
    for (const withNew of [true, false]) {
      const instance = withNew ? new addon.newInstance(...args) : addon.newInstance(...args);
      const label = `${withNew ? 'new' : 'call'} ${JSON.stringify(args)}`;
      assert.ok(instance instanceof addon.newInstance, label);
      assert.equal(Object.getPrototypeOf(instance), addon.newInstance.prototype, label);
      assert.equal(instance.constructor.name, 'KestrinInterface', label);
      assert.deepEqual(Object.getOwnPropertyNames(instance), [], label);
      // Arguments have no effect: every instance starts without a box.
      assert.equal(instance.getState(), 204, label);
    }
  }
});

test('methods called on anything but an instance are rejected before native code runs', () => {
  const box = sim.plug({ serial: nextSerial() });
  const proto = addon.newInstance.prototype;
  const receivers = [
    ['plain object', {}],
    ['object made from the prototype', Object.create(proto)],
    ['the prototype itself', proto],
    ['null-prototype object', Object.create(null)],
    ['undefined', undefined],
  ];
  for (const [label, receiver] of receivers) {
    for (const name of METHODS) {
      assert.throws(() => proto[name].call(receiver, box.serial), TypeError, `${name} on ${label}`);
    }
  }
  assert.deepEqual(box.requests(), []);
  assert.equal(box.state().present, true);
  // connectBox never ran: the box is still free to be claimed.
  assert.equal(addon.newInstance().connectBox(box.serial), 0);
});

test('an instance without a box answers with the fixed fallbacks and sends nothing', () => {
  const box = sim.plug({ serial: 'FALLBACK0001' });
  const instance = addon.newInstance();
  const cases = [...FALLBACKS, ['getBoxList', 'FALLBACK0001,2,0;']];
  for (const [name, expected] of cases) {
    for (const args of ARGUMENT_LISTS) {
      assert.equal(instance[name](...args), expected, `${name}(${JSON.stringify(args)})`);
    }
  }
  assert.deepEqual(box.requests(), []);
  sim.reset();
  assert.equal(instance.getBoxList(), '');
});

test('encrypt and decrypt answer the empty string on a connected instance and send nothing', () => {
  const { box, kestrin, code } = plugAndConnect();
  assert.equal(code, 0);
  box.clearRequests();
  for (const args of [[], ['plain text'], [42], ['a', 'b'], [Buffer.from('x')]]) {
    assert.equal(kestrin.encrypt(...args), '');
    assert.equal(kestrin.decrypt(...args), '');
  }
  assert.deepEqual(box.requests(), []);
});

test('isBusy calls back synchronously only for exactly one function argument', () => {
  const calls = [];
  const record = function (...args) { calls.push({ self: this, args }); return 'ignored'; };
  const cases = [
    ['one function', [record], 1],
    ['one arrow function', [(...args) => calls.push({ self: globalThis, args })], 1],
    ['function and another argument', [record, 1], 0],
    ['two functions', [record, record], 0],
    ['a number', [7], 0],
    ['a string', ['cb'], 0],
    ['nothing', [], 0],
  ];
  for (const withBox of [false, true]) {
    const instance = withBox ? plugAndConnect().kestrin : addon.newInstance();
    for (const [label, args, expectedCalls] of cases) {
      calls.length = 0;
      assert.equal(instance.isBusy(...args), false, label);
      // Synchronous: the calls are there as soon as isBusy has returned.
      assert.equal(calls.length, expectedCalls, label);
      for (const call of calls) {
        assert.equal(call.self, globalThis, label);
        assert.deepEqual(call.args, [false, false], label);
      }
    }
  }
});

test('each worker thread has its own class, and a worker that ends leaves no box claimed', async () => {
  const main = plugAndConnect();
  assert.equal(main.code, 0);
  // The worker ends while its result fetch is still out on the thread pool,
  // polling a box whose script never finishes.
  const workerSource = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addonPath);
    const instance = addon.newInstance();
    let busyArgs = null;
    instance.isBusy((...args) => { busyArgs = args; });
    const code = instance.connectBox(workerData.serial);
    parentPort.postMessage({ code, state: instance.getState(), name: instance.constructor.name, busyArgs });
    parentPort.on('message', () => {
      parentPort.postMessage({ fetchQueued: instance.getLuaOutputAndState(() => {}) });
    });
  `;
  for (let round = 0; round < 3; round += 1) {
    const box = sim.plug({ serial: nextSerial() });
    const worker = new Worker(workerSource, { eval: true, workerData: { addonPath, serial: box.serial } });
    const [report] = await once(worker, 'message');
    assert.deepEqual(report, { code: 0, state: 200, name: 'KestrinInterface', busyArgs: [false, false] });
    box.startScript('while true do sleep(10) end');
    worker.postMessage('fetch');
    assert.deepEqual((await once(worker, 'message'))[0], { fetchQueued: true });

    // Held by the worker's instance, so it cannot be claimed here.
    const probe = addon.newInstance();
    assert.equal(probe.connectBox(box.serial), 2);

    await worker.terminate();
    assert.equal(probe.connectBox(box.serial), 0, `round ${round}: the ended worker released its box`);
    assert.equal(box.state().scriptRunning, false);
    assert.equal(probe.getState(), 200);
    assert.equal(probe.close(), true);

    // The main thread's class and instances are untouched by the worker's life.
    assert.equal(main.kestrin.getState(), 200);
    const fresh = addon.newInstance('x');
    assert.ok(fresh instanceof addon.newInstance);
    assert.equal(fresh.getSerialNumber(), 'No Box');
  }
});

test('an instance reclaimed by the garbage collector releases its box, unless work it queued is in flight', () => {
  // The result fetch keeps polling while the box's script runs: it keeps its
  // instance, and the box, until the process exits.
  const result = inChild(`
    const { addon, sim, nextSerial } = helpers;
    const idleBox = sim.plug({ serial: nextSerial() });
    const busyBox = sim.plug({ serial: nextSerial() });
    const result = {};
    (() => {
      result.idle = addon.newInstance().connectBox(idleBox.serial);
      const held = addon.newInstance();
      result.first = held.connectBox(busyBox.serial);
      result.whileHeld = addon.newInstance().connectBox(busyBox.serial);
      busyBox.startScript('while true do sleep(10) end');
      result.fetchQueued = held.getLuaOutputAndState(() => {});
    })();
    await helpers.collectGarbage();
    result.idleAfterCollection = addon.newInstance().connectBox(idleBox.serial);
    result.busyAfterCollection = addon.newInstance().connectBox(busyBox.serial);
    // Exiting ends the fetch: the process does not hang on it.
    report(result);
  `, { flags: ['--expose-gc'], timeout: 60000 });
  assert.deepEqual(result, {
    idle: 0, first: 0, whileHeld: 2, fetchQueued: true, idleAfterCollection: 0, busyAfterCollection: 2,
  });
});

test('error texts reach callbacks as plain strings of the documented form', async () => {
  // Two result fetches at once on a box slow to answer its status: one of
  // them finds the transport taken.
  const slow = plugAndConnect();
  slow.box.fault({ delayCommand: 27, delayMs: 600 });
  const results = await Promise.all([0, 1].map(() => {
    const fetch = fetchResult(slow.kestrin);
    assert.equal(fetch.queued, true);
    return fetch.done;
  }));
  const collided = results.filter(([, state]) => state === 1);
  assert.equal(collided.length, 1, JSON.stringify(results));
  assert.equal(collided[0][0], errorText('isBusy of fetchRetrnValue was true.'));
  assert.equal(Buffer.byteLength(collided[0][0]), 82);

  // A result fetch on a box pulled while the fetch sleeps between polls.
  const pulled = plugAndConnect();
  const running = 'while true do sleep(20) end';
  const started = await recorded((callback) =>
    pulled.kestrin.processProcedure(sim.seal(pulled.box.key, running), callback, false)).done;
  assert.deepEqual(started, [true, false]);
  const fetch = fetchResult(pulled.kestrin);
  assert.equal(fetch.queued, true);
  const fetched = fetch.done;
  setTimeout(() => pulled.box.unplug(), 100);
  const [unpluggedText, unpluggedState] = await fetched;
  assert.equal(unpluggedState, 2);
  assert.equal(unpluggedText, errorText('FetchData error. Probably the box was unplugged by the user.'));
  assert.equal(Buffer.byteLength(unpluggedText), 107);

  // A live poll on a box pulled while its live script runs.
  const live = plugAndConnect();
  const lua = 'while true do print("x") sleep(20) end';
  const uploaded = await recorded((callback) =>
    live.kestrin.processProcedure(sim.seal(live.box.key, lua), callback, true)).done;
  assert.deepEqual(uploaded, [true, false]);
  live.box.unplug();
  const polled = await livePoll(live.kestrin, 0).done;
  assert.deepEqual(polled, [false, errorText('FetchLiveData error. Probably the box was unplugged by the user.'), false]);
  assert.equal(Buffer.byteLength(polled[1]), 111);
});
