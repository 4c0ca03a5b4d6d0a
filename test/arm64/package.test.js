'use strict';
// The packed tarball on 64-bit Arm, in the emulated guest (test/arm64/guest-run.sh),
// which has no compiler: installed offline into a new application, it takes
// the prebuilt linux-arm64 file; require and import, the promise layer, the
// command on virtual boxes and README's worked example work; and with hidapi
// missing, the install says in one line which Debian package to add.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { readmeBlocks } = require('../readme_blocks');

const guest = process.env.KESTRIN_ARM64_GUEST === '1';
const root = path.join(__dirname, '..', '..');
const packageDir = path.join(root, 'build', 'arm64', 'package');
const release = path.join(root, 'build', 'arm64', 'tree', 'build', 'Release');
const npmCli = process.env.KESTRIN_NPM_CLI;

function run(command, args, cwd, env = {}) {
  const clean = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !/^npm_/i.test(name) && name !== 'NODE_TEST_CONTEXT' && name !== 'LD_LIBRARY_PATH'));
  const result = spawnSync(command, args, { cwd, env: { ...clean, ...env }, encoding: 'utf8', timeout: 900000 });
  return { ...result, output: `${result.stdout}${result.stderr}` };
}
// No registry in the guest: npm's check for a newer npm would only wait.
const quiet = { npm_config_update_notifier: 'false' };
const npm = (args, app) => run(process.execPath, [npmCli, ...args], app, quiet);
const npx = (args, app) => run(process.execPath, [path.join(path.dirname(npmCli), 'npx-cli.js'),
  '--offline', `--cache=${path.join(app, '.npm-cache')}`, ...args], app, quiet);

// A new application, and an offline install of the tarball into it.
function install(work, name) {
  const app = path.join(work, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }));
  fs.cpSync(path.join(packageDir, 'npm-cache'), path.join(app, '.npm-cache'), { recursive: true });
  const [tarball] = fs.readdirSync(packageDir).filter((file) => file.endsWith('.tgz'));
  assert.ok(tarball, 'the packed tarball in build/arm64/package');
  const result = npm(['install', '--offline', `--cache=${path.join(app, '.npm-cache')}`, '--no-audit', '--no-fund',
    '--foreground-scripts', path.join(packageDir, tarball)], app);
  return { app, result };
}

// hidapi's files hidden from the loader for the length of `body`: the arm64
// library folder replaced by links to all of it but those.
function withoutHidapi(body) {
  const libraries = '/usr/lib/aarch64-linux-gnu';
  const original = '/run/arm64-libraries';
  fs.mkdirSync(original, { recursive: true });
  const mount = (...args) => assert.equal(run('mount', args, '/').status, 0, `mount ${args.join(' ')}`);
  mount('--bind', libraries, original);
  mount('-t', 'tmpfs', 'libraries', libraries);
  try {
    for (const name of fs.readdirSync(original)) {
      if (!name.startsWith('libhidapi-libusb.so')) fs.symlinkSync(path.join(original, name), path.join(libraries, name));
    }
    return body();
  } finally {
    run('umount', [libraries], '/');
    run('umount', [original], '/');
  }
}

test('the tarball on arm64, without a compiler', { skip: !guest && 'runs in the arm64 guest (make test-arm64)' }, async (t) => {
  assert.equal(process.arch, 'arm64');
  assert.ok(npmCli, 'KESTRIN_NPM_CLI');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-arm64-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const { app, result } = install(work, 'my app é');

  await t.test('npm install takes the prebuilt arm64 addon and builds nothing', () => {
    assert.equal(result.status, 0, result.output);
    assert.ok(result.output.includes('kestrin: using the prebuilt prebuilds/linux-arm64/node.napi.node ' +
      `(Node-API, for Node ${process.versions.node})`), result.output);
    assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'kestrin', 'build')), 'nothing built');
  });

  await t.test('require and import of kestrin and kestrin/promises', () => {
    fs.writeFileSync(path.join(app, 'use.cjs'), `
const { newInstance } = require('kestrin');
const kestrin = require('kestrin/promises');
const box = newInstance();
if (box.getVersion() !== '2.4.0' || box.getState() !== 204) throw new Error('the addon answers wrongly');
kestrin.list().then((boxes) => console.log('cjs', Array.isArray(boxes), boxes.length));
`);
    fs.writeFileSync(path.join(app, 'use.mjs'), `
import { newInstance } from 'kestrin';
import * as kestrin from 'kestrin/promises';
if (new newInstance().getVersion() !== '2.4.0') throw new Error('the addon answers wrongly');
console.log('esm', Array.isArray(await kestrin.list()));
`);
    for (const [file, expected] of [['use.cjs', 'cjs true 0\n'], ['use.mjs', 'esm true\n']]) {
      const used = run(process.execPath, [file], app);
      assert.equal(used.status, 0, used.output);
      assert.equal(used.stdout, expected);
    }
  });

  await t.test('the virtual box, then npx kestrin --virtual run --plain and README\'s worked example', () => {
    // What `npx kestrin-build-sim` leaves on an Arm machine with a compiler,
    // built by the same gyp files: the cross-built files of the tree.
    const target = path.join(app, 'node_modules', 'kestrin', 'build', 'Release');
    for (const file of ['kestrin.node', 'sim_control.node', path.join('sim', 'libkestrin-sim.so')]) {
      fs.mkdirSync(path.dirname(path.join(target, file)), { recursive: true });
      fs.copyFileSync(path.join(release, file), path.join(target, file));
    }
    fs.writeFileSync(path.join(app, 'hello.lua'), 'print("hello from " .. 6 * 7)\n');
    const hello = npx(['kestrin', '--virtual', 'run', '--plain', 'hello.lua'], app);
    assert.equal(hello.status, 0, hello.output);
    assert.equal(hello.stdout, 'hello from 42\n');
    const blocks = readmeBlocks(path.join(app, 'node_modules', 'kestrin', 'README.md')).filter((b) => b.file);
    assert.equal(blocks.length, 4);
    for (const block of blocks) {
      fs.mkdirSync(path.join(app, path.dirname(block.file)), { recursive: true });
      fs.writeFileSync(path.join(app, block.file), block.code);
    }
    const tests = run(process.execPath, ['--test', '--test-reporter=tap', 'test/report.test.js', 'test/firmware.test.js'], app);
    assert.equal(tests.status, 0, tests.output);
    assert.match(tests.stdout, /^# pass 5$/m);
    assert.match(tests.stdout, /^# fail 0$/m);
  });

  await t.test('with hidapi missing, the install names the Debian package in one line', () => {
    const missing = withoutHidapi(() => install(work, 'without hidapi').result);
    const line = `kestrin: the prebuilt kestrin.node does not load under Node ${process.versions.node}: ` +
      'libhidapi-libusb.so.0 is not installed (Debian/Ubuntu: sudo apt-get install libhidapi-libusb0; ' +
      'Fedora: sudo dnf install hidapi)';
    assert.ok(missing.output.includes(line), missing.output);
    assert.notEqual(missing.status, 0, 'an install without a loadable addon fails');
  });
});
