#!/usr/bin/env node
'use strict';
// The package's install script. The prebuilt kestrin.node for this node,
// when the package carries one and it loads; otherwise kestrin.node built
// from source, and only that, which must then load under this node: an
// install never ends well with an addon that cannot be loaded.
const path = require('node:path');
const { check, missingLine } = require('./system-check');
const nodeGyp = require('./node-gyp');
const { tryLoad, describeNode, ROOT } = require('./addon-load');

// npm install --build-from-source (or npm_config_build_from_source=kestrin).
function fromSourceAsked(env = process.env) {
  const asked = (env.npm_config_build_from_source || '').trim();
  return asked !== '' && asked !== 'false';
}

function install() {
  if (!fromSourceAsked()) {
    const prebuilt = tryLoad();
    if (prebuilt.loaded) {
      console.log(`kestrin: using the prebuilt ${path.relative(ROOT, prebuilt.file)} (${describeNode()})`);
      return 0;
    }
    if (!prebuilt.missing) {
      console.error(`kestrin: the prebuilt kestrin.node for ${describeNode()} does not load: ${prebuilt.reason}; ` +
        'building from source instead');
    }
  }
  const { missing } = check();
  if (missing.length > 0) {
    console.error(missingLine(missing, 'kestrin.node'));
    return 1;
  }
  const status = nodeGyp.run('rebuild');
  if (status !== 0) return status;
  const built = tryLoad(path.join(ROOT, 'build', 'Release', 'kestrin.node'));
  if (!built.loaded) {
    console.error(`kestrin: the kestrin.node just built does not load under ${describeNode()}: ${built.reason}`);
    return 1;
  }
  return 0;
}

process.exit(install());
