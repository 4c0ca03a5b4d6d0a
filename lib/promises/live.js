'use strict';
// Box.live: a live script's output as an async iterator. The script is
// uploaded when iteration begins; each step is one getLiveLuaOutputAndState
// poll; breaking off, or an abort, stops the script.

const { state, resultState } = require('../codes.js');
const { failure, invalid, checkInteger, checkEnvelope } = require('./errors.js');
const { callSignal, CALL_OPTIONS } = require('./abort.js');
const { uploadFailure } = require('./core.js');
const { setTimer, clearTimer } = require('./timers.js');

const DEFAULT_LIVE_DELAY_MS = 100;
const LIVE_OPTIONS = ['delayMs', ...CALL_OPTIONS];
// A live poll answers after its delay plus a few exchanges. When it has not
// answered this long after its delay and the device is no longer locked, it was
// never queued (getLiveLuaOutputAndState queues nothing on an unlocked device
// and then never calls back).
const LIVE_GUARD_MS = 10000;
// Largest value getLiveLuaOutputAndState takes as it is (it converts to uint32).
const MAX_DELAY_MS = 0xffffffff;
const LIVE_FETCH_ERROR = 'libkestrin_error:{"type":"error","message":' +
  '"FetchLiveData error. Probably the box was unplugged by the user."\n}';
const LOCKED = state.locked;
const NOT_CONNECTED = state.notConnected;
const OVERFLOWED = resultState.overflowed;

async function* liveOutput(core, envelope, options) {
  checkEnvelope(envelope);
  if (options === null || typeof options !== 'object') {
    throw invalid(TypeError, 'the live options must be an object such as { delayMs: 100 }');
  }
  const call = callSignal(options, LIVE_OPTIONS, 'live');
  const { delayMs = DEFAULT_LIVE_DELAY_MS } = options;
  try {
    checkInteger(delayMs, 'delayMs', 0, MAX_DELAY_MS);
    core.claim('live');
  } catch (error) {
    call.end();
    throw error;
  }
  // `aborted`: the abort's rejection; `stopping`: the stop an abort made
  // while the caller held the iteration between two steps.
  // `calledBack`: the poll under way has called back; `letGo`: the end of
  // one an abort let go of (see pollEnd).
  const live = { answer: null, closed: false, aborted: null, suspended: false, stopping: null, calledBack: null,
    letGo: null };
  core.lives.add(live);
  let finished = true;    // nothing runs that would need a stop
  let failed = false;     // a poll could not read the box
  let uploadStop = null;  // the stop an abort made during the upload
  let stopped = false;    // a stop made elsewhere (stop()) ended the script
  let abortWait;
  const abortedWait = new Promise((resolve) => { abortWait = resolve; });
  // Until the upload an abort ends the iteration at once (status queries
  // under way end on their own); a poll under way is let go of.
  const unlessAborted = (promise) => {
    core.waitBeforeNewWork(promise.catch(() => {}));
    return Promise.race([promise, abortedWait]);
  };
  call.onAbort((error) => {
    live.aborted = error;
    abortWait();
    if (live.answer !== null) {
      live.letGo = pollEnd(live.calledBack, delayMs);
      live.answer({ aborted: true });
    } else if (live.suspended && !finished) live.stopping = core.terminate();
  });
  try {
    await unlessAborted(core.quiet);
    if (live.closed || live.aborted) return;
    await unlessAborted(core.reconnectIfLost());
    if (live.aborted) return;
    const stopsBefore = core.stops;
    const given = () => live.closed || live.aborted !== null || core.stops !== stopsBefore;
    await unlessAborted(core.readyToUpload(true));
    if (given()) {
      stopped = core.stops !== stopsBefore;
      return;
    }
    const stops = core.stops;
    // The addon waits for an idle box first; a stop or a close meanwhile
    // withdraws the upload (core.stopScript).
    let withdraw = null;
    const uploading = new Promise((resolve) => { withdraw = core.upload(envelope, true, resolve); });
    // An abort while the addon waits withdraws the upload; during the upload
    // it stops at once, as stop() does: the stop's exchanges end the upload
    // early, and the script may start after it.
    if (live.aborted === null) {
      await Promise.race([uploading, abortedWait]);
      if (live.aborted !== null && !withdraw()) uploadStop = core.terminate();
    }
    const answer = await uploading;
    // Withdrawn, or stopped, closed or aborted while uploading: that stop
    // settles the device, and the script may have started after it.
    if (answer.withdrawn || stops !== core.stops || live.closed) {
      finished = !answer.uploaded;
      stopped = stops !== core.stops;
      return;
    }
    if (!answer.uploaded) {
      const error = uploadFailure(answer, 'live script');
      // As after a failed run: an upload that met another exchange leaves
      // the device locked, and the stop unlocks it.
      if (error.code === 'EUPLOAD') await core.unlockAfterFailure();
      throw error;
    }
    finished = false;
    let looked = stops;   // the stops whose end the loop has waited for
    for (;;) {
      if (live.closed || live.aborted) return;
      // A stop made meanwhile may still be under way: once it has ended, a
      // device it unlocked is polled no more (a poll would be queued
      // nowhere). One that answered false may still have stopped the
      // script (its stop reached the box, a later look did not): whatever
      // end comes after any stop is a stopped one.
      if (looked !== core.stops) {
        looked = core.stops;
        await core.lastStop;
        if (await core.state() !== LOCKED) {
          finished = true;
          stopped = true;
          return;
        }
      }
      const poll = await pollOnce(core, live, delayMs);
      if (poll.closed || poll.aborted) return;
      if (poll.lost) {
        finished = true;
        stopped = stops !== core.stops;
        return;
      }
      if (poll.output === LIVE_FETCH_ERROR) {
        failed = true;
        throw failure('EIO', 'the live output could not be read from the box (unplugged?)',
          { details: poll.output });
      }
      // The poll that finds the box idle unlocks the device; one that
      // collided leaves it locked and polling goes on. A stop made meanwhile
      // ended the script: not an end of its own.
      finished = !poll.boxBusy && await core.state() !== LOCKED;
      if (finished && stops !== core.stops) stopped = true;
      if (poll.output !== '') {
        live.suspended = true;
        try {
          yield poll.output;
        } finally {
          live.suspended = false;
        }
      }
      // What the addon kept is yielded above; the rest never reached it, so
      // the end is not the script's own.
      if (poll.overflowed) {
        throw failure('EOVERFLOW', 'the live script printed more than 16 MiB at its end: the rest was dropped',
          { result: OVERFLOWED });
      }
      if (finished || stopped) return;
    }
  } finally {
    call.end();
    core.uploading = false;
    core.lives.delete(live);
    // A box that stopped answering needs no stop when the caller breaks off
    // (it would only wait for seconds); the next operation connects afresh.
    // A poll that failed may have met a box that answers again: the script
    // it leaves behind is stopped. An abort stops it before it rejects, and
    // the stop it made during the upload has ended first too (the script
    // may have started after it, and is then stopped again below).
    if (uploadStop !== null) await uploadStop;
    if (live.stopping !== null) {
      await live.stopping;
    } else if (!finished && !live.closed && (failed || live.aborted !== null ||
        await core.state() !== NOT_CONNECTED)) {
      await core.terminate();
    }
    // The poll let go of still runs after its delay and reads whatever the
    // box holds then: the next script's output, were it uploaded meanwhile.
    if (live.letGo !== null) core.waitBeforeNewWork(live.letGo);
    core.release();
    // An abort or a time-out ends the iteration with its rejection, after
    // the clean-up above.
    // eslint-disable-next-line no-unsafe-finally
    if (live.aborted !== null) throw live.aborted;
    // A script stopped from elsewhere did not finish: the same rejection a
    // stopped run gets, so the caller can tell.
    // eslint-disable-next-line no-unsafe-finally
    if (stopped && !live.closed) throw failure('ECANCELED', 'the live script was stopped');
  }
}

function pollOnce(core, live, delayMs) {
  return new Promise((resolve) => {
    let timer = null;
    let settled = false;
    const answer = (result) => {
      if (settled) return;
      settled = true;
      clearTimer(timer);
      live.answer = null;
      resolve(result);
    };
    live.answer = answer;
    let called;
    live.calledBack = new Promise((resolve) => { called = resolve; });
    core.native.getLiveLuaOutputAndState((collided, output, boxBusy, overflowed = false) => {
      called();
      answer({ collided, output, boxBusy, overflowed });
    }, delayMs);
    const guard = () => {
      timer = setTimer(async () => {
        // Still locked: the poll is queued or running.
        const now = await core.state();
        if (settled) return;
        if (now === LOCKED) guard();
        else answer({ lost: true });
      }, Math.min(delayMs + LIVE_GUARD_MS, 0x7fffffff));
    };
    guard();
  });
}

// When a poll has ended: its callback came, or the guard's time passed (a
// poll on a device already unlocked was never queued and never calls back).
function pollEnd(calledBack, delayMs) {
  let timer = null;
  const passed = new Promise((resolve) => {
    timer = setTimer(resolve, Math.min(delayMs + LIVE_GUARD_MS, 0x7fffffff));
  });
  return Promise.race([calledBack, passed]).finally(() => clearTimer(timer));
}

module.exports = { liveOutput };
