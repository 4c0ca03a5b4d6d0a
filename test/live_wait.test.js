'use strict';
// A live poll waits its delay on a pool thread, and any delay is accepted
// (-1 is 4,294,967,295 ms): close, process exit and the end of the
// instance's thread must end such a wait at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { runSource } = require('./helpers');

const HEADER = `
const { sim, addon } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
const box = sim.plug({ serial: 'KWAIT0000001' });
const kestrin = addon.newInstance();
if (kestrin.connectBox(box.serial) !== 0) throw new Error('connectBox');
function startLive(then) {
  const envelope = sim.seal(box.key, Buffer.from('sleep(60000)'));
  kestrin.processProcedure(envelope, (uploaded) => {
    if (!uploaded) throw new Error('upload');
    // Four polls: as many as the pool has threads.
    for (let i = 0; i < 4; i += 1) {
      kestrin.getLiveLuaOutputAndState(() => console.log('callback'), -1);
    }
    setTimeout(then, 200);
  }, true);
}
`;

const cases = [
  { name: 'close(), then the pool serves other work and the process ends by itself',
    body: `startLive(() => {
      console.log('closed', kestrin.close());
      require('node:fs').readFile(__filename, () => console.log('pool free'));
    });`,
    lines: ['closed true', 'pool free'] },
  { name: 'process.exit()',
    body: "startLive(() => { console.log('exiting'); process.exit(0); });",
    lines: ['exiting'] },
  { name: 'the end of a worker thread that queued the polls',
    body: `const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(`
        const { sim, addon } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
        const key = Buffer.from(require('node:worker_threads').workerData, 'hex');
        const kestrin = addon.newInstance();
        if (kestrin.connectBox('KWAIT0000001') !== 0) throw new Error('connectBox');
        kestrin.processProcedure(sim.seal(key, Buffer.from('sleep(60000)')), (uploaded) => {
          for (let i = 0; i < 4; i += 1) kestrin.getLiveLuaOutputAndState(() => {}, -1);
          setTimeout(() => process.exit(0), 200);
        }, true);
      `)}, { eval: true, workerData: box.key.toString('hex') });
      kestrin.close();
      worker.on('exit', (code) => console.log('worker ended', code));`,
    lines: ['worker ended 0'] },
];

const run = runSource;

for (const c of cases) {
  test(`a live poll waiting 4,294,967,295 ms ends at ${c.name}`, { timeout: 60000 }, async () => {
    const result = await run(HEADER + c.body);
    assert.equal(result.signal, null, `the process had to be killed; stdout: ${result.out}`);
    assert.equal(result.code, 0, result.err);
    assert.deepEqual(result.out.trim().split('\n'), c.lines);
  });
}
