'use strict';
// A status query that got no answer (late, lost, refused, or the handle
// failed) while a script runs is never taken for the end of the script:
// the result fetch and the live poll ask again, and a box that stays
// silent ends them with the failure, never with a part of the output
// handed over as the whole.
const test = require('node:test');
const assert = require('node:assert/strict');
const kestrin = require('../lib/promises');
const { sim, CMD, sleep, commands, upload, fetchResult, livePoll, errorText, connected, requestSeen } = require('./helpers');

const FETCH_ERROR = errorText('FetchData error. Probably the box was unplugged by the user.');
const LIVE_ERROR = errorText('FetchLiveData error. Probably the box was unplugged by the user.');
const REFUSED = 11;
const NOT_CONNECTED = 37;
const IDLE = 200;

// Each fault is armed once the upload has been answered, so it meets the
// first status query of the fetch or poll that follows.
const faults = [
  { name: 'one answer lost', fault: { stallCommand: CMD.status, stallCount: 1 }, answers: true },
  { name: 'one answer late', fault: { lateReplyCommand: CMD.status, lateReplyCount: 1, lateReplyMs: 2500 }, answers: true },
  { name: 'every answer refused', fault: { statusCommand: CMD.status, status: REFUSED, statusCount: 1000 }, answers: false },
  { name: 'the handle failed', fault: { hidErrorAfter: 0 }, answers: false },
];

test.after(() => sim.reset());

test('result fetch: asked again, the whole output; silent, state 2 with the error text', { concurrency: true, timeout: 60000 }, async (t) => {
  await Promise.all(faults.map((c) => t.test(c.name, async () => {
      const { box, kestrin: k } = connected();
      // Still running long after the fetch's first status query was lost.
      await upload(box, k, 'print("early") sleep(6000) print("late")');
      box.fault(c.fault);
      const [output, state] = await fetchResult(k).done;
      if (c.answers) {
        assert.equal(state, 0);
        assert.equal(sim.open(box.key, output).toString(), 'early\nlate\n');
        assert.equal(k.getState(), IDLE);
      } else {
        assert.deepEqual([state, output], [2, FETCH_ERROR]);
        assert.equal(k.getState(), NOT_CONNECTED);
      }
  })));
});

test('live poll: asked again, every line; silent, the error text and the polling ends', { concurrency: true, timeout: 60000 }, async (t) => {
  const lines = Array.from({ length: 30 }, (_, i) => `line ${i + 1}\n`).join('');
  await Promise.all(faults.map((c) => t.test(c.name, async () => {
    const { box, kestrin: k } = connected();
    await upload(box, k, 'for i = 1, 30 do print("line " .. i) sleep(200) end', true);
    box.fault(c.fault);
    const polls = [];
    for (;;) {
      const poll = await livePoll(k, 100).done;
      polls.push(poll);
      if (!poll[0] && !poll[2] && k.getState() !== 423) break;
    }
    if (c.answers) {
      assert.equal(polls.map((poll) => poll[1]).join(''), lines);
      assert.equal(box.state().scriptRunning, false, 'the polling ended with the script');
    } else {
      // The first poll met the fault: it tells of the failure, and ends the polling.
      assert.deepEqual(polls, [[false, LIVE_ERROR, false]]);
      assert.equal(k.getState(), NOT_CONNECTED);
    }
  })));
});

// Armed once the upload reached the box: every later status answer refused.
async function refusingAfterUpload(plugged) {
  assert.ok(await requestSeen(plugged, CMD.runLua), 'the upload never came');
  plugged.fault({ statusCommand: CMD.status, status: REFUSED, statusCount: 1000 });
}

test('promise layer: run() and live() reject with EIO; the failed live script is stopped', { timeout: 60000 }, async () => {
  const plugged = sim.plug({ serial: 'KUNANSWER001' });
  const box = await kestrin.connect(plugged.serial);
  // A script that never ends by itself: the refusal, however late the test
  // arms it, meets a fetch that is still asking.
  const run = box.run(sim.seal(plugged.key, 'print("early") while true do sleep(100) end'));
  await refusingAfterUpload(plugged);
  await assert.rejects(run, (error) => error.code === 'EIO' && error.result === 2 && error.details === FETCH_ERROR);

  // The same Box connects afresh (the box counts as lost) and stops what runs.
  plugged.clearFaults();
  plugged.clearRequests();
  const live = (async () => {
    let text = '';
    for await (const chunk of box.live(sim.seal(plugged.key, 'while true do print("tick") sleep(200) end'))) {
      text += chunk;
    }
    return text;
  })();
  await refusingAfterUpload(plugged);
  await assert.rejects(live, (error) => error.code === 'EIO' && error.details === LIVE_ERROR);
  // The stop went out after the upload; the script, which never ends by
  // itself, ends once the box's script thread has seen it.
  const sent = commands(plugged);
  assert.ok(sent.lastIndexOf(CMD.terminate) > sent.lastIndexOf(CMD.runLua), 'no stop after the upload');
  for (let i = 0; i < 1000 && plugged.state().scriptRunning; i += 1) await sleep(10);
  assert.equal(plugged.state().scriptRunning, false, 'stopped');
  plugged.clearFaults();
  assert.equal(await box.close(), true);
});
