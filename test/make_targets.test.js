'use strict';
// Every make target that README names (in its commands and code spans) is
// one the Makefile knows and can plan: `make -n TARGET` for each, which
// parses the whole Makefile and walks the target's prerequisites without
// building anything. What each target does is the business of its own suite.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { root } = require('./helpers');

const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const targets = [...new Set([...readme.matchAll(/`make ([a-z][a-z0-9-]*)[^`]*`|^make ([a-z][a-z0-9-]*)/gm)]
  .map((match) => match[1] ?? match[2]))];

// This process may run under make: its jobserver and flags are not the child's.
const env = { ...process.env };
for (const name of ['MAKEFLAGS', 'MFLAGS', 'MAKELEVEL', 'MAKEOVERRIDES']) delete env[name];

test('README names the targets it tells of', () => {
  for (const target of ['demo', 'test', 'build', 'coverage', 'check']) assert.ok(targets.includes(target), target);
});

// One after the other: a tree without build/mk/vars.mk yet (a fresh copy)
// has each make write it, and two at once would trip over each other.
test('make -n of every target README names succeeds', async (t) => {
  for (const target of targets) {
    await t.test(target, () => new Promise((resolve) => {
      execFile('make', ['-n', '--no-print-directory', target], { cwd: root, env, maxBuffer: 1 << 24 },
        (error, stdout, stderr) => {
          assert.equal(error, null, `make -n ${target}: ${stderr}`);
          resolve();
        });
    }));
  }
});
