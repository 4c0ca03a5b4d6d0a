'use strict';
// One connected box. Its methods are small: each hands the box's core (what
// the box keeps between calls) to the file of its concern.

const { state } = require('../codes.js');
const { failure } = require('./errors.js');
const { BoxCore } = require('./core.js');
const { callSignal, CALL_OPTIONS } = require('./abort.js');
const { versionsOf } = require('./native.js');
const { runProcedure } = require('./run.js');
const { liveOutput } = require('./live.js');
const { update } = require('./update.js');
const { close } = require('./close.js');
const { traceMethods } = require('./trace.js');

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
    // One turn: an upload may be waiting for it to end.
    return core.ask(() => versionsOf(core.native));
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
