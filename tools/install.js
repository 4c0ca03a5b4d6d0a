#!/usr/bin/env node
'use strict';
// The package's install script, the fallback for where no prebuilt addon
// fits: installed with no script run (--ignore-scripts, or an npm that runs
// none unapproved), the package loads its prebuilt kestrin.node all the same.
// The prebuilt file for this platform, when the package carries one and it
// loads; otherwise kestrin.node built from source, and only that, which must
// then load under this node: an install never ends well with an addon that
// cannot be loaded. Both are Node-API builds: the one file serves every Node
// line and Electron, so a build for Electron (npm_config_runtime, _target)
// takes the same file, and a source build for it uses this node's headers.
const fs = require('node:fs');
const path = require('node:path');
const { check, missingLine } = require('./system-check');
const nodeGyp = require('./node-gyp');
const { tryLoad, CHOSEN, describeNode, ROOT } = require('./addon-load');

const BUILT = path.join(ROOT, 'build', 'Release', 'kestrin.node');

// The file chosen must be the one the package loads (lib/addon_file.js takes
// build/Release first): it is loaded as an application would load it, and
// the install fails in one line when it does not.
function confirm(expected) {
  const chosen = tryLoad(CHOSEN);
  if (chosen.loaded && chosen.file === expected) return 0;
  const why = chosen.loaded ? `it loads ${path.relative(ROOT, chosen.file)} instead` : chosen.reason;
  console.error(`kestrin: the package does not load ${path.relative(ROOT, expected)} under ${describeNode()}: ${why}`);
  return 1;
}

// npm install --build-from-source (or npm_config_build_from_source=kestrin).
function fromSourceAsked(env = process.env) {
  const asked = (env.npm_config_build_from_source || '').trim();
  return asked !== '' && asked !== 'false';
}

// Whom the addon is for, in words: this node, or the runtime npm's
// configuration names.
function forWhom() {
  const other = nodeGyp.otherRuntime();
  if (other === null) return `Node ${process.versions.node}`;
  const name = other.runtime === 'electron' ? 'Electron' : other.runtime === 'node' ? 'Node' : other.runtime;
  return other.target ? `${name} ${other.target}` : name;
}

// The source build needs pkg-config, udev and hidapi's libusb back end: on
// Windows the prebuilt file is the only way, and a failed install says why
// in words that fit there.
const SOURCE_BUILD_LINUX_ONLY = 'kestrin.node builds from source on Linux only';

function install() {
  const windows = process.platform === 'win32';
  if (!fromSourceAsked()) {
    const prebuilt = tryLoad();
    if (prebuilt.loaded) {
      // An earlier source build (npm rebuild after --build-from-source, under
      // another node perhaps) would shadow the file this install chose.
      if (fs.existsSync(BUILT)) {
        fs.rmSync(BUILT);
        console.log(`kestrin: removed the earlier build ${path.relative(ROOT, BUILT)}`);
      }
      console.log(`kestrin: using the prebuilt ${path.relative(ROOT, prebuilt.file)} (Node-API, for ${forWhom()})`);
      return confirm(prebuilt.file);
    }
    if (windows) {
      console.error(prebuilt.missing
        ? `kestrin: no prebuilt kestrin.node for win32-${process.arch} (the package carries one for win32-x64), ` +
          `and ${SOURCE_BUILD_LINUX_ONLY}`
        : `kestrin: the prebuilt kestrin.node does not load under ${describeNode()}: ${prebuilt.reason}; ` +
          `${SOURCE_BUILD_LINUX_ONLY}`);
      return 1;
    }
    if (!prebuilt.missing) {
      console.error(`kestrin: the prebuilt kestrin.node does not load under ${describeNode()}: ${prebuilt.reason}; ` +
        'building from source instead');
    }
  } else if (windows) {
    console.error(`kestrin: ${SOURCE_BUILD_LINUX_ONLY}; on Windows x64 the package's prebuilt ` +
      `${path.join('prebuilds', 'win32-x64', 'node.napi.node')} is the addon: install without --build-from-source`);
    return 1;
  }
  const { missing } = check();
  if (missing.length > 0) {
    console.error(missingLine(missing, 'kestrin.node'));
    return 1;
  }
  if (nodeGyp.otherRuntime() !== null) {
    console.log(`kestrin: building kestrin.node against the headers of ${describeNode()}: ` +
      `a Node-API addon, it serves ${forWhom()} as it is`);
  }
  const status = nodeGyp.run('rebuild');
  if (status !== 0) return status;
  const built = tryLoad(BUILT);
  if (!built.loaded) {
    console.error(`kestrin: the kestrin.node just built does not load under ${describeNode()}: ${built.reason}`);
    return 1;
  }
  return confirm(BUILT);
}

process.exit(install());
