'use strict';
// An update on a box that is slow but within the transport's limits (a write
// may block up to 1 s, a reply may take up to the 2 s read time-out), while
// a result fetch of the same object is reading output from it.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  sim, CMD, sleep, connected, seal, fetchResult, startUpdate, waitForRequest,
} = require('./helpers');

test.after(() => sim.reset());

test('an update outlasts a slow exchange under way when it starts', { timeout: 90000 }, async () => {
  const { box, kestrin } = connected({ firmwareVersion: 12, bootLoaderVersion: 3 });
  // A script left on the box has printed six replies' worth and ended.
  const line = 'x'.repeat(49);
  box.startScript(`for i = 1, 6 do print("${line}") end`);
  while (box.state().scriptRunning) await sleep(10);
  // The box takes each output fetch only after 1 s and answers 1.9 s later,
  // so the fetch's exchanges, one after the other, would hold the transport
  // for 17 s.
  box.fault({ writeDelayCommand: CMD.fetch, writeDelayMs: 1000, delayCommand: CMD.fetch, delayMs: 1900 });
  const fetch = fetchResult(kestrin);
  assert.equal(fetch.queued, true);
  assert.ok(waitForRequest(box, CMD.status), 'the fetch never asked the box');
  await sleep(100);  // its first output fetch is on the wire now

  const image = sim.image({ version: 4, size: 2100 });
  const run = startUpdate(kestrin, '', 0, -1, seal(box, image), image.length, 4);
  assert.equal(run.queued, true);
  assert.equal(await run.done, '0');
  box.clearFaults();
  assert.equal(box.state().bootLoaderVersion, 4);
  // The update took the box over: the fetch's next exchange met it and the
  // fetch says so. The output is all with the device for the next fetch.
  const [text, state] = await fetch.done;
  assert.equal(state, 1, text);
  const again = fetchResult(kestrin);
  const [envelope, finalState] = await again.done;
  assert.equal(finalState, 0);
  assert.equal(sim.open(box.key, envelope).toString(), `${line}\n`.repeat(6));
});
