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

// Offline from the tarball alone: an empty cache, and a registry that
// cannot be reached should anything still try it.
function npmInstall(app, tarball, extra, flags = []) {
  return run('npm', ['install', '--offline', `--cache=${path.join(app, '.npm-cache')}`,
    '--registry=http://127.0.0.1:9/', '--no-audit', '--no-fund', ...flags, tarball], app, extra);
}

// npm pack of the tree into `work`: { tarball, files }.
function pack(work) {
  const result = succeed('npm', ['pack', '--json', `--pack-destination=${work}`], root);
  const [info] = JSON.parse(result.stdout);
  return { tarball: path.join(work, info.filename), files: info.files.map((f) => f.path).sort() };
}

module.exports = { root, cleanEnv, run, succeed, workFolder, newApplication, npmInstall, pack };
