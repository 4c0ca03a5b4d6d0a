'use strict';
// The install script's choices: the Node headers it builds against (the
// running node's own, also for a build npm's configuration asks for Electron
// or another target, as the addon is a Node-API one; a nodedir of npm's
// configuration only when it is this node's), how many jobs, what the build
// needs of the system, and the line that says why an addon does not load.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { localNodeDir, headerChoice, otherRuntime, jobsArguments } = require('../tools/node-gyp');
const { reasonOf } = require('../tools/addon-load');

const prefix = path.resolve(process.execPath, '..', '..');

test("the running node's own headers, when they are beside it", () => {
  const header = path.join(prefix, 'include', 'node', 'node_version.h');
  const own = fs.existsSync(header) &&
    /#define NODE_MAJOR_VERSION (\d+)/.exec(fs.readFileSync(header, 'utf8'))[1] === process.versions.node.split('.')[0];
  assert.equal(localNodeDir({}), own ? prefix : null);
  assert.deepEqual(headerChoice({}), { nodeDir: localNodeDir({}), unset: [], note: null });
});

test("a build for Electron or another target uses this node's headers, npm's settings for others kept from node-gyp", () => {
  const electron = { npm_config_runtime: 'electron', npm_config_target: '33.0.0', npm_config_disturl: 'https://electronjs.org/headers' };
  const cases = [
    { env: electron, unset: ['npm_config_runtime', 'npm_config_target', 'npm_config_disturl'], other: { runtime: 'electron', target: '33.0.0' } },
    { env: { npm_config_runtime: 'electron' }, unset: ['npm_config_runtime'], other: { runtime: 'electron', target: null } },
    { env: { npm_config_target: '22.1.0' }, unset: ['npm_config_target'], other: { runtime: 'node', target: '22.1.0' } },
    { env: { npm_config_target: `v${process.versions.node}` }, unset: ['npm_config_target'], other: null },
    { env: { npm_config_dist_url: 'https://example.invalid/headers' }, unset: ['npm_config_dist_url'], other: null },
    { env: { npm_config_runtime: 'node' }, unset: ['npm_config_runtime'], other: null },
    { env: {}, unset: [], other: null },
  ];
  for (const { env, unset, other } of cases) {
    assert.equal(localNodeDir(env), localNodeDir({}), JSON.stringify(env));
    assert.deepEqual(headerChoice(env), { nodeDir: localNodeDir({}), unset, note: null }, JSON.stringify(env));
    assert.deepEqual(otherRuntime(env), other, JSON.stringify(env));
  }
  assert.equal(localNodeDir({ npm_config_nodedir: '/opt/node-src' }), null);
});

test("node-gyp builds on every core unless the user chose how many", () => {
  const cases = [
    ['rebuild', {}, ['--jobs=max']],
    ['build', {}, ['--jobs=max']],
    ['configure', {}, []],
    ['rebuild', { JOBS: '2' }, []],
    ['rebuild', { npm_config_jobs: '3' }, []],
  ];
  for (const [command, env, args] of cases) assert.deepEqual(jobsArguments(command, env), args, `${command} ${JSON.stringify(env)}`);
});

// A folder holding headers of the given version and ABI, laid out as a
// distribution's prefix or as a source tree.
function headersFolder(t, { major, minor = 1, patch = 2, abi, layout = 'prefix' }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-headers-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const include = layout === 'prefix' ? path.join(dir, 'include', 'node') : path.join(dir, 'src');
  fs.mkdirSync(include, { recursive: true });
  fs.writeFileSync(path.join(include, 'node_version.h'), [
    `#define NODE_MAJOR_VERSION ${major}`, `#define NODE_MINOR_VERSION ${minor}`,
    `#define NODE_PATCH_VERSION ${patch}`, `#define NODE_MODULE_VERSION ${abi}`, '',
  ].join('\n'));
  return dir;
}

test("npm's nodedir: kept when it is this node's ABI, else set aside in one line", (t) => {
  const major = Number(process.versions.node.split('.')[0]);
  const own = process.versions.modules;
  const cases = [
    { name: 'this ABI, another patch release', headers: { major, abi: own }, kept: true },
    { name: 'this ABI, a source tree', headers: { major, abi: own, layout: 'source' }, kept: true },
    { name: 'another line', headers: { major: major + 2, minor: 4, patch: 0, abi: Number(own) + 12 },
      holds: `the headers of Node ${major + 2}.4.0` },
    { name: 'no headers at all', headers: null, holds: 'no Node headers' },
  ];
  for (const { name, headers, kept, holds } of cases) {
    const dir = headers ? headersFolder(t, headers) : path.join(os.tmpdir(), 'kestrin-no-such-folder');
    const choice = headerChoice({ npm_config_nodedir: dir });
    if (kept) {
      assert.deepEqual(choice, { nodeDir: dir, unset: [], note: null }, name);
    } else {
      assert.deepEqual(choice, {
        nodeDir: localNodeDir({}),
        unset: ['npm_config_nodedir'],
        note: `kestrin: npm's nodedir ${dir} holds ${holds}, not this node's (${process.versions.node}); ` +
          "building against this node's own",
      }, name);
    }
  }
});

test('why an addon does not load: a missing run-time library names its package', () => {
  const cases = [
    ['libhidapi-libusb.so.0: cannot open shared object file: No such file or directory',
      'libhidapi-libusb.so.0 is not installed (Debian/Ubuntu: sudo apt-get install libhidapi-libusb0; ' +
      'Fedora: sudo dnf install hidapi)'],
    ['libtomcrypt.so.1: cannot open shared object file: No such file or directory',
      'libtomcrypt.so.1 is not installed (Debian/Ubuntu: sudo apt-get install libtomcrypt1; ' +
      'Fedora: sudo dnf install libtomcrypt)'],
    ['Module did not self-register: \'/x/kestrin.node\'.', 'Module did not self-register: \'/x/kestrin.node\'.'],
  ];
  for (const [message, reason] of cases) assert.equal(reasonOf(message), reason);
});
