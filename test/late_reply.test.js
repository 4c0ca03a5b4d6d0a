'use strict';
// Answers that come late, after the read gave up: the answer to an earlier
// request is never taken for the key, and a late output fetch's output is
// never lost.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  sim, addon, CMD, seal, startProcedure, fetchResult, connected, upload, livePoll, errorText,
} = require('./helpers');

const FETCH_ERROR = errorText('FetchData error. Probably the box was unplugged by the user.');
const LIVE_ERROR = errorText('FetchLiveData error. Probably the box was unplugged by the user.');

test.afterEach(() => sim.reset());

// connectBox asks the box's status once, the key fetch twice more, then for
// the key. The first status answer comes after three read time-outs, when
// the key request is the one waiting.
test('a status answer arriving during the key request is not taken for the key', { timeout: 30000 }, async () => {
  const box = sim.plug({ serial: 'LATEKEY00001' });
  box.fault({ lateReplyCommand: CMD.status, lateReplyCount: 1, lateReplyMs: 7000 });
  const kestrin = addon.newInstance();
  assert.equal(kestrin.connectBox(box.serial), 0);

  // The key the device holds is the box's: a procedure sealed with it runs,
  // and its result opens with it.
  box.clearFaults();
  const run = startProcedure(kestrin, seal(box, "print('right key')"), false);
  assert.equal(run.queued, true);
  assert.deepEqual(await run.done, [true, false]);
  const [envelope, state] = await fetchResult(kestrin).done;
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, envelope).toString(), 'right key\n');
});

// The late answer to an output fetch carries output the box has already
// handed over: the fetch that timed out fails, and a later one hands that
// output over in its place, before what followed it. Never a part as the whole.
test('an output fetch answered late: nothing of its output is lost', { timeout: 60000 }, async (t) => {
  const printed = [1, 2, 3, 4].map((i) => `${String(i).repeat(56)}\n`).join('');
  const lua = 'for i = 1, 4 do print(string.rep(tostring(i), 56)) end sleep(3000)';
  const late = { lateReplyCommand: CMD.fetch, lateReplyCount: 1, lateReplyMs: 2500 };
  await Promise.all([
    t.test('result fetch', async () => {
      const { box, kestrin } = connected();
      await upload(box, kestrin, lua);
      box.fault(late);
      for (let attempt = 0; attempt < 4; attempt += 1) {
        const [output, state] = await fetchResult(kestrin).done;
        if (state === 0 && output !== '') {
          assert.equal(sim.open(box.key, output).toString(), printed);
          return;
        }
        // The fetch the late answer cut short fails; it says so.
        assert.ok(state === 2 || state === 0, `state ${state}`);
        assert.equal(output, state === 2 ? FETCH_ERROR : '');
      }
      assert.fail('no fetch handed the output over');
    }),
    t.test('live poll', async () => {
      const { box, kestrin } = connected();
      await upload(box, kestrin, lua, true);
      box.fault(late);
      let text = '';
      for (;;) {
        const [collided, output, busy] = await livePoll(kestrin, 100).done;
        if (output !== LIVE_ERROR) text += output;
        if (!collided && !busy && kestrin.getState() !== 423) break;
      }
      assert.equal(text, printed);
    }),
  ]);
});
