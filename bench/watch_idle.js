'use strict';
// What watching for plug events costs while nothing changes: the CPU time
// (process.cpuUsage, user + system) of a process that watches for 10 s,
// beside that of the same process not watching. Each runs in a child of its
// own, both at once, with the system's hidapi (the kernel's events through
// udev) and, for comparison, with the virtual box attached (its feed).

const { spawn } = require('node:child_process');
const path = require('node:path');
const h = require('./lib/harness');

const IDLE_MS = 10000;
const SIM = path.join(__dirname, '..', 'sim');
// Near zero: within this much of the process that does not watch.
const GOAL_EXTRA_CPU_MS = 5;

// The child: loads the layer (and watches), lets the loop idle, prints its CPU time.
const CHILD = `
  if (process.argv[2] === 'virtual') require(${JSON.stringify(SIM)});
  const kestrin = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'promises.js'))});
  const watching = process.argv[1] === 'watch';
  const watcher = watching ? kestrin.watch() : null;
  let told = 0;
  if (watcher !== null) {
    watcher.on('attach', () => { told += 1; });
    watcher.on('detach', () => { told += 1; });
    watcher.on('error', (error) => { console.error(error.message); process.exit(1); });
  }
  const start = process.cpuUsage();
  setTimeout(() => {
    const used = process.cpuUsage(start);
    if (watcher !== null) watcher.close();
    console.log(JSON.stringify({ cpuMs: (used.user + used.system) / 1000, told }));
  }, ${IDLE_MS});
`;

function child(mode, boxes) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, ['-e', CHILD, mode, boxes], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.stderr.on('data', (d) => { err += d; });
    proc.on('exit', (code) => {
      if (code !== 0) reject(new Error(`${mode} child: exit ${code}: ${err.trim()}`));
      else resolve(JSON.parse(out));
    });
  });
}

h.run('watch_idle', async () => {
  const [idle, udev, feed] = await Promise.all([
    child('idle', 'system'), child('watch', 'system'), child('watch', 'virtual'),
  ]);
  const extra = udev.cpuMs - idle.cpuMs;
  return {
    idleMs: IDLE_MS,
    cpuMs: { notWatching: h.round(idle.cpuMs, 2), watchingUdev: h.round(udev.cpuMs, 2), watchingVirtualBox: h.round(feed.cpuMs, 2) },
    eventsTold: udev.told + feed.told,
    goals: {
      extraCpuMsOver10s: { figure: h.round(extra, 2), goal: `near zero: at most ${GOAL_EXTRA_CPU_MS} ms more than not watching`, met: extra <= GOAL_EXTRA_CPU_MS },
    },
  };
});
