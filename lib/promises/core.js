'use strict';
// What one Box keeps between its calls, and the steps its methods share: the
// claim on the box (one run, live script or update at a time), the stops
// made through it, what new work waits for, and the wait for an idle box
// that processProcedure would make, here with timers.

const { state } = require('../codes.js');
const { failure } = require('./errors.js');
const { connectNative } = require('./connect.js');

// processProcedure's own wait for an idle box, done here with timers: 22
// looks 100 ms apart; a live script stops what runs from the 12th wait on,
// and the 22nd wait gives up.
const IDLE_WAIT_STEP_MS = 100;
const IDLE_TERMINATE_AFTER = 10;
const IDLE_GIVE_UP_AFTER = 20;
// A cancelled result fetch's worker ends at its next look at the flag, at
// the latest after its 250 ms wait between polls; new work waits twice that.
const CANCELLED_FETCH_GRACE_MS = 500;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class BoxCore {
  constructor(native, serial) {
    this.native = native;
    this.serial = serial;
    this.closed = false;
    this.pending = null;   // 'run' | 'live' | 'update' while one is under way
    this.run = null;       // the pending run: { reject, fetching, cancelled, stopped }
    this.lives = new Set();
    this.stops = 0;        // terminations issued through this object
    this.quiet = Promise.resolve();   // new work waits for it
    this.closing = null;   // the close under way
  }

  // While a run or an update is under way the device is locked, and asking
  // the box would collide with the worker's exchanges: a result fetch then
  // gives up (state 1) and a flash transfer fails. The answer is known anyway.
  holdsBox() {
    return this.pending === 'run' || this.pending === 'update';
  }

  // One box runs one procedure, live script or update at a time; refusing a
  // second one here spares the event loop the native side's 2.2 s of waiting.
  claim(kind) {
    if (this.closed) throw failure('ECLOSED', 'the box has been closed');
    if (this.closing !== null) throw failure('ECLOSED', 'the box is being closed');
    if (this.pending !== null) {
      throw failure('EBUSY', `the box already has a ${this.pending} under way`);
    }
    this.pending = kind;
  }

  release() {
    this.pending = null;
  }

  // A box that stopped answering stays "not connected" (37) on its device
  // object, which also keeps the lock of the run it lost. New work connects
  // afresh, so that a box plugged in again is usable and nothing stays locked.
  reconnectIfLost() {
    const now = this.native.getState();
    if (now === state.notConnected || now === state.noBoxObject) connectNative(this.native, this.serial);
  }

  // The stop's retries and polls run on the addon's threads (terminateLua
  // with a callback); the event loop only gets its answer. New work waits
  // for it, so a stop cannot meet the next upload. Never rejects.
  stopScript() {
    const stopped = new Promise((resolve) => {
      if (!this.native.terminateLua((result) => resolve(result === true))) resolve(false);
    });
    this.waitBeforeNewWork(stopped);
    return stopped;
  }

  terminate() {
    this.stops += 1;
    return this.stopScript();
  }

  waitBeforeNewWork(promise) {
    this.quiet = Promise.all([this.quiet, promise]).then(() => {});
  }

  // After a failed run the device may still be locked (a result fetch that
  // failed while the script ran): the stop unlocks it once the box is idle.
  // A box that no longer answers is connected afresh by the next operation.
  // Resolves once that is done.
  async unlockAfterFailure() {
    if (this.native.getState() === state.locked) await this.terminate();
  }

  // Waits, as processProcedure would but without holding the event loop,
  // until the device is unlocked and the box idle; false when it gave up.
  // processProcedure then finds the box idle at its first look. A box no
  // longer connected is left to processProcedure to refuse.
  async waitForIdle(live, given) {
    for (let i = 0; ; i += 1) {
      if (given()) return true;
      const now = this.native.getState();
      if (now !== state.locked && now !== state.busy) return true;
      await sleep(IDLE_WAIT_STEP_MS);
      if (i > IDLE_TERMINATE_AFTER) {
        // Not this object's stop: it does not count as one of the stops.
        if (live) await this.stopScript();
        if (i > IDLE_GIVE_UP_AFTER) return false;
      }
    }
  }

  // Uploads a procedure; resolves true when it runs on the box. The early
  // notice (false, true) only says the last status query collided: the
  // worker's own callback follows.
  upload(envelope, live, onUploaded) {
    const queued = this.native.processProcedure(envelope, (uploaded, collided) => {
      if (!collided) onUploaded(uploaded);
    }, live);
    if (!queued) {
      throw failure('EBUSY', 'processProcedure refused: the box stayed busy or locked');
    }
  }

  // A termination cancels a pending result fetch, whose callback then never
  // comes: its run is rejected here, once `stopped` (the stop or close doing
  // it) has settled. A run still uploading is rejected once its upload
  // callback has come.
  cancelRun(stopped) {
    const run = this.run;
    if (run === null) return;
    run.cancelled = true;
    run.stopped = stopped;
    if (run.fetching) {
      // The cancelled fetch's worker may still be in an exchange or in its
      // wait between polls; an upload meeting its last exchange would fail.
      this.waitBeforeNewWork(sleep(CANCELLED_FETCH_GRACE_MS));
      stopped.then(() => {
        if (this.run === run) this.run = null;
        this.release();
        run.reject(failure('ECANCELED', 'the procedure was stopped'));
      });
    }
  }
}

module.exports = { BoxCore, sleep };
