'use strict';
// processProcedure and getLuaOutputAndState against a virtual box running
// real Lua: what the callbacks receive and what the box receives.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  sim, addon, commands, CMD, sleep, connected, seal, startProcedure, upload, fetchResult,
  errorText, waitForRequest, requestTimes, assertSpacing,
} = require('./helpers');

test.afterEach(() => sim.reset());

const THREE_BURSTS = [
  "print(string.rep('A', 39))", 'sleep(300)',
  "print(string.rep('B', 39))", 'sleep(300)',
  "print(string.rep('C', 39))",
].join('\n');
const THREE_BURSTS_OUTPUT = `${'A'.repeat(39)}\n${'B'.repeat(39)}\n${'C'.repeat(39)}\n`;

test('an ordinary procedure: uploaded, locked while it runs, its whole output sealed once', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  const run = startProcedure(kestrin, seal(box, THREE_BURSTS), false);
  assert.equal(run.queued, true);
  assert.deepEqual(run.early, []);
  assert.deepEqual(await run.done, [true, false]);

  // An idle box: one discarding fetch and one status query, then the
  // worker's fetch that finds the idle box clear, and the upload.
  const sent = commands(box);
  assert.deepEqual(sent.slice(0, 4), [CMD.fetch, CMD.status, CMD.fetch, CMD.runLua]);
  assert.equal(sent.filter((c) => c === CMD.runLua).length, Math.ceil(THREE_BURSTS.length / 50));

  assert.equal(kestrin.getState(), 423);
  const fetch = fetchResult(kestrin);
  assert.equal(fetch.queued, true);
  const [envelope, state] = await fetch.done;
  assert.equal(state, 0);
  assert.equal(typeof envelope, 'string');
  assert.equal(sim.open(box.key, envelope).toString('latin1'), THREE_BURSTS_OUTPUT);
  assert.equal(kestrin.getState(), 200);
  assert.equal(fetch.calls.length, 1);
});

test('refused calls queue nothing, send nothing and never call back', async () => {
  const { box, kestrin } = connected();
  const envelope = seal(box, "print('x')");
  let called = 0;
  const cb = () => { called += 1; };
  const refused = [
    ['two arguments', [envelope, cb]],
    ['four arguments', [envelope, cb, false, 0]],
    ['no arguments', []],
    ['number as envelope', [42, cb, false]],
    ['callback not a function', [envelope, 'cb', false]],
    ['live not a boolean', [envelope, cb, 1]],
  ];
  for (const [name, args] of refused) {
    assert.equal(kestrin.processProcedure(...args), false, name);
  }
  assert.equal(addon.newInstance().processProcedure(envelope, cb, false), false, 'no device');
  await sleep(300);
  assert.deepEqual(box.requests(), []);
  assert.equal(called, 0);
  assert.equal(kestrin.getState(), 200);
});

test('an upload that fails calls back (false, false) and leaves the device unlocked', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  const cases = [
    { name: 'not base64', envelope: '!!not an envelope!!', chunksSent: 0 },
    { name: 'shorter than its counter block', envelope: 'AAAA', chunksSent: 0 },
    {
      // Two chunks: the box holds only the first part and runs nothing.
      name: 'first chunk refused by the box',
      envelope: seal(box, `print('never')${' '.repeat(60)}`),
      fault: { statusCommand: CMD.runLua, status: 13, statusCount: 1 },
      chunksSent: 1,
    },
  ];
  for (const c of cases) {
    box.clearRequests();
    if (c.fault) box.fault(c.fault);
    const run = startProcedure(kestrin, c.envelope, false);
    assert.equal(run.queued, true, c.name);
    assert.deepEqual(await run.done, [false, false], c.name);
    box.clearFaults();
    assert.equal(commands(box).filter((x) => x === CMD.runLua).length, c.chunksSent, c.name);
    assert.equal(kestrin.getState(), 200, c.name);
    assert.equal(box.state().scriptRunning, false, c.name);
  }
});

// A script of exactly n bytes that Lua accepts: a comment whose bytes tell
// their own position.
function scriptOfLength(n) {
  if (n === 0) return Buffer.alloc(0);
  if (n === 1) return Buffer.from(' ');
  let body = '';
  for (let i = 2; i < n; i += 1) body += String.fromCharCode(97 + (i % 26));
  return Buffer.from(`--${body}`);
}

function runLuaReports(box) {
  return box.requests().map((r) => r.report).filter((r) => r[1] === CMD.runLua);
}

test('a procedure travels in 50-byte chunks with flags, total length and index', { timeout: 30000 }, async () => {
  const { box, kestrin } = connected();
  for (const n of [0, 1, 50, 51, 100, 120]) {
    box.clearRequests();
    const script = scriptOfLength(n);
    await upload(box, kestrin, script);
    const chunks = runLuaReports(box);
    assert.equal(chunks.length, Math.ceil(n / 50), `n=${n}`);
    chunks.forEach((chunk, i) => {
      const last = i === chunks.length - 1;
      const flags = (i === 0 ? 1 : 0) | (last ? 2 : 0);
      const carried = last ? n - 50 * i : 50;
      assert.equal(chunk[3], flags, `n=${n} chunk ${i} flags`);
      assert.equal(chunk.readUInt32LE(4), n, `n=${n} chunk ${i} length`);
      assert.equal(chunk.readUInt32LE(8), i, `n=${n} chunk ${i} index`);
      assert.deepEqual([chunk[12], chunk[13]], [0, 0], `n=${n} chunk ${i} header`);
      assert.deepEqual(chunk.subarray(14, 14 + carried), script.subarray(50 * i, 50 * i + carried),
        `n=${n} chunk ${i} data`);
    });
    if (n === 120) {
      // The request is reused: behind the 20 bytes of the last chunk lie
      // the second chunk's bytes.
      assert.deepEqual(chunks[2].subarray(34, 64), chunks[1].subarray(34, 64));
    }
    // The result fetch unlocks the device for the next round.
    const [envelope, state] = await fetchResult(kestrin).done;
    assert.equal(state, 0, `n=${n}`);
    assert.equal(sim.open(box.key, envelope).length, 0, `n=${n}`);
  }
});

test('a failing chunk ends the upload: chunks after it are never sent', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  const script = scriptOfLength(250);
  // Reports both ways count: the discarding fetch, the status query, the
  // worker's fetch that finds the idle box clear and two chunks get through,
  // the third chunk reaches the box and its answer fails.
  box.fault({ hidErrorAfter: 11 });
  const run = startProcedure(kestrin, seal(box, script), false);
  assert.equal(run.queued, true);
  assert.deepEqual(await run.done, [false, false]);
  await sleep(100);
  assert.deepEqual(runLuaReports(box).map((c) => c.readUInt32LE(8)), [0, 1, 2]);
  assert.equal(box.state().scriptRunning, false);
  box.clearFaults();
  // Unlocked: the next procedure does not wait for the device.
  const started = Date.now();
  const next = startProcedure(kestrin, seal(box, "print('x')"), false);
  assert.equal(next.queued, true);
  assert.ok(Date.now() - started < 500, `waited ${Date.now() - started} ms`);
  await next.done;
});

test('a box unplugged while the result is awaited gives the documented failure', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, "print('started') sleep(20000)");
  const fetch = fetchResult(kestrin);
  assert.equal(fetch.queued, true);
  await sleep(700);
  box.unplug();
  const result = await fetch.done;
  const unplugged = errorText('FetchData error. Probably the box was unplugged by the user.');
  assert.equal(Buffer.byteLength(unplugged), 107);
  // Unplugged during the worker's sleep: the fetch fails; unplugged between
  // its fetch and its status query: the final fetch fails.
  assert.ok(
    (result[0] === unplugged && result[1] === 2) || (result[0] === '' && result[1] === 0),
    JSON.stringify(result),
  );
  assert.equal(kestrin.getState(), 37);
  assert.equal(fetch.calls.length, 1);
});

test('a box that stays busy: false after 22 sleeps, no termination for an ordinary procedure', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  box.fault({ forcedBusy: true });
  let called = 0;
  const started = Date.now();
  assert.equal(kestrin.processProcedure(seal(box, "print('x')"), () => { called += 1; }, false), false);
  const elapsed = Date.now() - started;
  assert.ok(elapsed >= 2200, `waited ${elapsed} ms`);
  const sent = commands(box);
  assert.deepEqual(sent, [CMD.fetch, ...Array(22).fill(CMD.status)]);
  assertSpacing(requestTimes(box, CMD.status), 95);
  await sleep(200);
  assert.equal(called, 0);
  box.clearFaults();
  assert.equal(kestrin.getState(), 200);
});

test('a live procedure stops a script that keeps the box busy after the 12th sleep', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  box.startScript('while true do sleep(5) end');
  const started = Date.now();
  const run = startProcedure(kestrin, seal(box, "print('live')"), true);
  assert.equal(run.queued, true);
  assert.ok(Date.now() - started >= 1200);
  const sent = commands(box);
  const firstStop = sent.indexOf(CMD.terminate);
  assert.equal(firstStop, 13, JSON.stringify(sent));
  assert.deepEqual(sent.slice(0, 13), [CMD.fetch, ...Array(12).fill(CMD.status)]);
  assert.deepEqual(await run.done, [true, false]);
  assert.equal(kestrin.terminateLua(), true);
});

test('a final fetch that meets another exchange answers state 1, and the output waits for the next fetch', { timeout: 20000 }, async () => {
  const { box, kestrin } = connected();
  await upload(box, kestrin, "print('first') print('second')");
  while (box.state().busy) await sleep(5);
  assert.equal(box.state().outputPending, true);
  // The fetch's status query is held up at the box. A connection made
  // meanwhile waits for the transport as a hand-over does, so the exchange the
  // fetch wants next, its final output fetch, is refused as a collision.
  box.clearRequests();
  box.fault({ delayCommand: CMD.status, delayMs: 800 });
  const fetch = fetchResult(kestrin);
  assert.equal(fetch.queued, true);
  assert.ok(waitForRequest(box, CMD.status), 'the fetch never asked the box');
  box.clearFaults();
  assert.equal(kestrin.connectBox(box.serial), 0);
  // Not the ('', 0) of a box that stopped answering: nothing failed.
  assert.deepEqual(await fetch.done, [errorText('isBusy of fetchRetrnValue was true.'), 1]);
  // The output stayed on the box, for the next fetch.
  assert.equal(box.state().outputPending, true);
  const [envelope, state] = await fetchResult(kestrin).done;
  assert.equal(state, 0);
  assert.equal(sim.open(box.key, envelope).toString(), 'first\nsecond\n');
  assert.equal(kestrin.getState(), 200);
});
