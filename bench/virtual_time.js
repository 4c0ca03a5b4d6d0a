'use strict';
// What virtual time saves an application's tests: the wall time of an update
// through the promise layer (both images, two restarts) and of a busy box's
// connect (refused its key for 5.4 s of the box's time), each in a process
// of its own, once in real time and once after sim.useVirtualTime(); then,
// on the clock each reads, the same connect with { timeoutMs: 1000 } and
// the span of a live script that prints once.

const { spawnSync } = require('node:child_process');
const path = require('node:path');
const h = require('./lib/harness');

const CHILD = `
  const sim = require(${JSON.stringify(path.join(h.root, 'sim'))});
  const time = process.argv[1] === 'virtual' ? sim.useVirtualTime() : null;
  const kestrin = require(${JSON.stringify(path.join(h.root, 'lib', 'promises.js'))});
  const { performance } = require('node:perf_hooks');
  (async () => {
    const plugged = sim.plug({ serial: 'KSTRBENCHVT1', firmwareVersion: 12, bootLoaderVersion: 3 });
    const firmware = sim.image({ version: 20, size: 6000 });
    const bootLoader = sim.image({ version: 6, size: 2500 });
    let started = performance.now();
    const box = await kestrin.connect('KSTRBENCHVT1');
    await box.update({ firmware: sim.seal(plugged.key, firmware), firmwareSize: firmware.length,
      firmwareVersion: 20, bootLoader: sim.seal(plugged.key, bootLoader),
      bootLoaderSize: bootLoader.length, bootLoaderVersion: 6 });
    await box.close();
    const updateMs = performance.now() - started;
    const busy = sim.plug({ serial: 'KSTRBENCHVT2' });
    busy.fault({ forcedBusy: true });
    started = performance.now();
    const code = await kestrin.connect('KSTRBENCHVT2').then(() => 'connected', (e) => e.code);
    const busyConnectMs = performance.now() - started;
    const virtualMs = time ? time.elapsedMs() : null;
    const clock = () => (time ? time.elapsedMs() : performance.now());
    // The same busy box with { timeoutMs: 1000 }: the time-out counts the same clock.
    const timedBusy = sim.plug({ serial: 'KSTRBENCHVT3' });
    timedBusy.fault({ forcedBusy: true });
    let before = clock();
    const timedCode = await kestrin.connect('KSTRBENCHVT3', { timeoutMs: 1000 }).then(() => 'connected', (e) => e.code);
    const timedConnectClockMs = clock() - before;
    // A live script that prints once: its span on the clock the test reads.
    const liveBox = sim.plug({ serial: 'KSTRBENCHVT4' });
    const live = await kestrin.connect('KSTRBENCHVT4');
    before = clock();
    for await (const text of live.live(sim.seal(liveBox.key, 'print("once")'))) void text;
    const liveOnceClockMs = clock() - before;
    await live.close();
    sim.reset();
    process.stdout.write(JSON.stringify({ updateMs, busyConnectMs, busyConnect: code, virtualMs,
      timedConnect: timedCode, timedConnectClockMs, liveOnceClockMs }));
  })();
`;

function measure(mode) {
  const child = spawnSync(process.execPath, ['-e', CHILD, mode], { encoding: 'utf8', timeout: 120000 });
  if (child.status !== 0) throw new Error(`${mode}: ${child.stderr}`);
  return JSON.parse(child.stdout);
}

h.run('virtual_time', () => {
  const real = measure('real');
  const virtual = measure('virtual');
  return {
    updateMs: { real: h.round(real.updateMs, 0), virtual: h.round(virtual.updateMs, 1) },
    busyConnectMs: { real: h.round(real.busyConnectMs, 0), virtual: h.round(virtual.busyConnectMs, 1) },
    busyConnect: { real: real.busyConnect, virtual: virtual.busyConnect },
    virtualTimePassedMs: h.round(virtual.virtualMs, 0),
    // On the clock each run reads (the wall clock, the virtual one).
    timedConnect: { timeoutMs: 1000, real: real.timedConnect, virtual: virtual.timedConnect,
      realMs: h.round(real.timedConnectClockMs, 0), virtualMs: h.round(virtual.timedConnectClockMs, 0) },
    liveOnceMs: { real: h.round(real.liveOnceClockMs, 0), virtual: h.round(virtual.liveOnceClockMs, 0) },
    goals: { update: 'milliseconds instead of 5 s', busyConnect: 'milliseconds instead of 5.4 s',
      timedConnect: 'ETIMEDOUT at about 1000 ms on either clock', liveOnce: 'about 100 ms on either clock' },
  };
});
