'use strict';
// Random argument lists to every KestrinInterface method, against virtual
// boxes: seeded, for a bounded time. Nothing may throw except the engine's
// signature check (a method called on another receiver), nothing may crash,
// every result has its documented type, and no callback is invoked more
// than once per queued call.
//
//   node fuzz/script_api.js [--seconds N] [--seed S] [--addon PATH]
// Prints one JSON line of figures; exits non-zero on the first violation.
// `make fuzz` passes the copy of the addon built under virtual time
// (build-fuzz/addon-vt), so that no wait of the device code or of a box costs
// real time; without --addon it drives the addon users get, in real time.
const path = require('node:path');
const assert = require('node:assert/strict');

const root = path.resolve(__dirname, '..');
const sim = require(path.join(root, 'sim'));
const addonAt = process.argv.indexOf('--addon');
const addon = require(addonAt > 0 ? path.resolve(process.argv[addonAt + 1])
  : path.join(root, 'build', 'Release', 'kestrin.node'));
const { seededRandom } = require(path.join(root, 'test', 'seeded_random'));

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}
const SECONDS = option('seconds', 60);
const SEED = option('seed', Date.now() % 1e9);

const rand = seededRandom(SEED);
const pick = (list) => list[Math.floor(rand() * list.length)];

const boxes = [0, 1, 2].map((i) => sim.plug({ serial: `KFUZZAPI000${i}`, rebootMs: 50 }));
const instances = [addon.newInstance(), addon.newInstance(), addon.newInstance(), addon.newInstance()];

// Callbacks remember how often they were invoked; each queued call hands
// out a fresh one. Only processProcedure calls one twice: at once with
// (false, true) when the box's state was unknown, then from its worker.
const callbacks = [];
function callback() {
  const entry = { calls: 0, args: [] };
  callbacks.push(entry);
  const fn = (...args) => {
    entry.calls += 1;
    entry.args.push(args);
    const earlyNotice = entry.calls === 2 && entry.args[0][0] === false && entry.args[0][1] === true;
    if (entry.calls > 1 && !earlyNotice) fail(`a callback was invoked ${entry.calls} times`, entry.args);
    // Now and then the callback itself throws or calls back into the object.
    if (rand() < 0.05) throw new Error('callback throws');
    if (rand() < 0.05) step();
  };
  fn.entry = entry;
  return fn;
}

const hostile = () => ({
  [Symbol.toPrimitive]() { throw new Error('no primitive'); },
  toString() { throw new Error('no string'); },
  valueOf() { throw new Error('no value'); },
});
const revoked = (() => { const p = Proxy.revocable({}, {}); p.revoke(); return p.proxy; })();

function value() {
  const box = pick(boxes);
  switch (Math.floor(rand() * 26)) {
    case 0: return undefined;
    case 1: return null;
    case 2: return rand() < 0.5;
    case 3: return pick([0, -0, 1, -1, 2, 7, 255, 256, 2 ** 31 - 1, -(2 ** 31), 2 ** 32, 2 ** 53, 1.5, -2.5]);
    case 4: return pick([NaN, Infinity, -Infinity, Number.MAX_VALUE, Number.MIN_VALUE]);
    case 5: return '';
    case 6: return box.serial;
    case 7: return pick(['ab', 'abc', `${box.serial}X`, box.serial.slice(0, 12), 'KSTR\0EMBED01', '\u{1F600}'.repeat(5), '\uD800']);
    case 8: return 'x'.repeat(Math.floor(rand() * 200000));
    case 9: return sim.seal(box.key, Buffer.from(pick(["print('fuzz')", "print('a\\0b')", 'error("boom")', 'sleep(30) print(1)'])));
    case 10: return sim.seal(box.key, sim.image({ version: Math.floor(rand() * 40), size: 1 + Math.floor(rand() * 5000) }));
    case 11: return pick(['!!!!', '====', 'QUJD', 'QQ==', 'A'.repeat(21), '\n\r\t']);
    case 12: return sim.seal(Buffer.alloc(16, 7), Buffer.from('not this box'));
    case 13: return callback();
    case 14: return callback();
    case 15: return {};
    case 16: return [1, 'two', callback()];
    case 17: return hostile();
    case 18: return Symbol('s');
    case 19: return 10n ** 30n;
    case 20: return revoked;
    case 21: return Buffer.from('buffer');
    case 22: return new Date(0);
    case 23: return () => { throw new Error('throws when called'); };
    case 24: return Math.floor(rand() * 1000) - 500;
    default: return pick(instances);
  }
}

// The values of a family of the addon's table of numbers (the documented ones).
const table = addon[Symbol.for('kestrin.codes')];
const valuesOf = (family) => table[family].map(([, value]) => value);

// What each method may return.
const returns = {
  connectBox: (r) => valuesOf('connectResult').includes(r),
  getSerialNumber: (r) => typeof r === 'string' && (r === 'No Box' || r.length <= 12),
  terminateLua: (r) => typeof r === 'boolean',
  getState: (r) => valuesOf('state').includes(r),
  processProcedure: (r) => typeof r === 'boolean',
  getLuaOutputAndState: (r) => typeof r === 'boolean',
  getLiveLuaOutputAndState: (r) => r === true,
  getBoxList: (r) => typeof r === 'string' && /^([^,;]*,[0-4],[01];)*$/.test(r),
  close: (r) => typeof r === 'boolean',
  getVersion: (r) => r === '2.4.0',
  getKestrinType: (r) => ['0', '2', '3', '4'].includes(r),
  getFirmwareVersion: (r) => typeof r === 'string' && /^bl:-?\d+;fw:-?\d+;$/.test(r),
  isBoxInBootloader: (r) => r === 0 || r === 1,
  updateBox: (r) => typeof r === 'boolean',
  decrypt: (r) => r === '',
  encrypt: (r) => r === '',
  isBusy: (r) => r === false,
  isLocked: (r) => r === false,
};
const methods = Object.keys(returns);

// Argument lists of the right shape with random contents, so that calls
// get past the checks and reach the box.
function wellFormed(name) {
  const box = pick(boxes);
  const envelope = () => (rand() < 0.7 ? sim.seal(box.key, Buffer.from(pick(["print('x')", "print('y') sleep(20)", 'print(("z"):rep(300))']))) : value());
  const size = () => pick([0, -1, 1, 100, 2048, 5000, Math.floor(rand() * 70000) - 1000]);
  switch (name) {
    case 'connectBox': return [box.serial];
    case 'processProcedure': return [envelope(), callback(), rand() < 0.5];
    case 'getLuaOutputAndState': return [callback()];
    case 'getLiveLuaOutputAndState': return [callback(), pick([undefined, 0, 1, 5, -1, '3', NaN])];
    case 'updateBox': {
      const image = sim.image({ version: 1 + Math.floor(rand() * 30), size: 100 + Math.floor(rand() * 4000) });
      const sealed = rand() < 0.7 ? sim.seal(box.key, image) : value();
      return rand() < 0.5
        ? [sealed, pick([image.length, size()]), pick([-1, 12, size()]), null, value(), value(), callback()]
        : [pick(['', sealed]), pick([image.length, size()]), pick([-1, size()]), pick(['', sealed]), pick([image.length, size()]), pick([-1, 3]), callback()];
    }
    default: return Array.from({ length: Math.floor(rand() * 3) }, value);
  }
}

const figures = { seed: SEED, seconds: SECONDS, calls: 0, wrongReceiver: 0, callbackThrows: 0, disturbances: 0, states: {} };
const perMethod = {};

function fail(message, detail) {
  console.error(`script API fuzzer (seed ${SEED}): ${message}`, detail === undefined ? '' : detail);
  process.exit(1);
}

let depth = 0;
function step() {
  if (depth > 2) return;
  depth += 1;
  try {
    const roll = rand();
    if (roll < 0.002) {
      const box = pick(boxes);
      figures.disturbances += 1;
      if (box.state().present && rand() < 0.5) box.unplug(); else if (!box.state().present) box.replug();
      return;
    }
    if (roll < 0.02) {
      // The engine's signature check is the one exception allowed.
      const name = pick(methods);
      figures.wrongReceiver += 1;
      assert.throws(() => addon.newInstance.prototype[name].call(pick([{}, [], null, undefined, 1])), TypeError);
      return;
    }
    if (roll < 0.025) {
      const made = rand() < 0.5 ? addon.newInstance(value()) : new addon.newInstance(value(), value());
      assert.ok(made instanceof addon.newInstance);
      instances[Math.floor(rand() * instances.length)] = made;
      return;
    }
    // close and connectBox drop the device; they come less often, so that
    // most calls meet a connected box.
    let name = pick(methods);
    if ((name === 'close' || name === 'connectBox') && rand() < 0.7) name = pick(methods);
    const args = rand() < 0.5 ? wellFormed(name) : Array.from({ length: Math.floor(rand() * 9) }, value);
    figures.calls += 1;
    perMethod[name] = (perMethod[name] || 0) + 1;
    let result;
    try {
      result = pick(instances)[name](...args);
    } catch (error) {
      // A callback run inside the call (isBusy's, processProcedure's early
      // notice) may throw; its own exception reaches its caller.
      const own = error && ['callback throws', 'throws when called'].includes(error.message);
      if (!own || !['isBusy', 'processProcedure'].includes(name)) {
        fail(`${name} threw`, { error: String(error), args: args.map((a) => typeof a) });
      }
      figures.callbackThrows += 1;
      return;
    }
    // The callback forms of these answer whether their work was queued.
    const callbackForm = ['getState', 'getFirmwareVersion', 'getBoxList', 'connectBox', 'close'].includes(name) &&
      args.some((a) => typeof a === 'function') && typeof result === 'boolean';
    if (!callbackForm && !returns[name](result)) fail(`${name} returned ${JSON.stringify(result)}`, args.map((a) => typeof a));
    if (name === 'getState') figures.states[result] = (figures.states[result] || 0) + 1;
  } finally {
    depth -= 1;
  }
}

process.on('uncaughtException', (error) => {
  // Callbacks that throw by design surface here; anything else is a finding.
  if (error && error.message === 'callback throws') {
    figures.callbackThrows += 1;
    return;
  }
  if (error && error.message === 'throws when called') return;
  fail('uncaught exception', error);
});

const end = Date.now() + SECONDS * 1000;
function loop() {
  for (let i = 0; i < 20 && Date.now() < end; i += 1) step();
  if (Date.now() < end) setImmediate(loop);
  else finish();
}

async function finish() {
  // Let the work in flight end: stop every script, close every instance.
  for (const box of boxes) if (!box.state().present) box.replug();
  await new Promise((resolve) => setTimeout(resolve, 300));
  for (const kestrin of instances) {
    kestrin.terminateLua();
    kestrin.close();
  }
  await new Promise((resolve) => setTimeout(resolve, 3000));
  figures.callbacks = callbacks.length;
  figures.callbacksInvoked = callbacks.filter((c) => c.calls === 1).length;
  figures.perMethod = perMethod;
  console.log(JSON.stringify(figures));
  sim.reset();
  process.exit(0);
}

loop();
