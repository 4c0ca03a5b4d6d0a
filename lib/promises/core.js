'use strict';
// What one Box keeps between its calls, and the steps its methods share: the
// claim on the box (one run, live script or update at a time), the stops
// made through it, what new work waits for, and the wait for an idle box
// that processProcedure would make, here with timers.

const { state } = require('../codes.js');
const wait = require('./waits.js');
const { failure } = require('./errors.js');
const { connectNative, hold } = require('./connect.js');
const { stateOf } = require('./native.js');


const { sleep } = require('./timers.js');

// What each kind of work is called in a message.
const WORK = { run: 'a run', live: 'a live script', update: 'an update' };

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
    this.uploading = false;   // the upload of a live script is under way
    this.asking = Promise.resolve();   // the last of the queries below
    this.nextState = null;   // a state query waiting for its turn
    hold(this, serial, true);
  }

  // The calls that ask the box (state, versions, connection, close), made
  // on the addon's threads: one at a time and in order, as they were on the
  // event loop, so that no two of them meet each other's exchanges.
  // `start` makes the call and returns its promise.
  ask(start) {
    const answer = this.asking.then(start);
    this.asking = answer.then(() => {}, () => {});
    return answer;
  }

  // Callers that ask while a state query waits for its turn share it: its
  // answer is taken after they asked. So a caller asking faster than the box
  // answers (every millisecond, of a box that never answers) queues no more.
  state() {
    if (this.nextState === null) {
      this.nextState = this.ask(() => {
        this.nextState = null;
        return stateOf(this.native);
      });
    }
    return this.nextState;
  }

  // Called once the box is idle, before the upload: from now on Box.state()
  // answers 423 without asking, and what was asked before has its answer
  // first. A chunk meeting one of those exchanges would fail the upload.
  async readyToUpload(live) {
    if (live) this.uploading = true;
    let last;
    do {
      last = this.asking;
      await last;
    } while (last !== this.asking);
  }

  // What is under way, for a message.
  get work() {
    return WORK[this.pending];
  }

  // While a run, an update or the upload of a live script is under way the
  // device is locked, and asking the box would collide with the worker's
  // exchanges: a result fetch then gives up (state 1), an upload or a flash
  // transfer fails. The answer is known anyway.
  holdsBox() {
    return this.pending === 'run' || this.pending === 'update' || this.uploading;
  }

  // One box runs one procedure, live script or update at a time; refusing a
  // second one here spares the event loop the native side's 2.2 s of waiting.
  claim(kind) {
    if (this.closed) throw failure('ECLOSED', 'the box has been closed');
    if (this.closing !== null) throw failure('ECLOSED', 'the box is being closed');
    if (this.pending !== null) {
      throw failure('EBUSY', `the box already has ${this.work} under way`);
    }
    this.pending = kind;
  }

  release() {
    this.pending = null;
  }

  // A box that stopped answering stays "not connected" (37) on its device
  // object, which also keeps the lock of the run it lost. New work connects
  // afresh, so that a box plugged in again is usable and nothing stays locked.
  async reconnectIfLost() {
    const now = await this.state();
    if (now === state.notConnected || now === state.noBoxObject) {
      await this.ask(() => connectNative(this.native, this.serial, this));
    }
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
    if (await this.state() === state.locked) await this.terminate();
  }

  // Waits, as processProcedure would but without holding the event loop
  // (its 22 looks 100 ms apart; a live script stops what runs from the 12th
  // wait on, and the 22nd wait gives up), until the device is unlocked and
  // the box idle; false when it gave up.
  // processProcedure then finds the box idle at its first look. A box that
  // no longer answers is refused here: processProcedure's own exchanges
  // with it would hold the event loop for seconds.
  async waitForIdle(live, given) {
    for (let i = 0; ; i += 1) {
      if (given()) return true;
      const now = await this.state();
      if (now === state.notConnected) {
        throw failure('EIO', 'the box stopped answering (not connected); the next operation connects afresh');
      }
      if (now !== state.locked && now !== state.busy) return true;
      await sleep(wait.idleStepMs);
      if (i > wait.idleTerminateAfter) {
        // Not this object's stop: it does not count as one of the stops.
        if (live) await this.stopScript();
        if (i > wait.idleGiveUpAfter) return false;
      }
    }
  }

  // Uploads a procedure; resolves true when it runs on the box. The early
  // notice (false, true) only says the last status query collided: the
  // worker's own callback follows.
  upload(envelope, live, onUploaded) {
    this.uploading = live;
    const queued = this.native.processProcedure(envelope, (uploaded, collided) => {
      if (collided) return;
      this.uploading = false;
      onUploaded(uploaded);
    }, live);
    if (!queued) {
      this.uploading = false;
      throw failure('EBUSY', 'processProcedure refused: the box stayed busy or locked');
    }
  }

  // A termination cancels a pending result fetch, whose callback then never
  // comes: its run is rejected here, once `stopped` (the stop, close or
  // abort doing it) has settled. A run still uploading is rejected once its upload
  // callback has come.
  cancelRun(stopped, by = 'stop') {
    const run = this.run;
    if (run === null) return;
    run.cancelled = true;
    run.stopped = stopped;
    run.cancelledBy = by;
    if (run.fetching) {
      // The cancelled fetch's worker may still be in an exchange or in its
      // wait between polls; an upload meeting its last exchange would fail.
      // New work waits until the addon says it has ended.
      this.waitBeforeNewWork(run.fetchEnded);
      stopped.then(() => {
        if (this.run === run) this.run = null;
        this.release();
        run.reject(cancelled(run));
      });
    }
  }
}

// The rejection of a run that a stop, a close or an abort cancelled.
function cancelled(run) {
  if (run.cancelledBy === 'abort') return run.abortError;
  return failure('ECANCELED', run.cancelledBy === 'close'
    ? 'the box was closed before the procedure ended' : 'the procedure was stopped');
}

module.exports = { BoxCore, sleep, cancelled };
