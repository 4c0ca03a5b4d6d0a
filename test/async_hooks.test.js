'use strict';
// Which asynchronous resources the script methods open, and the context
// each callback runs in.
const test = require('node:test');
const assert = require('node:assert/strict');
const asyncHooks = require('node:async_hooks');
const { sim, CMD, sleep, connected, seal, upload, waitForRequest } = require('./helpers');

const WORKER = 'nan:AsyncWorker';
const NAMES = {
  procedure: 'quorvane:libkestrin-process-procedure-resource',
  result: 'quorvane:libkestrin-lua-state-resource',
  live: 'quorvane:libkestrin-lua-live-state-resource',
  update: 'quorvane:libkestrin-firmware-update-resource',
  busyNotice: 'quorvane:libkestrin-interface-process-procedure-resource',
  isBusy: 'quorvane:libkestrin-interface-encrypt-resource',
  stop: 'quorvane:libkestrin-terminate-lua-resource',
};
const watched = new Set([WORKER, ...Object.values(NAMES)]);

const events = [];
const types = new Map();
const hook = asyncHooks.createHook({
  init(id, type) {
    if (!watched.has(type)) return;
    types.set(id, type);
    events.push({ kind: 'init', id, type });
  },
  before(id) { if (types.has(id)) events.push({ kind: 'before', id }); },
  after(id) { if (types.has(id)) events.push({ kind: 'after', id }); },
  destroy(id) { if (types.has(id)) events.push({ kind: 'destroy', id }); },
});
test.before(() => hook.enable());
test.after(() => { hook.disable(); sim.reset(); });

// Calls `start(callback)`; resolves after `count` callback invocations (and
// the destroy hooks that follow) with what each invocation saw.
async function observe(start, count = 1) {
  const from = events.length;
  const seen = [];
  let resolveAll;
  const all = new Promise((resolve) => { resolveAll = resolve; });
  const returned = start(function callback(...args) {
    seen.push({ self: this, id: asyncHooks.executionAsyncId(), args, at: events.length });
    if (seen.length === count) resolveAll();
  });
  const atReturn = events.length;
  await all;
  await sleep(50);
  return { returned, seen, atReturn, events: events.slice(from), from };
}

function lifeOf(log, id) {
  return log.filter((e) => e.id === id).map((e) => e.kind);
}

// One worker resource from the call to its destruction; around the callback
// one resource of the given name, opened just before and closed just after.
function assertWorkerCallback(o, name) {
  assert.equal(o.returned, true);
  const workers = o.events.filter((e) => e.kind === 'init' && e.type === WORKER);
  assert.equal(workers.length, 1, 'one worker resource');
  assert.ok(events.indexOf(workers[0]) < o.atReturn, 'worker resource opened by the call');
  assert.deepEqual(lifeOf(o.events, workers[0].id), ['init', 'destroy']);

  assert.equal(o.seen.length, 1);
  const [invocation] = o.seen;
  assert.equal(invocation.self, globalThis);
  assert.equal(types.get(invocation.id), name);
  assert.deepEqual(lifeOf(o.events, invocation.id), ['init', 'before', 'after', 'destroy']);
  const named = o.events.filter((e) => e.kind === 'init' && watched.has(e.type) && e.type !== WORKER);
  assert.deepEqual(named.map((e) => e.type), [name]);
  // The worker goes after its callback.
  const order = o.events.map((e) => `${e.kind}:${e.id}`);
  assert.ok(order.indexOf(`after:${invocation.id}`) < order.indexOf(`destroy:${workers[0].id}`));
}

test('each worker: a nan:AsyncWorker resource, and its callback under its own name', { timeout: 30000 }, async () => {
  const { box, kestrin } = connected();
  const procedure = await observe((cb) => kestrin.processProcedure(seal(box, "print('x')"), cb, false));
  assertWorkerCallback(procedure, NAMES.procedure);
  assert.deepEqual(procedure.seen[0].args, [true, false]);

  const result = await observe((cb) => kestrin.getLuaOutputAndState(cb));
  assertWorkerCallback(result, NAMES.result);
  assert.equal(result.seen[0].args[1], 0);

  await upload(box, kestrin, 'sleep(2000)', true);
  const live = await observe((cb) => kestrin.getLiveLuaOutputAndState(cb, 0));
  assertWorkerCallback(live, NAMES.live);
  assert.deepEqual(live.seen[0].args, [false, '', true]);
  assert.equal(kestrin.terminateLua(), true);

  const update = await observe((cb) => kestrin.updateBox('', 0, -1, null, 0, 0, cb));
  assertWorkerCallback(update, NAMES.update);
  assert.deepEqual(update.seen[0].args, ['0']);

  const stop = await observe((cb) => kestrin.terminateLua(cb));
  assertWorkerCallback(stop, NAMES.stop);
  assert.deepEqual(stop.seen[0].args, [true]);
});

test('isBusy calls back at once under its own name, with the global object as this', async () => {
  const { kestrin } = connected();
  const o = await observe((cb) => kestrin.isBusy(cb));
  assert.equal(o.returned, false);
  const [invocation] = o.seen;
  assert.ok(invocation.at <= o.atReturn, 'called before isBusy returned');
  assert.equal(invocation.self, globalThis);
  assert.deepEqual(invocation.args, [false, false]);
  assert.equal(types.get(invocation.id), NAMES.isBusy);
  assert.deepEqual(lifeOf(o.events, invocation.id), ['init', 'before', 'after', 'destroy']);
  assert.equal(o.events.filter((e) => e.type === WORKER).length, 0);
});

test('a collided status query before an upload: the busy notice at once, then the worker', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  // A result fetch holds the transport with a slow status query.
  box.fault({ delayCommand: CMD.status, delayMs: 500 });
  let fetched;
  const fetch = new Promise((resolve) => { fetched = resolve; });
  assert.equal(kestrin.getLuaOutputAndState((...args) => fetched(args)), true);
  assert.ok(waitForRequest(box, CMD.status), 'the fetch never asked the box');
  box.clearFaults();

  const o = await observe((cb) => kestrin.processProcedure(seal(box, "print('x')"), cb, false), 2);
  assert.equal(o.returned, true);
  const [notice, later] = o.seen;
  assert.ok(notice.at <= o.atReturn, 'the notice came before processProcedure returned');
  assert.deepEqual(notice.args, [false, true]);
  assert.equal(types.get(notice.id), NAMES.busyNotice);
  assert.equal(notice.self, globalThis);
  assert.deepEqual(lifeOf(o.events, notice.id), ['init', 'before', 'after', 'destroy']);
  // The upload met the same busy transport.
  assert.deepEqual(later.args, [false, false]);
  assert.equal(types.get(later.id), NAMES.procedure);

  const [, state] = await fetch;
  assert.equal(state, 0);
});
