'use strict';
// The prebuilt kestrin.node (make prebuilds) loads where Node itself runs:
// it needs no newer glibc, libstdc++ or libgcc than Node's own binaries do,
// on linux-x64 and linux-arm64 alike (read from the versions its dynamic section asks for), no library beyond
// the documented run-time ones, exports its module entry alone and is
// stripped; and it loads in an older userland than this machine's, the
// Debian 11 one it was built in (KESTRIN_USERLAND, entered with chroot), under
// every line's node.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { root } = require('./consumer');

const PREBUILT = path.join(root, 'prebuilds', 'linux-x64', 'node.napi.node');

// Each platform's prebuilt file, with the newest version of each family
// Node 22's own binary for that platform needs (readelf -V): the floor the
// prebuilt file must stay within (LIBUDEV_183 is libudev's only version,
// systemd 183, 2012), and its dynamic loader.
const PLATFORM_FLOORS = {
  'linux-x64': { floor: { GLIBC: '2.28', GLIBCXX: '3.4.21', CXXABI: '1.3.9', GCC: '3.4', LIBUDEV: '183' },
    loader: 'ld-linux-x86-64.so.2' },
  'linux-arm64': { floor: { GLIBC: '2.28', GLIBCXX: '3.4.21', CXXABI: '1.3.9', GCC: '4.2.0', LIBUDEV: '183' },
    loader: 'ld-linux-aarch64.so.1' },
};
// What it may be linked to: hidapi and libudev (README's run-time
// libraries), glibc's own parts, and the C++ runtime Node itself needs.
const LIBRARIES = ['libhidapi-libusb.so.0', 'libudev.so.1', 'libc.so.6', 'libm.so.6', 'libdl.so.2',
  'libpthread.so.0', 'libstdc++.so.6', 'libgcc_s.so.1'];

const newer = (a, b) => {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
};

// { file: [version names] } from the version-needs section.
function versionsNeeded(file) {
  const out = execFileSync('readelf', ['-V', '--wide', file], { encoding: 'utf8' });
  const needs = {};
  let current = null;
  for (const row of out.slice(out.indexOf('.gnu.version_r')).split('\n')) {
    const library = /File: (\S+)/.exec(row);
    if (library) current = needs[library[1]] = [];
    const version = /Name: (\S+)/.exec(row);
    if (version && current) current.push(version[1]);
  }
  return needs;
}

for (const [platform, { floor, loader }] of Object.entries(PLATFORM_FLOORS)) {
  const file = path.join(root, 'prebuilds', platform, 'node.napi.node');

  test(`${platform}: the prebuilt file needs no newer glibc, libstdc++ or libgcc than Node does, nor other libraries`, () => {
    const needs = versionsNeeded(file);
    assert.ok(needs['libc.so.6'], 'it asks libc for versions');
    const past = [];
    for (const [library, versions] of Object.entries(needs)) {
      for (const name of versions) {
        const [, family, version] = /^([A-Z]+)_(.+)$/.exec(name) || [null, name, null];
        if (!(family in floor) || newer(version, floor[family])) past.push(`${library}: ${name}`);
      }
    }
    assert.deepEqual(past, [], `past the floor ${JSON.stringify(floor)}`);
    const dynamic = execFileSync('readelf', ['-d', file], { encoding: 'utf8' });
    const linked = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map(([, name]) => name);
    assert.deepEqual(linked.filter((name) => !LIBRARIES.includes(name) && name !== loader), []);
    assert.ok(linked.includes('libhidapi-libusb.so.0'));
  });

  test(`${platform}: the prebuilt file is stripped and exports its module entry alone`, () => {
    const sections = execFileSync('readelf', ['-S', '--wide', file], { encoding: 'utf8' });
    assert.doesNotMatch(sections, /\.symtab|\.debug_/);
    const defined = execFileSync('nm', ['-D', '--defined-only', file], { encoding: 'utf8' })
      .split('\n').filter(Boolean).map((row) => row.split(/\s+/).pop());
    assert.ok(defined.length > 0);
    assert.deepEqual(defined.sort(), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  });
}

const userland = process.env.KESTRIN_USERLAND;
// The lines make test-package passes (build/nodes/N), each also in the userland.
const lines = (process.env.KESTRIN_NODE_LINES || '').split(path.delimiter).filter(Boolean).map((dir) => path.basename(dir));

test('the prebuilt file loads in a Debian 11 userland under every line', {
  skip: (!userland && 'no KESTRIN_USERLAND') || (process.getuid() !== 0 && 'chroot needs root'),
}, () => {
  const inside = path.join(userland, 'tmp', 'kestrin-prebuilt');
  fs.rmSync(inside, { recursive: true, force: true });
  fs.mkdirSync(inside, { recursive: true });
  fs.copyFileSync(PREBUILT, path.join(inside, 'kestrin.node'));
  assert.ok(lines.length > 0, 'KESTRIN_NODE_LINES');
  try {
    for (const line of lines) {
      assert.ok(fs.existsSync(path.join(userland, 'opt', 'nodes', line, 'bin', 'node')), `node ${line} in the userland`);
      const child = spawnSync('chroot', [userland, '/usr/bin/env', '-i', `PATH=/opt/nodes/${line}/bin:/usr/bin:/bin`,
        'node', '-e', `
          const box = require('/tmp/kestrin-prebuilt/kestrin.node').newInstance();
          console.log(JSON.stringify([process.version, process.report.getReport().header.glibcVersionRuntime,
            box.getVersion(), box.getState()]));`], { encoding: 'utf8' });
      assert.equal(child.status, 0, `${line}: ${child.stderr}`);
      const [version, glibc, answer, state] = JSON.parse(child.stdout);
      assert.ok(version.startsWith(`v${line}`), version);
      assert.equal(glibc, '2.31');
      assert.deepEqual([answer, state], ['2.4.0', 204], line);
    }
  } finally {
    fs.rmSync(inside, { recursive: true, force: true });
  }
});
