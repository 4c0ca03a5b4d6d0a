'use strict';
// Live procedures: getLiveLuaOutputAndState polled while the script runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  sim, addon, CMD, sleep, connected, upload, livePoll, fetchResult, waitForRequest,
} = require('./helpers');

test.afterEach(() => sim.reset());

// Prints for about two seconds; one line carries a zero byte.
const TICKER = [
  'for i = 1, 30 do',
  "  if i == 17 then print('zero\\0byte') else print('line ' .. i .. ' ' .. string.rep('*', i % 9)) end",
  '  sleep(60)',
  'end',
].join('\n');
function tickerOutput() {
  let text = '';
  for (let i = 1; i <= 30; i += 1) {
    text += i === 17 ? 'zero\0byte\n' : `line ${i} ${'*'.repeat(i % 9)}\n`;
  }
  return text;
}

// Polls as an application does until a poll finds the box idle without a
// collision; returns every callback's arguments (`results`, filled as they come).
async function pollUntilIdle(kestrin, delay, results = []) {
  for (;;) {
    const poll = livePoll(kestrin, delay);
    assert.equal(poll.queued, true);
    const args = await poll.done;
    results.push(args);
    const [collided, , boxBusy] = args;
    if (!boxBusy && !collided) return results;
  }
}

const variants = [
  { name: 'plain polling', latencyMs: 0, stateQueries: false },
  // The main thread's status exchanges collide with the workers' ones.
  { name: 'with getState in between', latencyMs: 2, stateQueries: true },
];

for (const variant of variants) {
  test(`live output arrives whole, in order, once: ${variant.name}`, { timeout: 30000 }, async () => {
    const { box, kestrin } = connected({ latencyMs: variant.latencyMs });
    await upload(box, kestrin, TICKER, true);

    // Status queries while the script runs, as an application's progress
    // display makes them. Once it has ended they stop: a collision is
    // reported, never waited for, so a poll that kept meeting them would
    // never find the box idle.
    // Until a poll has met one, they come back to back for a while each
    // time, so that a worker's exchange meets one however the machine's
    // load spaces the timers.
    const states = [];
    const results = [];
    let querying = variant.stateQueries;
    const query = () => {
      if (!querying || !box.state().scriptRunning) return;
      const burstUntil = results.some(([collided]) => collided) ? 0 : Date.now() + 20;
      do states.push(kestrin.getState()); while (Date.now() < burstUntil);
      setTimeout(query, 3);
    };
    query();
    await pollUntilIdle(kestrin, 40, results);
    querying = false;

    const text = results.map(([, output]) => output).join('');
    assert.equal(text, tickerOutput());
    assert.ok(results.every(([c, o, b]) => typeof c === 'boolean' && typeof o === 'string'
      && typeof b === 'boolean'));
    if (variant.stateQueries) {
      assert.ok(results.some(([collided]) => collided), 'no poll met a collision');
      // A collision is never taken for a lost box; 210 is a status query that
      // met a worker's exchange once the device was free.
      assert.deepEqual([...new Set(states)].filter((s) => ![423, 210, 200].includes(s)), []);
    }

    // The idle poll unlocked the device: later polls queue nothing.
    assert.equal(kestrin.getState(), 200);
    let late = 0;
    assert.equal(kestrin.getLiveLuaOutputAndState(() => { late += 1; }, 0), true);
    await sleep(400);
    assert.equal(late, 0);
  });
}

test('a poll waits its delay before it asks the box', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, "print('a') sleep(3000)", true);
  box.clearRequests();
  const asked = sim.now();
  const poll = livePoll(kestrin, 500);
  const [collided, output, boxBusy] = await poll.done;
  assert.deepEqual([collided, output, boxBusy], [false, 'a\n', true]);
  const first = box.requests()[0];
  assert.equal(first.report[1], CMD.status);
  assert.ok(first.at - asked >= 495, `asked after ${first.at - asked} ms`);
  assert.equal(kestrin.terminateLua(), true);
});

test('polls that find nothing to poll return true and never call back; no result of a live script', async () => {
  const { box, kestrin } = connected();
  let called = 0;
  const cb = () => { called += 1; };
  assert.equal(addon.newInstance().getLiveLuaOutputAndState(cb, 0), true, 'no device');
  assert.equal(kestrin.getLiveLuaOutputAndState(cb, 0), true, 'not locked');
  await upload(box, kestrin, 'sleep(3000)', true);
  assert.equal(kestrin.getLiveLuaOutputAndState('cb', 0), true, 'not a function');
  assert.equal(kestrin.getLiveLuaOutputAndState(), true, 'no arguments');
  // A delay that cannot be converted without throwing counts as 0.
  const odd = livePoll(kestrin, Symbol('delay'));
  assert.equal(odd.queued, true);
  assert.deepEqual(await odd.done, [false, '', true]);
  // A live script's output is polled, never handed over as a result.
  const result = fetchResult(kestrin);
  assert.equal(result.queued, true);
  assert.deepEqual(await result.done, ['', 2]);
  await sleep(200);
  assert.equal(called, 0);
  assert.equal(kestrin.terminateLua(), true);
});

test('close() during polling ends the polls without callbacks', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, "while true do print('tick') sleep(50) end", true);
  let called = 0;
  for (const delay of [150, 400, 800]) {
    assert.equal(kestrin.getLiveLuaOutputAndState(() => { called += 1; }, delay), true);
  }
  box.clearRequests();
  assert.equal(kestrin.close(), true);
  const afterClose = box.requests().length;
  await sleep(1200);
  assert.equal(called, 0);
  // The ended polls sent nothing either.
  assert.equal(box.requests().length, afterClose);
  assert.equal(box.state().scriptRunning, false);
  assert.equal(kestrin.getState(), 204);
});

test('a last poll whose fetch collides says so and leaves the output on the box', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, "print('last words')", true);
  while (box.state().busy) await sleep(5);
  assert.equal(box.state().outputPending, true);
  // The poll's status query is held up at the box. A connection made
  // meanwhile waits for the transport as a hand-over does, so the poll's
  // fetch, the exchange it wants next, is refused as a collision.
  box.clearRequests();
  box.fault({ delayCommand: CMD.status, delayMs: 800 });
  const collided = livePoll(kestrin, 0);
  assert.equal(collided.queued, true);
  assert.ok(waitForRequest(box, CMD.status), 'the poll never asked the box');
  box.clearFaults();
  assert.equal(kestrin.connectBox(box.serial), 0);
  // Not the end of the script: the poll tells of the collision, and the
  // script's last output is still on the box.
  assert.deepEqual(await collided.done, [true, '', false]);
  assert.equal(box.state().outputPending, true);
});
