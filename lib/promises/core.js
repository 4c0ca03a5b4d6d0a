'use strict';
// What one Box keeps between its calls, and the steps its methods share: the
// claim on the box (one run, live script or update at a time), the stops
// made through it, what new work waits for, and the upload (the addon's
// wait for an idle box, its clearing of old output and the upload itself,
// all on its threads).

const { state } = require('../codes.js');
const { failure } = require('./errors.js');
const { connectNative, hold } = require('./connect.js');
const { stateOf, uploadTo } = require('./native.js');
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
    this.lastStop = Promise.resolve(true);   // the latest of them, to its end
    this.quiet = Promise.resolve();   // new work waits for it
    this.closing = null;   // the close under way
    this.uploading = false;   // the upload of a live script is under way
    this.withdrawUpload = null;   // withdraws the upload under way until it has begun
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

  // Called before the upload (and the addon's wait for an idle box before
  // it): from now on Box.state() answers 423 without asking, and what was
  // asked before has its answer first. A chunk meeting one of those
  // exchanges would fail the upload.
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
  // for it, so a stop cannot meet the next upload. Never rejects. An upload
  // still waiting for an idle box is withdrawn first.
  stopScript() {
    if (this.withdrawUpload !== null) this.withdrawUpload();
    const stopped = new Promise((resolve) => {
      if (!this.native.terminateLua((result) => resolve(result === true))) resolve(false);
    });
    this.waitBeforeNewWork(stopped);
    return stopped;
  }

  terminate() {
    this.stops += 1;
    this.lastStop = this.stopScript();
    return this.lastStop;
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

  // Uploads a procedure once the box is idle: the addon waits (22 looks
  // 100 ms apart; a live script stops what runs from the 12th on), clears
  // the output an earlier script left and uploads, all on its threads.
  // `onAnswer` gets { uploaded, state, withdrawn, cleared } (uploadFailure tells why
  // one did not run). Returns the function that withdraws it until the
  // upload has begun (true when nothing of it will reach the box).
  upload(envelope, live, onAnswer) {
    this.uploading = live;
    let ended;
    const over = new Promise((resolve) => { ended = resolve; });
    const withdraw = uploadTo(this.native, envelope, live, (answer) => {
      if (this.withdrawUpload === withdrawing) this.withdrawUpload = null;
      this.uploading = false;
      ended();
      onAnswer(answer);
    });
    if (typeof withdraw !== 'function') {
      this.uploading = false;
      throw failure('EBUSY', 'processProcedure refused: the box stayed busy or locked');
    }
    // Withdrawn, the addon's wait still ends its look: new work waits for it.
    const withdrawing = () => {
      const withdrawn = withdraw();
      if (withdrawn) this.waitBeforeNewWork(over);
      return withdrawn;
    };
    this.withdrawUpload = withdrawing;
    return withdrawing;
  }

  // A termination cancels a pending result fetch, whose callback then never
  // comes: its run is rejected here, once `stopped` (the stop, close or
  // abort doing it) has settled. A run still uploading is rejected once its upload
  // callback has come.
  cancelRun(stopped, by = 'stop') {
    const run = this.run;
    if (run === null) return;
    if (run.withdraw !== null) run.withdraw();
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

// Why an upload did not run: output left on the idle box could not be
// cleared (a result would carry it); the wait gave up on a box that stayed
// busy or locked, or found it no longer answering; else the box (idle) did
// not take the procedure.
function uploadFailure(answer, what) {
  if (answer.cleared === false) {
    return failure('EIO', `the ${what} was not uploaded: output an earlier script left on the box ` +
      'could not be cleared (the box kept reporting more)');
  }
  if (answer.state === state.locked || answer.state === state.busy) {
    return failure('EBUSY', 'processProcedure refused: the box stayed busy or locked');
  }
  if (answer.state === state.notConnected) {
    return failure('EIO', 'the box stopped answering (not connected); the next operation connects afresh');
  }
  if (answer.state === state.noBoxObject) return failure('ECLOSED', 'the box has been closed');
  return failure('EUPLOAD',
    `the ${what} was not uploaded (it did not open with the box key, or the box refused it)`);
}

// The rejection of a run that a stop, a close or an abort cancelled.
function cancelled(run) {
  if (run.cancelledBy === 'abort') return run.abortError;
  return failure('ECANCELED', run.cancelledBy === 'close'
    ? 'the box was closed before the procedure ended' : 'the procedure was stopped');
}

module.exports = { BoxCore, sleep, cancelled, uploadFailure };
