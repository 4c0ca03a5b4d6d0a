'use strict';
// The JavaScript suite in the arm64 guest (test/arm64/guest-run.sh): the
// files test/arm64/js-tests.txt says to run, two at a time (the guest's
// CPUs), less the tests it names as ones the guest cannot run, with
// node:test's TAP report on stdout and the exit status failing when a test
// fails. A list of file names instead of the table runs those files whole.
const fs = require('node:fs');
const path = require('node:path');
const { run } = require('node:test');
const { tap } = require('node:test/reporters');

const table = fs.readFileSync(path.join(__dirname, 'js-tests.txt'), 'utf8').split('\n')
  .filter((line) => line.trim() && !line.startsWith('#'))
  .map((line) => line.split(/\s+\|\s+/)[0].split(/\s+/));
const given = process.argv.slice(2);
const files = given.length ? given : table.filter(([verb]) => verb === 'run').map(([, file]) => file);
// skip-test FILE NAME...: the test of that exact name.
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const testSkipPatterns = table.filter(([verb]) => verb === 'skip-test')
  .map(([, , ...name]) => new RegExp(`^${escape(name.join(' '))}$`));

const stream = run({ files, concurrency: 2, testSkipPatterns });
// A to-do test that fails is reported, not a failure (as node --test has it).
stream.on('test:fail', (event) => { if (!event.todo) process.exitCode = 1; });
stream.compose(tap).pipe(process.stdout);
