'use strict';
// What the script, live, termination, update and async-hooks tests share,
// on top of ./helpers: a connected box with an empty request log, procedures sealed for it, and
// the script methods wrapped so that a test can await their callbacks.
const assert = require('node:assert/strict');
const { sim, addon, commands, nextSerial } = require('./helpers');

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

// A fresh box and an instance connected to it, with an empty request log.
function connected(options = {}) {
  const box = sim.plug({ serial: nextSerial(), ...options });
  const kestrin = addon.newInstance();
  assert.equal(kestrin.connectBox(box.serial), 0, 'connectBox');
  box.clearRequests();
  return { box, kestrin };
}

function seal(box, text) {
  return sim.seal(box.key, Buffer.isBuffer(text) ? text : Buffer.from(text));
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
  const calls = [];
  let resolveDone;
  const done = new Promise((resolve) => { resolveDone = resolve; });
  const queued = kestrin.getLuaOutputAndState((...args) => {
    calls.push(args);
    resolveDone(args);
  });
  return { queued, calls, done };
}

function livePoll(kestrin, delay) {
  const calls = [];
  let resolveDone;
  const done = new Promise((resolve) => { resolveDone = resolve; });
  const queued = kestrin.getLiveLuaOutputAndState((...args) => {
    calls.push(args);
    resolveDone(args);
  }, delay);
  return { queued, calls, done };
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

function errorText(message) {
  return `libkestrin_error:{"type":"error","message":"${message}"\n}`;
}

module.exports = {
  sim, addon, commands, CMD, sleep, blockFor, connected, seal, startProcedure, upload, fetchResult,
  livePoll, waitForRequest, errorText,
};

// updateBox with a callback that records its calls; `done` resolves with
// the first one.
function startUpdate(kestrin, ...args) {
  const calls = [];
  let resolveDone;
  const done = new Promise((resolve) => { resolveDone = resolve; });
  const queued = kestrin.updateBox(...args, (...result) => {
    calls.push(result);
    resolveDone(result[0]);
  });
  return { queued, calls, done };
}

// Resolves once the box has logged a request with this command code.
async function requestSeen(box, code, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (box.requests().some((r) => r.report[1] === code)) return true;
    await sleep(2);
  }
  return false;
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

module.exports.startUpdate = startUpdate;
module.exports.requestSeen = requestSeen;
module.exports.POOL_SIZE = POOL_SIZE;
module.exports.holdPoolThreads = holdPoolThreads;
