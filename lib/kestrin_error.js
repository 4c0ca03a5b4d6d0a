'use strict';
// The classes of the promise layer's rejections. kestrin/codes and
// kestrin/promises hand out these very objects, so `instanceof` holds
// whichever of the two an application loaded.

// Every rejection but a refused argument (a TypeError or RangeError, code
// 'EINVAL'): `code` from errorCodes, `result` the addon's numeric answer
// where it gave one, `details` its error text where it gave one.
class KestrinError extends Error {
  constructor(message, { code, result, details, cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.code = code;
    if (result !== undefined) this.result = result;
    if (details !== undefined) this.details = details;
  }
}

// An aborted call, as Node's own AbortError: name 'AbortError', code
// 'ABORT_ERR', the signal's reason as `cause`.
class KestrinAbortError extends KestrinError {
  constructor(message = 'The operation was aborted', { cause } = {}) {
    super(message, { code: 'ABORT_ERR', cause });
  }
}

// On the prototypes, as Error's own name is: the stack's first line says it,
// and no own property shows in a deepEqual or a log of the error.
for (const [type, name] of [[KestrinError, 'KestrinError'], [KestrinAbortError, 'AbortError']]) {
  Object.defineProperty(type.prototype, 'name', { value: name, writable: true, configurable: true });
}

module.exports = { KestrinError, KestrinAbortError };
