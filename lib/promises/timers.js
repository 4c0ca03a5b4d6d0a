'use strict';
// The layer's own waits between polls. They follow the virtual box's clock
// when kestrin/sim has put it on virtual time (it registers its timers under
// this symbol); otherwise they are Node's timers.

const HOOK = Symbol.for('kestrin.timers');

function setTimer(fn, ms) {
  const timers = globalThis[HOOK];
  return timers ? timers.setTimeout(fn, ms) : setTimeout(fn, ms);
}

function clearTimer(timer) {
  // Either kind: a timer set before the switch to virtual time is Node's.
  const timers = globalThis[HOOK];
  if (timers) timers.clearTimeout(timer);
  clearTimeout(timer);
}

// The reading in ms of the clock the timers follow.
function now() {
  const timers = globalThis[HOOK];
  return timers && typeof timers.now === 'function' ? timers.now() : performance.now();
}

const sleep = (ms) => new Promise((resolve) => { setTimer(resolve, ms); });

module.exports = { setTimer, clearTimer, now, sleep };
