'use strict';
// What ships: the built addon resolves hidapi from the system, carries
// LibTomCrypt inside (nothing of it visible to the process), no path into
// the build tree and no hidapi of its own; and a host that exports
// LibTomCrypt's names cannot take the addon's calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addonPath, inChild } = require('./helpers');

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

test('hidapi (libusb back end) comes from the system library directories, LibTomCrypt from inside', () => {
  const libraries = resolvedLibraries();
  const hidapi = [...libraries.keys()].filter((name) => /^libhidapi-libusb\.so\.0$/.test(name));
  assert.equal(hidapi.length, 1, 'one hidapi');
  const where = libraries.get(hidapi[0]);
  assert.match(where, /^\/(usr\/)?lib/, `${hidapi[0]} => ${where}`);
  assert.ok(!where.startsWith(buildDir) && !where.includes('/build/'), `${hidapi[0]} => ${where}`);
  assert.deepEqual([...libraries.keys()].filter((name) => /tomcrypt|tommath/.test(name)), []);
  for (const [name, place] of libraries) assert.notEqual(place, 'not', `${name} unresolved`);
});

test('no run path into the build tree; the module entry is all the addon exports of its own', () => {
  const dynamic = execFileSync('readelf', ['-d', addonPath], { encoding: 'utf8' });
  assert.doesNotMatch(dynamic, /\((RPATH|RUNPATH)\)/);
  const defined = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' })
    .split('\n').filter(Boolean).map((line) => line.split(/\s+/).pop());
  // What the C++ library's headers instantiate keeps its default visibility
  // (namespace std); everything else is the addon's and stays inside.
  const own = defined.filter((name) => !/^_Z(N|NK|Z|ZN|TI|TS|TV|GV)?St/.test(name));
  // A Node-API module's entry and the Node-API version it was built for:
  // nothing tied to one Node line's ABI.
  assert.deepEqual(own.sort(), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  // The virtual box attaches itself at run time: nothing of it is linked.
  const undefinedNames = execFileSync('nm', ['-D', '--undefined-only', addonPath], { encoding: 'utf8' });
  assert.doesNotMatch(undefinedNames, /kestrin_sim/);
  assert.match(undefinedNames, /udev_monitor_new_from_netlink/);
});

// A library defining base64_decode and base64_encode that always fail,
// preloaded into node: the host then exports those names before any other.
function hostExportingCryptoNames() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-host-'));
  const source = path.join(dir, 'host_names.c');
  fs.writeFileSync(source, [
    'int base64_decode(const unsigned char *in, unsigned long inlen, unsigned char *out, unsigned long *outlen)',
    '{ (void)in; (void)inlen; (void)out; (void)outlen; return 1; }',
    'int base64_encode(const unsigned char *in, unsigned long inlen, unsigned char *out, unsigned long *outlen)',
    '{ (void)in; (void)inlen; (void)out; (void)outlen; return 1; }',
    '',
  ].join('\n'));
  const library = path.join(dir, 'libhost_names.so');
  execFileSync(process.env.CC || 'cc', ['-shared', '-fPIC', '-o', library, source]);
  return { library, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// LD_PRELOAD with `library` after what the suite already preloads: under the
// sanitizer that is its runtime, which must stay first.
function preloadedAfter(library) {
  return [process.env.LD_PRELOAD, library].filter(Boolean).join(':');
}

test('a host that exports LibTomCrypt names: envelopes still open and seal through the addon', () => {
  const host = hostExportingCryptoNames();
  try {
    const result = inChild(`
      const { box, kestrin } = helpers.connected();
      await helpers.upload(box, kestrin, 'print("through the addon")');
      const [envelope, state] = await helpers.fetchResult(kestrin).done;
      const maps = require('node:fs').readFileSync('/proc/self/maps', 'utf8');
      report({ state, text: helpers.sim.open(box.key, envelope).toString(), preloaded: maps.includes('libhost_names.so') });
    `, { env: { ...process.env, LD_PRELOAD: preloadedAfter(host.library) }, name: 'child with the preloaded names' });
    assert.deepEqual(result, { state: 0, text: 'through the addon\n', preloaded: true });
  } finally {
    host.remove();
  }
});
