'use strict';
// NODE_DEBUG=kestrin: the promise layer's steps on stderr through
// util.debuglog, beside the addon's own exchange lines. Each public method's
// call and settlement (its code and numeric result, and the time taken),
// and each call the layer makes on a native object with what its callback
// got. Values are shown only as numbers and booleans, anything else by its
// kind: never an envelope, an output, an image or a key. Decided at load:
// with the trace off nothing is wrapped and nothing costs.

const { debuglog } = require('node:util');

const debug = debuglog('kestrin');
const enabled = debug.enabled;

let counter = 0;
const since = (start) => (performance.now() - start).toFixed(1);

function shown(value) {
  if (value === null || value === undefined) return String(value);
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  if (typeof value === 'string') return 'text';
  if (Buffer.isBuffer(value)) return 'bytes';
  return typeof value;
}

function failureText(error) {
  const parts = [error && error.name ? error.name : 'Error'];
  if (error && typeof error.code === 'string') parts.push(error.code);
  if (error && typeof error.result === 'number') parts.push(`result=${error.result}`);
  return parts.join(' ');
}

// The traced stand-in of each promise a traced method returned.
const tracedPromises = new WeakMap();

// Runs `call` (the method itself) and traces it; what it returns is passed
// on untouched, a promise as another that settles the same way.
function traced(what, call) {
  const id = ++counter;
  const start = performance.now();
  debug('%s #%d called', what, id);
  let returned;
  try {
    returned = call();
  } catch (error) {
    debug('%s #%d threw %s', what, id, failureText(error));
    throw error;
  }
  if (returned === null || typeof returned !== 'object' || typeof returned.then !== 'function') {
    debug('%s #%d returned %s', what, id, shown(returned));
    return returned;
  }
  // A promise an earlier call returned too (a second close shares the
  // first's) stays one promise for the caller, traced once.
  const earlier = tracedPromises.get(returned);
  if (earlier !== undefined) {
    debug('%s #%d returned the promise of #%d', what, id, earlier.id);
    return earlier.promise;
  }
  const promise = returned.then((value) => {
    debug('%s #%d resolved %s after %s ms', what, id, shown(value), since(start));
    return value;
  }, (error) => {
    debug('%s #%d rejected %s after %s ms', what, id, failureText(error), since(start));
    throw error;
  });
  tracedPromises.set(returned, { id, promise });
  return promise;
}

// Replaces the methods `names` of `owner` (an exports object or a
// prototype) by traced ones of the same name.
function traceMethods(owner, label, names) {
  if (!enabled) return owner;
  for (const name of names) {
    const original = owner[name];
    if (typeof original !== 'function') continue;
    owner[name] = {
      [name](...args) {
        return traced(`${label}.${name}`, () => original.apply(this, args));
      },
    }[name];
  }
  return owner;
}

// A native object whose calls and callbacks are traced (the object itself
// with the trace off). The addon's methods run on the object itself.
// The native objects behind the proxies below, for the addon's internal
// calls, which take the object itself.
const targets = new WeakMap();

function untraced(native) {
  return targets.get(native) || native;
}

// One of the addon's internal calls (`start(callback)`, the callback its
// last argument), traced as a native object's calls are.
function traceCall(name, start, callback) {
  if (!enabled) return start(callback);
  const id = ++counter;
  const begun = performance.now();
  const result = start((...got) => {
    debug('addon %s #%d called back (%s) after %s ms', name, id, got.map(shown).join(', '), since(begun));
    return callback(...got);
  });
  debug('addon %s #%d returned %s', name, id, shown(result));
  return result;
}

function traceNative(native) {
  if (!enabled) return native;
  const proxy = new Proxy(native, {
    get(target, key) {
      const value = target[key];
      if (typeof value !== 'function') return value;
      const name = String(key);
      return function tracedNativeCall(...args) {
        const id = ++counter;
        const start = performance.now();
        const passed = args.map((arg) => (typeof arg !== 'function' ? arg : (...got) => {
          debug('addon %s #%d called back (%s) after %s ms', name, id, got.map(shown).join(', '),
            since(start));
          return arg(...got);
        }));
        const result = value.apply(target, passed);
        debug('addon %s #%d returned %s', name, id, shown(result));
        return result;
      };
    },
  });
  targets.set(proxy, native);
  return proxy;
}

module.exports = { traceMethods, traceNative, traceCall, untraced };
