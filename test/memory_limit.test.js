'use strict';
// Memory that cannot be had (a process under an address-space limit) is a
// failure result of the method or worker that needed it, never an exception
// that ends the process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');

// The sanitizer's allocator reports instead of failing an allocation, and
// its shadow memory makes an address-space limit meaningless.
const sanitized = (process.env.LD_PRELOAD || '').includes('libasan');

const CHILD = `
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { sim, addon } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
const box = sim.plug({ serial: 'KMEM00000001' });
const kestrin = addon.newInstance();
if (kestrin.connectBox(box.serial) !== 0) throw new Error('connectBox');

const addressSpace = () => Number(/VmSize:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
const limit = (bytes) => execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + bytes + ':']);
// A valid envelope text of 160 MiB characters (120 MiB of plaintext), flat
// in the engine's heap. The buffer it is made from stays referenced (from
// the global object, so that no analysis of the code lets it go): the
// engine frees a collected buffer's memory on a thread of its own, and on a
// busy machine that could come after a limit below was measured, leaving
// room for what the limit must refuse.
const N = 160 * 1024 * 1024;
globalThis.envelopeBytes = Buffer.alloc(N, 'A');
const envelope = globalThis.envelopeBytes.toString('latin1');

async function main() {
  // The pool's threads exist before the limit: starting one needs memory too.
  await Promise.all([1, 2, 3, 4].map(() => new Promise((r) => fs.readFile(__filename, r))));
  // Room for less than one copy of the text: the method cannot copy it.
  limit(addressSpace() + N / 2);
  const refused = kestrin.processProcedure(envelope, () => console.log('unexpected callback'), false);
  const answers = [kestrin.decrypt(envelope), kestrin.encrypt(envelope)];
  limit('unlimited');
  console.log('no room for the copy:', refused, kestrin.isLocked(), JSON.stringify(answers));

  // Room for the copy, not for the plaintext: the worker cannot open it.
  global.gc();
  limit(addressSpace() + Math.floor(N * 1.3));
  const queued = kestrin.processProcedure(envelope, (uploaded, collided) => {
    limit('unlimited');
    console.log('no room for the plaintext:', queued, uploaded, collided, kestrin.isLocked());
    // Nothing stays taken: an ordinary procedure runs next.
    kestrin.processProcedure(sim.seal(box.key, Buffer.from("print('fine')")), (ok) => {
      kestrin.getLuaOutputAndState((out, state) => {
        console.log('then:', ok, state, sim.open(box.key, out).toString().trim());
      });
    }, false);
  }, false);
}
main();
`;

test('processProcedure, decrypt and encrypt under an address-space limit: their failure results, and the box stays usable', { skip: sanitized && 'not under the sanitizer', timeout: 120000 }, async () => {
  const result = await new Promise((resolve) => {
    // One malloc arena: a thread's first allocation would otherwise reserve
    // an arena of 64 MB of address space, and a thread of the engine that
    // starts between the measurement and a call under the limit (on a busy
    // machine) would take the room the limit leaves for the copy.
    const child = spawn(process.execPath, ['--expose-gc', '-e', CHILD], {
      env: { ...process.env, MALLOC_ARENA_MAX: '1' },
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code, signal) => resolve({ code, signal, out, err }));
  });
  assert.equal(result.signal, null, `the process died: ${result.err.slice(0, 2000)}`);
  assert.equal(result.code, 0, result.err.slice(0, 2000));
  assert.deepEqual(result.out.trim().split('\n'), [
    'no room for the copy: false false ["",""]',
    'no room for the plaintext: true false false false',
    'then: true 0 fine',
  ]);
});
