'use strict';
// The package as an application gets it: `npm pack`, then an install of the
// tarball alone into a new application in a temporary folder, offline, with
// an empty npm cache and a registry that cannot be reached; there both module
// systems, the types, the virtual box opt-in and README's worked example.
// Run by `make test-package` (once, not again in the sanitizer copy).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { readmeBlocks } = require('../readme_blocks');

const root = path.join(__dirname, '..', '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-package-'));

// The environment of a new shell: nothing of an npm or test run around us,
// and nothing that would point the addon at the virtual box.
function cleanEnv(extra = {}) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (/^npm_/i.test(name) || name === 'NODE_TEST_CONTEXT' || name === 'LD_LIBRARY_PATH') continue;
    env[name] = value;
  }
  return { ...env, JOBS: '2', ...extra };
}

function run(command, args, cwd, extra) {
  const result = spawnSync(command, args, { cwd, env: cleanEnv(extra), encoding: 'utf8', timeout: 600000 });
  return { ...result, output: `${result.stdout}${result.stderr}` };
}

function succeed(command, args, cwd, extra) {
  const result = run(command, args, cwd, extra);
  assert.equal(result.status, 0, `${command} ${args.join(' ')}: exit ${result.status}\n${result.output}`);
  return result;
}

function newApplication(name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'),
    JSON.stringify({ name, version: '1.0.0', private: true }, null, 2));
  return dir;
}

// Offline from the tarball alone: an empty cache, and a registry that
// cannot be reached should anything still try it.
function npmInstall(app, tarball, extra) {
  return run('npm', ['install', '--offline', `--cache=${path.join(app, '.npm-cache')}`,
    '--registry=http://127.0.0.1:9/', '--no-audit', '--no-fund', tarball], app, extra);
}

let tarball;
let packed;

test.after(() => fs.rmSync(work, { recursive: true, force: true }));

test('npm pack: what a consumer needs, nothing of tests, benchmarks or fuzzing', () => {
  const result = succeed('npm', ['pack', '--json', `--pack-destination=${work}`], root);
  const [info] = JSON.parse(result.stdout);
  tarball = path.join(work, info.filename);
  packed = info.files.map((f) => f.path).sort();
  assert.ok(fs.existsSync(tarball));

  const needed = [
    'package.json', 'README.md', 'docs/api.md', 'binding.gyp', 'lib/index.js', 'lib/index.mjs', 'lib/index.d.ts',
    'lib/index.d.mts', 'lib/promises.js', 'lib/promises.mjs', 'lib/promises.d.ts', 'lib/promises.d.mts',
    'lib/promises/box.js', 'lib/promises/connect.js', 'lib/promises/live.js', 'lib/promises/errors.js',
    'lib/codes.js', 'lib/codes.mjs', 'lib/codes.d.ts', 'lib/codes.d.mts', 'sim/index.js', 'sim/index.mjs',
    'sim/index.d.ts', 'sim/index.d.mts', 'source/sources.gypi', 'sim/sources.gypi', 'sim/README.md', 'tools/install.js',
    'tools/build-sim.js', 'tools/node-gyp.js', 'tools/system-check.js', 'udev/70-kestrin.rules',
    'source/kestrin/kestrin.h', 'source/binding/module.cpp', 'node_modules/nan/nan.h',
    'node_modules/nan/package.json',
  ];
  for (const file of needed) assert.ok(packed.includes(file), `${file} is packed`);
  // Every source the addon and the virtual box are built from.
  const gyp = fs.readFileSync(path.join(root, 'binding.gyp'), 'utf8') +
    fs.readFileSync(path.join(root, 'source', 'sources.gypi'), 'utf8') +
    fs.readFileSync(path.join(root, 'sim', 'sources.gypi'), 'utf8');
  for (const [, source] of gyp.matchAll(/'((?:source|sim)\/[^']+\.cpp)'/g)) {
    if (source !== 'sim/src/bench_hooks.cpp') assert.ok(packed.includes(source), `${source} is packed`);
  }
  const own = packed.filter((file) => !file.startsWith('node_modules/nan/'));
  const development = own.filter((file) =>
    /(^|\/)(test|tests|bench|fuzz|examples|\.ci|build)(\/|$)|_test\.|bench|fuzz|^Makefile$|\.stamp|\.tgz$/i.test(file));
  assert.deepEqual(development, []);
  assert.deepEqual(packed.filter((file) => /^node_modules\//.test(file) && !file.startsWith('node_modules/nan/')), []);
});

test('installed into a new application, offline from the tarball alone', async (t) => {
  assert.ok(tarball, 'packed');
  const app = newApplication('consumer');
  const release = path.join(app, 'node_modules', 'kestrin', 'build', 'Release');

  await t.test('npm install builds kestrin.node and nothing else', () => {
    const result = npmInstall(app, tarball);
    assert.equal(result.status, 0, result.output);
    assert.ok(fs.existsSync(path.join(release, 'kestrin.node')));
    const built = fs.readdirSync(release).filter((name) => name !== 'obj.target' && name !== '.deps');
    assert.deepEqual(built, ['kestrin.node']);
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
    for (const file of ['kestrin.node', 'sim_control.node', path.join('sim', 'libhidapi-libusb.so.0')]) {
      assert.ok(fs.existsSync(path.join(release, file)), file);
    }
    const blocks = readmeBlocks(path.join(app, 'node_modules', 'kestrin', 'README.md')).filter((b) => b.file);
    assert.equal(blocks.length, 2);
    for (const block of blocks) {
      fs.mkdirSync(path.join(app, path.dirname(block.file)), { recursive: true });
      fs.writeFileSync(path.join(app, block.file), block.code);
    }
    const tests = succeed(process.execPath, ['--test', '--test-reporter=tap', 'test/report.test.js'], app);
    assert.match(tests.stdout, /^# pass 3$/m);
    assert.match(tests.stdout, /^# fail 0$/m);
  });
});

test('without the system libraries the install ends in one line naming the packages', () => {
  assert.ok(tarball, 'packed');
  const app = newApplication('no-libraries');
  // pkg-config finds nothing, as on a machine without the -dev packages.
  const result = npmInstall(app, tarball, { PKG_CONFIG_LIBDIR: path.join(work, 'no-such-dir'), PKG_CONFIG_PATH: '' });
  assert.notEqual(result.status, 0);
  const line = 'kestrin: cannot build kestrin.node: the hidapi (libusb) development files and the ' +
    'LibTomCrypt development files not found; install them (Debian/Ubuntu: sudo apt-get install ' +
    'libhidapi-dev libtomcrypt-dev; Fedora: sudo dnf install hidapi-devel libtomcrypt-devel); ' +
    'README.md of kestrin, "Building from source", says more';
  const ours = result.output.split('\n').filter((row) => row.includes('kestrin: '));
  assert.deepEqual(ours.map((row) => row.replace(/^npm error /, '')), [line]);
  assert.doesNotMatch(result.output, /gyp ERR!|Traceback|pkg-config: |at [\w.]+ \(/);
});
