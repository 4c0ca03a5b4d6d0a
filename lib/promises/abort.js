'use strict';
// The options every call that talks to a box takes, { signal, timeoutMs },
// and what they do: a call whose signal aborts (or whose time is up) settles
// at once with the rejection below, after the call's own clean-up (a run's
// stop, a connection's release). The time-out is an AbortSignal.timeout,
// joined to the caller's signal with AbortSignal.any, so both take one road.

const { KestrinError, KestrinAbortError } = require('../kestrin_error.js');
const { invalid, checkInteger } = require('./errors.js');

// setTimeout's own limit.
const MAX_TIMEOUT_MS = 0x7fffffff;

// The calls watching each signal, behind one listener of the layer's: a
// signal shared by a hundred pending calls holds one listener, not a
// hundred (and draws no warning of a leak), and none once they settled.
const watchers = new WeakMap();

function watch(signal, fn) {
  let entry = watchers.get(signal);
  if (entry === undefined) {
    const calls = new Set();
    const listener = () => {
      watchers.delete(signal);
      // Each call's abort on its own: one that throws (through a caller's
      // function, an update's onProgress say) is an uncaught exception, as
      // from an event listener, and every other call still aborts.
      for (const call of calls) {
        try {
          call();
        } catch (error) {
          process.nextTick(() => { throw error; });
        }
      }
    };
    entry = { calls, listener };
    watchers.set(signal, entry);
    signal.addEventListener('abort', listener, { once: true });
  }
  entry.calls.add(fn);
  return () => {
    entry.calls.delete(fn);
    if (entry.calls.size === 0 && watchers.get(signal) === entry) {
      watchers.delete(signal);
      signal.removeEventListener('abort', entry.listener);
    }
  };
}

// A call's watch on its signal. `error()` is the rejection once it aborted;
// `onAbort(fn)` calls fn once on abort, until the function it returns or
// `end()` is called; every call ends its watch when it settles.
class CallSignal {
  constructor(signal, timeoutMs) {
    this.timeoutMs = timeoutMs;
    this.timeout = timeoutMs === undefined ? null : AbortSignal.timeout(timeoutMs);
    if (signal === undefined) this.signal = this.timeout;
    else this.signal = this.timeout === null ? signal : AbortSignal.any([signal, this.timeout]);
    this.unwatch = new Set();
  }

  get aborted() {
    return this.signal !== null && this.signal.aborted;
  }

  error() {
    const reason = this.signal.reason;
    if (this.timeout !== null && this.timeout.aborted && reason === this.timeout.reason) {
      return new KestrinError(`the call did not end within ${this.timeoutMs} ms (timeoutMs)`,
        { code: 'ETIMEDOUT', cause: reason });
    }
    return new KestrinAbortError(undefined, { cause: reason });
  }

  throwIfAborted() {
    if (this.aborted) throw this.error();
  }

  onAbort(fn) {
    if (this.signal === null) return () => {};
    const unwatch = watch(this.signal, () => {
      this.unwatch.delete(unwatch);
      fn(this.error());
    });
    this.unwatch.add(unwatch);
    return () => {
      this.unwatch.delete(unwatch);
      unwatch();
    };
  }

  end() {
    for (const unwatch of this.unwatch) unwatch();
    this.unwatch.clear();
  }

  // Settles as `start()`'s promise, or, on abort, rejects at once after
  // `onAborted(promise)` (which may clean up once the work has ended). An
  // aborted signal starts nothing.
  race(start, onAborted = () => {}) {
    this.throwIfAborted();
    const work = start();
    if (this.signal === null) return work;
    return new Promise((resolve, reject) => {
      const unwatch = this.onAbort((error) => {
        onAborted(work);
        reject(error);
      });
      work.finally(unwatch).then(resolve, reject);
    });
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
  call.throwIfAborted();
  return call;
}

const CALL_OPTIONS = ['signal', 'timeoutMs'];

module.exports = { callSignal, CALL_OPTIONS };
