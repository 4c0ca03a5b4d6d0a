'use strict';
// Control of the virtual boxes from JavaScript. Loading this module attaches
// the boxes to kestrin.node in this process, whether the addon was loaded
// before or after: the addon then drives them as it would drive real boxes.
const path = require('node:path');
const crypto = require('node:crypto');

const fs = require('node:fs');

const RELEASE_DIR = path.join(__dirname, '..', 'build', 'Release');
// On Windows the control addon carries the box library inside: a clone's
// cross-build (make test-windows) leaves it in build/windows/sim, where a
// Linux build of the same clone may have left a Linux file in build/Release;
// the package carries it prebuilt, as no Windows machine builds it.
const WINDOWS_FILES = [
  path.join(__dirname, '..', 'build', 'windows', 'sim', 'sim_control.node'),
  path.join(__dirname, '..', 'prebuilds', 'win32-x64', 'sim', 'sim_control.node'),
];
const CONTROL = (process.platform === 'win32' && process.arch === 'x64' && WINDOWS_FILES.find((file) => fs.existsSync(file))) ||
  path.join(RELEASE_DIR, 'sim_control.node');

function loadControl() {
  try {
    return require(CONTROL);
  } catch (error) {
    if (error.code === 'MODULE_NOT_FOUND') {
      error.message = 'kestrin/sim: the virtual box is not built; run `npx kestrin-build-sim` in the ' +
        'application (`make build` in a clone of kestrin)';
    }
    throw error;
  }
}

const native = loadControl();

// The registry each loaded kestrin.node reads at its load and lists its
// attach function in (an internal entry, never enumerable): the boxes reach
// an addon loaded before this module and any loaded after it.
const ATTACH = Symbol.for('kestrin.attach');
function attachBoxes() {
  let registry = globalThis[ATTACH];
  if (registry === undefined) {
    registry = { addons: [] };
    Object.defineProperty(globalThis, ATTACH, { value: registry, configurable: true });
  }
  registry.attachment = native.attachment;
  for (const attach of registry.addons || []) attach(native.attachment);
}
attachBoxes();

// On Windows the C run-time's clean-up of the control addon, which runs after
// ExitProcess has ended every other thread, never returns when a box thread
// was ended mid-script: the scripts are stopped (the boxes removed) as the
// process exits. The main thread's exit only: a worker's would remove the
// boxes the whole process shares.
if (process.platform === 'win32' && require('node:worker_threads').isMainThread) {
  process.on('exit', () => native.reset());
}

// The faults the box knows (sim/src/faults.def), as the control addon lists them.
const FAULT_NAMES = native.faults.map(([name]) => name);
const BOOLEAN_FAULTS = new Set(native.faults.filter(([, kind]) => kind === 'boolean').map(([name]) => name));

function toKey(key, what) {
  const buf = typeof key === 'string' ? Buffer.from(key, 'hex') : key;
  if (!Buffer.isBuffer(buf) || buf.length !== 16 ||
      (typeof key === 'string' && key.length !== 32)) {
    throw new TypeError(`${what}: key must be a Buffer of 16 bytes or 32 hex digits`);
  }
  return buf;
}

function checkOptions(options, numbers, booleans, what) {
  for (const [name, value] of Object.entries(options)) {
    if (value === undefined) continue;
    if (numbers.includes(name) && (typeof value !== 'number' || !Number.isFinite(value))) {
      throw new TypeError(`${what}: ${name} must be a finite number`);
    }
    if (booleans.includes(name) && typeof value !== 'boolean') {
      throw new TypeError(`${what}: ${name} must be a boolean`);
    }
  }
}

class Box {
  constructor(handle) {
    this._box = handle;
    this.key = handle.key();
    this.serial = handle.serial();
    this.path = handle.path();
  }

  unplug() { this._box.unplug(); }
  replug() { this._box.replug(); }
  setOpenable(openable) { this._box.setOpenable(Boolean(openable)); }
  // false: this process has no right to open the box's node (udev rules missing).
  setAccessible(accessible) { this._box.setAccessible(Boolean(accessible)); }

  fault(faults = {}) {
    const unknown = Object.keys(faults).filter((n) => !FAULT_NAMES.includes(n));
    if (unknown.length) throw new TypeError(`fault: unknown fault ${unknown.join(', ')}`);
    checkOptions(faults, FAULT_NAMES.filter((n) => !BOOLEAN_FAULTS.has(n)),
      [...BOOLEAN_FAULTS], 'fault');
    this._box.fault(faults);
  }

  clearFaults() { this._box.clearFaults(); }
  requests() { return this._box.requests(); }
  clearRequests() { this._box.clearRequests(); }
  state() { return this._box.state(); }
  startScript(lua) { this._box.startScript(String(lua)); }
  takeOutput() { return this._box.takeOutput().toString('utf8'); }
  takeOutputBuffer() { return this._box.takeOutput(); }
}

const PLUG_NAMES = [
  'serial', 'hasSerial', 'vendorId', 'productId', 'key', 'firmwareVersion', 'bootLoaderVersion',
  'program', 'bootMode', 'rebootMs', 'flashMs', 'latencyMs', 'outputCapacity',
];

function plug(options = {}) {
  const unknown = Object.keys(options).filter((n) => !PLUG_NAMES.includes(n));
  if (unknown.length) throw new TypeError(`plug: unknown option ${unknown.join(', ')}`);
  checkOptions(options,
    ['vendorId', 'productId', 'firmwareVersion', 'bootLoaderVersion', 'rebootMs', 'flashMs',
      'latencyMs', 'outputCapacity'],
    ['bootMode', 'hasSerial'], 'plug');
  const opts = { ...options };
  if (opts.serial !== undefined && typeof opts.serial !== 'string') {
    throw new TypeError('plug: serial must be a string');
  }
  if (opts.program !== undefined && opts.program !== 'firmware' && opts.program !== 'bootloader') {
    throw new TypeError("plug: program must be 'firmware' or 'bootloader'");
  }
  if (opts.key !== undefined) opts.key = toKey(opts.key, 'plug');
  return new Box(native.plug(opts));
}

function image({ version, size }) {
  if (!Number.isInteger(version) || version < 0 || version > 255) {
    throw new TypeError('image: version must be an integer 0..255');
  }
  if (!Number.isInteger(size) || size < 0) throw new TypeError('image: size must be an integer >= 0');
  return native.image(version, size);
}

// Envelopes made independently of the addon: base64 of a random 16-byte
// initial counter block followed by the AES-128-CTR ciphertext.
function seal(key, plaintext) {
  const iv = crypto.randomBytes(16);
  const cipher = crypto.createCipheriv('aes-128-ctr', toKey(key, 'seal'), iv);
  const data = Buffer.isBuffer(plaintext) ? plaintext : Buffer.from(String(plaintext), 'utf8');
  return Buffer.concat([iv, cipher.update(data), cipher.final()]).toString('base64');
}

function open(key, envelope) {
  const raw = Buffer.from(String(envelope), 'base64');
  if (raw.length < 16) throw new TypeError('open: envelope shorter than its counter block');
  const decipher = crypto.createDecipheriv('aes-128-ctr', toKey(key, 'open'), raw.subarray(0, 16));
  return Buffer.concat([decipher.update(raw.subarray(16)), decipher.final()]);
}

// Virtual time: see useVirtualTime in sim/README.md. The promise layer's own
// timers (lib/promises/timers.js) look for this hook under a registered
// symbol, so that any copy of kestrin in the process finds the one clock.
const TIMERS = Symbol.for('kestrin.timers');
let virtualTime = null;

function waitOnClock(ms) {
  return new Promise((resolve) => native.waitOnClock(ms, resolve));
}

class VirtualTime {
  // Milliseconds of virtual time since the switch.
  elapsedMs() { return native.virtualElapsed(); }

  // Resolves once virtual time has moved on by `ms` (at once in real terms).
  sleep(ms) {
    if (typeof ms !== 'number' || !(ms >= 0)) throw new TypeError('sleep: ms must be a number >= 0');
    return waitOnClock(ms);
  }
}

// Timers of the promise layer in virtual time: each fires once its wait on
// the boxes' clock has ended. They follow time: while the addon has work in
// flight they never move it alone (that work may still clear them), and a
// cleared one is gone from the clock at once and never fires.
const virtualTimers = Object.freeze({
  setTimeout(fn, ms) {
    const timer = { cleared: false, cancel: null };
    timer.cancel = native.waitOnClock(Math.max(0, Number(ms) || 0), () => {
      if (timer.cleared) return;
      // Thrown as from a timer of Node's: an uncaught exception.
      try {
        fn();
      } catch (error) {
        process.nextTick(() => { throw error; });
      }
    }, true);
    return timer;
  },
  clearTimeout(timer) {
    if (timer === null || typeof timer !== 'object' || timer.cleared) return;
    timer.cleared = true;
    if (typeof timer.cancel === 'function') timer.cancel();
  },
  // The clock's reading in ms, for deadlines.
  now: () => native.virtualElapsed(),
});

function useVirtualTime() {
  if (virtualTime !== null) return virtualTime;
  if (!native.useVirtualTime()) {
    throw new Error('useVirtualTime: boxes are plugged; call it before the first plug (or after sim.reset())');
  }
  virtualTime = new VirtualTime();
  globalThis[TIMERS] = virtualTimers;
  return virtualTime;
}

module.exports = {
  reset: () => native.reset(),
  useVirtualTime,
  plug,
  image,
  seal,
  open,
  now: () => native.now(),
  // { initCalls, usedBeforeInit }: hid_init calls in this process, and whether
  // enumeration or an open came before one (the real library then initialises
  // itself lazily, unguarded).
  hidapiUse: () => native.hidapiUse(),
  // A bare hidapi handle on a box: { write(Buffer64), read(timeoutMs), close() }, or null.
  rawOpen: (boxPath) => native.rawOpen(String(boxPath)),
  Status: Object.freeze({ ok: 10, busy: 11, wrongProgram: 12, badArgument: 13, unknownCommand: 14 }),
};
