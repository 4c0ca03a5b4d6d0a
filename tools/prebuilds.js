#!/usr/bin/env node
'use strict';
// The prebuilt addons in prebuilds/ and the sources they were built from:
// `make prebuilds` writes the digest of those sources beside them
// (`node tools/prebuilds.js stamp`); npm pack (tools/prepack.js) compares it
// and wants the file of every platform README promises, so that a package
// never carries an addon older than its sources, nor lacks one.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const DIR = path.join(ROOT, 'prebuilds');
const STAMP = path.join(DIR, 'sources.sha256');
// The platforms README's "Prebuilt addons" promises a prebuilt file for
// (test/package/install.test.js holds the two to each other).
const PLATFORMS = ['linux-x64', 'linux-arm64', 'win32-x64'];
// The virtual box the package carries where no build of it can be made
// (beside the addon, in a folder of its own: node-gyp-build looks for the
// addon only among the files of prebuilds/PLATFORM itself).
const SHIPPED_SIM = { 'win32-x64': path.join('win32-x64', 'sim', 'sim_control.node') };

function filesUnder(relative) {
  const full = path.join(ROOT, relative);
  if (!fs.statSync(full).isDirectory()) return [relative];
  return fs.readdirSync(full).sort().flatMap((name) => filesUnder(path.join(relative, name)));
}

// Everything the files in prebuilds/ are built from: the build description,
// the sources (the virtual box's too: Windows gets it prebuilt), the link
// step, how the prebuilt files are made, and the version of node-addon-api,
// which they compile against.
function sourceDigest() {
  const hash = crypto.createHash('sha256');
  for (const file of ['binding.gyp', 'tools/crypto-link.js', ...filesUnder('mk/prebuilt'), 'mk/windows.mk', 'mk/windows.sh',
    ...filesUnder('mk/patches'), ...filesUnder('source'), 'sim/sources.gypi', ...filesUnder('sim/src')]) {
    hash.update(`${file}\0`).update(fs.readFileSync(path.join(ROOT, file))).update('\0');
  }
  hash.update(require(path.join(ROOT, 'node_modules', 'node-addon-api', 'package.json')).version);
  return hash.digest('hex');
}

// The prebuilt addons of one platform: file names under prebuilds/PLATFORM.
function prebuiltFiles(platform = 'linux-x64') {
  try {
    return fs.readdirSync(path.join(DIR, platform)).filter((name) => name.endsWith('.node')).sort();
  } catch {
    return [];
  }
}

// { missing: the promised platforms without a file, missingSim: the
// virtual boxes the package carries that are not there, stale: whether the
// files there were built from other sources than these }.
function state() {
  const missing = PLATFORMS.filter((platform) => prebuiltFiles(platform).length === 0);
  const missingSim = Object.values(SHIPPED_SIM).filter((file) => !fs.existsSync(path.join(DIR, file)))
    .map((file) => path.join('prebuilds', file));
  let stale = false;
  if (missing.length < PLATFORMS.length) {
    try {
      stale = fs.readFileSync(STAMP, 'utf8').trim() !== sourceDigest();
    } catch {
      stale = true;
    }
  }
  return { missing, missingSim, stale };
}

if (require.main === module && process.argv[2] === 'stamp') fs.writeFileSync(STAMP, `${sourceDigest()}\n`);

module.exports = { PLATFORMS, SHIPPED_SIM, sourceDigest, prebuiltFiles, state };
