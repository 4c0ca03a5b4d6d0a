'use strict';
// The install script's choice of Node headers: the ones beside the running
// node when they are its own, and node-gyp's own way for any build that asks
// for other headers (Electron, another target, a nodedir of the user's).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { localNodeDir } = require('../tools/node-gyp');

const prefix = path.resolve(process.execPath, '..', '..');

test("the running node's own headers, when they are beside it", () => {
  const header = path.join(prefix, 'include', 'node', 'node_version.h');
  const own = fs.existsSync(header) &&
    /#define NODE_MAJOR_VERSION (\d+)/.exec(fs.readFileSync(header, 'utf8'))[1] === process.versions.node.split('.')[0];
  assert.equal(localNodeDir({}), own ? prefix : null);
});

test('a build for other headers is left to node-gyp', () => {
  for (const env of [
    { npm_config_runtime: 'electron', npm_config_target: '30.0.0', npm_config_disturl: 'https://electronjs.org/headers' },
    { npm_config_runtime: 'electron' },
    { npm_config_target: '18.20.0' },
    { npm_config_dist_url: 'https://example.invalid/headers' },
    { npm_config_nodedir: '/opt/node-src' },
  ]) {
    assert.equal(localNodeDir(env), null, JSON.stringify(env));
  }
  assert.equal(localNodeDir({ npm_config_runtime: 'node' }), localNodeDir({}));
});
