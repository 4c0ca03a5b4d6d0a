'use strict';
// Soak: many ordinary and live runs on several virtual boxes in one process,
// with boxes unplugged at random moments. Every run on a box that stayed
// plugged hands over its output exactly once; a run cut by an unplug hands
// over at most a part of it, and nothing of it reaches a later run. Memory
// is sampled at each quarter of the runs; from the first quarter (by then
// the allocator's per-thread arenas have grown to their working size) to
// the end it must stay flat.
//
// `make test` runs a short soak; `make soak` a long one
// (KESTRIN_SOAK_RUNS, KESTRIN_SOAK_BOXES, KESTRIN_SOAK_SEED).
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('node:v8');
const vm = require('node:vm');
const { sim, addon, sleep, seal, commands } = require('./helpers');
const { seededRandom } = require('./seeded_random');

const RUNS = Number(process.env.KESTRIN_SOAK_RUNS || 1000);
const BOXES = Number(process.env.KESTRIN_SOAK_BOXES || 4);
const SEED = Number(process.env.KESTRIN_SOAK_SEED || 20261222);
const UNPLUG_SHARE = 0.03;
// Growth of the resident set allowed from the first quarter to the end.
const RSS_GROWTH_LIMIT = 12 * 1024 * 1024;

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

function settledMemory() {
  gc();
  gc();
  const { rss, heapUsed } = process.memoryUsage();
  return { rss, heapUsed };
}

// Every call queued answers through its callback (but a live poll, which
// an unlocked device never queues: `what` left out): one that has not
// answered within a minute is a lost callback (the soak would otherwise wait
// for it for ever), failed with the call and the box's last requests.
const LOST_CALLBACK_MS = 60000;
const callbackOf = (start, what, box) => new Promise((resolve, reject) => {
  const lost = what === undefined ? null : setTimeout(() => {
    const last = commands(box).slice(-12);
    reject(new Error(`${what} on ${box.serial}: no callback within ${LOST_CALLBACK_MS} ms ` +
      `(box ${JSON.stringify(box.state())}, its last requests ${JSON.stringify(last)})`));
  }, LOST_CALLBACK_MS);
  const answered = (value) => {
    clearTimeout(lost);
    resolve(value);
  };
  if (!start((...args) => answered(args))) answered(null);
});

async function connectWhenBack(kestrin, box) {
  if (!box.state().present) box.replug();
  for (let i = 0; i < 100; i += 1) {
    if (kestrin.connectBox(box.serial) === 0) return;
    await sleep(20);
  }
  assert.fail(`box ${box.serial} never came back`);
}

// One run; resolves with the text handed over, or null when a step failed.
async function resultRun(kestrin, box, lua) {
  const upload = await callbackOf((cb) => kestrin.processProcedure(seal(box, lua), cb, false), 'processProcedure', box);
  if (!upload || !upload[0]) return null;
  for (;;) {
    const [envelope, state] = await callbackOf((cb) => kestrin.getLuaOutputAndState(cb), 'getLuaOutputAndState', box);
    if (state === 1) continue;  // the status query collided: ask again
    if (state !== 0 || envelope === '') return null;
    return sim.open(box.key, envelope).toString();
  }
}

async function liveRun(kestrin, box, lua) {
  const upload = await callbackOf((cb) => kestrin.processProcedure(seal(box, lua), cb, true), 'processProcedure (live)', box);
  if (!upload || !upload[0]) return null;
  let text = '';
  for (let polls = 0; polls < 10000; polls += 1) {
    const answer = await Promise.race([
      callbackOf((cb) => kestrin.getLiveLuaOutputAndState(cb, 1)),
      sleep(3000).then(() => 'silent'),
    ]);
    if (answer === 'silent') return text;  // polling ended without a callback
    const [collided, chunk, busy] = answer;
    if (chunk.startsWith('libkestrin_error:')) return text;
    text += chunk;
    if (!busy && !collided) return text;
  }
  return text;
}

async function drive(index, plan, stats, rand) {
  const box = sim.plug({ serial: `KSOAK${String(index).padStart(7, '0')}`, outputCapacity: 300 });
  const kestrin = addon.newInstance();
  assert.equal(kestrin.connectBox(box.serial), 0);
  for (let n = 1; plan.next(); n += 1) {
    const tag = `b${index}r${n}`;
    const lines = 1 + Math.floor(rand() * 60);
    const lua = `for i = 1, ${lines} do print('${tag} ' .. i) end`;
    let expected = '';
    for (let i = 1; i <= lines; i += 1) expected += `${tag} ${i}\n`;

    let unplugged = false;
    if (rand() < UNPLUG_SHARE) {
      setTimeout(() => { unplugged = true; box.unplug(); }, Math.floor(rand() * 4));
    }
    const live = rand() < 0.5;
    const text = await (live ? liveRun : resultRun)(kestrin, box, lua);
    await sleep(5);  // lets a pending unplug land before the verdict
    box.clearRequests();  // the box's own log would grow with every exchange

    if (!unplugged) {
      assert.equal(text, expected, `${tag} (${live ? 'live' : 'result'})`);
      stats[live ? 'live' : 'result'] += 1;
    } else {
      // Cut short: a leading part at most, never another run's bytes.
      if (text !== null) assert.ok(expected.startsWith(text), `${tag} after unplug: ${JSON.stringify(text)}`);
      stats.unplugged += 1;
      await connectWhenBack(kestrin, box);
    }
  }
  kestrin.close();
}

test('soak: runs on several boxes with random unplugs; output once, memory flat', { timeout: 30 * 60 * 1000 }, async (t) => {
  const rand = seededRandom(SEED);
  const stats = { result: 0, live: 0, unplugged: 0 };
  let started = 0;
  const samples = [];
  let sampleDue = false;
  const plan = {
    next() {
      if (started >= RUNS) return false;
      started += 1;
      if (started % Math.floor(RUNS / 4) === 0) sampleDue = true;
      return true;
    },
  };
  // Memory is read between runs, once each quarter of them has started.
  const watcher = setInterval(() => {
    if (!sampleDue) return;
    sampleDue = false;
    samples.push(settledMemory());
  }, 10);
  const begun = Date.now();
  try {
    await Promise.all(Array.from({ length: BOXES }, (_, i) => drive(i, plan, stats, rand)));
  } finally {
    // A failed drive must not leave the interval holding the process open:
    // the file would never end, and the suite with it.
    clearInterval(watcher);
  }
  sim.reset();
  await sleep(200);
  const after = settledMemory();
  const before = samples[0] || after;

  const mb = (bytes) => Math.round((bytes / 1048576) * 10) / 10;
  t.diagnostic(JSON.stringify({
    runs: started, ...stats, boxes: BOXES, seconds: Math.round((Date.now() - begun) / 1000),
    rssQuartersMB: samples.map((m) => mb(m.rss)), rssBeforeMB: mb(before.rss), rssAfterMB: mb(after.rss),
    heapBeforeMB: mb(before.heapUsed), heapAfterMB: mb(after.heapUsed),
  }));
  assert.equal(stats.result + stats.live + stats.unplugged, RUNS);
  assert.ok(stats.unplugged > 0, 'no run met an unplug');
  assert.ok(after.rss - before.rss < RSS_GROWTH_LIMIT,
    `resident set grew by ${mb(after.rss - before.rss)} MB`);
});
