'use strict';
// On this machine, before the guest boots (make test-arm64): a run of the
// arm64 guest waits for one already running in the checkout. Two at once
// shared build/arm64: the second copied the tree afresh under the first one's
// tests and emptied its results share, and the first ended without a result.
// `make -n` plans the whole run and builds nothing; its recursive make is
// the one line it runs, and that line must wait while the lock is held.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const lock = path.join(root, 'build', 'arm64', '.lock');
// This process may run under make: its jobserver and flags are not the child's.
const env = { ...process.env };
for (const name of ['MAKEFLAGS', 'MFLAGS', 'MAKELEVEL', 'MAKEOVERRIDES']) delete env[name];

// Resolves with the child's exit code and everything it printed.
const ended = (child) => new Promise((resolve) => {
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr?.on('data', (chunk) => { output += chunk; });
  child.on('close', (code) => resolve({ code, output }));
});
const printed = (child, pattern) => new Promise((resolve, reject) => {
  let output = '';
  const onData = (chunk) => {
    output += chunk;
    if (pattern.test(output)) { child.stdout.off('data', onData); resolve(); }
  };
  child.stdout.on('data', onData);
  child.on('close', () => reject(new Error(`ended without printing ${pattern}: ${output}`)));
});

for (const target of ['test-arm64', 'bench-arm64']) {
  test(`make ${target} waits while another run of the guest holds build/arm64`, async () => {
    fs.mkdirSync(path.dirname(lock), { recursive: true });
    // The other run: holds the lock until its stdin closes.
    const holder = spawn('flock', [lock, 'sh', '-c', 'echo held; cat >/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const holderEnded = ended(holder);
    let make;
    let makeEnded;
    try {
      await printed(holder, /held/);
      make = spawn('make', ['-n', '--no-print-directory', target], { cwd: root, env });
      makeEnded = ended(make);
      await printed(make, /another run of the arm64 guest holds build\/arm64; waiting for it/);
      // The lock is still held: the run has not gone past its wait.
      assert.equal(make.exitCode, null);
    } finally {
      holder.stdin.end();
    }
    assert.equal((await holderEnded).code, 0);
    const { code, output } = await makeEnded;
    assert.equal(code, 0, output);
    assert.match(output, /test\/arm64\/run-guest\.sh/);
  });
}
