'use strict';
// Output an earlier script left on the box never reaches a later result:
// an upload goes only onto a box whose old output was cleared, and a box
// that cannot be cleared (its output never ends) gets no script at all.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, CMD, sleep, connected, seal, startProcedure, fetchResult, requestSeen } = require('./helpers');
const layer = require('../lib/promises');

test.afterEach(() => sim.reset());

const LEFT = 'for i = 1, 40 do print("A " .. i) end';
const OWN = 'sleep(100) for i = 1, 3 do print("B " .. i) end';
const OWN_OUTPUT = 'B 1\nB 2\nB 3\n';

// Forty lines printed by a script the addon did not start, still on the box.
async function leftOn(box) {
  box.startScript(LEFT);
  while (box.state().scriptRunning) await sleep(5);
  assert.equal(box.state().outputPending, true);
}

test('the promise layer: a run onto a box whose old output cannot be cleared rejects with EIO; once it can, the run has its own output alone', { timeout: 30000 }, async () => {
  const plugged = sim.plug({ serial: 'KLEFT0000001' });
  const box = await layer.connect(plugged.serial);
  await leftOn(plugged);
  plugged.fault({ endlessOutput: true });
  plugged.clearRequests();
  const refused = box.run(sim.seal(plugged.key, Buffer.from(OWN)));
  // Were the script uploaded, its result would be read once the fault is gone.
  await Promise.race([refused.catch(() => {}), requestSeen(plugged, CMD.runLua)]);
  plugged.clearFaults();
  await assert.rejects(refused, (error) => {
    assert.equal(error.code, 'EIO');
    assert.match(error.message, /could not be cleared/);
    return true;
  });
  assert.equal(plugged.requests().some((r) => r.report[1] === CMD.runLua), false);
  const result = await box.run(sim.seal(plugged.key, Buffer.from(OWN)));
  assert.equal(sim.open(plugged.key, result).toString(), OWN_OUTPUT);
  await box.close();
});

test('processProcedure onto a box whose old output cannot be cleared: (false, false), nothing uploaded, unlocked; once it can, the result is the script\'s own', { timeout: 30000 }, async () => {
  const { box, kestrin } = connected();
  await leftOn(box);
  box.fault({ endlessOutput: true });
  const refused = startProcedure(kestrin, seal(box, OWN), false);
  assert.equal(refused.queued, true);
  assert.deepEqual(await refused.done, [false, false]);
  box.clearFaults();
  assert.equal(box.requests().some((r) => r.report[1] === CMD.runLua), false);
  assert.equal(kestrin.getState(), 200);

  const run = startProcedure(kestrin, seal(box, OWN), false);
  assert.equal(run.queued, true);
  assert.deepEqual(await run.done, [true, false]);
  const [envelope, state] = await fetchResult(kestrin).done;
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, envelope).toString(), OWN_OUTPUT);
});
