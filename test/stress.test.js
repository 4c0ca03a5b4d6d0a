'use strict';
// Live polls, result fetches, status queries and terminations racing on one
// device. Every byte a script prints arrives exactly once; every queued
// callback is invoked exactly once, except a result fetch cancelled by a
// termination and polls that meet a close, which are never invoked.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, sleep, connected, upload, fetchResult, errorText } = require('./helpers');

test.afterEach(() => sim.reset());

function numbered(count) {
  let text = '';
  for (let i = 1; i <= count; i += 1) text += `line ${String(i).padStart(5, '0')}\n`;
  return text;
}
const printLines = (count, pause = 0) =>
  `for i = 1, ${count} do print(string.format('line %05d', i))${pause ? ` if i % 50 == 0 then sleep(${pause}) end` : ''} end`;

// Counts the invocations of every callback handed out, so a test can check
// that each came exactly as often as it should.
class Ledger {
  constructor() { this.entries = []; }

  // A callback for one queued call; `onCall` sees its arguments.
  callback(label, onCall = () => {}) {
    const entry = { label, calls: 0 };
    this.entries.push(entry);
    return (...args) => {
      entry.calls += 1;
      onCall(...args);
    };
  }

  // Marks the entry of the last callback as queued (or not).
  queued(flag) { this.entries[this.entries.length - 1].queued = flag; }

  // Nothing may come during `ms` (for callbacks that must never come).
  async settle(ms = 800) {
    const before = JSON.stringify(this.entries);
    await sleep(ms);
    assert.equal(JSON.stringify(this.entries), before, 'callbacks kept coming');
  }

  // Waits until no callback came for `ms`, at most `limitMs`: a loaded
  // machine may deliver the last callbacks late, and the counts checked
  // afterwards tell a late callback from a missing or doubled one.
  async quiet(ms = 800, limitMs = 20000) {
    const end = Date.now() + limitMs;
    for (;;) {
      const before = JSON.stringify(this.entries);
      await sleep(ms);
      if (JSON.stringify(this.entries) === before) return;
      assert.ok(Date.now() < end, 'callbacks never stopped');
    }
  }

  // Waits until every entry `predicate` picks has been called at least once.
  async called(predicate, limitMs = 20000) {
    const end = Date.now() + limitMs;
    while (this.entries.filter(predicate).some((e) => e.calls === 0)) {
      assert.ok(Date.now() < end, 'callbacks never came');
      await sleep(10);
    }
  }

  expectEach(predicate, calls) {
    for (const entry of this.entries.filter(predicate)) {
      assert.equal(entry.calls, calls, `${entry.label}: ${entry.calls} calls`);
    }
  }
}

// Waits until the box has been asked nothing for `ms`.
async function boxQuiet(box, ms = 300, limitMs = 20000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const before = box.requests().length;
    await sleep(ms);
    if (box.requests().length === before) return;
    assert.ok(Date.now() < end, 'the box was never left alone');
  }
}

// Calls getState every few milliseconds until stopped (each call is an
// exchange on the main thread).
function hammerState(kestrin, states) {
  const timer = setInterval(() => states.add(kestrin.getState()), 3);
  return () => clearInterval(timer);
}

test('live output of a chatty script: one poll chain racing status queries and result fetches', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ outputCapacity: 200 });
  const ledger = new Ledger();
  await upload(box, kestrin, printLines(6000, 3), true);

  const states = new Set();
  const stopState = hammerState(kestrin, states);
  const fetches = setInterval(() => {
    // A live script has no result: each fetch answers at once with state 2.
    ledger.queued(kestrin.getLuaOutputAndState(ledger.callback('result', (text, state) => {
      assert.deepEqual([text, state], ['', 2]);
    })));
  }, 7);

  let output = '';
  await new Promise((resolve) => {
    const poll = () => {
      const queued = kestrin.getLiveLuaOutputAndState(ledger.callback('poll', (collided, text, busy) => {
        output += text;
        if (!busy && !collided) resolve();
        else poll();
      }), 0);
      ledger.queued(queued);
    };
    poll();
  });
  clearInterval(fetches);
  stopState();
  await ledger.quiet();

  assert.equal(output, numbered(6000));
  ledger.expectEach((e) => e.queued, 1);
  assert.ok(ledger.entries.filter((e) => e.label === 'result').length > 5, 'the fetches never raced');
  for (const state of states) assert.ok([200, 210, 423].includes(state), `state ${state}`);
  assert.equal(kestrin.getState(), 200);
});

test('three poll chains at once: no byte lost or doubled, each callback once', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ outputCapacity: 200 });
  const ledger = new Ledger();
  await upload(box, kestrin, printLines(2000), true);
  const stopState = hammerState(kestrin, new Set());

  // Chains cannot know in which order their takes came, so the pieces are
  // checked as a whole: the same bytes, nothing lost, nothing doubled. Once
  // a poll finds the box idle the device is unlocked, and polls queued
  // after that never call back.
  const pieces = [];
  let ended;
  const end = new Promise((resolve) => { ended = resolve; });
  const chain = (delay) => {
    const poll = () => {
      kestrin.getLiveLuaOutputAndState(ledger.callback('poll', (collided, text, busy) => {
        if (text) pieces.push(text);
        if (!busy && !collided) ended();
        poll();
      }), delay);
    };
    poll();
  };
  chain(0);
  chain(1);
  chain(3);
  await end;
  stopState();
  // A chain whose poll collided (with another chain's) keeps the device
  // locked and polls on, so the chains end one after the other.
  await ledger.quiet();
  assert.equal(kestrin.getState(), 200);

  const expected = numbered(2000);
  const got = pieces.join('');
  assert.equal(got.length, expected.length);
  assert.deepEqual([...got].sort().join(''), [...expected].sort().join(''));
  // Each callback at most once: the last poll of each chain, queued once
  // polling had ended, never calls back; all others once.
  for (const entry of ledger.entries) assert.ok(entry.calls <= 1, `${entry.label}: ${entry.calls}`);
  assert.equal(ledger.entries.filter((e) => e.calls === 0).length, 3);
});

test('result fetches racing each other, live polls and status queries: the output once, in order', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ outputCapacity: 200 });
  const ledger = new Ledger();
  await upload(box, kestrin, printLines(1500, 2), false);
  const stopState = hammerState(kestrin, new Set());

  // Three collectors, each fetching until it gets a result. A fetch whose
  // last status query or output fetch met another exchange (or fetch)
  // answers 1 and leaves the output on the device for the next one.
  const envelopes = [];
  const collector = () => new Promise((resolve) => {
    const fetch = () => {
      ledger.queued(kestrin.getLuaOutputAndState(ledger.callback('result', (text, state) => {
        if (state === 1) {
          assert.equal(text, errorText('isBusy of fetchRetrnValue was true.'));
          fetch();
          return;
        }
        assert.equal(state, 0);
        envelopes.push(text);
        resolve();
      })));
    };
    fetch();
  });
  // Polls of an ordinary procedure bring no text; they race the fetches.
  const polls = setInterval(() => {
    kestrin.getLiveLuaOutputAndState(ledger.callback('poll', (collided, text) => {
      assert.equal(text, '');
    }), 0);
  }, 5);
  await Promise.all([collector(), collector(), collector()]);
  clearInterval(polls);
  stopState();
  await ledger.quiet();

  const text = envelopes.map((envelope) => sim.open(box.key, envelope).toString()).join('');
  assert.equal(text, numbered(1500));
  ledger.expectEach((e) => e.label === 'result', 1);
  assert.equal(kestrin.getState(), 200);
});

test('terminateLua racing a pending result fetch, live polls and status queries', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected();
  const ledger = new Ledger();
  let terminated = false;
  let lateResults = 0;
  for (let round = 0; round < 5; round += 1) {
    terminated = false;
    await upload(box, kestrin, "while true do print('tick') sleep(2) end", false);
    const stopState = hammerState(kestrin, new Set());
    // A fetch that ends early (its status query met another exchange) is
    // queued again, so one is pending when the termination comes.
    const fetch = () => {
      kestrin.getLuaOutputAndState(ledger.callback('fetch', (text, state) => {
        if (terminated) lateResults += 1;
        else if (state === 1) fetch();
      }));
    };
    fetch();
    for (let i = 0; i < 4; i += 1) {
      ledger.queued(kestrin.getLiveLuaOutputAndState(ledger.callback('poll'), i * 20));
    }
    await sleep(60 + round * 40);
    terminated = true;
    assert.equal(kestrin.terminateLua(), true, `round ${round}`);
    stopState();
    assert.equal(box.state().scriptRunning, false);
    // The script has stopped; a queued poll whose exchange is under way on a
    // pool thread at this moment shows as 210 (busy transport), never as the
    // box running a script.
    assert.ok([200, 210].includes(kestrin.getState()), `round ${round}`);
    // The next round starts on a box left alone: an upload whose chunk meets
    // a leftover exchange of this round fails by design.
    await ledger.called((e) => e.label === 'poll');
    await boxQuiet(box);
  }
  await ledger.quiet();
  // No result once the termination came; the polls, queued while the device
  // was locked, each answer once.
  assert.equal(lateResults, 0);
  ledger.expectEach((e) => e.label === 'poll', 1);
  assert.equal(kestrin.getState(), 200);

  // The device is free and its next fetch is not silenced.
  await upload(box, kestrin, "print('after')", false);
  const [envelope, state] = await fetchResult(kestrin).done;
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, envelope).toString(), 'after\n');
});

test('close with polls in flight: the polls never call back, the box is free', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected();
  const ledger = new Ledger();
  await upload(box, kestrin, "while true do print('tick') sleep(2) end", true);
  for (let i = 0; i < 6; i += 1) {
    ledger.queued(kestrin.getLiveLuaOutputAndState(ledger.callback('late poll'), 300 + i * 50));
  }
  await sleep(50);
  assert.equal(kestrin.close(), true);
  assert.equal(kestrin.getState(), 204);
  await ledger.settle(1200);
  ledger.expectEach(() => true, 0);
  assert.equal(box.state().scriptRunning, false);
  assert.equal(kestrin.connectBox(box.serial), 0);
});
