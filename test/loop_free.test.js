'use strict';
// Waiting for boxes costs the application neither a thread of Node's pool
// nor its event loop. The pool has a single thread here, so anything that
// held one while a box worked would make an fs call wait for the box.
process.env.UV_THREADPOOL_SIZE = '1';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { count } = require('./helpers');
const {
  sim, CMD, connected, seal, upload, fetchResult, livePoll,
} = require('./script_helpers');
const kestrin = require('../promises');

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

test.describe('the promise layer on a busy box lets the application\'s timers run', () => {
  let serials = 0;
  async function busyBox(busyScript) {
    serials += 1;
    const plugged = sim.plug({ serial: `KLOOP${String(serials).padStart(7, '0')}` });
    const box = await kestrin.connect(plugged.serial);
    plugged.startScript(busyScript);
    return { plugged, box };
  }

  // A timer set just before the call. It is due before any wait of the call
  // can end, so a call that waits with timers lets it run while the box
  // still runs the busy script. A call that blocked would let it run only
  // once the box was idle (or its own procedure uploaded), or after the call
  // had given up.
  function watch(plugged) {
    const seen = { fired: false, settled: false };
    setTimeout(() => {
      seen.fired = true;
      seen.busyScriptRunning = plugged.state().scriptRunning && count(plugged, CMD.runLua) === 0;
      seen.settledBefore = seen.settled;
    }, 0);
    return seen;
  }

  function assertOnTime(seen) {
    assert.equal(seen.fired, true, 'the timer had not fired when the call settled');
    assert.equal(seen.busyScriptRunning, true);
    assert.equal(seen.settledBefore, false);
  }

  test('run waits for a box busy for a second, then runs the procedure', { timeout: 20000 }, async () => {
    const { plugged, box } = await busyBox('sleep(1500)');
    const seen = watch(plugged);
    const output = await box.run(seal(plugged, "print('after')"));
    seen.settled = true;
    assert.equal(sim.open(plugged.key, output).toString(), 'after\n');
    assertOnTime(seen);
    await box.close();
  });

  test('run on a box that stays busy gives up as before, with EBUSY', { timeout: 20000 }, async () => {
    const { plugged, box } = await busyBox('sleep(6000)');
    const seen = watch(plugged);
    await assert.rejects(box.run(seal(plugged, "print('never')")), { code: 'EBUSY' });
    seen.settled = true;
    assertOnTime(seen);
    assert.equal(plugged.state().scriptRunning, true, 'a run stops nothing it did not start');
    await box.stop();
    await box.close();
  });

  test('live stops a script that keeps the box busy, as processProcedure does, then streams', { timeout: 20000 }, async () => {
    const { plugged, box } = await busyBox('sleep(20000)');
    const seen = watch(plugged);
    let text = '';
    for await (const piece of box.live(seal(plugged, "print('live')"), { delayMs: 20 })) text += piece;
    assert.equal(text, 'live\n');
    seen.settled = true;
    assertOnTime(seen);
    await box.close();
  });
});

// The addon's threads keep a process alive exactly while work is in flight,
// as queued pool work did: a process whose only work is a pending fetch
// lives to its callback, and one with nothing in flight ends by itself.
test('work in flight keeps the process alive, and nothing else does', { timeout: 60000 }, () => {
  const helpers = JSON.stringify(require.resolve('./script_helpers'));
  const source = `
    const { sim, connected, upload, fetchResult, livePoll } = require(${helpers});
    (async () => {
      const { box, kestrin } = connected();
      await upload(box, kestrin, "sleep(1500) print('end')");
      const live = connected();
      await upload(live.box, live.kestrin, "print('live')", true);
      // No timer, no handle of the application: only the queued work.
      livePoll(live.kestrin, 200).done.then((args) => process.stdout.write(JSON.stringify(args) + '\\n'));
      fetchResult(kestrin).done.then(([output, state]) =>
        process.stdout.write(JSON.stringify([sim.open(box.key, output).toString(), state]) + '\\n'));
    })();
  `;
  const child = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 30000 });
  assert.equal(child.status, 0, `exit ${child.status} ${child.signal}: ${child.stderr}`);
  assert.deepEqual(child.stdout.trim().split('\n').map((line) => JSON.parse(line)),
    [[false, 'live\n', false], ['end\n', 0]]);
});
