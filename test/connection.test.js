'use strict';
// getBoxList, connectBox and close against virtual boxes: what the script
// sees and what each box received.
const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { root, addon, sim, commands, count, nextSerial, plugAndConnect } = require('./helpers');

const STATUS = 27;
const GET_KEY = 35;
const FETCH_OUTPUT = 37;
const TERMINATE = 39;

const PAIRS = [
  { vendorId: 0x0483, productId: 0x5750, type: 2 },
  { vendorId: 0x0483, productId: 0xa0e7, type: 2 },
  { vendorId: 0x16d0, productId: 0x0b1a, type: 4 },
  { vendorId: 0x0483, productId: 0xa0e8, type: 3 },
];

test.beforeEach(() => sim.reset());

test('the listing follows the order of the identifier pairs, whatever the plug order', () => {
  // Plugged last pair first; a box of a foreign pair is not a Kestrin box.
  sim.plug({ serial: 'FOREIGN00001', vendorId: 0x1234, productId: 0x5678 });
  for (let i = PAIRS.length - 1; i >= 0; i -= 1) {
    sim.plug({ serial: `PAIR${i + 1}SERIAL`, vendorId: PAIRS[i].vendorId, productId: PAIRS[i].productId });
  }
  const expected = PAIRS.map((pair, i) => `PAIR${i + 1}SERIAL,${pair.type},0;`).join('');
  assert.equal(addon.newInstance().getBoxList(), expected);
});

test('listing: no serial, long serials and boxes in use', () => {
  sim.plug({ serial: 'NOSERIAL', hasSerial: false });
  sim.plug({ serial: 'ABCDEFGHIJKLMN' }); // 14 characters
  const closed = sim.plug({ serial: 'CANNOTOPEN01', productId: 0xa0e7 });
  closed.setOpenable(false);
  const held = sim.plug({ serial: 'HELDELSEWHRE', vendorId: 0x16d0, productId: 0x0b1a });
  const lister = addon.newInstance();
  assert.equal(lister.getBoxList(), 'ABCDEFGHIJKL,2,0;CANNOTOPEN01,2,1;HELDELSEWHRE,4,0;');

  // The box without serial comes first in enumeration; the search goes past it.
  const holder = addon.newInstance();
  assert.equal(holder.connectBox(held.serial), 0);
  assert.equal(lister.getBoxList(), 'ABCDEFGHIJKL,2,0;CANNOTOPEN01,2,1;HELDELSEWHRE,4,1;');
  assert.equal(holder.close(), true);

  sim.reset();
  const box = sim.plug({ serial: 'HELDELSEWHRE' });
  assert.equal(holder.connectBox(box.serial), 0);
  assert.equal(lister.getBoxList(), 'HELDELSEWHRE,2,1;');
  assert.equal(holder.close(), true);
  assert.equal(lister.getBoxList(), 'HELDELSEWHRE,2,0;');
});

test('a serial the listing cannot show as it is: neither listed nor matched, ordinary ones as ever', () => {
  // The same pair for all, so enumeration follows the plug order: each
  // impostor comes before the box it imitates.
  const real = 'KSTR00000042';
  const shifted = [...real].map((c) => String.fromCodePoint(c.codePointAt(0) + 0x100)).join('');
  const impostors = [
    ['separators', 'A,4,0;EVIL99', 'A,4,0;EVIL99'],
    ['separators above 0xFF', 'B\u012c4\u012c0\u013bEVIL', 'B,4,0;EVIL'],
    ['a real serial shifted by 0x100', shifted, real],
    ['a control character', 'KSTR\t0000042', 'KSTR\t0000042'],
    ['a line feed', 'KSTR0000004\n', 'KSTR0000004\n'],
    ['beyond ASCII, below 0x100', 'KSTR\u00c90000042', 'KSTR\u00c90000042'],
    ['delete', 'KSTR\u007f0000042', 'KSTR\u007f0000042'],
    ['a trailing separator beyond the compared 13', 'KSTR000000430;x', 'KSTR000000430'],
  ];
  const plugged = impostors.map(([, serial]) => sim.plug({ serial }));
  const ordinary = [real, 'KSTR 0000043', 'k-str_0.1/A!', '~`@#$%^&*()[]'];
  const boxes = ordinary.map((serial) => sim.plug({ serial }));
  const lister = addon.newInstance();
  assert.equal(lister.getBoxList(), ordinary.map((serial) => `${serial.slice(0, 12)},2,0;`).join(''));

  for (const [label, , narrowed] of impostors) {
    const instance = addon.newInstance();
    assert.equal(instance.connectBox(narrowed), narrowed === real ? 0 : 3, label);
    instance.close();
  }
  for (const box of boxes) box.clearRequests();
  for (const [i, serial] of ordinary.entries()) {
    const instance = addon.newInstance();
    assert.equal(instance.connectBox(serial.slice(0, 13)), 0, serial);
    assert.equal(instance.getSerialNumber(), serial.slice(0, 12));
    assert.equal(count(boxes[i], GET_KEY), 1, `${serial}: the key came from the box itself`);
    instance.close();
  }
  for (const [i, box] of plugged.entries()) assert.deepEqual(box.requests(), [], impostors[i][0]);
});

test('a box without a serial ahead of the wanted box', () => {
  sim.plug({ serial: 'UNREADABLE01', hasSerial: false });
  const first = sim.plug({ serial: 'AFTERIT00001' });
  const later = sim.plug({ serial: 'AFTERIT00002', vendorId: 0x16d0, productId: 0x0b1a });
  const instance = addon.newInstance();
  for (const box of [first, later]) {
    assert.equal(instance.connectBox(box.serial), 0, box.serial);
    assert.equal(instance.getSerialNumber(), box.serial);
  }
  // Nothing matched, and a box without a serial was met: it may be the one.
  assert.equal(instance.connectBox('NOSUCHSERIAL'), 1);
  assert.equal(instance.getState(), 37);
  sim.reset();
  sim.plug({ serial: 'AFTERIT00001' });
  assert.equal(instance.connectBox('NOSUCHSERIAL'), 3);
});

test('a serial with a zero character is no usable serial', () => {
  const box = sim.plug({ serial: nextSerial() });
  const instance = addon.newInstance();
  for (const serial of ['ab\0', `${box.serial}\0xyz`, `${box.serial}\0`, `\0${box.serial}`]) {
    assert.equal(instance.connectBox(box.serial), 0);
    assert.equal(instance.connectBox(serial), 5, JSON.stringify(serial));
    assert.equal(instance.getState(), 204, 'no box object remains');
    const other = addon.newInstance();
    assert.equal(other.connectBox(box.serial), 0, 'the box is free');
    assert.equal(other.close(), true);
  }
});

test('a serial is matched on at most its first 13 characters', () => {
  sim.plug({ serial: 'ABCDEFGHIJKLMN' });
  const cases = [
    ['ABCDEFGHIJKL', 3], // the listed text
    ['ABCDEFGHIJKLM', 0],
    ['ABCDEFGHIJKLMN', 3],
  ];
  for (const [serial, expected] of cases) {
    const instance = addon.newInstance();
    assert.equal(instance.connectBox(serial), expected, serial);
    instance.close();
  }
});

test('connectBox result codes', async (t) => {
  await t.test('0: connected with its key; the box is claimed', () => {
    const { box, kestrin, code } = plugAndConnect();
    assert.equal(code, 0);
    assert.equal(kestrin.getState(), 200);
    assert.equal(addon.newInstance().connectBox(box.serial), 2);
  });

  await t.test('2: found but cannot be opened; 3: no such serial', () => {
    const box = sim.plug({ serial: nextSerial() });
    box.setOpenable(false);
    const instance = addon.newInstance();
    assert.equal(instance.connectBox(box.serial), 2);
    // The unconnected device stays: not connected rather than no box.
    assert.equal(instance.getState(), 37);
    assert.equal(instance.connectBox('NOSUCHSERIAL'), 3);
    assert.equal(instance.getState(), 37);
    box.setOpenable(true);
    assert.equal(instance.connectBox(box.serial), 0);
    assert.deepEqual(commands(box).filter((c) => c === GET_KEY), [GET_KEY]);
  });

  await t.test('5: no usable serial; the connection held before is gone and its box free', () => {
    const box = sim.plug({ serial: nextSerial() });
    const instance = addon.newInstance();
    const cases = [
      ['no argument', []],
      ['a number', [12345678901]],
      ['two strings', [box.serial, box.serial]],
      ['two characters', ['KT']],
      ['empty text', ['']],
      ['an object', [{ toString: () => box.serial }]],
    ];
    for (const [label, args] of cases) {
      assert.equal(instance.connectBox(box.serial), 0, label);
      assert.equal(instance.getState(), 200, label);
      assert.equal(instance.connectBox(...args), 5, label);
      assert.equal(instance.getState(), 204, label);
      assert.equal(instance.getSerialNumber(), 'No Box', label);
      const other = addon.newInstance();
      assert.equal(other.connectBox(box.serial), 0, `${label}: released at once`);
      assert.equal(other.close(), true);
    }
  });

  await t.test('6: connected, but the key request was refused', () => {
    const box = sim.plug({ serial: nextSerial() });
    box.fault({ statusCommand: GET_KEY, status: 9, statusCount: 1 });
    const instance = addon.newInstance();
    assert.equal(instance.connectBox(box.serial), 6);
    assert.equal(count(box, GET_KEY), 1);
    assert.equal(instance.getState(), 200);
  });
});

test('connecting to a box that runs a script stops it and drains its output', () => {
  const box = sim.plug({ serial: nextSerial() });
  box.startScript('while true do print("tick") sleep(5) end');
  assert.equal(box.state().scriptRunning, true);
  const instance = addon.newInstance();
  assert.equal(instance.connectBox(box.serial), 0);
  const state = box.state();
  assert.equal(state.scriptRunning, false);
  assert.equal(state.outputPending, false);
  const sent = commands(box);
  assert.equal(sent[0], STATUS);
  assert.equal(sent[1], TERMINATE);
  assert.ok(sent.indexOf(FETCH_OUTPUT) > 1);
  assert.equal(sent[sent.length - 1], GET_KEY);
  assert.equal(instance.getState(), 200);
});

test('key fetch: idle, once busy and always busy boxes', async (t) => {
  await t.test('idle: one status query for the connection, two for the key, one key request', () => {
    const { box, code } = plugAndConnect();
    assert.equal(code, 0);
    assert.deepEqual(commands(box), [STATUS, STATUS, STATUS, GET_KEY]);
  });

  await t.test('busy once at the key fetch: one stop, one wait, then the key', () => {
    // The connection's own stop polls the box 12 times; the 14th status
    // answer is the key fetch's first.
    const box = sim.plug({ serial: nextSerial() });
    box.fault({ busyCount: 14 });
    const instance = addon.newInstance();
    assert.equal(instance.connectBox(box.serial), 0);
    const requests = box.requests();
    const sent = requests.map((r) => r.report[1]);
    assert.equal(count(box, TERMINATE), 2);
    assert.equal(count(box, GET_KEY), 1);
    assert.equal(sent[sent.length - 1], GET_KEY);
    const lastStop = sent.lastIndexOf(TERMINATE);
    assert.equal(sent[lastStop - 1], STATUS);
    // After the stop: its poll, its drain, the 200 ms wait, two status queries, the key.
    assert.deepEqual(sent.slice(-3), [STATUS, STATUS, GET_KEY]);
    const drainBeforeWait = sent.lastIndexOf(FETCH_OUTPUT);
    const gap = requests[requests.length - 3].at - requests[drainBeforeWait].at;
    assert.ok(gap >= 195, `waited ${gap} ms before asking again`);
    assert.equal(instance.getState(), 200);
  });

  await t.test('always busy: three stops, no key request, result 6, still connected', () => {
    const box = sim.plug({ serial: nextSerial() });
    box.fault({ forcedBusy: true });
    const instance = addon.newInstance();
    assert.equal(instance.connectBox(box.serial), 6);
    assert.equal(count(box, GET_KEY), 0);
    assert.equal(count(box, TERMINATE), 1 + 3);
    assert.equal(instance.getState(), 210);
  });
});

test('close', async (t) => {
  await t.test('an idle box: stop, rest, drain, release', () => {
    const { box, kestrin } = plugAndConnect();
    box.clearRequests();
    assert.equal(kestrin.close(), true);
    assert.deepEqual(commands(box), [TERMINATE, STATUS, FETCH_OUTPUT, STATUS, FETCH_OUTPUT]);
    assert.equal(kestrin.getState(), 204);
    assert.equal(addon.newInstance().connectBox(box.serial), 0);
    assert.equal(kestrin.close(), true);
  });

  await t.test('an instance that was never connected', () => {
    const box = sim.plug({ serial: nextSerial() });
    assert.equal(addon.newInstance().close(), true);
    assert.deepEqual(box.requests(), []);
  });

  await t.test('a box that stays busy: false after its waits, the device kept', () => {
    const { box, kestrin } = plugAndConnect();
    box.fault({ forcedBusy: true });
    box.clearRequests();
    const started = Date.now();
    assert.equal(kestrin.close(), false);
    const elapsed = Date.now() - started;
    // terminateLua's 12 polls and close's own 52 waits of 100 ms.
    assert.ok(elapsed >= (12 + 52) * 100 - 50, `gave up after ${elapsed} ms`);
    assert.equal(count(box, STATUS), 12 + 52);
    assert.equal(count(box, FETCH_OUTPUT), 0);
    assert.equal(kestrin.getState(), 210);
    assert.equal(addon.newInstance().connectBox(box.serial), 2);
    box.clearFaults();
    assert.equal(kestrin.close(), true);
    assert.equal(kestrin.getState(), 204);
  });
});

test('a box unplugged while a status query waits for its answer gives 37, and it can be connected again', async () => {
  // Another thread owns the box, so it can pull it while this thread is
  // blocked inside getState.
  const signal = new Int32Array(new SharedArrayBuffer(4));
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const sim = require(workerData.simPath);
    const box = sim.plug({ serial: workerData.serial });
    const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
    parentPort.on('message', (what) => {
      if (what === 'arm') {
        box.fault({ delayCommand: ${STATUS}, delayMs: 1500 });
        parentPort.postMessage('armed');
        Atomics.wait(workerData.signal, 0, 0);
        pause(300);
        box.unplug();
      } else if (what === 'replug') {
        box.clearFaults();
        box.replug();
        parentPort.postMessage('replugged');
      } else {
        process.exit(0);
      }
    });
    parentPort.postMessage('plugged');
  `, { eval: true, workerData: { simPath: path.join(root, 'sim'), serial: nextSerial(), signal } });
  const next = async () => (await once(worker, 'message'))[0];
  try {
    assert.equal(await next(), 'plugged');
    const [serial] = addon.newInstance().getBoxList().split(',');
    const kestrin = addon.newInstance();
    assert.equal(kestrin.connectBox(serial), 0);
    assert.equal(kestrin.getState(), 200);

    worker.postMessage('arm');
    assert.equal(await next(), 'armed');
    Atomics.store(signal, 0, 1);
    Atomics.notify(signal, 0);
    // Had the answer come before the unplug, the connection check would have
    // passed and the state would read 200.
    assert.equal(kestrin.getState(), 37);
    assert.equal(kestrin.getState(), 37);
    assert.equal(kestrin.getSerialNumber(), 'No Box');
    assert.equal(kestrin.getFirmwareVersion(), 'bl:3;fw:12;', 'answered from the cache');
    assert.equal(kestrin.getBoxList(), '');

    worker.postMessage('replug');
    assert.equal(await next(), 'replugged');
    assert.equal(kestrin.getState(), 37, 'stays disconnected until connectBox');
    assert.equal(kestrin.connectBox(serial), 0);
    assert.equal(kestrin.getState(), 200);
    assert.equal(kestrin.close(), true);
  } finally {
    worker.postMessage('exit');
    await once(worker, 'exit');
  }
});
