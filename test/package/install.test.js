'use strict';
// The package as an application gets it: `npm pack` (what it holds, that
// its documents' links stay inside it), then an install of the tarball into a
// new application in a temporary folder, offline (its registry dependencies
// from a cache filled once); there the prebuilt addon, both module systems,
// the types, the virtual box opt-in and README's worked example; and source
// builds on a machine that lacks what they need.
// Run by `make test-package` (once, not again in the sanitizer copy).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { readmeBlocks, documentLinks, anchorsOf } = require('../readme_blocks');
const { PLATFORMS, SHIPPED_SIM } = require('../../tools/prebuilds');
const { root, run, succeed, workFolder, newApplication, npmInstall, commandFolder, pack } = require('./consumer');

const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const work = workFolder(test);

let tarball;
let packed;

test('npm pack: what a consumer needs, nothing of tests, benchmarks or fuzzing', () => {
  ({ tarball, files: packed } = pack(work));
  assert.ok(fs.existsSync(tarball));

  const needed = [
    'package.json', 'README.md', 'docs/api.md', 'binding.gyp', 'lib/index.js', 'lib/index.mjs', 'lib/index.d.ts',
    'lib/index.d.mts', 'lib/promises.js', 'lib/promises.mjs', 'lib/promises.d.ts', 'lib/promises.d.mts',
    'lib/promises/box.js', 'lib/promises/connect.js', 'lib/promises/live.js', 'lib/promises/errors.js',
    'lib/codes.js', 'lib/codes.mjs', 'lib/codes.d.ts', 'lib/codes.d.mts', 'sim/index.js', 'sim/index.mjs',
    'sim/index.d.ts', 'sim/index.d.mts', 'source/sources.gypi', 'sim/sources.gypi', 'sim/README.md', 'tools/install.js',
    'tools/build-sim.js', 'tools/node-gyp.js', 'tools/system-check.js', 'tools/crypto-link.js',
    'tools/addon-load.js', 'udev/70-kestrin.rules', 'source/kestrin/kestrin.h', 'source/binding/module.cpp',
    'node_modules/node-gyp-build/package.json',
    'node_modules/node-gyp-build/node-gyp-build.js', 'bin/kestrin', 'lib/cli.js', 'lib/cli.d.ts',
    'lib/cli/run.js', 'lib/cli/update.js', 'lib/cli/progress.js', 'docs/cli.md', 'docs/electron.md',
    'lib/cli/doctor.js', 'lib/cli/sim_server.js', 'man/kestrin.1',
    'lib/addon_file.js', 'LICENSE', ...PLATFORMS.map((platform) => `prebuilds/${platform}/node.napi.node`),
  ];
  for (const file of needed) assert.ok(packed.includes(file), `${file} is packed`);
  // Every source the addon and the virtual box are built from.
  const gyp = fs.readFileSync(path.join(root, 'binding.gyp'), 'utf8') +
    fs.readFileSync(path.join(root, 'source', 'sources.gypi'), 'utf8') +
    fs.readFileSync(path.join(root, 'sim', 'sources.gypi'), 'utf8');
  for (const [, source] of gyp.matchAll(/'((?:source|sim)\/[^']+\.cpp)'/g)) {
    if (source !== 'sim/src/bench_hooks.cpp') assert.ok(packed.includes(source), `${source} is packed`);
  }
  const bundled = (file) => /^node_modules\/node-gyp-build\//.test(file);
  const own = packed.filter((file) => !bundled(file));
  const development = own.filter((file) =>
    /(^|\/)(test|tests|bench|fuzz|examples|\.ci|build|mk)(\/|$)|_test\.|bench|fuzz|^Makefile$|\.stamp|\.tgz$/i.test(file));
  assert.deepEqual(development, []);
  // Of tools/ only what an install and the virtual box opt-in run: no
  // maintainer's tool (packing, the prebuilt digest, the code table).
  assert.deepEqual(own.filter((file) => file.startsWith('tools/')).sort(), ['tools/addon-load.js', 'tools/build-sim.js',
    'tools/crypto-link.js', 'tools/install.js', 'tools/node-gyp.js', 'tools/system-check.js']);
  // One prebuilt addon per platform and the virtual box Windows cannot
  // build, nothing else of make prebuilds.
  assert.deepEqual(own.filter((file) => file.startsWith('prebuilds/')).sort(),
    [...PLATFORMS.map((platform) => `prebuilds/${platform}/node.napi.node`),
      ...Object.values(SHIPPED_SIM).map((file) => `prebuilds/${file}`)].sort());
  // node-addon-api, which only source builds need, comes from the registry.
  assert.deepEqual(packed.filter((file) => /^node_modules\//.test(file) && !bundled(file)), []);
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.equal(manifest.license, 'MIT');
  assert.match(fs.readFileSync(path.join(root, 'LICENSE'), 'utf8'), /^MIT License\n/);
});

test('README promises a prebuilt file for exactly the platforms npm pack insists on', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const promised = new Set([...readme.matchAll(/`prebuilds\/([a-z0-9]+-[a-z0-9]+)\/node\.napi\.node`/g)].map(([, p]) => p));
  assert.deepEqual([...promised].sort(), [...PLATFORMS].sort());
});

test('installed into a new application, offline from the tarball and the registry cache', async (t) => {
  assert.ok(tarball, 'packed');
  // A path with a space and a character outside ASCII, as applications'
  // folders on desktops have.
  const app = newApplication(work, 'my app é');
  const release = path.join(app, 'node_modules', 'kestrin', 'build', 'Release');

  await t.test('npm install takes the prebuilt addon and builds nothing', () => {
    const result = npmInstall(app, tarball, {}, ['--foreground-scripts']);
    assert.equal(result.status, 0, result.output);
    assert.ok(result.output.includes('kestrin: using the prebuilt prebuilds/linux-x64/node.napi.node ' +
      `(Node-API, for Node ${process.versions.node})`), result.output);
    assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'kestrin', 'build')), 'nothing built');
  });

  await t.test('every link of the documents it ships leads to a file and heading inside the package', () => {
    const installed = path.join(app, 'node_modules', 'kestrin');
    const documents = packed.filter((file) => file.endsWith('.md') && !file.startsWith('node_modules/'));
    assert.ok(documents.includes('README.md') && documents.includes('docs/electron.md'));
    for (const doc of documents) {
      for (const { target, linked, anchor } of documentLinks(path.join(installed, doc))) {
        const inside = path.relative(installed, linked);
        assert.ok(!inside.startsWith('..') && packed.includes(inside.split(path.sep).join('/')),
          `${doc}: ${target}: not in the package`);
        if (anchor !== undefined) assert.ok(anchorsOf(linked).has(anchor), `${doc}: ${target}: no such heading`);
      }
    }
  });

  await t.test('require and import of kestrin, kestrin/promises and kestrin/codes', () => {
    fs.writeFileSync(path.join(app, 'use.cjs'), `
const { newInstance } = require('kestrin');
const kestrin = require('kestrin/promises');
const box = newInstance();
if (box.getVersion() !== '2.4.0' || box.getState() !== 204) throw new Error('the addon answers wrongly');
if (typeof kestrin.connect !== 'function' || kestrin.errorCodes.EINVAL === undefined) throw new Error('promises');
const codes = require('kestrin/codes');
if (codes.state.noBoxObject !== box.getState() || codes.errorCodes !== kestrin.errorCodes) throw new Error('codes');
kestrin.list().then((boxes) => console.log('cjs', Array.isArray(boxes)));
`);
    fs.writeFileSync(path.join(app, 'use.mjs'), `
import { newInstance } from 'kestrin';
import addon from 'kestrin';
import * as kestrin from 'kestrin/promises';
import layer from 'kestrin/promises';
import { connectResult } from 'kestrin/codes';
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
if (addon !== require('kestrin') || newInstance !== addon.newInstance) throw new Error('two addons');
if (layer !== require('kestrin/promises') || kestrin.connect !== layer.connect) throw new Error('two layers');
if (connectResult !== require('kestrin/codes').connectResult) throw new Error('two code tables');
if (new newInstance().getVersion() !== '2.4.0') throw new Error('the addon answers wrongly');
console.log('esm', Array.isArray(await kestrin.list()));
`);
    assert.equal(succeed(process.execPath, ['use.cjs'], app).stdout, 'cjs true\n');
    assert.equal(succeed(process.execPath, ['use.mjs'], app).stdout, 'esm true\n');
    // Without the opt-in, kestrin/sim says what to run.
    const sim = run(process.execPath, ['-e', "require('kestrin/sim')"], app);
    assert.notEqual(sim.status, 0);
    assert.match(sim.stderr, /the virtual box is not built; run `npx kestrin-build-sim`/);
  });

  await t.test('the kestrin command runs from the installed package', () => {
    const npx = (args) => run('npx', ['--offline', `--cache=${path.join(app, '.npm-cache')}`, 'kestrin', ...args], app);
    const version = npx(['--version']);
    assert.equal(version.status, 0, version.output);
    assert.equal(version.stdout, 'kestrin 2.4.0\n');
    // No box on this machine's hidapi: nothing listed, and nothing else on stdout.
    const listed = npx(['list', '--json']);
    assert.equal(listed.status, 0, listed.output);
    assert.equal(listed.stdout, '');
    // Before the opt-in, --virtual says in one line how to build the virtual box.
    const virtual = npx(['--virtual', 'list']);
    assert.equal(virtual.status, 1);
    assert.equal(virtual.stdout, '');
    assert.match(virtual.stderr, /^kestrin: the virtual box is not built: run `npx kestrin-build-sim` .*\(ENOSIM\)\n$/);
  });

  await t.test('the types under tsc: node16 as CommonJS and as ES module, and bundler', () => {
    const usage = fs.readFileSync(path.join(root, 'test', 'types', 'usage.ts'), 'utf8');
    fs.writeFileSync(path.join(app, 'usage.ts'), usage);
    fs.writeFileSync(path.join(app, 'usage.mts'), usage);
    const strict = ['--noEmit', '--strict', '--target', 'es2022'];
    for (const args of [['--module', 'node16', 'usage.ts'], ['--module', 'node16', 'usage.mts'],
      ['--module', 'esnext', '--moduleResolution', 'bundler', 'usage.ts']]) {
      succeed(process.execPath, [tsc, ...strict, ...args], app);
    }
  });

  await t.test('npx kestrin-build-sim, then the worked example of README passes', () => {
    const result = run('npx', ['--offline', `--cache=${path.join(app, '.npm-cache')}`, 'kestrin-build-sim'], app);
    assert.equal(result.status, 0, result.output);
    assert.match(result.stdout, /kestrin: built the virtual box/);
    for (const file of ['sim_control.node', path.join('sim', 'libkestrin-sim.so')]) {
      assert.ok(fs.existsSync(path.join(release, file)), file);
    }
    // The virtual box alone: the prebuilt addon stays the one in use, and
    // not one of its sources is compiled.
    assert.ok(!fs.existsSync(path.join(release, 'kestrin.node')), 'no kestrin.node built');
    assert.ok(!fs.existsSync(path.join(release, 'obj.target', 'kestrin')), 'none of the addon compiled');
    const blocks = readmeBlocks(path.join(app, 'node_modules', 'kestrin', 'README.md')).filter((b) => b.file);
    assert.equal(blocks.length, 4);
    for (const block of blocks) {
      fs.mkdirSync(path.join(app, path.dirname(block.file)), { recursive: true });
      fs.writeFileSync(path.join(app, block.file), block.code);
    }
    const tests = succeed(process.execPath,
      ['--test', '--test-reporter=tap', 'test/report.test.js', 'test/firmware.test.js'], app);
    assert.match(tests.stdout, /^# pass 5$/m);
    assert.match(tests.stdout, /^# fail 0$/m);
    // The command's virtual boxes, now built, from the installed package.
    fs.writeFileSync(path.join(app, 'hello.lua'), 'print("hello from " .. 6 * 7)\n');
    const hello = run('npx', ['--offline', `--cache=${path.join(app, '.npm-cache')}`, 'kestrin', '--virtual',
      'run', '--plain', 'hello.lua'], app);
    assert.equal(hello.status, 0, hello.output);
    assert.equal(hello.stdout, 'hello from 42\n');
  });
});

// A source build where something it needs is missing: the install ends with
// one line naming the packages, never with node-gyp's stack trace.
test('a source build without what it needs ends in one line naming the packages', () => {
  assert.ok(tarball, 'packed');
  const more = 'README.md of kestrin, "Building from source", says more';
  const cases = [
    {
      name: 'no-libraries',
      // pkg-config finds nothing, as on a machine without the -dev packages.
      env: { PKG_CONFIG_LIBDIR: path.join(work, 'no-such-dir'), PKG_CONFIG_PATH: '' },
      line: 'kestrin: cannot build kestrin.node: the hidapi (libusb) development files, the ' +
        'LibTomCrypt development files and the libudev development files not found; install them ' +
        '(Debian/Ubuntu: sudo apt-get install libhidapi-dev libtomcrypt-dev libudev-dev; Fedora: sudo dnf ' +
        `install hidapi-devel libtomcrypt-devel systemd-devel); ${more}`,
    },
    {
      name: 'no-python',
      // Everything but Python on PATH.
      env: { PATH: commandFolder(work, 'no-python', ['node', 'npm', 'sh', 'g++', 'make', 'pkg-config'],
        { node: process.execPath }) },
      line: 'kestrin: cannot build kestrin.node: Python 3 not found; install them (Debian/Ubuntu: sudo apt-get ' +
        `install python3; Fedora: sudo dnf install python3); ${more}`,
    },
  ];
  for (const { name, env, line } of cases) {
    const app = newApplication(work, name);
    const result = npmInstall(app, tarball, env, ['--build-from-source']);
    assert.notEqual(result.status, 0, name);
    const ours = result.output.split('\n').filter((row) => row.includes('kestrin: '));
    assert.deepEqual(ours.map((row) => row.replace(/^npm error /, '')), [line], name);
    assert.doesNotMatch(result.output, /gyp ERR!|Traceback|pkg-config: |at [\w.]+ \(/, name);
  }
});
