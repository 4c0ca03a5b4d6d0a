'use strict';
// One connected box. Its methods are small: each hands the box's core (what
// the box keeps between calls) to the file of its concern.

const { state, version } = require('../codes.js');
const { failure } = require('./errors.js');
const { BoxCore } = require('./core.js');
const { callSignal, CALL_OPTIONS } = require('./abort.js');
const { stateOf, versionTextOf } = require('./native.js');
const { runProcedure } = require('./run.js');
const { liveOutput } = require('./live.js');
const { update } = require('./update.js');
const { close } = require('./close.js');
const { traceMethods } = require('./trace.js');

// The versions of a box that did not answer.
const NOT_READ = { bootLoader: version.exchangeFailed, firmware: version.exchangeFailed };

class Box {
  #core;

  constructor(native, serial) {
    this.#core = new BoxCore(native, serial);
    this.serial = serial;
    this.type = Number(native.getKestrinType());
  }

  // The queries, the stop and the close go on when their call is aborted
  // (the addon's thread does them to their end); the call settles at once.
  async state(options) {
    const call = callSignal(options, CALL_OPTIONS, 'state');
    if (this.#core.holdsBox()) return state.locked;
    return call.race(() => this.#core.state());
  }

  async versions(options) {
    const call = callSignal(options, CALL_OPTIONS, 'versions');
    return call.race(() => this.#versions());
  }

  async #versions() {
    const core = this.#core;
    if (core.holdsBox()) {
      throw failure('EBUSY', `the box has ${core.work} under way; ask when it has ended`);
    }
    // The status reply of getState fills the cache both versions are read
    // from; without it the program not running reads as -3. A box that did
    // not answer it has versions that could not be read: the cache still
    // holds what the box said before. Both in one turn: an upload may be
    // waiting for it to end.
    const text = await core.ask(async () => {
      if (await stateOf(core.native) === state.notConnected) return null;
      return versionTextOf(core.native);
    });
    if (text === null) return { ...NOT_READ };
    const match = /^bl:(-?\d+);fw:(-?\d+);$/.exec(text);
    return { bootLoader: Number(match[1]), firmware: Number(match[2]) };
  }

  run(envelope, options) {
    return runProcedure(this.#core, envelope, options);
  }

  live(envelope, options = {}) {
    return liveOutput(this.#core, envelope, options);
  }

  async stop(options) {
    const call = callSignal(options, CALL_OPTIONS, 'stop');
    const core = this.#core;
    // An update cannot be stopped, and the stop's exchanges would break its transfer.
    if (core.pending === 'update') return false;
    return call.race(() => {
      const stopped = core.terminate();
      core.cancelRun(stopped);
      return stopped;
    });
  }

  update(images, options) {
    return update(this.#core, images, options);
  }

  // Without a signal a second close gets the very promise of the first.
  close(options) {
    try {
      return callSignal(options, CALL_OPTIONS, 'close').race(() => close(this.#core));
    } catch (error) {
      return Promise.reject(error);
    }
  }
}

traceMethods(Box.prototype, 'box', ['state', 'versions', 'run', 'live', 'stop', 'update', 'close']);

module.exports = { Box };
