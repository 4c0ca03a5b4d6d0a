'use strict';
// The package's install script on Windows (tools/install.js in node.exe):
// the prebuilt file when it loads; and, since kestrin builds from source on
// Linux only, one line that says so in place of a source build, never the
// advice of a Linux distribution's packages.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// The packed copy the application installed (mk/windows.sh test), not this
// tree: the script removes a build that does not load here, and this tree's
// build/Release holds the Linux file.
const root = process.env.KESTRIN_WINDOWS_APP ?
  path.join(process.env.KESTRIN_WINDOWS_APP, 'node_modules', 'kestrin') : path.join(__dirname, '..', '..');

function install(env) {
  const child = spawnSync(process.execPath, [path.join(root, 'tools', 'install.js')],
    { cwd: root, env: { ...process.env, ...env }, encoding: 'utf8' });
  return { status: child.status, stdout: child.stdout, stderr: child.stderr };
}

test('the prebuilt file is taken when it loads', () => {
  const { status, stdout, stderr } = install({});
  assert.equal(status, 0, stderr);
  assert.equal(stdout, `kestrin: using the prebuilt prebuilds\\win32-x64\\node.napi.node (Node-API, for Node ${process.versions.node})\n`);
  assert.equal(stderr, '');
});

test('a build from source asked for ends in one line that fits Windows', () => {
  for (const asked of ['true', 'kestrin']) {
    const { status, stdout, stderr } = install({ npm_config_build_from_source: asked });
    assert.equal(status, 1, asked);
    assert.equal(stdout, '', asked);
    assert.equal(stderr, 'kestrin: kestrin.node builds from source on Linux only; on Windows x64 the package\'s ' +
      'prebuilt prebuilds\\win32-x64\\node.napi.node is the addon: install without --build-from-source\n', asked);
  }
});
