#!/usr/bin/env node
'use strict';
// The package's install script: builds kestrin.node, and only that.
const { check, missingLine } = require('./system-check');
const nodeGyp = require('./node-gyp');

const { missing } = check();
if (missing.length > 0) {
  console.error(missingLine(missing, 'kestrin.node'));
  process.exit(1);
}
process.exit(nodeGyp.run('rebuild'));
