'use strict';
// Promises over the callback API of kestrin.node. The native module is used as
// it is: this layer only turns callbacks into promises and async iteration, and
// keeps track of what each box has pending, so that a stop or a close settles
// what the native side will never call back for.

const { newInstance } = require('./index.js');
const {
  connectResult, connectResults, state, states, resultState, updateResult, updateResults, errorCode, errorCodes,
} = require('./lib/codes.js');

const DEFAULT_LIVE_DELAY_MS = 100;
// A live poll answers after its delay plus a few exchanges. When it has not
// answered this long after its delay and the device is no longer locked, it was
// never queued (getLiveLuaOutputAndState queues nothing on an unlocked device
// and then never calls back).
const LIVE_GUARD_MS = 10000;
const LOCKED = state.locked;
const BUSY = state.busy;
// processProcedure's own wait for an idle box, done here with timers: 22
// looks 100 ms apart; a live script stops what runs from the 12th wait on,
// and the 22nd wait gives up.
const IDLE_WAIT_STEP_MS = 100;
const IDLE_TERMINATE_AFTER = 10;
const IDLE_GIVE_UP_AFTER = 20;
// close's own wait for a box at rest after the stop: 52 looks 100 ms apart.
const CLOSE_WAITS = 52;
const CLOSE_WAIT_MS = 100;
const NOT_CONNECTED = state.notConnected;
const NO_BOX_OBJECT = state.noBoxObject;
// A status query or output fetch of a result fetch that met another exchange
// leaves the output on the device: fetching again collects it.
const FETCH_RETRIES = 3;
// Largest value getLiveLuaOutputAndState takes as it is (it converts to uint32).
const MAX_DELAY_MS = 0xffffffff;
// Sizes and versions the update method hands on as int32 unchanged.
const MAX_INT32 = 0x7fffffff;
// A cancelled result fetch's worker ends at its next look at the flag, at
// the latest after its 250 ms wait between polls; new work waits twice that.
const CANCELLED_FETCH_GRACE_MS = 500;
const LIVE_FETCH_ERROR = 'libkestrin_error:{"type":"error","message":' +
  '"FetchLiveData error. Probably the box was unplugged by the user."\n}';

const CONNECT_CODES = {
  [connectResult.unnamedBoxListed]: errorCode.ENOSERIAL,
  [connectResult.openFailed]: errorCode.EOPEN,
  [connectResult.notFound]: errorCode.ENOTFOUND,
  [connectResult.noUsableSerial]: errorCode.EINVAL,
  [connectResult.keyFetchFailed]: errorCode.ENOKEY,
};
const UPDATE_CODES = {
  [updateResult.bootLoaderImageUnopened]: errorCode.EIMAGE,
  [updateResult.firmwareImageUnopened]: errorCode.EIMAGE,
  [updateResult.bootLoaderUpdateFailed]: errorCode.EUPDATE,
  [updateResult.firmwareUpdateFailed]: errorCode.EUPDATE,
  [updateResult.bootLoaderNotConnected]: errorCode.ENOTCONN,
  [updateResult.firmwareNotConnected]: errorCode.ENOTCONN,
  [updateResult.bootLoaderVersionMismatch]: errorCode.EVERSION,
  [updateResult.firmwareVersionMismatch]: errorCode.EVERSION,
  [updateResult.bootLoaderSizeWrong]: errorCode.ESIZE,
  [updateResult.firmwareSizeWrong]: errorCode.ESIZE,
};

// An Error with a code of errorCodes, the addon's numeric result where it
// gave one, and its error text where it gave one.
function failure(code, message, { result, details, type = Error } = {}) {
  const error = new type(message);
  error.code = code;
  if (result !== undefined) error.result = result;
  if (details !== undefined) error.details = details;
  return error;
}

function invalid(type, message, result) {
  return failure('EINVAL', message, { type, result });
}

// A whole number in [min, max]; a TypeError for a non-number, a RangeError
// for NaN, fractions and what lies outside.
function checkInteger(value, name, min, max) {
  if (typeof value !== 'number') {
    throw invalid(TypeError, `${name} must be a number, not ${typeof value}`);
  }
  if (!Number.isInteger(value) || value < min || value > max) {
    throw invalid(RangeError, `${name} must be a whole number from ${min} to ${max}, not ${value}`);
  }
}

function checkEnvelope(envelope) {
  if (typeof envelope !== 'string') {
    throw invalid(TypeError, 'the procedure must be an envelope text');
  }
}

function connectFailure(code, serial) {
  const words = connectResults[code] || `connectBox returned ${code}`;
  const type = code !== connectResult.noUsableSerial ? Error : (typeof serial === 'string' ? RangeError : TypeError);
  return failure(CONNECT_CODES[code] || 'EIO', `cannot connect to ${JSON.stringify(serial)}: ${words}`,
    { result: code, type });
}

// One entry per box: "serial,type,inUse;". The serial is free text, so each
// entry is found by the two numbers and the semicolon that end it.
function parseList(text) {
  const boxes = [];
  const entry = /([^]*?),(\d+),([01]);/y;
  let match;
  while ((match = entry.exec(text)) !== null) {
    boxes.push({ serial: match[1], type: Number(match[2]), inUse: match[3] === '1' });
  }
  return boxes;
}

let lister = null;

async function list() {
  if (lister === null) lister = newInstance();
  return parseList(lister.getBoxList());
}

// connectBox on `native`; on failure the device object is dropped again
// (without a usable argument connectBox drops it at once), so a box that
// opened but gave no key is not left claimed.
function connectNative(native, serial) {
  const code = native.connectBox(serial);
  if (code !== connectResult.connected) {
    native.connectBox();
    throw connectFailure(code, serial);
  }
}

async function connect(serial) {
  const native = newInstance();
  connectNative(native, serial);
  return new Box(native, serial);
}

class Box {
  #native;
  #closed = false;
  #pending = null;   // 'run' | 'live' | 'update' while one is under way
  #run = null;       // the pending run: { reject, fetching, cancelled }
  #lives = new Set();
  #stops = 0;        // terminations issued through this object
  #quiet = Promise.resolve();   // new work waits for it
  #closing = null;   // the close under way

  constructor(native, serial) {
    this.#native = native;
    this.serial = serial;
    this.type = Number(native.getKestrinType());
  }

  // While a run or an update is under way the device is locked, and asking
  // the box would collide with the worker's exchanges: a result fetch then
  // gives up (state 1) and a flash transfer fails. The answer is known anyway.
  #holdsBox() {
    return this.#pending === 'run' || this.#pending === 'update';
  }

  async state() {
    if (this.#holdsBox()) return LOCKED;
    return this.#native.getState();
  }

  async versions() {
    if (this.#holdsBox()) {
      throw failure('EBUSY', `the box has a ${this.#pending} under way; ask when it has ended`);
    }
    // The status reply of getState fills the cache both versions are read
    // from; without it the program not running reads as -3.
    this.#native.getState();
    const text = this.#native.getFirmwareVersion();
    const match = /^bl:(-?\d+);fw:(-?\d+);$/.exec(text);
    return { bootLoader: Number(match[1]), firmware: Number(match[2]) };
  }

  // One box runs one procedure, live script or update at a time; refusing a
  // second one here spares the event loop the native side's 2.2 s of waiting.
  #claim(kind) {
    if (this.#closed) throw failure('ECLOSED', 'the box has been closed');
    if (this.#closing !== null) throw failure('ECLOSED', 'the box is being closed');
    if (this.#pending !== null) {
      throw failure('EBUSY', `the box already has a ${this.#pending} under way`);
    }
    this.#pending = kind;
  }

  #release() {
    this.#pending = null;
  }

  // A box that stopped answering stays "not connected" (37) on its device
  // object, which also keeps the lock of the run it lost. New work connects
  // afresh, so that a box plugged in again is usable and nothing stays locked.
  #reconnectIfLost() {
    const state = this.#native.getState();
    if (state === NOT_CONNECTED || state === NO_BOX_OBJECT) connectNative(this.#native, this.serial);
  }

  // After a failed run the device may still be locked (a result fetch that
  // failed while the script ran): the stop unlocks it once the box is idle.
  // A box that no longer answers is connected afresh by the next operation.
  // Resolves once that is done.
  async #unlockAfterFailure() {
    if (this.#native.getState() === LOCKED) await this.#terminate();
  }

  // Waits, as processProcedure would but without holding the event loop,
  // until the device is unlocked and the box idle; false when it gave up.
  // processProcedure then finds the box idle at its first look. A box no
  // longer connected is left to processProcedure to refuse.
  async #waitForIdle(live, given) {
    for (let i = 0; ; i += 1) {
      if (given()) return true;
      const state = this.#native.getState();
      if (state !== LOCKED && state !== BUSY) return true;
      await new Promise((resolve) => setTimeout(resolve, IDLE_WAIT_STEP_MS));
      if (i > IDLE_TERMINATE_AFTER) {
        // Not this object's stop: it does not count as one of #stops.
        if (live) await this.#stopScript();
        if (i > IDLE_GIVE_UP_AFTER) return false;
      }
    }
  }

  // Uploads a procedure; resolves true when it runs on the box. The early
  // notice (false, true) only says the last status query collided: the
  // worker's own callback follows.
  #upload(envelope, live, onUploaded) {
    const queued = this.#native.processProcedure(envelope, (uploaded, collided) => {
      if (!collided) onUploaded(uploaded);
    }, live);
    if (!queued) {
      throw failure('EBUSY', 'processProcedure refused: the box stayed busy or locked');
    }
  }

  async run(envelope) {
    checkEnvelope(envelope);
    this.#claim('run');
    // `stopped`: the stop or close that cancelled the run; the run is
    // rejected once that has settled, not before.
    const run = { reject: null, fetching: false, cancelled: false, stopped: null };
    this.#run = run;
    const settle = (fn, value) => {
      if (this.#run === run) this.#run = null;
      this.#release();
      fn(value);
    };
    const fail = (reject, error) => {
      if (this.#run !== run) {
        settle(reject, error);
        return;
      }
      this.#unlockAfterFailure().then(() => settle(reject, error));
    };
    try {
      await this.#quiet;
      if (!run.cancelled) this.#reconnectIfLost();
      if (!await this.#waitForIdle(false, () => run.cancelled)) {
        throw failure('EBUSY', 'processProcedure refused: the box stayed busy or locked');
      }
    } catch (error) {
      if (this.#run === run) this.#run = null;
      this.#release();
      throw error;
    }
    return new Promise((resolve, reject) => {
      run.reject = reject;
      const cancel = (stop) => Promise.all([run.stopped, stop])
        .then(() => settle(reject, failure('ECANCELED', 'the procedure was stopped')));
      if (run.cancelled) {
        cancel(null);
        return;
      }
      const fetch = (retries) => {
        run.fetching = true;
        const fetching = this.#native.getLuaOutputAndState((output, fetchState) => {
          if (run.cancelled) return;
          if (fetchState === resultState.done && output !== '') {
            settle(resolve, output);
          } else if (fetchState === resultState.done) {
            fail(reject, failure('EIO', 'the result could not be read from the box (it stopped answering)',
              { result: resultState.done, details: output }));
          } else if (fetchState === resultState.overflowed) {
            // The device is unlocked as for state 0; the sealed first 16 MiB go with the error.
            settle(reject, failure('EOVERFLOW', 'the procedure printed more than 16 MiB: the rest was dropped',
              { result: resultState.overflowed, details: output }));
          } else if (fetchState === resultState.collided && retries > 0) {
            fetch(retries - 1);
          } else if (fetchState === resultState.failed && output !== '') {
            fail(reject, failure('EIO', 'the result could not be read from the box (unplugged?)',
              { result: resultState.failed, details: output }));
          } else {
            fail(reject, failure('ECOLLISION', `the result fetch ended with state ${fetchState}: ` +
              'it kept meeting other exchanges with the box', { result: fetchState, details: output }));
          }
        });
        if (!fetching) settle(reject, failure('ECLOSED', 'the box has been closed'));
      };
      try {
        this.#upload(envelope, false, (uploaded) => {
          if (run.cancelled) {
            // Stopped while uploading: the script may have started after the stop.
            cancel(uploaded ? this.#terminate() : null);
          } else if (!uploaded) {
            fail(reject, failure('EUPLOAD',
              'the procedure was not uploaded (it did not open with the box key, or the box refused it)'));
          } else {
            fetch(FETCH_RETRIES);
          }
        });
      } catch (error) {
        settle(reject, error);
      }
    });
  }

  // The stop's retries and polls run on the addon's threads (terminateLua
  // with a callback); the event loop only gets its answer. New work waits
  // for it, so a stop cannot meet the next upload. Never rejects.
  #stopScript() {
    const stopped = new Promise((resolve) => {
      if (!this.#native.terminateLua((result) => resolve(result === true))) resolve(false);
    });
    this.#waitBeforeNewWork(stopped);
    return stopped;
  }

  #terminate() {
    this.#stops += 1;
    return this.#stopScript();
  }

  #waitBeforeNewWork(promise) {
    this.#quiet = Promise.all([this.#quiet, promise]).then(() => {});
  }

  // A termination cancels a pending result fetch, whose callback then never
  // comes: its run is rejected here, once `stopped` (the stop or close doing
  // it) has settled. A run still uploading is rejected once its upload
  // callback has come.
  #cancelRun(stopped) {
    const run = this.#run;
    if (run === null) return;
    run.cancelled = true;
    run.stopped = stopped;
    if (run.fetching) {
      // The cancelled fetch's worker may still be in an exchange or in its
      // wait between polls; an upload meeting its last exchange would fail.
      this.#waitBeforeNewWork(new Promise((resolve) => setTimeout(resolve, CANCELLED_FETCH_GRACE_MS)));
      stopped.then(() => {
        if (this.#run === run) this.#run = null;
        this.#release();
        run.reject(failure('ECANCELED', 'the procedure was stopped'));
      });
    }
  }

  async stop() {
    // An update cannot be stopped, and the stop's exchanges would break its transfer.
    if (this.#pending === 'update') return false;
    const stopped = this.#terminate();
    this.#cancelRun(stopped);
    return stopped;
  }

  live(envelope, options = {}) {
    return this.#liveOutput(envelope, options);
  }

  async *#liveOutput(envelope, options) {
    checkEnvelope(envelope);
    if (options === null || typeof options !== 'object') {
      throw invalid(TypeError, 'the live options must be an object such as { delayMs: 100 }');
    }
    const { delayMs = DEFAULT_LIVE_DELAY_MS } = options;
    checkInteger(delayMs, 'delayMs', 0, MAX_DELAY_MS);
    this.#claim('live');
    const live = { answer: null, closed: false };
    this.#lives.add(live);
    let finished = true;    // nothing runs that would need a stop
    try {
      await this.#quiet;
      if (live.closed) return;
      this.#reconnectIfLost();
      const stopsBefore = this.#stops;
      if (!await this.#waitForIdle(true, () => live.closed || this.#stops !== stopsBefore)) {
        throw failure('EBUSY', 'processProcedure refused: the box stayed busy or locked');
      }
      if (live.closed || this.#stops !== stopsBefore) return;
      let stops = this.#stops;
      const uploaded = await new Promise((resolve) => this.#upload(envelope, true, resolve));
      if (!uploaded) {
        throw failure('EUPLOAD',
          'the live script was not uploaded (it did not open with the box key, or the box refused it)');
      }
      finished = false;
      // Stopped while uploading: the script may have started after the stop.
      if (stops !== this.#stops || live.closed) return;
      for (;;) {
        if (live.closed) return;
        // A stop between polls may have unlocked the device: a poll would then
        // be queued nowhere.
        if (stops !== this.#stops) {
          stops = this.#stops;
          if (this.#native.getState() !== LOCKED) { finished = true; return; }
        }
        const poll = await this.#poll(live, delayMs);
        if (poll.closed) return;
        if (poll.lost) { finished = true; return; }
        if (poll.output === LIVE_FETCH_ERROR) {
          throw failure('EIO', 'the live output could not be read from the box (unplugged?)',
            { details: poll.output });
        }
        // The poll that finds the box idle unlocks the device; one that
        // collided leaves it locked and polling goes on.
        finished = !poll.boxBusy && this.#native.getState() !== LOCKED;
        if (poll.output !== '') yield poll.output;
        if (finished) return;
      }
    } finally {
      this.#lives.delete(live);
      // A box that stopped answering needs no stop (it would only wait for
      // seconds); the next operation connects afresh.
      if (!finished && !live.closed && this.#native.getState() !== NOT_CONNECTED) await this.#terminate();
      this.#release();
    }
  }

  #poll(live, delayMs) {
    return new Promise((resolve) => {
      let timer = null;
      let settled = false;
      const answer = (result) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        live.answer = null;
        resolve(result);
      };
      live.answer = answer;
      this.#native.getLiveLuaOutputAndState(
        (collided, output, boxBusy) => answer({ collided, output, boxBusy }), delayMs);
      const guard = () => {
        timer = setTimeout(() => {
          // Still locked: the poll is queued or running.
          if (this.#native.getState() === LOCKED) guard();
          else answer({ lost: true });
        }, Math.min(delayMs + LIVE_GUARD_MS, 0x7fffffff));
      };
      guard();
    });
  }

  async update(images = {}) {
    if (images === null || typeof images !== 'object') {
      throw invalid(TypeError, 'update takes an object of images, sizes and versions');
    }
    const {
      firmware = '', firmwareSize = 0, firmwareVersion = -1,
      bootLoader = null, bootLoaderSize = 0, bootLoaderVersion = -1,
    } = images;
    if (typeof firmware !== 'string' || (bootLoader !== null && typeof bootLoader !== 'string')) {
      throw invalid(TypeError, 'images must be envelope texts (bootLoader may be null)');
    }
    // The addon would read NaN as 0 and a negative size as one no image fits
    // (the step skipped without a word): refused here instead.
    checkInteger(firmwareSize, 'firmwareSize', 0, MAX_INT32);
    checkInteger(firmwareVersion, 'firmwareVersion', -1, MAX_INT32);
    checkInteger(bootLoaderSize, 'bootLoaderSize', 0, MAX_INT32);
    checkInteger(bootLoaderVersion, 'bootLoaderVersion', -1, MAX_INT32);
    this.#claim('update');
    try {
      await this.#quiet;
      if (this.#closed) throw failure('ECLOSED', 'the box has been closed');
      this.#reconnectIfLost();
    } catch (error) {
      this.#release();
      throw error;
    }
    return new Promise((resolve, reject) => {
      const queued = this.#native.updateBox(firmware, firmwareSize, firmwareVersion,
        bootLoader, bootLoaderSize, bootLoaderVersion, (result) => {
          this.#release();
          const code = Number(result);
          if (code === Number(updateResult.ok)) resolve();
          else reject(failure(UPDATE_CODES[code] || 'EUPDATE', `the update ended with ${result}: ` +
            (updateResults[result] || 'unknown result'), { result: code }));
        });
      if (!queued) {
        this.#release();
        throw failure('EBUSY', 'updateBox refused: the box is locked by a procedure or an update');
      }
    });
  }

  // As the addon's close, without its waits on the event loop: the stop runs
  // on the addon's threads, the wait for a box at rest (the same 52 looks
  // 100 ms apart) with timers; close itself then finds the box idle and
  // costs only its exchanges. A box still in use is kept, as close keeps it.
  close() {
    if (this.#closed) return Promise.resolve(true);
    if (this.#pending === 'update') return Promise.resolve(false);
    if (this.#closing === null) {
      this.#closing = this.#shut().finally(() => { this.#closing = null; });
    }
    return this.#closing;
  }

  async #shut() {
    let shut;
    const over = new Promise((resolve) => { shut = resolve; });
    try {
      return await this.#shutNow(over);
    } finally {
      shut();
    }
  }

  // `over` settles when this close has.
  async #shutNow(over) {
    // A box that stopped answering is released at once: the stop and the
    // waits of close would only take seconds and then keep it.
    const lost = !this.#holdsBox() && this.#native.getState() === NOT_CONNECTED;
    if (lost) this.#native.connectBox();
    // The stop ends a pending fetch, which will not call back, and live
    // polls: their promises are settled here.
    const stopped = lost ? null : this.#terminate();
    if (lost) this.#stops += 1;
    this.#cancelRun(over);
    for (const live of this.#lives) {
      live.closed = true;
      if (live.answer !== null) live.answer({ closed: true });
    }
    if (stopped !== null) {
      await stopped;
      if (!await this.#waitForRest()) return false;
    }
    const closed = this.#native.close();
    if (closed) this.#closed = true;
    return closed;
  }

  async #waitForRest() {
    for (let waits = 0; waits < CLOSE_WAITS; waits += 1) {
      const state = this.#native.getState();
      if (state !== LOCKED && state !== BUSY) return true;
      await new Promise((resolve) => setTimeout(resolve, CLOSE_WAIT_MS));
    }
    return false;
  }
}

module.exports = { list, connect, connectResults, states, updateResults, errorCodes };
