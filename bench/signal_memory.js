'use strict';
// The heap of a process whose one long-lived AbortSignal serves 10⁶ calls of
// the promise layer, each with a time-out as well ({ signal, timeoutMs }):
// heapUsed after a full collection every 250,000 calls, in a child started
// with --expose-gc. Flat means a settled call left nothing behind on the
// signal nor anything of its time-out. Beside it, the same count of joins of
// the signal with a time-out signal (AbortSignal.any, as the layer once
// made them), without the layer, in bytes per join.

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const h = require('./lib/harness');

const CALLS = 1e6;
const STEP = 250000;
const BATCH = 100;

const CHILD = `
  const sim = require(${JSON.stringify(path.join(h.root, 'sim'))});
  const kestrin = require(${JSON.stringify(path.join(h.root, 'lib', 'promises.js'))});
  const collect = async () => {
    for (let i = 0; i < 3; i += 1) {
      globalThis.gc();
      await new Promise((resolve) => setImmediate(resolve));
    }
    return process.memoryUsage().heapUsed;
  };
  (async () => {
    const mode = process.argv[1];
    const { signal } = new AbortController();
    const heapKiB = [];
    const started = performance.now();
    if (mode === 'layer') {
      const plugged = sim.plug({ serial: 'KSTRBENCHSG1' });
      const box = await kestrin.connect(plugged.serial);
      for (let done = 0; done <= ${CALLS}; done += ${BATCH}) {
        if (done % ${STEP} === 0) heapKiB.push(Math.round(await collect() / 1024));
        if (done === ${CALLS}) break;
        await Promise.all(Array.from({ length: ${BATCH} }, (_, i) => (i % 2 === 0
          ? kestrin.list({ signal, timeoutMs: 60000 }) : box.state({ signal, timeoutMs: 60000 }))));
      }
      await box.close();
    } else {
      const joins = Number(process.argv[2]);
      heapKiB.push(Math.round(await collect() / 1024));
      for (let i = 0; i < joins; i += 1) AbortSignal.any([signal, AbortSignal.timeout(60000)]);
      heapKiB.push(Math.round(await collect() / 1024));
    }
    process.stdout.write(JSON.stringify({ heapKiB, ms: performance.now() - started }));
    process.exit(0);
  })();
`;

function measure(...args) {
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', CHILD, ...args.map(String)],
    { encoding: 'utf8', timeout: 600000 });
  if (child.status !== 0) throw new Error(`${args[0]}: ${child.stderr.slice(-400)}`);
  return JSON.parse(child.stdout);
}

h.run('signal_memory', () => {
  const layer = measure('layer');
  const joins = 100000;
  const joined = measure('any', joins);
  const [first] = layer.heapKiB;
  const last = layer.heapKiB[layer.heapKiB.length - 1];
  return {
    calls: CALLS,
    heapKiBEvery250000Calls: layer.heapKiB,
    grownKiB: last - first,
    bytesPerCall: h.round(((last - first) * 1024) / CALLS, 2),
    callsPerSecond: Math.round(CALLS / (layer.ms / 1000)),
    anyJoinBytesEach: h.round(((joined.heapKiB[1] - joined.heapKiB[0]) * 1024) / joins, 1),
    node: process.version,
    goal: 'flat: a few bytes per call at most, whatever the count',
  };
});
