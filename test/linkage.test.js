'use strict';
// What ships: the built addon resolves hidapi and LibTomCrypt from the
// system, carries no path into the build tree and no hidapi of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const addonPath = path.join(__dirname, '..', 'build', 'Release', 'kestrin.node');
const buildDir = path.dirname(addonPath);

function systemEnv() {
  const env = { ...process.env };
  delete env.LD_LIBRARY_PATH;
  delete env.LD_PRELOAD;
  return env;
}

function resolvedLibraries() {
  const out = execFileSync('ldd', [addonPath], { env: systemEnv(), encoding: 'utf8' });
  const libraries = new Map();
  for (const line of out.split('\n')) {
    const match = /^\s*(\S+)\s+=>\s+(\S+)/.exec(line);
    if (match) libraries.set(match[1], match[2]);
  }
  return libraries;
}

test('hidapi (libusb back end) and LibTomCrypt come from the system library directories', () => {
  const libraries = resolvedLibraries();
  const wanted = [/^libhidapi-libusb\.so\.0$/, /^libtomcrypt\.so/];
  for (const pattern of wanted) {
    const names = [...libraries.keys()].filter((name) => pattern.test(name));
    assert.equal(names.length, 1, `one library matching ${pattern}`);
    const where = libraries.get(names[0]);
    assert.match(where, /^\/(usr\/)?lib/, `${names[0]} => ${where}`);
    assert.ok(!where.startsWith(buildDir) && !where.includes('/build/'), `${names[0]} => ${where}`);
  }
  for (const [name, where] of libraries) assert.notEqual(where, 'not', `${name} unresolved`);
});

test('no run path into the build tree and no hidapi entry points of its own', () => {
  const dynamic = execFileSync('readelf', ['-d', addonPath], { encoding: 'utf8' });
  assert.doesNotMatch(dynamic, /\((RPATH|RUNPATH)\)/);
  const defined = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' });
  assert.doesNotMatch(defined, /\shid_\w+$/m);
});
