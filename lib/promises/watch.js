'use strict';
// Plug events: the boxes that come and go, from the addon's watcher (the
// kernel's device events, or the virtual box's), as an EventEmitter and as
// an async iterable. Watching asks no box anything and costs nothing while
// nothing changes.

const { EventEmitter } = require('node:events');
const addon = require('../index.js');
const { failure, invalid } = require('./errors.js');
const { onSignalAbort } = require('./abort.js');

function checkWatchOptions(options) {
  if (options === null || typeof options !== 'object') {
    throw invalid(TypeError, 'the watch options must be an object such as { signal }');
  }
  const { signal } = options;
  if (signal !== undefined && !(signal instanceof AbortSignal)) {
    throw invalid(TypeError, 'signal must be an AbortSignal');
  }
  return signal;
}

// One reader of the events: what came since it began, and the read waiting.
class Reader {
  constructor(watcher) {
    this.watcher = watcher;
    this.queue = [];
    this.waiting = null;   // { resolve, reject } of a pending next()
    this.error = null;
    this.done = false;
  }

  push(event) {
    if (this.waiting !== null) {
      const { resolve } = this.waiting;
      this.waiting = null;
      resolve({ value: event, done: false });
    } else {
      this.queue.push(event);
    }
  }

  end(error) {
    if (this.done) return;
    this.done = true;
    if (error !== undefined) this.error = error;
    if (this.waiting === null) return;
    const { resolve, reject } = this.waiting;
    this.waiting = null;
    this.settleEnd(resolve, reject);
  }

  settleEnd(resolve, reject) {
    if (this.error !== null) {
      const { error } = this;
      this.error = null;
      reject(error);
    } else {
      resolve({ value: undefined, done: true });
    }
  }

  next() {
    if (this.queue.length > 0) return Promise.resolve({ value: this.queue.shift(), done: false });
    return new Promise((resolve, reject) => {
      if (this.done) {
        this.settleEnd(resolve, reject);
      } else {
        this.waiting = { resolve, reject };
      }
    });
  }

  // Breaking out of a for-await loop ends the watching, as for
  // fs/promises' watch().
  return() {
    this.queue.length = 0;
    this.end();
    this.watcher.close();
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator]() {
    return this;
  }
}

class BoxWatcher extends EventEmitter {
  #native = null;
  #readers = new Set();
  #closed = false;
  #unwatch = null;   // ends the watch on the signal

  constructor(signal) {
    super();
    if (signal !== undefined) {
      if (signal.aborted) {
        this.#closed = true;
        return;
      }
      // Behind the layer's one listener on the signal, as calls are: a
      // signal shared by many watchers holds one.
      this.#unwatch = onSignalAbort(signal, () => {
        this.#unwatch = null;
        this.close();
      });
    }
    const started = addon.watchBoxes((type, ...told) => this.#told(type, ...told));
    if (typeof started === 'object' && started !== null) {
      this.#native = started;
    } else {
      const why = typeof started === 'string' ? started : 'the addon offers none';
      // Told once whoever watches has had the chance to listen.
      process.nextTick(() => this.#failed(failure('EIO', `cannot watch plug events: ${why}`), true));
    }
  }

  get closed() {
    return this.#closed;
  }

  // Ends the watching: no more events; readers end once they have read what
  // came before. 'close' follows. A second close does nothing.
  close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#stop();
    for (const reader of this.#readers) reader.end();
    this.#readers.clear();
    this.emit('close');
  }

  #stop() {
    if (this.#native !== null) {
      this.#native.close();
      this.#native = null;
    }
    if (this.#unwatch !== null) {
      this.#unwatch();
      this.#unwatch = null;
    }
  }

  #told(type, serial, boxType, path) {
    if (this.#closed) return;
    if (type === 'error') {
      // Events were lost (the watching goes on), or the source failed (the
      // addon has closed it): the text and that flag come in place of the
      // serial and the type.
      this.#failed(failure('EIO', `plug events: ${serial}`), boxType === true);
      return;
    }
    const event = { type, serial, boxType, path };
    for (const reader of this.#readers) reader.push(event);
    this.emit(type, event);
  }

  // Readers end with the error; 'error' goes to its listeners, or, when
  // only readers watch, to them alone (as events.on() has it).
  #failed(error, fatal) {
    if (this.#closed) return;
    const readers = [...this.#readers];
    this.#readers.clear();
    for (const reader of readers) reader.end(error);
    if (fatal) {
      this.#closed = true;
      this.#native = null;   // closed by the addon, or never opened
      this.#stop();
    }
    if (this.listenerCount('error') > 0 || readers.length === 0) this.emit('error', error);
    if (fatal) this.emit('close');
  }

  // The events from now on, until the watcher closes.
  [Symbol.asyncIterator]() {
    const reader = new Reader(this);
    if (this.#closed) {
      reader.end();
    } else {
      this.#readers.add(reader);
    }
    return reader;
  }
}

function watch(options = {}) {
  return new BoxWatcher(checkWatchOptions(options));
}

module.exports = { watch, BoxWatcher };
