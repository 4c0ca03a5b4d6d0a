'use strict';
// A clone where a newcomer types `npm install` first: the install builds the
// consumer's addon into build/, and `make build` (which demo and test run)
// must configure the project's own set again instead of trusting that build/.
// Checked in a copy of the tracked files with make's dry run, with this
// tree's dependencies (no npm cache or registry needed).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { PLATFORMS, SHIPPED_SIM } = require('../../tools/prebuilds');

const root = path.join(__dirname, '..', '..');
// What the package needs at install (node-gyp-build, the binding library).
const dependencies = Object.keys(require(path.join(root, 'package.json')).dependencies);

function cleanEnv() {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (/^npm_/i.test(name) || name === 'NODE_TEST_CONTEXT' || /^MAKE/.test(name)) continue;
    env[name] = value;
  }
  return { ...env, JOBS: '2' };
}

// Copies `file` of this tree to the same place under `to`, its times kept
// when asked (make compares them).
function copyFile(file, to, times) {
  fs.mkdirSync(path.dirname(path.join(to, file)), { recursive: true });
  fs.copyFileSync(path.join(root, file), path.join(to, file));
  if (times) {
    const { atime, mtime } = fs.statSync(path.join(root, file));
    fs.utimesSync(path.join(to, file), atime, mtime);
  }
}

// The tracked and new files of this tree (a linked node_modules is neither),
// copied into a new temporary folder (or into `clone`).
function copyOfTree(prefix, { clone = fs.mkdtempSync(path.join(os.tmpdir(), prefix)), times = false } = {}) {
  const files = execFileSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'],
    { cwd: root }).toString().split('\0')
    .filter((f) => f && fs.lstatSync(path.join(root, f), { throwIfNoEntry: false })?.isFile());
  for (const file of files) copyFile(file, clone, times);
  return clone;
}

test('after npm install in a clone, make build, make demo and make test configure the full set', () => {
  const clone = copyOfTree('kestrin-clone-');
  try {
    // As after an earlier `make`: its stamps are newer than the sources and
    // older than what the install makes. The dependencies are this tree's
    // (nothing is fetched); `npm run install` is the step of `npm install`
    // that builds, the package's own install script.
    fs.mkdirSync(path.join(clone, 'node_modules'));
    for (const name of dependencies) {
      fs.symlinkSync(path.join(root, 'node_modules', name), path.join(clone, 'node_modules', name), 'dir');
    }
    fs.writeFileSync(path.join(clone, 'node_modules', '.stamp'), '');
    fs.writeFileSync(path.join(clone, '.stamp-packages'), '');
    const install = spawnSync('npm', ['run', 'install'],
      { cwd: clone, env: cleanEnv(), encoding: 'utf8', timeout: 600000 });
    assert.equal(install.status, 0, install.stdout + install.stderr);
    const release = path.join(clone, 'build', 'Release');
    assert.ok(fs.existsSync(path.join(release, 'kestrin.node')));
    assert.ok(!fs.existsSync(path.join(release, 'sim_control.node')));

    for (const target of ['build', 'demo', 'test']) {
      const plan = spawnSync('make', ['-n', target], { cwd: clone, env: cleanEnv(), encoding: 'utf8' });
      assert.equal(plan.status, 0, plan.stdout + plan.stderr);
      assert.match(plan.stdout, /node-gyp configure .*-- -Dkestrin_dev=1/, `make ${target} configures`);
      // and checks what it built before it says so
      assert.match(plan.stdout, /is missing after the build/, `make ${target} checks its outputs`);
    }

    // Configured as make leaves it: then only the node that runs make decides.
    const build = path.join(clone, 'build');
    fs.writeFileSync(path.join(build, 'Makefile'), '# "-Dkestrin_dev=1"\n');
    // The native test files as make lists them (from binding.gyp).
    const tests = execFileSync('make', ['-s', '-f', 'Makefile', '-f', '-', 'list'], { cwd: clone, encoding: 'utf8',
      input: 'list:\n\t@echo $(native_test_sources)\n' }).trim();
    fs.writeFileSync(path.join(build, 'native-tests.list'), `${tests}\n`);
    const identity = `${process.version} abi ${process.versions.modules}`;
    for (const [recorded, configures] of [[identity, false], ['v20.0.0 abi 115x', true], [null, true]]) {
      if (recorded === null) fs.rmSync(path.join(build, 'node-identity'), { force: true });
      else fs.writeFileSync(path.join(build, 'node-identity'), `${recorded}\n`);
      const plan = spawnSync('make', ['-n', 'build'], { cwd: clone, env: cleanEnv(), encoding: 'utf8' });
      assert.equal(plan.status, 0, plan.stdout + plan.stderr);
      assert.equal(/node-gyp configure/.test(plan.stdout), configures, `built under ${recorded}`);
      assert.equal(/built under another node/.test(plan.stdout), configures, `built under ${recorded}`);
    }
  } finally {
    fs.rmSync(clone, { recursive: true, force: true });
  }
});

test('npm pack refuses, in one line, a tarball that could not serve its users', () => {
  const clone = copyOfTree('kestrin-pack-');
  try {
    const pack = () => spawnSync('npm', ['pack', `--pack-destination=${clone}`],
      { cwd: clone, env: cleanEnv(), encoding: 'utf8' });
    const ours = (result) => `${result.stdout}${result.stderr}`.split('\n')
      .filter((row) => row.includes('kestrin: ')).map((row) => row.replace(/^npm error /, ''));

    // A fresh clone: no node_modules, so nothing to bundle.
    const bare = pack();
    assert.notEqual(bare.status, 0);
    assert.deepEqual(ours(bare), ['kestrin: cannot pack: the bundled node-gyp-build is not in ' +
      'node_modules; run npm install first']);

    fs.mkdirSync(path.join(clone, 'node_modules'));
    for (const name of dependencies) {
      fs.symlinkSync(path.join(root, 'node_modules', name), path.join(clone, 'node_modules', name), 'dir');
    }
    // No prebuilt addon: an install without scripts would have none.
    const none = pack();
    assert.notEqual(none.status, 0);
    assert.deepEqual(ours(none), [`kestrin: cannot pack: no prebuilt kestrin.node for ${PLATFORMS.join(', ')} in ` +
      'prebuilds/, which README promises; make prebuilds makes it']);

    // The addons, but not the virtual box the package carries for Windows.
    for (const platform of PLATFORMS) {
      fs.mkdirSync(path.join(clone, 'prebuilds', platform), { recursive: true });
      fs.writeFileSync(path.join(clone, 'prebuilds', platform, 'node.napi.node'), '');
    }
    const noSim = pack();
    assert.notEqual(noSim.status, 0);
    assert.deepEqual(ours(noSim), [`kestrin: cannot pack: no ${path.join('prebuilds', SHIPPED_SIM['win32-x64'])}, ` +
      'the virtual box the package carries; make prebuilds makes it']);

    // Prebuilt files whose sources are not these.
    for (const file of Object.values(SHIPPED_SIM)) {
      fs.mkdirSync(path.dirname(path.join(clone, 'prebuilds', file)), { recursive: true });
      fs.writeFileSync(path.join(clone, 'prebuilds', file), '');
    }
    fs.writeFileSync(path.join(clone, 'prebuilds', 'sources.sha256'), 'an older digest\n');
    const stale = pack();
    assert.notEqual(stale.status, 0);
    assert.deepEqual(ours(stale), ['kestrin: cannot pack: prebuilds/ holds addons built from other sources ' +
      'than these; make prebuilds builds them again']);
    assert.deepEqual(fs.readdirSync(clone).filter((name) => name.endsWith('.tgz')), []);
  } finally {
    fs.rmSync(clone, { recursive: true, force: true });
  }
});

// A clone in a folder whose path holds a space and a letter outside ASCII, as
// a user's folder may: the whole quick loop runs there (the build, the demo,
// lint, the native and the JavaScript suites, the closing line), and nothing
// outside the clone is touched, though a sibling folder is named after the
// path's first word. The dependencies are this tree's, linked, and the stamps
// of its set-up copied, so that nothing is installed or fetched; the build is
// the clone's own.
test('in a clone at a path with a space and a letter outside ASCII, make demo and make check pass', () => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-paths-'));
  try {
    const sibling = path.join(parent, 'new');
    fs.mkdirSync(sibling);
    fs.writeFileSync(path.join(sibling, 'keep'), 'a file beside the clone\n');
    const clone = path.join(parent, 'new user é', 'kestrin');
    fs.mkdirSync(clone, { recursive: true });
    copyOfTree(null, { clone, times: true });
    fs.symlinkSync(fs.realpathSync(path.join(root, 'node_modules')), path.join(clone, 'node_modules'), 'dir');
    for (const stamp of fs.readdirSync(root).filter((name) => name.startsWith('.stamp-'))) {
      copyFile(stamp, clone, true);
    }
    const make = (...args) => spawnSync('make', ['--no-print-directory', ...args],
      { cwd: clone, env: cleanEnv(), encoding: 'utf8', timeout: 1800000, maxBuffer: 1 << 26 });
    // The set-up is done: an npm install here would write into this tree's
    // node_modules through the link.
    const setup = make('-q', 'setup');
    assert.equal(setup.status, 0, `make -q setup: ${setup.stdout}${setup.stderr}`);

    const demo = make('demo');
    assert.equal(demo.status, 0, `make demo:\n${demo.stdout}${demo.stderr}`);
    assert.doesNotMatch(demo.stderr, /command not found|No such file/);
    // the tour itself, on the virtual box (not the fallback to a hardware listing)
    assert.doesNotMatch(demo.stdout, /Not on the virtual box|Why the tour stops here/);

    const check = make('check');
    // What did not pass, each with the lines after it, then the end.
    const rows = check.stdout.split('\n');
    const failed = rows.flatMap((row, i) => (/^\s*not ok /.test(row) ? rows.slice(i, i + 40) : []));
    assert.equal(check.status, 0, `make check:\n${failed.join('\n')}\n…\n${check.stdout.slice(-3000)}${check.stderr}`);
    // Every count passed; a skipped or to-do test is neither passed nor failed.
    const closing = /^make check: lint clean · native (\d+)\/\1 · JavaScript (\d+)\/(\d+)(?: \((\d+) skipped\))?$/m
      .exec(check.stdout);
    assert.ok(closing, `no closing line of every count passed:\n${check.stdout.slice(-500)}`);
    assert.equal(Number(closing[2]) + Number(closing[4] || 0), Number(closing[3]), closing[0]);
    for (const file of ['lint', 'native.json', 'js.tap']) {
      assert.ok(fs.existsSync(path.join(clone, 'build', 'results', file)), `build/results/${file}`);
    }

    // Nothing made or removed beside the clone, nothing split off inside it.
    assert.deepEqual(fs.readdirSync(parent).sort(), ['new', 'new user é']);
    assert.deepEqual(fs.readdirSync(sibling), ['keep']);
    assert.deepEqual(fs.readdirSync(path.dirname(clone)), ['kestrin']);
    for (const stray of ['user', 'é', 'new']) assert.ok(!fs.existsSync(path.join(clone, stray)), stray);
  } finally {
    fs.rmSync(parent, { recursive: true, force: true });
  }
});
