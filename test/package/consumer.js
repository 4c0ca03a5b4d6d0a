'use strict';
// What the package tests share: a shell's clean environment, commands run
// in it, new applications in a temporary folder, and the offline install of
// a tarball there.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');

// The environment of a new shell: nothing of an npm or test run around us,
// and nothing that would point the addon at the virtual box.
function cleanEnv(extra = {}) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (/^npm_/i.test(name) || name === 'NODE_TEST_CONTEXT' || name === 'LD_LIBRARY_PATH' ||
        name === 'KESTRIN_NODE_LINES') continue;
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

// A folder for one test file's applications, removed when it ends.
function workFolder(test) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-package-'));
  test.after(() => fs.rmSync(work, { recursive: true, force: true }));
  return work;
}

function newApplication(work, name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'),
    JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }, null, 2));
  return dir;
}

// The package's dependencies from the registry, which the tarball does not
// bundle (node-addon-api, needed by source builds only), at the versions the
// lock names: fetched once into build/npm-cache, as an application's npm
// would fetch them; every install then runs offline from a copy of it.
const SHARED_CACHE = path.join(root, 'build', 'npm-cache');
function sharedCache() {
  const done = path.join(SHARED_CACHE, '.complete');
  if (fs.existsSync(done)) return SHARED_CACHE;
  const { dependencies, bundleDependencies = [] } = require(path.join(root, 'package.json'));
  const lock = require(path.join(root, 'package-lock.json'));
  const specs = Object.keys(dependencies).filter((name) => !bundleDependencies.includes(name))
    .map((name) => `${name}@${lock.packages[`node_modules/${name}`].version}`);
  succeed('npm', ['cache', 'add', ...specs, `--cache=${SHARED_CACHE}`], root);
  fs.writeFileSync(done, `${specs.join('\n')}\n`);
  return SHARED_CACHE;
}

// Offline from the tarball and that cache alone: npm never reaches the
// network.
function npmInstall(app, tarball, extra, flags = []) {
  const cache = path.join(app, '.npm-cache');
  if (!fs.existsSync(cache)) fs.cpSync(sharedCache(), cache, { recursive: true });
  return run('npm', ['install', '--offline', `--cache=${cache}`, '--no-audit', '--no-fund', ...flags, tarball],
    app, extra);
}

// A folder of commands for PATH: each name a link to the command of that
// name on this PATH (or to `to`'s entry), so that a test chooses what an
// install finds.
function commandFolder(work, name, commands, to = {}) {
  const bin = path.join(work, `bin-${name}`);
  if (fs.existsSync(bin)) return bin;
  fs.mkdirSync(bin);
  for (const command of commands) {
    const found = to[command] ||
      spawnSync('sh', ['-c', 'command -v "$1"', 'sh', command], { encoding: 'utf8' }).stdout.trim();
    assert.ok(found, `${command} on PATH`);
    fs.symlinkSync(fs.realpathSync(found), path.join(bin, command));
  }
  return bin;
}

// npm pack of the tree into `work`: { tarball, files }.
function pack(work) {
  const result = succeed('npm', ['pack', '--json', `--pack-destination=${work}`], root);
  const [info] = JSON.parse(result.stdout);
  return { tarball: path.join(work, info.filename), files: info.files.map((f) => f.path).sort() };
}

module.exports = { root, cleanEnv, run, succeed, workFolder, newApplication, npmInstall, commandFolder, pack };
