'use strict';
// What the JavaScript tests share: virtual boxes and instances connected to
// them, procedures sealed for a box, the callback methods wrapped so that a
// test can await their callbacks, the box's request log, a stand-in addon
// under the promise layer, and child processes for what needs a process of
// its own. The virtual box control is loaded before the addon, so the addon
// binds to the virtual hidapi already in the process.
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const sim = require(path.join(root, 'sim'));
// The file the package itself loads (build/Release, or the prebuilt one
// under PREBUILDS_ONLY, as make test-node runs the suite).
const addonPath = require(path.join(root, 'lib', 'addon_file')).addonFile();
const addon = require(addonPath);

// Command codes (byte 1 of a report).
const CMD = {
  flashFirmware: 19, bootFirmware: 22, status: 27, bootState: 28, bootMode: 30,
  reboot: 31, key: 35, flashBootLoader: 36, fetch: 37, runLua: 38, terminate: 39,
  piece: 26,
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Blocks the main thread, as the addon's own waits do.
function blockFor(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// ---- Boxes and connections ----

// Serials unique within a test process, 12 characters like a real box's.
let serials = 0;
function nextSerial() {
  serials += 1;
  return `KT${String(process.pid % 1000).padStart(3, '0')}${String(serials).padStart(7, '0')}`;
}

// Plugs a box (a fresh serial unless one is given) and connects a new
// instance to it; the test checks the connection result itself.
function plugAndConnect(options = {}) {
  const box = sim.plug({ serial: nextSerial(), ...options });
  const kestrin = addon.newInstance();
  const code = kestrin.connectBox(box.serial);
  return { box, kestrin, code };
}

// A fresh box and an instance connected to it, with an empty request log.
function connected(options = {}) {
  const { box, kestrin, code } = plugAndConnect(options);
  assert.equal(code, 0, 'connectBox');
  box.clearRequests();
  return { box, kestrin };
}

function seal(box, text) {
  return sim.seal(box.key, Buffer.isBuffer(text) ? text : Buffer.from(text));
}

// ---- The box's request log ----

// Command codes of the reports a box received, oldest first.
function commands(box) {
  return box.requests().map((request) => request.report[1]);
}

function count(box, code) {
  return commands(box).filter((c) => c === code).length;
}

// When (the box's clock, ms) each request with this command code came.
function requestTimes(box, code) {
  return box.requests().filter((r) => r.report[1] === code).map((r) => r.at);
}

// Each of `times` at least `ms` after the one before.
function assertSpacing(times, ms, what = 'gap') {
  for (let i = 1; i < times.length; i += 1) {
    assert.ok(times[i] - times[i - 1] >= ms, `${what} ${i}: ${times[i] - times[i - 1]} ms`);
  }
}

// Spins (without blocking the box's threads) until the box has logged a
// request with this command code, or the time is up.
function waitForRequest(box, code, timeoutMs = 3000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const hit = box.requests().find((r) => r.report[1] === code);
    if (hit) return hit;
    if (Date.now() > end) return null;
    blockFor(1);
  }
}

// Resolves once the box has logged a request with this command code
// (without blocking the event loop), or with false when the time is up.
async function requestSeen(box, code, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (box.requests().some((r) => r.report[1] === code)) return true;
    await sleep(2);
  }
  return false;
}

// ---- Awaiting callbacks ----

// Calls `start` with a callback that records every call: `queued` is what
// `start` returned, `calls` every call's arguments, `done` resolves with
// the first call's arguments.
function recorded(start) {
  const calls = [];
  let resolveDone;
  const done = new Promise((resolve) => { resolveDone = resolve; });
  const queued = start((...args) => {
    calls.push(args);
    resolveDone(args);
  });
  return { queued, calls, done };
}

// processProcedure with a callback that records every call. `early` holds
// the calls made before the method returned; `done` resolves with the first
// call made after it (the worker's).
function startProcedure(kestrin, envelope, live) {
  const calls = [];
  let returned = false;
  let resolveDone;
  const done = new Promise((resolve) => { resolveDone = resolve; });
  const queued = kestrin.processProcedure(envelope, (...args) => {
    calls.push(args);
    if (returned) resolveDone(args);
  }, live);
  returned = true;
  return { queued, early: calls.slice(), calls, done };
}

// Uploads `lua` to the box and resolves once the upload callback came.
async function upload(box, kestrin, lua, live = false) {
  const run = startProcedure(kestrin, seal(box, lua), live);
  assert.equal(run.queued, true, 'processProcedure queued');
  assert.deepEqual(await run.done, [true, false], 'upload callback');
  return run;
}

function fetchResult(kestrin) {
  return recorded((callback) => kestrin.getLuaOutputAndState(callback));
}

function livePoll(kestrin, delay) {
  return recorded((callback) => kestrin.getLiveLuaOutputAndState(callback, delay));
}

// updateBox with a callback that records its calls; `done` resolves with
// the first one's result.
function startUpdate(kestrin, ...args) {
  const run = recorded((callback) => kestrin.updateBox(...args, callback));
  return { ...run, done: run.done.then((result) => result[0]) };
}

// An update of both images (firmware 12 → 14, bootloader 3 → 5) on a box
// that takes a millisecond per report, while `query` is called every 2 ms:
// the queries meet the update's exchanges again and again. Resolves with the
// update's result, every answer `query` gave, and the box.
async function updateWhileQuerying(query) {
  const { box, kestrin } = connected({ firmwareVersion: 12, bootLoaderVersion: 3, latencyMs: 1 });
  const firmware = sim.image({ version: 14, size: 2100 });
  const bootLoader = sim.image({ version: 5, size: 1500 });
  const seen = new Set();
  const poll = setInterval(() => { seen.add(query(kestrin)); }, 2);
  const run = startUpdate(kestrin, seal(box, firmware), firmware.length, 14,
    seal(box, bootLoader), bootLoader.length, 5);
  assert.equal(run.queued, true);
  const result = await run.done;
  clearInterval(poll);
  return { result, seen, box };
}

function errorText(message) {
  return `libkestrin_error:{"type":"error","message":"${message}"\n}`;
}

// Threads of the worker pool (libuv's default unless set for the process).
const POOL_SIZE = Number(process.env.UV_THREADPOOL_SIZE) || 4;

// Queues `count` live polls of `ms` on a box of their own, as an application
// polling several boxes does. They once held as many pool threads, so that
// work queued after them waited for a thread; the workers now wait on the
// addon's threads, and work queued after them starts at once.
async function holdPoolThreads(count, ms) {
  const holder = connected();
  await upload(holder.box, holder.kestrin, 'sleep(20000)', true);
  const polls = [];
  for (let i = 0; i < count; i += 1) polls.push(livePoll(holder.kestrin, ms));
  return {
    released: Promise.all(polls.map((poll) => poll.done)),
    stop: () => holder.kestrin.terminateLua(),
  };
}

// ---- The promise layer over a stand-in addon ----

const CODE_TABLE = Symbol.for('kestrin.codes');
const CORE = Symbol.for('kestrin.core');

// The addon's internal interface (what the promise layer calls) over a
// stand-in: each function answers from the stand-in's script methods, as
// the addon's answers from the device, so a test gives only those.
function coreOver(lister) {
  return Object.freeze({
    versions(native, done) {
      return native.getState((state) => {
        if (state === 37) {
          done({ bootLoader: -2, firmware: -2 });
          return;
        }
        const [, bootLoader, firmware] = /^bl:(-?\d+);fw:(-?\d+);$/.exec(native.getFirmwareVersion());
        done({ bootLoader: Number(bootLoader), firmware: Number(firmware) });
      });
    },
    list(done) {
      return lister.getBoxList((text) => {
        done([...text.matchAll(/([^]*?),(\d+),([01]);/gy)].map(
          ([, serial, type, inUse]) => ({ serial, type: Number(type), inUse: inUse === '1' })));
      });
    },
    // The stand-in's processProcedure does the wait itself; its upload,
    // once queued, can no longer be withdrawn.
    upload(native, envelope, live, done) {
      const queued = native.processProcedure(envelope, (uploaded, collided) => {
        if (!collided) done({ uploaded, state: 200, withdrawn: false });
      }, live);
      return queued ? () => false : false;
    },
    update(native, images, done, progress) {
      const args = [images.firmware, images.firmwareSize, images.firmwareVersion, images.bootLoader,
        images.bootLoaderSize, images.bootLoaderVersion, (result) => done(Number(result))];
      if (progress !== undefined) args.push(progress);
      return native.updateBox(...args);
    },
  });
}

// The package's own modules (not the tests, the virtual box, the build or
// the dependencies): what loads afresh over a stand-in.
function isPackageModule(file) {
  const relative = path.relative(root, file);
  return !relative.startsWith('..') && !/^(test|sim|build|node_modules)[\\/]/.test(relative);
}

// Loads the promise layer afresh over `native`, which stands in for the
// addon's instances (and `others`, for its other exports; the internal
// interface answers from `native`'s methods), and puts the module cache back
// as it was.
function layerOver(native, others = {}) {
  const entry = require.resolve('kestrin');
  const layer = require.resolve('kestrin/promises');
  const saved = { ...require.cache };
  for (const file of Object.keys(require.cache)) if (isPackageModule(file)) delete require.cache[file];
  require.cache[entry] = { id: entry, filename: entry, loaded: true,
    exports: { newInstance: () => native, [CODE_TABLE]: addon[CODE_TABLE], [CORE]: coreOver(native), ...others },
    paths: [path.dirname(entry)] };
  try {
    return require(layer);
  } finally {
    for (const file of Object.keys(require.cache)) if (!(file in saved)) delete require.cache[file];
    Object.assign(require.cache, saved);
  }
}

// The methods whose callback form the promise layer uses: the stand-in
// answers that form from the test's synchronous one, a turn of the loop
// later, as the addon answers from its thread.
const CALLBACK_FORMS = ['connectBox', 'getState', 'getFirmwareVersion', 'getBoxList', 'close'];

// A stand-in instance: a box of type 2 that connects and is idle, with
// `overrides` for the methods a test needs (each in its synchronous form).
function standIn(overrides) {
  const native = { connectBox: () => 0, getKestrinType: () => '2', getState: () => 200,
    getFirmwareVersion: () => 'bl:3;fw:12;', getBoxList: () => '', close: () => true, ...overrides };
  for (const name of CALLBACK_FORMS) {
    const answer = native[name];
    native[name] = (...args) => {
      if (typeof args[args.length - 1] !== 'function') return answer(...args);
      const callback = args.pop();
      setImmediate(() => callback(answer(...args)));
      return true;
    };
  }
  return native;
}

// A stand-in whose device is locked from the upload (which succeeds) until
// `unlock()`: getState answers 423 meanwhile. `methods(device)` gives the
// other methods; `device.locked` and `device.unlock` are theirs to use.
function lockingStandIn(methods) {
  const device = { locked: false, unlock() { device.locked = false; } };
  return standIn({
    processProcedure(envelope, callback) {
      device.locked = true;   // as the addon locks the device for the script
      setImmediate(() => callback(true, false));
      return true;
    },
    getState: () => (device.locked ? 423 : 200),
    ...methods(device),
  });
}

// ---- Child processes ----

// Runs `source` in a node process of its own; resolves with its exit code,
// signal, stdout and stderr. One that has not ended after 30 s (far beyond
// what any ending needs on a loaded machine) is killed: a test of an ending
// then fails with signal SIGKILL instead of hanging.
function runSource(source) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', source], { env: process.env });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const guard = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('exit', (code, signal) => {
      clearTimeout(guard);
      resolve({ code, signal, out, err });
    });
  });
}

// In a process started with --expose-gc: collects three times, letting what
// the collection made pending (callbacks, finalisers) run in between.
async function collectGarbage() {
  for (let i = 0; i < 3; i += 1) {
    globalThis.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Runs `body` (the body of an async function) in a node process of its own
// with `flags`, with this module's exports in scope as `helpers` and
// `report(value)`, which ends the child with that value; returns the value.
// `name` starts the message of a failed child; `env` replaces the environment.
function inChild(body, { flags = [], prelude = '', timeout = 90000, name, env = process.env } = {}) {
  const source = `
    const helpers = require(${JSON.stringify(__filename)});
    const report = (value) => process.stdout.write(JSON.stringify(value), () => process.exit(0));
    ${prelude}
    (async () => { ${body} })().catch((error) => { console.error(error); process.exit(1); });
  `;
  const child = spawnSync(process.execPath, [...flags, '-e', source], { encoding: 'utf8', timeout, env });
  assert.equal(child.status, 0, name === undefined ? child.stderr : `${name}: ${child.stderr}`);
  return JSON.parse(child.stdout);
}

module.exports = {
  root, addonPath, addon, sim, CMD, sleep, blockFor,
  nextSerial, plugAndConnect, connected, seal,
  commands, count, requestTimes, assertSpacing, waitForRequest, requestSeen,
  recorded, startProcedure, upload, fetchResult, livePoll, startUpdate, updateWhileQuerying,
  errorText, POOL_SIZE, holdPoolThreads,
  layerOver, standIn, lockingStandIn,
  collectGarbage, inChild, runSource,
};
