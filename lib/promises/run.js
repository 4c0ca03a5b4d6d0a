'use strict';
// Box.run: a procedure uploaded once the box is idle, then its result fetched
// until it comes whole; settles what a stop or close cancels.

const { resultState } = require('../codes.js');
const { failure, checkEnvelope } = require('./errors.js');
const { cancelled } = require('./core.js');

// A status query or output fetch of a result fetch that met another exchange
// leaves the output on the device: fetching again collects it.
const FETCH_RETRIES = 3;

async function runProcedure(core, envelope) {
  checkEnvelope(envelope);
  core.claim('run');
  // `stopped`: the stop or close that cancelled the run; the run is
  // rejected once that has settled, not before.
  const run = { reject: null, fetching: false, cancelled: false, cancelledBy: null, stopped: null };
  core.run = run;
  const settle = (fn, value) => {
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
  try {
    await core.quiet;
    if (!run.cancelled) await core.reconnectIfLost();
    if (!await core.waitForIdle(false, () => run.cancelled)) {
      throw failure('EBUSY', 'processProcedure refused: the box stayed busy or locked');
    }
    await core.readyToUpload(false);
  } catch (error) {
    if (core.run === run) core.run = null;
    core.release();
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
      const fetching = core.native.getLuaOutputAndState((output, fetchState) => {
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
      core.upload(envelope, false, (uploaded) => {
        if (run.cancelled) {
          // Stopped while uploading: the script may have started after the stop.
          cancel(uploaded ? core.terminate() : null);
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

module.exports = { runProcedure };
