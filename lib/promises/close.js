'use strict';
// Box.close: as the addon's close, without its waits on the event loop. The
// stop runs on the addon's threads, the wait for a box at rest (the same 52
// looks 100 ms apart) with timers; close itself then finds the box idle, and
// runs on the addon's threads too. A box still in use is kept, as close
// keeps it.

const { state } = require('../codes.js');
const wait = require('./waits.js');
const { sleep } = require('./core.js');
const { hold } = require('./connect.js');
const { dropOf, closeOf } = require('./native.js');

// Settles with close's boolean; one close at a time, a second one shares it.
function close(core) {
  if (core.closed) return Promise.resolve(true);
  if (core.pending === 'update') return Promise.resolve(false);
  if (core.closing === null) {
    core.closing = shut(core).finally(() => { core.closing = null; });
  }
  return core.closing;
}

async function shut(core) {
  let settled;
  const over = new Promise((resolve) => { settled = resolve; });
  try {
    return await shutNow(core, over);
  } finally {
    settled();
  }
}

// `over` settles when this close has.
async function shutNow(core, over) {
  // A box that stopped answering is released at once: the stop and the
  // waits of close would only take seconds and then keep it.
  const lost = !core.holdsBox() && await core.state() === state.notConnected;
  if (lost) await core.ask(() => dropOf(core.native));
  // The stop ends a pending fetch, which will not call back, and live
  // polls: their promises are settled here.
  const stopped = lost ? null : core.terminate();
  if (lost) core.stops += 1;
  core.cancelRun(over, 'close');
  for (const live of core.lives) {
    live.closed = true;
    if (live.answer !== null) live.answer({ closed: true });
  }
  if (stopped !== null) {
    await stopped;
    if (!await waitForRest(core)) return false;
  }
  const closed = lost || await core.ask(() => closeOf(core.native));
  if (closed) {
    core.closed = true;
    hold(core, core.serial, false);
  }
  return closed;
}

async function waitForRest(core) {
  for (let waits = 0; waits < wait.closeWaits; waits += 1) {
    const now = await core.state();
    if (now !== state.locked && now !== state.busy) return true;
    await sleep(wait.closeStepMs);
  }
  return false;
}

module.exports = { close };
