'use strict';
// What becomes of the work a context queued when the context ends
// (worker.terminate(), process.exit() in a worker or on the main thread):
// nothing of it enters JavaScript any more, what no thread has started is
// dropped, and the end waits for no other context's work. Each case runs in
// a process of its own, whose whole output is checked.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const { sim, addonPath, nextSerial, runSource } = require('./helpers');

const HELPERS = JSON.stringify(path.join(__dirname, 'helpers.js'));
// The addon runs at most this many workers at once (work_queue.cpp).
const ADDON_THREADS = 128;

async function run(source) {
  const { out, ...rest } = await runSource(source);
  return { ...rest, lines: out.trim().split('\n') };
}

function assertEnded(result, lines) {
  assert.equal(result.signal, null, `the process had to be killed; stdout: ${result.lines.join(' | ')}`);
  assert.equal(result.err, '');
  assert.equal(result.code, 0);
  assert.deepEqual(result.lines, lines);
}

// ---- Nothing enters JavaScript once the context ends ----

// AsyncLocalStorage works through an async hook before Node 24; from then
// on it keeps its store without one, and its row says no more than the first.
const OBSERVERS = [
  ['an async hook', "require('node:async_hooks').createHook({ init() {}, before() {}, after() {}, destroy() {} }).enable();"],
  ['AsyncLocalStorage', "new (require('node:async_hooks').AsyncLocalStorage)().enterWith({ request: 1 });"],
];

// `worker` runs in the worker once its box is connected; `terminate` says
// whether the main thread ends it (after the worker's 'queued') or the
// worker ends itself. Whichever way the worker ends, no callback may run.
const ENDINGS = [
  {
    name: 'worker.terminate() while a result fetch polls a running script',
    running: true,
    worker: "kestrin.getLuaOutputAndState(() => console.log('fetch callback')); parentPort.postMessage('queued');",
    terminate: true,
  },
  {
    // The stop is over at once; its completion is still to run when the
    // worker is ended, since the worker's script is blocked until then.
    name: 'worker.terminate() while a finished stop waits for its callback',
    running: false,
    worker: `kestrin.terminateLua(() => console.log('stop callback'));
      parentPort.postMessage('queued');
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);`,
    terminate: true,
  },
  {
    name: 'process.exit() in the worker right after it queued a stop',
    running: false,
    worker: "kestrin.terminateLua(() => console.log('stop callback')); process.exit(0);",
    terminate: false,
  },
];

for (const [observer, setUp] of OBSERVERS) {
  for (const ending of ENDINGS) {
    test(`with ${observer}: ${ending.name} prints nothing and lets the box go`, { timeout: 60000 }, async () => {
      const workerSource = `
        const { parentPort, workerData } = require('node:worker_threads');
        ${setUp}
        const addon = require(workerData.addonPath);
        const kestrin = addon.newInstance();
        if (kestrin.connectBox(workerData.serial) !== 0) throw new Error('connectBox');
        parentPort.once('message', () => { ${ending.worker} });
        parentPort.postMessage('connected');
      `;
      const result = await run(`
        const { once } = require('node:events');
        const { Worker } = require('node:worker_threads');
        const { sim, addon, addonPath } = require(${HELPERS});
        const box = sim.plug({ serial: 'KEND00000001' });
        const worker = new Worker(${JSON.stringify(workerSource)},
          { eval: true, workerData: { addonPath, serial: box.serial } });
        (async () => {
          await once(worker, 'message');
          if (${ending.running}) box.startScript('while true do sleep(10) end');
          worker.postMessage('go');
          let code;
          if (${ending.terminate}) {
            await once(worker, 'message');
            code = await worker.terminate();
          } else {
            [code] = await once(worker, 'exit');
          }
          console.log('worker ended', code);
          console.log('box free', addon.newInstance().connectBox(box.serial) === 0);
        })();
      `);
      assertEnded(result, [`worker ended ${ending.terminate ? 1 : 0}`, 'box free true']);
    });
  }
}

// ---- An ending context waits for no other context's work ----

// Uploads a live script to a box of its own and queues as many live polls
// waiting 4,294,967,295 ms as the addon has threads: every thread is this
// context's until it ends.
function holdEveryThread(then) {
  return `
    const holderBox = sim.plug({ serial: 'KHOLD0000001' });
    const holder = addon.newInstance();
    if (holder.connectBox(holderBox.serial) !== 0) throw new Error('connectBox');
    holder.processProcedure(sim.seal(holderBox.key, Buffer.from('sleep(60000)')), (uploaded) => {
      if (!uploaded) throw new Error('upload');
      for (let i = 0; i < ${ADDON_THREADS}; i += 1) {
        holder.getLiveLuaOutputAndState(() => console.log('poll callback'), -1);
      }
      ${then}
    }, true);
  `;
}

// The worker's result fetch can never start: it is queued behind the main
// thread's polls. The worker ends with it still queued.
const WORKER_ENDINGS = [
  { name: 'process.exit(0) in the worker', end: 'process.exit(0);', terminate: false, code: 0 },
  { name: 'worker.terminate()', end: '', terminate: true, code: 1 },
];

for (const ending of WORKER_ENDINGS) {
  test(`while the main thread holds every thread, ${ending.name} drops the worker's queued fetch and settles`, { timeout: 60000 }, async () => {
    const workerSource = `
      const { parentPort, workerData } = require('node:worker_threads');
      const addon = require(workerData.addonPath);
      const kestrin = addon.newInstance();
      if (kestrin.connectBox(workerData.serial) !== 0) throw new Error('connectBox');
      process.on('exit', () => parentPort.postMessage('exit event'));
      parentPort.postMessage('fetch queued ' + kestrin.getLuaOutputAndState(() => console.log('fetch callback')));
      ${ending.end}
    `;
    const result = await run(`
      const { once } = require('node:events');
      const { Worker } = require('node:worker_threads');
      const { sim, addon, addonPath } = require(${HELPERS});
      const box = sim.plug({ serial: 'KEND00000001' });
      ${holdEveryThread(`
        // Queued behind the polls too, by the context that goes on: it must
        // run once the polls have ended.
        addon.newInstance().terminateLua((stopped) => console.log('main stop', stopped));
        const worker = new Worker(${JSON.stringify(workerSource)},
          { eval: true, workerData: { addonPath, serial: box.serial } });
        worker.on('message', (message) => {
          console.log(message);
          if (${ending.terminate} && message.startsWith('fetch queued')) {
            worker.terminate().then((code) => console.log('terminated', code));
          }
        });
        worker.on('exit', (code) => {
          console.log('worker ended', code);
          // The dropped fetch let go of the worker's box.
          console.log('box free', addon.newInstance().connectBox(box.serial) === 0);
          // The main thread's polls end with its box, its stop runs, and the
          // process ends by itself.
          holder.close();
        });
      `)}
    `);
    const lines = ['fetch queued true'];
    if (!ending.terminate) lines.push('exit event');
    lines.push(`worker ended ${ending.code}`, 'box free true');
    if (ending.terminate) lines.push('terminated 1');
    lines.push('main stop false');
    assertEnded(result, lines);
  });
}

test('while a worker holds every thread, process.exit(0) on the main thread drops its queued fetch and ends', { timeout: 60000 }, async () => {
  const workerSource = `
    const { parentPort } = require('node:worker_threads');
    const { sim, addon } = require(${HELPERS});
    ${holdEveryThread("parentPort.postMessage('holding');")}
  `;
  const result = await run(`
    const { once } = require('node:events');
    const { Worker } = require('node:worker_threads');
    const { sim, addon } = require(${HELPERS});
    const box = sim.plug({ serial: 'KEND00000001' });
    const worker = new Worker(${JSON.stringify(workerSource)}, { eval: true });
    once(worker, 'message').then(() => {
      const kestrin = addon.newInstance();
      if (kestrin.connectBox(box.serial) !== 0) throw new Error('connectBox');
      console.log('fetch queued', kestrin.getLuaOutputAndState(() => console.log('fetch callback')));
      process.on('exit', () => console.log('exit event'));
      process.exit(0);
    });
  `);
  assertEnded(result, ['fetch queued true', 'exit event']);
});

// ---- Contexts side by side ----

test('two workers drive their boxes at once, and the end of one leaves the other\'s fetch to finish', { timeout: 60000 }, async () => {
  const workerSource = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { addon, upload } = require(${HELPERS});
    const box = { key: Buffer.from(workerData.key, 'hex') };
    const kestrin = addon.newInstance();
    if (kestrin.connectBox(workerData.serial) !== 0) throw new Error('connectBox');
    parentPort.once('message', () => {
      kestrin.getLuaOutputAndState((output, state) => parentPort.postMessage({ output, state }));
      parentPort.postMessage('fetching');
    });
    upload(box, kestrin, workerData.lua).then(() => parentPort.postMessage('uploaded'));
  `;
  const boxes = ['a', 'b'].map((name) => ({ name, box: sim.plug({ serial: nextSerial() }) }));
  const workers = boxes.map(({ name, box }) => new Worker(workerSource, {
    eval: true,
    workerData: { addonPath, serial: box.serial, key: box.key.toString('hex'), lua: `print("${name}")` },
  }));
  const next = async (worker) => (await once(worker, 'message'))[0];
  try {
    await Promise.all(workers.map(async (worker, i) => {
      assert.equal(await next(worker), 'uploaded');
      // Busy until the test says otherwise: the fetch keeps polling.
      boxes[i].box.fault({ forcedBusy: true });
      worker.postMessage('fetch');
      assert.equal(await next(worker), 'fetching');
    }));
    assert.equal(await workers[0].terminate(), 1);
    const [a, b] = boxes;
    const answer = next(workers[1]);
    b.box.clearFaults();
    const { output, state } = await answer;
    assert.equal(state, 0);
    assert.equal(sim.open(b.box.key, output).toString(), 'b\n');
    // The ended worker's box is free again, its script's output still on it.
    a.box.clearFaults();
    assert.equal(a.box.takeOutput(), 'a\n');
    const probe = require(addonPath).newInstance();
    assert.equal(probe.connectBox(a.box.serial), 0);
    assert.equal(probe.close(), true);
  } finally {
    await Promise.all(workers.map((worker) => worker.terminate()));
  }
});
