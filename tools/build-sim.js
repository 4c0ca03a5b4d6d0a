#!/usr/bin/env node
'use strict';
// `npx kestrin-build-sim` in an application: builds the virtual box (the
// hidapi stand-in and its control addon behind require('kestrin/sim')) next
// to the installed kestrin.node. Nothing of it is built unless asked for, and
// only it is built: the addon the install chose (the prebuilt file, or an
// earlier source build) stays as it is, so that no compiler work is spent on
// it. sim_control is the make target of the control addon; the library it
// depends on comes with it.
const fs = require('node:fs');
const path = require('node:path');

// Windows has no build of it: the package carries it prebuilt for x64.
if (process.platform === 'win32') {
  const shipped = path.join('prebuilds', 'win32-x64', 'sim', 'sim_control.node');
  if (process.arch === 'x64' && fs.existsSync(path.join(__dirname, '..', shipped))) {
    console.log(`kestrin: nothing to build: the package carries the virtual box for Windows (${shipped}); ` +
      "require('kestrin/sim') to use it");
    process.exit(0);
  }
  console.error(`kestrin: the virtual box builds on Linux only; the package carries it for win32-x64, not win32-${process.arch}`);
  process.exit(1);
}

const { check, missingLine } = require('./system-check');
const nodeGyp = require('./node-gyp');

const { missing, lua } = check({ sim: true });
if (missing.length > 0) {
  console.error(missingLine(missing, 'the virtual box'));
  process.exit(1);
}
const status = nodeGyp.run('configure', ['-Dkestrin_sim=1', `-Dkestrin_lua=${lua}`]) ||
  nodeGyp.run('build', ['sim_control']);
if (status === 0) {
  const release = path.relative(process.cwd(), path.join(nodeGyp.ROOT, 'build', 'Release')) || '.';
  console.log(`kestrin: built the virtual box (${release}/sim_control.node, ` +
    `${release}/sim/libkestrin-sim.so); require('kestrin/sim') to use it`);
}
process.exit(status);
