'use strict';
// make test's closing lines (mk/summary.js), read from a results folder: a
// test to do or skipped is counted aside on every line, never as a failure,
// and each suite's wall time is printed in the order the suites ended.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const summary = path.join(__dirname, '..', 'mk', 'summary.js');

function closing(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-summary-'));
  try {
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
    return execFileSync(process.execPath, [summary, 'make test', dir], { encoding: 'utf8' }).split('\n');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('each line counts what passed, what failed and what was set aside', () => {
  const cases = [
    // [file, its content, the part of the closing line]
    ['node-22.json', '{"version":"v22.1.0","native":[5,5],"js":[9,10,1]}', 'node v22.1.0 native 5/5 JavaScript 9/10 (1 skipped)'],
    ['node-24.json', '{"version":"v24.1.0","native":[5,5],"js":[8,10,1]}', 'node v24.1.0 native 5/5 JavaScript 8/10 (1 failed, 1 skipped)'],
    ['node-26.json', '{"version":"v26.1.0","native":[4,5],"js":[10,10]}', 'node v26.1.0 native 4/5 (1 failed) JavaScript 10/10'],
    ['windows.json', '{"version":"v22.3.0","native":[2,2],"js":[5,6,1]}', 'win32 node v22.3.0 native 2/2 JavaScript 5/6 (1 skipped)'],
    ['arm64.json', '{"version":"v22.2.0","native":[3,3],"js":[7,9,1],"package":[5,5,0]}',
      'arm64 v22.2.0 native 3/3 JavaScript 7/9 (1 failed, 1 skipped) package 5/5'],
  ];
  const [line] = closing(Object.fromEntries(cases.map(([file, text]) => [file, text])));
  assert.equal(line, `make test: ${cases.map(([, , part]) => part).join(' · ')}`);
});

test('under it, each suite\'s wall time in the order they ended and the whole run\'s', () => {
  const started = Date.now() - 125000;
  const [, times] = closing({ 'native.json': '{"tests":3,"failures":0,"disabled":0}',
    times: 'lint 59600\nnative 20392\nsanitizers 119600\n', started: `${started}\n` });
  const ended = Date.now();
  const [, minutes, rest] = /^make test, wall time: lint 1 min 0 s · native 20 s · sanitizers 2 min 0 s · in all (\d+) min (\d+) s$/
    .exec(times) ?? assert.fail(times);
  // The whole run's time is read when the summary runs: between the start
  // and now, however long its process took to start.
  const whole = Number(minutes) * 60 + Number(rest);
  assert.ok(whole >= 125 && whole <= Math.round((ended - started) / 1000), times);
});
