'use strict';
// Box.run: a procedure uploaded once the box is idle (the addon waits for
// that), then its result fetched until it comes whole; settles what a stop,
// a close or an abort cancels.

const { resultState } = require('../codes.js');
const { failure, checkEnvelope } = require('./errors.js');
const { cancelled, uploadFailure } = require('./core.js');
const { callSignal, CALL_OPTIONS } = require('./abort.js');

// A status query or output fetch of a result fetch that met another exchange
// leaves the output on the device: fetching again collects it.
const FETCH_RETRIES = 3;

// What comes before the upload; asks the box only for its state.
async function prepare(core, run) {
  await core.quiet;
  if (!run.cancelled) await core.reconnectIfLost();
  await core.readyToUpload(false);
}

async function runProcedure(core, envelope, options) {
  checkEnvelope(envelope);
  const call = callSignal(options, CALL_OPTIONS, 'run');
  try {
    core.claim('run');
  } catch (error) {
    call.end();
    throw error;
  }
  // `stopped`: the stop, close or abort that cancelled the run; the run is
  // rejected once that has settled, not before. `onBox`: from the upload on.
  const run = {
    reject: null, fetching: false, fetchEnded: null, cancelled: false, cancelledBy: null, stopped: null,
    abortError: null, onBox: false, withdraw: null,
  };
  core.run = run;
  let settled = false;
  const settle = (fn, value) => {
    if (settled) return;
    settled = true;
    call.end();
    if (core.run === run) core.run = null;
    core.release();
    fn(value);
  };
  const fail = (reject, error) => {
    if (core.run !== run) {
      settle(reject, error);
      return;
    }
    core.unlockAfterFailure().then(() => settle(reject, error));
  };
  // Before the upload nothing of this run is on the box: an abort rejects at
  // once (also while the addon waits for an idle box: that upload is
  // withdrawn), and new work waits only for the status queries under way.
  // From the upload on it stops the script first, as stop() does.
  let abortBeforeUpload;
  const abortedBeforeUpload = new Promise((_, reject) => { abortBeforeUpload = reject; });
  abortedBeforeUpload.catch(() => {});
  call.onAbort((error) => {
    if (run.cancelled) return;
    run.abortError = error;
    const withdrawn = run.withdraw !== null && run.withdraw();
    if (run.onBox && !withdrawn) {
      core.cancelRun(core.terminate(), 'abort');
      return;
    }
    run.cancelled = true;
    run.cancelledBy = 'abort';
    if (withdrawn) settle(run.reject, error);
    else abortBeforeUpload(error);
  });
  const prepared = prepare(core, run);
  try {
    await Promise.race([prepared, abortedBeforeUpload]);
    if (run.cancelledBy === 'abort') throw run.abortError;
  } catch (error) {
    if (run.cancelledBy === 'abort') core.waitBeforeNewWork(prepared.catch(() => {}));
    settle(() => {}, null);
    throw error;
  }
  return new Promise((resolve, reject) => {
    run.reject = reject;
    const cancel = (stop) => Promise.all([run.stopped, stop])
      .then(() => settle(reject, cancelled(run)));
    if (run.cancelled) {
      cancel(null);
      return;
    }
    const fetch = (retries) => {
      run.fetching = true;
      let fetchEnded;
      run.fetchEnded = new Promise((resolve) => { fetchEnded = resolve; });
      // The second function hears of the end of a fetch a stop cancelled.
      const fetching = core.native.getLuaOutputAndState((output, fetchState) => {
        fetchEnded();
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
      }, fetchEnded);
      if (!fetching) {
        fetchEnded();
        settle(reject, failure('ECLOSED', 'the box has been closed'));
      }
    };
    run.onBox = true;
    try {
      run.withdraw = core.upload(envelope, false, (answer) => {
        run.withdraw = null;
        if (run.cancelled) {
          // Stopped while uploading: the script may have started after the stop.
          cancel(answer.uploaded ? core.terminate() : null);
        } else if (answer.uploaded) {
          fetch(FETCH_RETRIES);
        } else {
          const error = uploadFailure(answer, 'procedure');
          // An upload that failed on an idle box may leave the device locked.
          if (error.code === 'EUPLOAD') fail(reject, error);
          else settle(reject, error);
        }
      });
    } catch (error) {
      settle(reject, error);
    }
  });
}

module.exports = { runProcedure };
