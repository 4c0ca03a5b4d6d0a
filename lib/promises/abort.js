'use strict';
// The options every call that talks to a box takes, { signal, timeoutMs },
// and what they do: a call whose signal aborts (or whose time is up) settles
// at once with the rejection below, after the call's own clean-up (a run's
// stop, a connection's release). The time-out is a timer of the layer's own
// (so it follows virtual time), cleared when the call ends; the caller's
// signal is watched through the one listener the layer keeps on it. Neither
// leaves anything behind on a signal that outlives the call.

const { KestrinError, KestrinAbortError } = require('../kestrin_error.js');
const { invalid, checkInteger } = require('./errors.js');
const { setTimer, clearTimer, now } = require('./timers.js');

// setTimeout's own limit.
const MAX_TIMEOUT_MS = 0x7fffffff;

// The functions watching each signal (calls, watchers), behind one listener
// of the layer's: a signal shared by a hundred of them holds one listener,
// not a hundred (and draws no warning of a leak), and none once they ended.
const watchers = new WeakMap();

// Calls `fn` once when `signal` aborts, until the function it returns is
// called. Each runs on its own: one that throws (through a caller's
// function, an update's onProgress say) is an uncaught exception, as from
// an event listener, and every other one still runs.
function onSignalAbort(signal, fn) {
  let entry = watchers.get(signal);
  if (entry === undefined) {
    const calls = new Set();
    const listener = () => {
      watchers.delete(signal);
      for (const call of calls) runOnItsOwn(call);
    };
    entry = { calls, listener };
    watchers.set(signal, entry);
    signal.addEventListener('abort', listener, { once: true });
  }
  // A function of its own per watch: the same `fn` may watch twice.
  const call = () => fn();
  entry.calls.add(call);
  return () => {
    entry.calls.delete(call);
    if (entry.calls.size === 0 && watchers.get(signal) === entry) {
      watchers.delete(signal);
      signal.removeEventListener('abort', entry.listener);
    }
  };
}

function runOnItsOwn(fn, ...args) {
  try {
    fn(...args);
  } catch (error) {
    process.nextTick(() => { throw error; });
  }
}

// What AbortSignal.timeout aborts with, as the cause of a time-out.
const timeoutReason = () => new DOMException('The operation was aborted due to timeout', 'TimeoutError');

// A call's watch on its signal and its time. `error()` is the rejection once
// it aborted; `onAbort(fn)` calls fn once on abort, until the function it
// returns or `end()` is called; every call ends its watch when it settles.
class CallSignal {
  constructor(signal, timeoutMs) {
    this.source = signal === undefined ? null : signal;
    this.timeoutMs = timeoutMs;
    this.timedOut = null;   // the time-out's reason, once it came first
    this.handlers = new Set();
    this.unwatch = null;    // the watch on the source while handlers wait
    this.timer = null;
    this.deadline = Infinity;
    this.ended = false;
    if (timeoutMs !== undefined) {
      this.deadline = now() + timeoutMs;
      this.timer = setTimer(() => {
        this.timer = null;
        this.expire();
      }, timeoutMs);
      // As AbortSignal.timeout's: a pending time-out alone keeps no process alive.
      if (typeof this.timer.unref === 'function') this.timer.unref();
    }
  }

  expire() {
    // A signal that aborted first is the cause, as it would have been.
    if (this.aborted) return;
    this.timedOut = timeoutReason();
    this.fire();
  }

  // Work that ended once its time was up did not end within it, though its
  // timer has not been told yet (virtual time runs on while an addon thread
  // works, and a busy loop may run a timer late).
  expireIfOverdue() {
    if (this.timer !== null && now() >= this.deadline) this.expire();
  }

  get watched() {
    return this.source !== null || this.timeoutMs !== undefined;
  }

  get aborted() {
    return this.timedOut !== null || (this.source !== null && this.source.aborted);
  }

  error() {
    if (this.timedOut !== null) {
      return new KestrinError(`the call did not end within ${this.timeoutMs} ms (timeoutMs)`,
        { code: 'ETIMEDOUT', cause: this.timedOut });
    }
    return new KestrinAbortError(undefined, { cause: this.source.reason });
  }

  throwIfAborted() {
    if (this.aborted) throw this.error();
  }

  onAbort(fn) {
    if (!this.watched || this.ended) return () => {};
    const handler = () => fn(this.error());
    this.handlers.add(handler);
    if (this.source !== null && this.unwatch === null) {
      this.unwatch = onSignalAbort(this.source, () => {
        this.unwatch = null;
        this.fire();
      });
    }
    return () => {
      this.handlers.delete(handler);
      if (this.handlers.size === 0) this.stopWatching();
    };
  }

  // Once aborted, the time-out has nothing left to decide.
  fire() {
    if (this.timer !== null) {
      clearTimer(this.timer);
      this.timer = null;
    }
    const handlers = [...this.handlers];
    this.handlers.clear();
    this.stopWatching();
    for (const handler of handlers) runOnItsOwn(handler);
  }

  stopWatching() {
    if (this.unwatch === null) return;
    const unwatch = this.unwatch;
    this.unwatch = null;
    unwatch();
  }

  end() {
    this.ended = true;
    if (this.timer !== null) {
      clearTimer(this.timer);
      this.timer = null;
    }
    this.handlers.clear();
    this.stopWatching();
  }

  // Settles as `start()`'s promise, or, on abort, rejects at once after
  // `onAborted(promise)` (which may clean up once the work has ended). An
  // aborted signal starts nothing. For a step of a call that goes on after it.
  step(start, onAborted = () => {}) {
    this.throwIfAborted();
    const work = start();
    if (!this.watched) return work;
    return new Promise((resolve, reject) => {
      const unwatch = this.onAbort((error) => {
        onAborted(work);
        reject(error);
      });
      const settle = (how) => (value) => {
        this.expireIfOverdue();
        unwatch();
        how(value);
      };
      work.then(settle(resolve), settle(reject));
    });
  }

  // As step, for the whole of a call: its watch ends as it settles.
  race(start, onAborted) {
    if (!this.watched) return start();
    let settling;
    try {
      settling = this.step(start, onAborted);
    } catch (error) {
      this.end();
      throw error;
    }
    return settling.finally(() => this.end());
  }
}

const NO_SIGNAL = new CallSignal(undefined, undefined);

// Checks a call's options object (undefined for none) and gives its
// CallSignal; throws the abort's rejection for a signal already aborted.
// `known` are the keys the call takes: a misspelt one (`timeout`,
// say) would otherwise be ignored without a word.
function callSignal(options, known, what) {
  if (options === undefined) return NO_SIGNAL;
  if (options === null || typeof options !== 'object') {
    throw invalid(TypeError, `the options of ${what} must be an object such as { signal, timeoutMs }`);
  }
  const unknown = Object.keys(options).filter((key) => !known.includes(key));
  if (unknown.length > 0) {
    throw invalid(TypeError, `${what} does not take ${unknown.map((key) => JSON.stringify(key)).join(', ')}: ` +
      `it takes ${known.join(', ')}`);
  }
  const { signal, timeoutMs } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw invalid(TypeError, `the signal of ${what} must be an AbortSignal`);
  }
  if (timeoutMs !== undefined) checkInteger(timeoutMs, 'timeoutMs', 1, MAX_TIMEOUT_MS);
  if (signal === undefined && timeoutMs === undefined) return NO_SIGNAL;
  const call = new CallSignal(signal, timeoutMs);
  // An aborted signal starts nothing at all.
  if (call.aborted) {
    call.end();
    throw call.error();
  }
  return call;
}

const CALL_OPTIONS = ['signal', 'timeoutMs'];

module.exports = { callSignal, CALL_OPTIONS, onSignalAbort };
