'use strict';
// Waiting for boxes costs the application neither a thread of Node's pool
// nor its event loop. The pool has a single thread here, so anything that
// held one while a box worked would make an fs call wait for the box.
process.env.UV_THREADPOOL_SIZE = '1';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const {
  sim, connected, seal, upload, fetchResult, livePoll,
} = require('./script_helpers');

test.afterEach(() => sim.reset());

test('an fs call completes while result fetches await long procedures and a live poll waits', { timeout: 30000 }, async () => {
  const fetching = [];
  for (let i = 0; i < 3; i += 1) {
    const { box, kestrin: native } = connected();
    await upload(box, native, "sleep(4000) print('done')");
    const fetch = fetchResult(native);
    assert.equal(fetch.queued, true);
    fetching.push({ box, fetch });
  }
  const live = connected();
  await upload(live.box, live.kestrin, 'sleep(20000)', true);
  const poll = livePoll(live.kestrin, 3000);
  assert.equal(poll.queued, true);

  await fs.promises.stat(__filename);
  assert.deepEqual(fetching.map(({ fetch }) => fetch.calls.length), [0, 0, 0],
    'the fs call waited for the results');
  assert.equal(poll.calls.length, 0, 'the fs call waited for the live poll');

  for (const { box, fetch } of fetching) {
    const [output, state] = await fetch.done;
    assert.deepEqual([sim.open(box.key, output).toString(), state], ['done\n', 0]);
  }
  const [collided, , boxBusy] = await poll.done;
  assert.equal(collided, false);
  assert.equal(boxBusy, true);
  assert.equal(live.kestrin.terminateLua(), true);
});
