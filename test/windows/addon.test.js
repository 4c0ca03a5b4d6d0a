'use strict';
// The Windows addon (prebuilds/win32-x64/node.napi.node) in node.exe, as the
// package loads it, where no box is attached (make test-windows runs this
// under Wine, whose hid.dll stack shows no device): the module's face, the
// code table, and the fixed answers of the callback API to an instance
// without a box and to bad arguments, which must be those of the Linux file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');

const root = path.join(__dirname, '..', '..');
const { addonFile } = require('../../lib/addon_file');
const addon = require('../../lib/index.js');

const { METHODS, FALLBACKS, ARGUMENT_LISTS } = require('../module_table');

test('the package loads the prebuilt Windows file', () => {
  assert.equal(process.platform, 'win32');
  assert.equal(path.relative(root, addonFile()), path.join('prebuilds', 'win32-x64', 'node.napi.node'));
});

test('the exports and the method table are the Linux file\'s', () => {
  assert.deepEqual(Object.getOwnPropertyNames(addon), ['newInstance', 'watchBoxes']);
  assert.equal(addon.newInstance.name, 'KestrinInterface');
  const proto = addon.newInstance.prototype;
  assert.deepEqual(Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor'), METHODS);
  assert.deepEqual(Object.getOwnPropertySymbols(addon).map(String).sort(),
    ['Symbol(kestrin.codes)', 'Symbol(kestrin.core)', 'Symbol(kestrin.trace)']);
});

test('the code table is the one kestrin/codes holds', () => {
  assert.deepEqual(addon[Symbol.for('kestrin.codes')], require('../../lib/code_table.js').rows);
});

test('an instance without a box answers with the fixed fallbacks, whatever the arguments', () => {
  const instance = addon.newInstance();
  const cases = [...FALLBACKS, ['getBoxList', '']];
  for (const [name, expected] of cases) {
    for (const args of ARGUMENT_LISTS) assert.equal(instance[name](...args), expected, `${name}(${JSON.stringify(args)})`);
  }
});

// A serial no box has leaves a box object that is not connected (37); an
// argument that is no usable serial leaves none (204).
test('connectBox: 3 for a serial no box has, 5 for an argument that is no usable serial', () => {
  const instance = addon.newInstance();
  const cases = [
    [['KSTR00000001'], 3, 37],
    [['KSTR00000001', 'more'], 5, 204],
    [[], 5, 204],
    [['ab'], 5, 204],
    [['KSTR\u00000001'], 5, 204],
    [[12345678], 5, 204],
    [[null], 5, 204],
  ];
  for (const [args, result, state] of cases) {
    assert.equal(instance.connectBox(...args), result, JSON.stringify(args));
    assert.equal(instance.getState(), state, JSON.stringify(args));
  }
});

test('methods on anything but an instance throw a TypeError before native code runs', () => {
  const proto = addon.newInstance.prototype;
  for (const receiver of [{}, Object.create(proto), proto, Object.create(null), undefined]) {
    for (const name of METHODS) assert.throws(() => proto[name].call(receiver, 'KSTR00000001'), TypeError, name);
  }
});

test('isBusy calls back synchronously only for exactly one function argument', () => {
  const instance = addon.newInstance();
  const calls = [];
  const record = (...args) => calls.push(args);
  const cases = [
    [[record], 1], [[record, 1], 0], [[record, record], 0], [[7], 0], [['cb'], 0], [[], 0],
  ];
  for (const [args, expected] of cases) {
    calls.length = 0;
    assert.equal(instance.isBusy(...args), false);
    assert.equal(calls.length, expected, `${args.length} arguments`);
    for (const call of calls) assert.deepEqual(call, [false, false]);
  }
});

// The system's device notifications: under Wine the registration succeeds
// and, with no device, nothing comes.
test('watchBoxes: undefined without a function, else watchers of the system\'s notifications', async () => {
  for (const args of [[], [1], ['x'], [{}]]) assert.equal(addon.watchBoxes(...args), undefined);
  const watchers = [1, 2, 3].map(() => addon.watchBoxes((...event) => assert.fail(`no event: ${event}`)));
  for (const watcher of watchers) {
    assert.equal(typeof watcher, 'object', String(watcher));
    assert.equal(typeof watcher.close, 'function');
  }
  await new Promise(setImmediate);
  for (const watcher of watchers) {
    assert.equal(watcher.close(), undefined);
    assert.equal(watcher.close(), undefined);
  }
});

// The notifications' thread ends with its watcher, whichever way that goes.
test('a process with watchers ends when they close, at exit, and with a worker that had one', () => {
  const cases = [
    ['closed', 'const w = addon.watchBoxes(() => {}); w.close(); console.log(typeof w);', 0, 'object\n'],
    ['left open at process.exit', 'addon.watchBoxes(() => {}); setImmediate(() => process.exit(7));', 7, ''],
    ['in a worker that is ended', `
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(\`
        const addon = require(\${JSON.stringify(file)});
        const w = addon.watchBoxes(() => {});
        require('node:worker_threads').parentPort.postMessage(typeof w);
      \`, { eval: true });
      worker.on('message', (kind) => { console.log(kind); worker.terminate(); });`, 0, 'object\n'],
  ];
  for (const [name, body, status, stdout] of cases) {
    const child = spawnSync(process.execPath, ['-e',
      `const file = ${JSON.stringify(addonFile())}; const addon = require(file); ${body}`],
    { encoding: 'utf8', timeout: 120000 });
    assert.deepEqual([child.status, child.stdout, child.stderr], [status, stdout, ''], name);
  }
});

test('each worker thread loads its own class', async () => {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData);
    parentPort.postMessage([addon.newInstance().getState(), addon.newInstance().getSerialNumber()]);
  `, { eval: true, workerData: addonFile() });
  const [message] = await once(worker, 'message');
  assert.deepEqual(message, [204, 'No Box']);
  await once(worker, 'exit');
});

// An Electron application is an executable of its own name, which exports
// Node-API as node.exe does: the file's imports of node.exe must bind to
// whichever executable loaded it.
test('the file loads in a host executable that is not called node.exe', () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin host '));
  try {
    const host = path.join(folder, 'Box Tool é.exe');
    fs.copyFileSync(process.execPath, host);
    const child = spawnSync(host, ['-e', `
      const addon = require(${JSON.stringify(addonFile())});
      console.log(JSON.stringify([addon.newInstance().getState(), addon.newInstance().getSerialNumber()]));
    `], { encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(JSON.parse(child.stdout), [204, 'No Box']);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
