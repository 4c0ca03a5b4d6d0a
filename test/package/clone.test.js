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

const root = path.join(__dirname, '..', '..');

function cleanEnv() {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (/^npm_/i.test(name) || name === 'NODE_TEST_CONTEXT' || /^MAKE/.test(name)) continue;
    env[name] = value;
  }
  return { ...env, JOBS: '2' };
}

test('after npm install in a clone, make build, make demo and make test configure the full set', () => {
  const clone = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-clone-'));
  try {
    const files = execFileSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'],
      { cwd: root }).toString().split('\0').filter((f) => f && fs.existsSync(path.join(root, f)));
    for (const file of files) {
      fs.mkdirSync(path.dirname(path.join(clone, file)), { recursive: true });
      fs.copyFileSync(path.join(root, file), path.join(clone, file));
    }
    // As after an earlier `make`: its stamps are newer than the sources and
    // older than what the install makes. The dependencies are this tree's
    // (nothing is fetched); `npm run install` is the step of `npm install`
    // that builds, the package's own install script.
    fs.mkdirSync(path.join(clone, 'node_modules'));
    fs.symlinkSync(path.join(root, 'node_modules', 'nan'), path.join(clone, 'node_modules', 'nan'), 'dir');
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
  } finally {
    fs.rmSync(clone, { recursive: true, force: true });
  }
});
