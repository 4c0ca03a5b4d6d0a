'use strict';
// What the fault matrix files share: running a table of cells (each its own
// box, so cells run side by side), and the checks every cell ends with: the
// device is not left locked without a way out, and after the fault is gone
// (replugged if need be) a new connectBox gives a box that runs a procedure.
const assert = require('node:assert/strict');
const { describe, it, after } = require('node:test');
const { sim, connected, seal, startProcedure, fetchResult, sleep } = require('./helpers');

const LOCKED = 423;

// Runs the cells of one table, `concurrency` at a time; `recover` shows the
// box usable again once the fault is gone.
function matrix(title, cells, { concurrency = 4, timeout = 60000, recover = runsAProcedure } = {}) {
  describe(title, { concurrency }, () => {
    after(() => sim.reset());
    for (const cell of cells) {
      it(`${cell.op} × ${cell.fault}`, { timeout }, async () => {
        const ctx = connected(cell.plug || {});
        ctx.serial = ctx.box.serial;
        if (cell.prepare) await cell.prepare(ctx);
        const outcome = await cell.act(ctx);
        cell.expect(outcome, ctx);
        await wayOut(ctx);
        await reconnect(ctx);
        await recover(ctx);
      });
    }
  });
}

// A device still locked must be freed by terminateLua or close; one that
// keeps a script running on the box is freed by a new connectBox.
async function wayOut({ kestrin }) {
  if (kestrin.getState() !== LOCKED) return;
  if (kestrin.terminateLua() && kestrin.getState() !== LOCKED) return;
  assert.equal(kestrin.close(), true, 'locked, and neither terminateLua nor close frees it');
}

// The fault gone and the box back (a replug is a power cycle), connectBox.
async function reconnect(ctx) {
  const { box, kestrin } = ctx;
  box.clearFaults();
  box.setOpenable(true);
  if (!box.state().present) box.replug();
  let code = -1;
  for (let i = 0; i < 30 && code !== 0; i += 1) {
    code = kestrin.connectBox(ctx.serial);
    if (code !== 0) await sleep(100);
  }
  assert.equal(code, 0, 'connectBox after the fault');
}

async function runsAProcedure({ box, kestrin }) {
  assert.equal(kestrin.getState(), 200, 'state after reconnecting');
  const run = startProcedure(kestrin, seal(box, "print('ok')"), false);
  assert.equal(run.queued, true, 'procedure after the fault');
  assert.deepEqual(await run.done, [true, false]);
  const [envelope, state] = await fetchResult(kestrin).done;
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, envelope).toString(), 'ok\n');
}

module.exports = { matrix, LOCKED };
