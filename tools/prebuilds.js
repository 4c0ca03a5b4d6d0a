#!/usr/bin/env node
'use strict';
// The prebuilt addons in prebuilds/ and the sources they were built from:
// `make prebuilds` writes the digest of those sources beside them
// (`node tools/prebuilds.js stamp`); npm pack (tools/prepack.js) compares it,
// so that a package never carries an addon older than its sources.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const DIR = path.join(ROOT, 'prebuilds');
const STAMP = path.join(DIR, 'sources.sha256');

function filesUnder(relative) {
  const full = path.join(ROOT, relative);
  if (!fs.statSync(full).isDirectory()) return [relative];
  return fs.readdirSync(full).sort().flatMap((name) => filesUnder(path.join(relative, name)));
}

// Everything kestrin.node is built from: the build description, the
// sources, the link step and the version of Nan.
function sourceDigest() {
  const hash = crypto.createHash('sha256');
  for (const file of ['binding.gyp', 'tools/crypto-link.js', ...filesUnder('source')]) {
    hash.update(`${file}\0`).update(fs.readFileSync(path.join(ROOT, file))).update('\0');
  }
  hash.update(require(path.join(ROOT, 'node_modules', 'nan', 'package.json')).version);
  return hash.digest('hex');
}

// The prebuilt addons: file names under prebuilds/linux-x64.
function prebuiltFiles() {
  try {
    return fs.readdirSync(path.join(DIR, 'linux-x64')).filter((name) => name.endsWith('.node')).sort();
  } catch {
    return [];
  }
}

// 'none', 'current' or 'stale'.
function state() {
  if (prebuiltFiles().length === 0) return 'none';
  try {
    return fs.readFileSync(STAMP, 'utf8').trim() === sourceDigest() ? 'current' : 'stale';
  } catch {
    return 'stale';
  }
}

if (require.main === module && process.argv[2] === 'stamp') fs.writeFileSync(STAMP, `${sourceDigest()}\n`);

module.exports = { sourceDigest, prebuiltFiles, state };
