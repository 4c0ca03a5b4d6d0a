'use strict';
// Output is never cut or lost: a script that ends with more output on the box
// than one output fetch moves (50 replies of 50 bytes), and a procedure
// started while an earlier one's result is still being fetched.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  sim, CMD, sleep, blockFor, connected, seal, upload, startProcedure, fetchResult, livePoll,
  waitForRequest,
} = require('./helpers');

test.afterEach(() => sim.reset());

const ROUND = 50 * 50;

// A script that prints `size` bytes at once (lines of up to 50 bytes) and ends.
function printing(size) {
  return `local left = ${size}
while left > 0 do
  local n = math.min(left, 50)
  print(string.rep(string.char(65 + left % 26), n - 1))
  left = left - n
end`;
}
function printed(size) {
  let text = '';
  for (let left = size; left > 0; left -= Math.min(left, 50)) {
    text += `${String.fromCharCode(65 + (left % 26)).repeat(Math.min(left, 50) - 1)}\n`;
  }
  return text;
}

// Resolves once the script has ended with all its output still on the box.
async function ended(box) {
  while (box.state().busy) await sleep(5);
}

const SIZES = [ROUND, ROUND + 1, 4000, 3 * ROUND + 7];

for (const size of SIZES) {
  test(`a result carries every byte when the box holds ${size} bytes at the end`, { timeout: 20000 }, async () => {
    const { box, kestrin } = connected({ outputCapacity: 16384 });
    await upload(box, kestrin, printing(size));
    await ended(box);
    const [envelope, state] = await fetchResult(kestrin).done;
    assert.equal(state, 0);
    assert.equal(sim.open(box.key, envelope).toString('latin1'), printed(size));
    assert.equal(box.state().outputPending, false);
    assert.equal(kestrin.getState(), 200);
  });

  test(`live polls end only once ${size} bytes left on the box have all been handed over`, { timeout: 20000 }, async () => {
    const { box, kestrin } = connected({ outputCapacity: 16384 });
    await upload(box, kestrin, printing(size), true);
    await ended(box);
    // The loop docs/api.md shows: poll again while the box is busy or the device locked.
    let text = '';
    for (let polls = 0; polls < 20; polls += 1) {
      const [collided, output, boxBusy] = await livePoll(kestrin, 0).done;
      text += output;
      if (!collided && !boxBusy && kestrin.getState() !== 423) break;
    }
    assert.equal(text, printed(size));
    assert.equal(box.state().outputPending, false);
  });
}

// Lines 1..n, one every 40 ms.
const COUNTING = 'for i = 1, 30 do print(\'line \' .. i) sleep(40) end';
const COUNTED = Array.from({ length: 30 }, (_, i) => `line ${i + 1}\n`).join('');

test('a procedure started while a result is fetched neither takes nor drops that output', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, COUNTING);
  box.clearRequests();
  const first = fetchResult(kestrin);
  assert.equal(first.queued, true);
  // Between two of the fetch's polls, with lines on the box it has not read
  // yet: they belong to the pending fetch, as does what it read before.
  assert.ok(waitForRequest(box, CMD.fetch));
  blockFor(100);
  const second = startProcedure(kestrin, seal(box, "print('second')"), false);
  if (second.queued) assert.deepEqual(await second.done, [true, false]);

  const [envelope, state] = await first.done;
  if (state === 0) {
    assert.equal(sim.open(box.key, envelope).toString(), COUNTED, 'state 0 with lines missing');
  } else {
    assert.notEqual(state, 0);
  }
  if (second.queued) {
    const [envelope2, state2] = await fetchResult(kestrin).done;
    assert.equal(state2, 0);
    assert.equal(sim.open(box.key, envelope2).toString(), 'second\n');
  }
});

test('a procedure that gives up waiting for a running one leaves the running one\'s output alone', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, "for i = 1, 5 do print('line ' .. i) end sleep(3500) print('end')");
  await sleep(200);
  box.clearRequests();
  // Locked by the running procedure: 22 checks, then false, and the box's
  // pending output is not read away from the procedure that printed it.
  const refused = startProcedure(kestrin, seal(box, "print('never')"), false);
  assert.equal(refused.queued, false);
  assert.equal(box.requests().some((r) => r.report[1] === CMD.fetch), false);
  const [envelope, state] = await fetchResult(kestrin).done;
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, envelope).toString(),
    'line 1\nline 2\nline 3\nline 4\nline 5\nend\n');
});
