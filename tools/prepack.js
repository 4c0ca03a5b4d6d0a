#!/usr/bin/env node
'use strict';
// npm pack's first step: a tarball that could not install is never made.
// It needs the bundled dependencies (the package installs offline, from the
// tarball alone) and refuses prebuilt addons older than the sources; without
// prebuilt addons it packs, and every install builds from source.
const fs = require('node:fs');
const path = require('node:path');
const prebuilds = require('./prebuilds');

const ROOT = path.join(__dirname, '..');
const { bundleDependencies } = require(path.join(ROOT, 'package.json'));

const absent = bundleDependencies.filter((name) => !fs.existsSync(path.join(ROOT, 'node_modules', name, 'package.json')));
if (absent.length > 0) {
  console.error(`kestrin: cannot pack: the bundled ${absent.join(' and ')} ${absent.length > 1 ? 'are' : 'is'} not in ` +
    'node_modules; run npm install first');
  process.exit(1);
}
const state = prebuilds.state();
if (state === 'stale') {
  console.error('kestrin: cannot pack: prebuilds/ holds addons built from other sources than these; ' +
    'make prebuilds builds them again (or remove prebuilds/ to pack without)');
  process.exit(1);
}
if (state === 'none') {
  console.error('kestrin: packing without prebuilt addons (make prebuilds makes them): installs build from source');
}
