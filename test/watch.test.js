'use strict';
// Plug events of the promise layer's watch(): the virtual box's plug, unplug
// and replug (and the reset that removes every box) told as the kernel's
// device events would be, with the serial, type and path the listing and
// hidapi give for the same box; the watching ended by close() or a signal;
// several watchers at once; a box this process holds open still detaches.
const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const { sim, nextSerial, inChild, runSource, layerOver, standIn } = require('./helpers');
const kestrin = require('../lib/promises.js');

test.afterEach(() => sim.reset());

// The next `count` events of the watcher, in order, read through its
// iterator (which starts now).
async function nextEvents(watcher, count) {
  const iterator = watcher[Symbol.asyncIterator]();
  const events = [];
  while (events.length < count) {
    const { value, done } = await iterator.next();
    assert.equal(done, false, `the events ended after ${events.length}`);
    events.push(value);
  }
  return events;
}

function eventOf(type, box, boxType = 2) {
  return { type, serial: box.serial, boxType, path: box.path };
}

test('plug, unplug and replug are told in order, with what list() and hidapi give', async () => {
  const watcher = kestrin.watch();
  try {
    const reading = nextEvents(watcher, 5);
    const box = sim.plug({ serial: nextSerial() });
    const listed = await kestrin.list();
    assert.deepEqual(listed.map(({ serial, type }) => ({ serial, type })), [{ serial: box.serial, type: 2 }]);
    box.replug();
    box.unplug();
    box.replug();   // an unplugged box comes back: only its attach
    assert.deepEqual(await reading, [
      eventOf('attach', box), eventOf('detach', box), eventOf('attach', box),
      eventOf('detach', box), eventOf('attach', box),
    ]);
    assert.match(box.path, /^sim:\d+-\d+:1\.0$/);
  } finally {
    watcher.close();
  }
});

test('only boxes of the known pairs are told of, serials as the listing shows them', async () => {
  const cases = [
    // [plug options, what is told (null: nothing)]
    [{ vendorId: 0x0483, productId: 0xA0E7 }, { boxType: 2 }],
    [{ vendorId: 0x16D0, productId: 0x0B1A }, { boxType: 4 }],
    [{ vendorId: 0x0483, productId: 0xA0E8 }, { boxType: 3 }],
    [{ vendorId: 0x0483, productId: 0x1234 }, null],
    [{ vendorId: 0x1209, productId: 0x5750 }, null],
    [{ serial: 'KSTR0000000123' }, { boxType: 2, serial: 'KSTR00000001' }],   // listed: 12 characters
    [{ hasSerial: false }, { boxType: 2, serial: null }],
    [{ serial: 'KSTR,0001' }, { boxType: 2, serial: null }],   // the listing shows no such entry
  ];
  for (const [options, told] of cases) {
    const watcher = kestrin.watch();
    try {
      const iterator = watcher[Symbol.asyncIterator]();
      const box = sim.plug({ serial: nextSerial(), ...options });
      // A known box after it: the next event is about it when the first was not told.
      const marker = sim.plug({ serial: nextSerial() });
      const label = JSON.stringify(options);
      const expected = told === null ? [] : [{ type: 'attach', serial: box.serial, path: box.path, ...told }];
      expected.push(eventOf('attach', marker));
      for (const event of expected) assert.deepEqual((await iterator.next()).value, event, label);
      if (told !== null && told.serial !== undefined) {
        const listed = (await kestrin.list()).filter((entry) => entry.serial === told.serial);
        assert.equal(listed.length, told.serial === null ? 0 : 1, `${label}: listed so`);
      }
    } finally {
      watcher.close();
      sim.reset();
    }
  }
});

test('a box this process holds open is told of when it goes', async () => {
  const watcher = kestrin.watch();
  try {
    const box = sim.plug({ serial: nextSerial() });
    await once(watcher, 'attach');
    const connected = await kestrin.connect(box.serial);
    const [event] = await Promise.all([once(watcher, 'detach'), Promise.resolve().then(() => box.unplug())]);
    assert.deepEqual(event, [eventOf('detach', box)]);
    assert.equal(await connected.state(), 37);
  } finally {
    watcher.close();
  }
});

test('close() ends the watching: readers end, nothing more is told, close is emitted once', async () => {
  const watcher = kestrin.watch();
  const closes = [];
  watcher.on('close', () => closes.push('close'));
  const told = [];
  watcher.on('attach', (event) => told.push(event));
  const box = sim.plug({ serial: nextSerial() });
  const iterator = watcher[Symbol.asyncIterator]();
  assert.deepEqual((await iterator.next()).value, eventOf('attach', box));
  const pending = iterator.next();
  watcher.close();
  watcher.close();
  assert.deepEqual(await pending, { value: undefined, done: true });
  assert.equal(watcher.closed, true);
  sim.plug({ serial: nextSerial() });
  // A watcher opened after it hears of the next box; the closed one does not.
  const later = kestrin.watch();
  const next = once(later, 'attach');
  const third = sim.plug({ serial: nextSerial() });
  assert.deepEqual(await next, [eventOf('attach', third)]);
  later.close();
  assert.deepEqual(told, [eventOf('attach', box)]);
  assert.deepEqual(closes, ['close']);
  assert.deepEqual(await watcher[Symbol.asyncIterator]().next(), { value: undefined, done: true });
});

test('for await: each event in turn; breaking out closes the watcher', async () => {
  const watcher = kestrin.watch();
  const boxes = [sim.plug({ serial: nextSerial() }), sim.plug({ serial: nextSerial() })];
  const seen = [];
  for await (const event of watcher) {
    seen.push(event);
    if (seen.length === 1) boxes[0].unplug();
    if (seen.length === 3) break;
  }
  assert.deepEqual(seen, [eventOf('attach', boxes[0]), eventOf('attach', boxes[1]), eventOf('detach', boxes[0])]);
  assert.equal(watcher.closed, true);
});

test('the signal ends the watching; an aborted one gives a closed watcher', async () => {
  const controller = new AbortController();
  const watcher = kestrin.watch({ signal: controller.signal });
  const box = sim.plug({ serial: nextSerial() });
  const seen = [];
  for await (const event of watcher) {
    seen.push(event);
    controller.abort();
  }
  assert.deepEqual(seen, [eventOf('attach', box)]);
  assert.equal(watcher.closed, true);

  const aborted = kestrin.watch({ signal: AbortSignal.abort() });
  assert.equal(aborted.closed, true);
  assert.deepEqual(await aborted[Symbol.asyncIterator]().next(), { value: undefined, done: true });
});

test('several watchers hear every event; closing one leaves the others', async () => {
  const watchers = [kestrin.watch(), kestrin.watch(), kestrin.watch()];
  try {
    const readings = watchers.map((watcher) => nextEvents(watcher, 1));
    const first = sim.plug({ serial: nextSerial() });
    for (const events of await Promise.all(readings)) assert.deepEqual(events, [eventOf('attach', first)]);
    watchers[1].close();
    const rest = [watchers[0], watchers[2]].map((watcher) => nextEvents(watcher, 1));
    first.unplug();
    for (const events of await Promise.all(rest)) assert.deepEqual(events, [eventOf('detach', first)]);
  } finally {
    for (const watcher of watchers) watcher.close();
  }
});

test('watch() refuses options it cannot use', () => {
  const cases = [
    [null, TypeError],
    ['signal', TypeError],
    [{ signal: {} }, TypeError],
    [{ signal: new AbortController() }, TypeError],
  ];
  for (const [options, type] of cases) {
    assert.throws(() => kestrin.watch(options), (error) => error instanceof type && error.code === 'EINVAL',
      JSON.stringify(options));
  }
});

test('a watcher that cannot start tells its listeners and its readers an EIO error, and closes', async () => {
  // No descriptor left for the watcher's event source.
  const result = await inChild(`
    const fs = require('node:fs');
    const kestrin = require(${JSON.stringify(require.resolve('../lib/promises.js'))});
    const held = [];
    try { for (;;) held.push(fs.openSync('/dev/null', 'r')); } catch {}
    const watcher = kestrin.watch();
    for (const fd of held.splice(0, 8)) fs.closeSync(fd);
    const told = [];
    watcher.on('close', () => told.push('close'));
    const reading = watcher[Symbol.asyncIterator]().next().catch((error) => 'reader: ' + error.code);
    const [error] = await require('node:events').once(watcher, 'error');
    told.push(error.code, error.message.startsWith('cannot watch plug events'), await reading, watcher.closed);
    for (const fd of held) fs.closeSync(fd);
    report(told);
  `, { name: 'watch without descriptors' });
  assert.deepEqual(result, ['close', 'EIO', true, 'reader: EIO', true]);
});

// Errors as the addon tells them (a stand-in for its watcher): lost events
// leave the watching on, a failed source ends it.
test('errors: lost events reach listeners and end readers, a failed source closes the watcher', async () => {
  let onEvent = null;
  let closed = 0;
  const layer = layerOver(standIn({}), {
    watchBoxes(callback) {
      onEvent = callback;
      return { close: () => { closed += 1; } };
    },
  });
  const watcher = layer.watch();
  const errors = [];
  watcher.on('error', (error) => errors.push([error.code, error.message]));
  const told = [];
  watcher.on('attach', (event) => told.push(event));
  const reading = watcher[Symbol.asyncIterator]().next().then(() => 'read', (error) => error.code);
  onEvent('error', 'plug events were lost (udev\'s monitor ran over)', false);
  assert.equal(await reading, 'EIO');
  onEvent('attach', 'KSTR00000001', 2, '1-1:1.0');
  assert.deepEqual(told, [{ type: 'attach', serial: 'KSTR00000001', boxType: 2, path: '1-1:1.0' }]);
  assert.equal(watcher.closed, false);

  const closes = [];
  watcher.on('close', () => closes.push(errors.length));
  onEvent('error', 'udev\'s monitor failed (errno 9)', true);
  assert.deepEqual(closes, [2], "'close' after the 'error'");
  assert.equal(watcher.closed, true);
  assert.equal(closed, 0, 'the addon closed its watcher itself');
  onEvent('attach', 'KSTR00000002', 2, '1-2:1.0');
  assert.equal(told.length, 1);
  assert.deepEqual(errors, [
    ['EIO', "plug events: plug events were lost (udev's monitor ran over)"],
    ['EIO', "plug events: udev's monitor failed (errno 9)"],
  ]);

  // Only readers watch: the error is theirs alone, as with events.on().
  const quiet = layer.watch();
  const read = quiet[Symbol.asyncIterator]().next().catch((error) => error.code);
  onEvent('error', 'plug events were lost (no memory for them)', false);
  assert.equal(await read, 'EIO');
  quiet.close();
  assert.equal(closed, 1);
});

// A context that ends with a watcher open: worker.terminate(), process.exit()
// in the worker or on the main thread. It ends at once and cleanly, and
// nothing of it is told any more.
test('a context ending with watchers open ends cleanly', async () => {
  const promises = JSON.stringify(require.resolve('../lib/promises.js'));
  const simPath = JSON.stringify(require.resolve('../sim'));
  const workerBody = (ending) => JSON.stringify(`
    const { parentPort } = require('node:worker_threads');
    const kestrin = require(${promises});
    const watchers = [kestrin.watch(), kestrin.watch()];
    for (const w of watchers) w.on('attach', () => {});
    parentPort.on('message', () => { ${ending} });
    parentPort.postMessage('watching');
  `);
  const endings = [
    ['worker.terminate()', "", 'worker.terminate();'],
    ['process.exit() in the worker', 'process.exit(0);', ''],
  ];
  for (const [name, inWorker, inMain] of endings) {
    const result = await inChild(`
      const sim = require(${simPath});
      const { Worker } = require('node:worker_threads');
      const { once } = require('node:events');
      const worker = new Worker(${workerBody(inWorker)}, { eval: true });
      await once(worker, 'message');
      sim.plug({ serial: 'KSTR00000001' });
      worker.postMessage('end');
      ${inMain}
      await once(worker, 'exit');
      sim.plug({ serial: 'KSTR00000002' });
      await new Promise((resolve) => setTimeout(resolve, 50));
      report('ended');
    `, { name });
    assert.equal(result, 'ended', name);
  }
  const exited = await runSource(`
    const sim = require(${simPath});
    const kestrin = require(${promises});
    const watcher = kestrin.watch();
    watcher.on('attach', () => { console.log('told'); process.exit(0); });
    sim.plug({ serial: 'KSTR00000001' });
  `);
  assert.deepEqual(exited, { code: 0, signal: null, out: 'told\n', err: '' });
});
