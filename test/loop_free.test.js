'use strict';
// Waiting for boxes costs the application neither a thread of Node's pool
// nor its event loop. The pool has a single thread here, so anything that
// held one while a box worked would make an fs call wait for the box.
process.env.UV_THREADPOOL_SIZE = '1';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const {
  count, sim, addon, CMD, connected, seal, upload, fetchResult, livePoll, startUpdate,
} = require('./helpers');
const kestrin = require('../lib/promises');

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

// A stop polls the box 100 ms apart, so a timer set just before it is due
// long before the stop can end. A stop that ran on the event loop would let
// the timer run only once it had returned, with all its polls made.
function watchStop(plugged) {
  const seen = { fired: false, settled: false };
  setTimeout(() => {
    seen.fired = true;
    seen.settledBefore = seen.settled;
    seen.statusQueries = count(plugged, CMD.status);
  }, 0);
  return seen;
}

function assertStopOnTime(seen, statusQueries) {
  assert.equal(seen.fired, true, 'the timer had not fired when the stop settled');
  assert.equal(seen.settledBefore, false, 'the stop had settled before the timer ran');
  assert.ok(seen.statusQueries < statusQueries,
    `the timer ran after ${seen.statusQueries} of the stop's ${statusQueries} status queries`);
}

function stopWithCallback(native, ...extra) {
  let returned;
  const answer = new Promise((resolve) => {
    returned = native.terminateLua((...args) => resolve(args), ...extra);
  });
  return { returned, answer };
}

test.describe('terminateLua with a callback stops off the event loop', () => {
  // The same stop as the synchronous form, request for request: one stop
  // command, status queries 100 ms apart until the box is idle (at most 12),
  // and the dropping fetch once it is.
  for (const { name, fault, stopped, statusQueries, fetches, state } of [
    { name: 'a script that takes three polls to stop', fault: { busyCount: 3 },
      stopped: true, statusQueries: 4, fetches: 1, state: 200 },
    { name: 'a box that stays busy', fault: { forcedBusy: true },
      stopped: false, statusQueries: 12, fetches: 0, state: 210 },
  ]) {
    test(name, { timeout: 20000 }, async () => {
      const { box, kestrin: native } = connected();
      box.startScript('sleep(20000)');
      box.fault(fault);
      box.clearRequests();
      const seen = watchStop(box);
      const stop = stopWithCallback(native);
      assert.equal(stop.returned, true, 'the callback form returns true at once');
      assert.deepEqual(await stop.answer, [stopped]);
      seen.settled = true;
      assertStopOnTime(seen, statusQueries);
      assert.deepEqual([count(box, CMD.terminate), count(box, CMD.status), count(box, CMD.fetch)],
        [1, statusQueries, fetches]);
      box.clearFaults();
      assert.equal(box.state().scriptRunning, false);
      if (state === 210) box.fault(fault);
      assert.equal(native.getState(), state);
    });
  }

  test('no box, or an update holding the device: false, and nothing is sent', { timeout: 60000 }, async () => {
    assert.deepEqual(await stopWithCallback(addon.newInstance()).answer, [false]);

    const { box, kestrin: native } = connected();
    const image = sim.image({ version: 14, size: 16 * 1024 });
    const update = startUpdate(native, seal(box, image), image.length, 14, null, 0, -1);
    assert.equal(update.queued, true);
    const stop = stopWithCallback(native);
    assert.equal(stop.returned, true);
    assert.deepEqual(await stop.answer, [false]);
    assert.equal(await update.done, '0');
    assert.equal(count(box, CMD.terminate), 0);
    assert.equal(box.state().firmwareVersion, 14);
  });

  test('other first arguments keep the synchronous form; extra arguments do not matter', { timeout: 20000 }, async () => {
    const { box, kestrin: native } = connected();
    for (const argument of [5, 'stop', null, undefined, {}, [() => {}], Symbol('x')]) {
      box.startScript('sleep(20000)');
      assert.equal(native.terminateLua(argument), true, String(argument));
      assert.equal(box.state().scriptRunning, false);
    }
    box.startScript('sleep(20000)');
    const stop = stopWithCallback(native, 'extra', 42);
    assert.equal(stop.returned, true);
    assert.deepEqual(await stop.answer, [true]);
    assert.equal(box.state().scriptRunning, false);
  });

  test('close, connectBox or the instance reclaimed while the stop runs: it still answers once', { timeout: 60000 }, () => {
    const helpers = JSON.stringify(require.resolve('./helpers'));
    const source = `
      const { connected } = require(${helpers});
      const answers = [];
      const stop = (native, done) => native.terminateLua((...args) => { answers.push(args.length); done(); });
      (async () => {
        const closing = connected();
        closing.box.startScript('sleep(20000)');
        closing.box.fault({ busyCount: 3 });
        const closed = new Promise((done) => stop(closing.kestrin, done));
        const closeResult = closing.kestrin.close();
        await closed;

        const moving = connected();
        const other = connected();
        moving.box.fault({ forcedBusy: true });
        const moved = new Promise((done) => stop(moving.kestrin, done));
        other.kestrin.close();
        const connectResult = moving.kestrin.connectBox(other.box.serial);
        await moved;

        // Nothing references the instance but its queued stop.
        const dropped = new Promise((done) => {
          const lost = connected();
          lost.box.fault({ busyCount: 5 });
          stop(lost.kestrin, done);
        });
        for (let i = 0; i < 3; i += 1) { globalThis.gc(); await new Promise((r) => setImmediate(r)); }
        await dropped;
        process.stdout.write(JSON.stringify({ closeResult, connectResult, answers }));
      })();
    `;
    const child = spawnSync(process.execPath, ['--expose-gc', '-e', source], { encoding: 'utf8', timeout: 50000 });
    assert.equal(child.status, 0, `exit ${child.status} ${child.signal}: ${child.stderr}`);
    assert.deepEqual(JSON.parse(child.stdout), { closeResult: true, connectResult: 0, answers: [1, 1, 1] });
  });
});

test.describe('the promise layer\'s stop and close leave the event loop free', () => {
  let serials = 0;
  async function running(fault) {
    serials += 1;
    const plugged = sim.plug({ serial: `KSTOP${String(serials).padStart(7, '0')}` });
    const box = await kestrin.connect(plugged.serial);
    plugged.startScript('sleep(20000)');
    plugged.fault(fault);
    plugged.clearRequests();
    return { plugged, box };
  }

  for (const { name, fault, stopped, statusQueries } of [
    { name: 'stop of a script that takes three polls to stop', fault: { busyCount: 3 }, stopped: true, statusQueries: 4 },
    { name: 'stop on a box that stays busy', fault: { forcedBusy: true }, stopped: false, statusQueries: 12 },
  ]) {
    test(name, { timeout: 20000 }, async () => {
      const { plugged, box } = await running(fault);
      const seen = watchStop(plugged);
      assert.equal(await box.stop(), stopped);
      seen.settled = true;
      assertStopOnTime(seen, statusQueries);
      plugged.clearFaults();
      assert.equal(await box.close(), true);
    });
  }

  test('close of a box whose script takes time to stop', { timeout: 20000 }, async () => {
    const { plugged, box } = await running({ busyCount: 3 });
    const seen = watchStop(plugged);
    assert.equal(await box.close(), true);
    seen.settled = true;
    assertStopOnTime(seen, 4);
    assert.equal(await box.state(), 204);
    assert.equal(plugged.state().scriptRunning, false);
    assert.equal((await kestrin.list()).find((b) => b.serial === plugged.serial).inUse, false);
  });

  test('close of a box that stays busy gives up as the addon\'s close does, and keeps the box', { timeout: 30000 }, async () => {
    const { plugged, box } = await running({ forcedBusy: true });
    const seen = watchStop(plugged);
    const ticks = [];
    const ticking = setInterval(() => ticks.push(count(plugged, CMD.status)), 50);
    const closing = box.close();
    assert.equal(box.close(), closing, 'a second close joins the first');
    let closed;
    try {
      closed = await closing;
    } finally {
      clearInterval(ticking);
    }
    seen.settled = true;
    assert.equal(closed, false);
    assertStopOnTime(seen, 12);
    // The stop's 12 polls, then the 52 looks of the wait; the timers of the
    // application ran all along.
    assert.ok(count(plugged, CMD.status) >= 12 + 52, `${count(plugged, CMD.status)} status queries`);
    assert.ok(new Set(ticks).size > 20, `the interval saw ${new Set(ticks).size} different counts`);
    assert.equal(await box.state(), 210);
    plugged.clearFaults();
    assert.equal(await box.close(), true);
  });
});

// The addon's threads keep a process alive exactly while work is in flight,
// as queued pool work did: a process whose only work is a pending fetch
// lives to its callback, and one with nothing in flight ends by itself.
test('work in flight keeps the process alive, and nothing else does', { timeout: 60000 }, () => {
  const helpers = JSON.stringify(require.resolve('./helpers'));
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
