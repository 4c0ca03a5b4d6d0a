'use strict';
// The JavaScript suite under another Node line (mk/node-line.sh): the test
// files given, CONCURRENCY at a time, with node:test's TAP report on stdout
// and the exit status failing when a test fails. Through node:test's run(),
// which every line has, since the oldest one (20.3) lacks --test-concurrency.
const { run } = require('node:test');
const { tap } = require('node:test/reporters');

const concurrency = Number(process.env.CONCURRENCY || 24);
const stream = run({ files: process.argv.slice(2), concurrency });
// A to-do test that fails is reported, not a failure (as node --test has it).
stream.on('test:fail', (event) => { if (!event.todo) process.exitCode = 1; });
stream.compose(tap).pipe(process.stdout);
