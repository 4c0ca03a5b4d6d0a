#!/usr/bin/env node
'use strict';
// npm pack's first step: a tarball that could not serve its users is never
// made. It needs the bundled dependencies, the prebuilt addon of every
// platform README promises (an install with no script run has only those)
// and refuses prebuilt addons older than the sources.
const fs = require('node:fs');
const path = require('node:path');
const prebuilds = require('./prebuilds');

const ROOT = path.join(__dirname, '..');
const { bundleDependencies } = require(path.join(ROOT, 'package.json'));

function refuse(why) {
  console.error(`kestrin: cannot pack: ${why}`);
  process.exit(1);
}

const absent = bundleDependencies.filter((name) => !fs.existsSync(path.join(ROOT, 'node_modules', name, 'package.json')));
if (absent.length > 0) {
  refuse(`the bundled ${absent.join(' and ')} ${absent.length > 1 ? 'are' : 'is'} not in node_modules; run npm install first`);
}
const { missing, missingSim, stale } = prebuilds.state();
if (missing.length > 0) {
  refuse(`no prebuilt kestrin.node for ${missing.join(', ')} in prebuilds/, which README promises; ` +
    'make prebuilds makes it');
}
if (missingSim.length > 0) refuse(`no ${missingSim.join(', ')}, the virtual box the package carries; make prebuilds makes it`);
if (stale) refuse('prebuilds/ holds addons built from other sources than these; make prebuilds builds them again');
