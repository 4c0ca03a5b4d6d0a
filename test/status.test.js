'use strict';
// The status queries on connected virtual boxes: state codes, versions from
// the box or its cached status, type and serial.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, sim, commands, plugAndConnect } = require('./helpers');

const GET_VERSION = 24;
const STATUS = 27;
const GET_BOOT_MODE = 28;

test.beforeEach(() => sim.reset());

test('getState codes and the exchanges behind them', () => {
  const cases = [
    ['firmware, idle', {}, null, 200],
    ['bootloader, idle', { program: 'bootloader' }, null, 601],
    ['busy (status byte 14 set)', {}, (box) => box.fault({ forcedBusy: true }), 210],
    ['bootloader and busy', { program: 'bootloader' }, (box) => box.fault({ forcedBusy: true }), 210],
    ['running a script', {}, (box) => box.startScript('sleep(5000)'), 210],
  ];
  for (const [label, options, prepare, expected] of cases) {
    const { box, kestrin, code } = plugAndConnect(options);
    assert.equal(code, 0, label);
    if (prepare) prepare(box);
    box.clearRequests();
    const state = kestrin.getState();
    assert.equal(typeof state, 'number', label);
    assert.equal(state, expected, label);
    // The liveness check fills the status cache, so the bootloader question
    // costs nothing; then the busy query.
    assert.deepEqual(commands(box), [STATUS, STATUS], label);
    box.clearFaults();
    assert.equal(kestrin.close(), true, label);
  }
});

test('getState: 37 for a box that is gone or never connected, 204 without a device', () => {
  const { box, kestrin } = plugAndConnect();
  box.unplug();
  assert.equal(kestrin.getState(), 37);
  box.replug();
  assert.equal(kestrin.getState(), 37, 'stays disconnected until the next connectBox');

  const notFound = addon.newInstance();
  assert.equal(notFound.connectBox('NOSUCHSERIAL'), 3);
  assert.equal(notFound.getState(), 37);
  assert.equal(notFound.close(), true);
  assert.equal(notFound.getState(), 204);
});

test('getState: a busy query that fails is no idle box (37, and it stays so), in either program', () => {
  for (const program of ['firmware', 'bootloader']) {
    const { box, kestrin } = plugAndConnect({ program });
    assert.equal(kestrin.getState(), program === 'firmware' ? 200 : 601, program);
    box.clearRequests();
    // The connection check (one report out, one in) passes; the busy query meets a HID error.
    box.fault({ hidErrorAfter: 2 });
    assert.equal(kestrin.getState(), 37, program);
    assert.deepEqual(commands(box), [STATUS], `${program}: the busy query never reached the box`);
    box.clearFaults();
    assert.equal(kestrin.getState(), 37, `${program}: until the next connectBox`);
    assert.equal(kestrin.connectBox(box.serial), 0, program);
    assert.equal(kestrin.getState(), program === 'firmware' ? 200 : 601, program);
    assert.equal(kestrin.close(), true);
  }
});

test('getFirmwareVersion: from the box while nothing is cached, then from the cache alone', () => {
  const versions = { firmwareVersion: 40, bootLoaderVersion: 7 };
  const cases = [
    ['firmware, empty cache', { program: 'firmware' }, false, 'bl:-3;fw:40;',
      [GET_BOOT_MODE, GET_BOOT_MODE, GET_VERSION]],
    ['bootloader, empty cache', { program: 'bootloader' }, false, 'bl:7;fw:-3;',
      [GET_BOOT_MODE, GET_VERSION, GET_BOOT_MODE]],
    ['firmware, cached', { program: 'firmware' }, true, 'bl:7;fw:40;', []],
    ['bootloader, cached', { program: 'bootloader' }, true, 'bl:7;fw:40;', []],
  ];
  for (const [label, options, cached, expected, exchanges] of cases) {
    const { box, kestrin } = plugAndConnect({ ...versions, ...options });
    if (cached) kestrin.getState();
    box.clearRequests();
    assert.equal(kestrin.getFirmwareVersion(), expected, label);
    assert.deepEqual(commands(box), exchanges, label);
    kestrin.close();
  }
});

test('isBoxInBootloader answers 1 or 0', () => {
  for (const [program, expected] of [['firmware', 0], ['bootloader', 1]]) {
    const { kestrin } = plugAndConnect({ program });
    assert.equal(kestrin.isBoxInBootloader(), expected, program);
    kestrin.close();
  }
});

test('getKestrinType follows the identifier pair', () => {
  const cases = [
    [0x0483, 0x5750, '2'],
    [0x0483, 0xa0e7, '2'],
    [0x16d0, 0x0b1a, '4'],
    [0x0483, 0xa0e8, '3'],
  ];
  for (const [vendorId, productId, expected] of cases) {
    const { kestrin, code } = plugAndConnect({ vendorId, productId });
    assert.equal(code, 0);
    assert.equal(kestrin.getKestrinType(), expected, `${vendorId.toString(16)}:${productId.toString(16)}`);
    kestrin.close();
  }
  const unconnected = addon.newInstance();
  unconnected.connectBox('NOSUCHSERIAL');
  assert.equal(unconnected.getKestrinType(), '0');
});

test('getSerialNumber reports at most 12 characters, "No Box" once the box is gone', () => {
  for (const [serial, expected] of [['ABCDEFGHIJKL', 'ABCDEFGHIJKL'], ['ABCDEFGHIJKLM', 'ABCDEFGHIJKL'], ['SHORT', 'SHORT']]) {
    const { box, kestrin, code } = plugAndConnect({ serial });
    assert.equal(code, 0, serial);
    assert.equal(kestrin.getSerialNumber(), expected, serial);
    box.unplug();
    assert.equal(kestrin.getSerialNumber(), 'No Box', serial);
    kestrin.close();
  }
});

test('isLocked and isBusy stay false on a connected, busy box, and ask it nothing', () => {
  const { box, kestrin } = plugAndConnect();
  box.fault({ forcedBusy: true });
  box.clearRequests();
  assert.equal(kestrin.isLocked(), false);
  assert.equal(kestrin.isBusy(), false);
  assert.deepEqual(box.requests(), []);
});
