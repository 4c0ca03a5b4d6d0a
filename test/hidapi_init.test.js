'use strict';
// hidapi is initialised once per process, when the addon is loaded, before
// any thread can list or open a box: left to itself it initialises lazily,
// unguarded, on the first enumeration or open of whichever thread comes first.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');

// Runs in a fresh process, so that nothing has loaded the addon before.
const PROBE = `
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const root = ${JSON.stringify(root)};
const sim = require(path.join(root, 'sim'));
const seen = { before: sim.hidapiUse() };
const addonPath = require(path.join(root, 'lib', 'addon_file')).addonFile();
const addon = require(addonPath);
seen.loaded = sim.hidapiUse();
const box = sim.plug({ serial: 'INIT00000001' });
// Worker threads load the addon into contexts of their own and list and
// connect at once with the main thread.
const workers = [1, 2, 3].map(() => new Worker(
  "const k = require(require('node:worker_threads').workerData);" +
  "const o = k.newInstance(); o.getBoxList(); o.connectBox('NONE00000000');",
  { eval: true, workerData: addonPath }));
const k = addon.newInstance();
k.getBoxList();
seen.connect = k.connectBox(box.serial);
Promise.all(workers.map((w) => new Promise((resolve) => w.on('exit', resolve)))).then((codes) => {
  seen.workerExits = codes;
  seen.after = sim.hidapiUse();
  process.stdout.write(JSON.stringify(seen));
});
`;

test('hidapi is initialised once, at load, before the main thread or any worker uses it', { timeout: 30000 }, () => {
  const run = spawnSync(process.execPath, ['-e', PROBE], { env: process.env, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const seen = JSON.parse(run.stdout);
  assert.deepEqual(seen.before, { initCalls: 0, usedBeforeInit: false });
  assert.deepEqual(seen.loaded, { initCalls: 1, usedBeforeInit: false });
  assert.equal(seen.connect, 0);
  assert.deepEqual(seen.workerExits, [0, 0, 0]);
  assert.deepEqual(seen.after, { initCalls: 1, usedBeforeInit: false });
});
