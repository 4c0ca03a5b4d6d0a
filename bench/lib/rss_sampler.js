'use strict';
// Samples this process's resident size from a thread of its own, every
// half millisecond, so that short peaks (a buffer that lives for a few
// milliseconds while an image is decrypted) are seen. The kernel's own
// high-water mark is only brought up to date at certain events, and a
// sampler on the main thread would miss whatever blocks it.

const { Worker } = require('node:worker_threads');

const body = `
const { parentPort, workerData } = require('node:worker_threads');
const fs = require('node:fs');
const stop = new Int32Array(workerData.stop);
const fd = fs.openSync('/proc/self/status', 'r');
const buf = Buffer.alloc(8192);
const needle = Buffer.from('VmRSS:');
// Parsed in place: a sampler that made garbage would grow its own heap and
// show up in the figures it takes.
const rss = () => {
  const n = fs.readSync(fd, buf, 0, buf.length, 0);
  let i = buf.indexOf(needle);
  if (i < 0 || i >= n) return 0;
  i += needle.length;
  while (buf[i] === 32 || buf[i] === 9) i++;
  let v = 0;
  while (buf[i] >= 48 && buf[i] <= 57) v = v * 10 + (buf[i++] - 48);
  return v;
};
let peak = rss();
let samples = 1;
parentPort.postMessage({ started: true });
while (Atomics.load(stop, 0) === 0) {
  peak = Math.max(peak, rss());
  samples++;
  Atomics.wait(stop, 0, 0, 0.5);
}
fs.closeSync(fd);
parentPort.postMessage({ peak, samples });
`;

// Resolves to { stop() -> Promise<{ peak, samples }> } once sampling runs.
function startSampler() {
  const stop = new SharedArrayBuffer(4);
  const worker = new Worker(body, { eval: true, workerData: { stop } });
  return new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.once('message', () => {
      resolve({
        stop: () =>
          new Promise((done) => {
            worker.once('message', (m) => {
              worker.terminate();
              done(m);
            });
            const flag = new Int32Array(stop);
            Atomics.store(flag, 0, 1);
            Atomics.notify(flag, 0);
          }),
      });
    });
  });
}

module.exports = { startSampler };
