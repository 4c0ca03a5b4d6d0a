'use strict';
// The packed package installed into an application (mk/windows.sh test
// packs it and installs the tarball with Linux's npm, scripts not run, into
// KESTRIN_WINDOWS_APP), used from there by node.exe: the install script an
// npm on Windows runs, require and import of every entry, the command, and
// the command and README's worked example on the virtual box it carries.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { readmeBlocks } = require('../readme_blocks');

const app = process.env.KESTRIN_WINDOWS_APP;
const installed = app && path.join(app, 'node_modules', 'kestrin');

function node(args) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => name !== 'NODE_TEST_CONTEXT'));
  const child = spawnSync(process.execPath, args, { cwd: app, encoding: 'utf8', env: { ...env, PREBUILDS_ONLY: '' } });
  return { status: child.status, stdout: child.stdout, stderr: child.stderr };
}

test('the application is there', () => assert.ok(app, 'KESTRIN_WINDOWS_APP names it'));

test('the install script takes the prebuilt Windows file', () => {
  const result = node([path.join(installed, 'tools', 'install.js')]);
  assert.deepEqual(result, { status: 0, stderr: '',
    stdout: `kestrin: using the prebuilt prebuilds\\win32-x64\\node.napi.node (Node-API, for Node ${process.versions.node})\n` });
});

test('require and import of kestrin, kestrin/promises and kestrin/codes', () => {
  const required = node(['-e', `
    const kestrin = require('kestrin');
    const promises = require('kestrin/promises');
    const codes = require('kestrin/codes');
    console.log(JSON.stringify([kestrin.newInstance().getState(), typeof promises.list, codes.errorCode.ENOTFOUND]));
  `]);
  assert.equal(required.status, 0, required.stderr);
  const imported = node(['--input-type=module', '-e', `
    import kestrin from 'kestrin';
    import { list } from 'kestrin/promises';
    import { errorCode } from 'kestrin/codes';
    console.log(JSON.stringify([kestrin.newInstance().getState(), typeof list, errorCode.ENOTFOUND]));
  `]);
  assert.equal(imported.status, 0, imported.stderr);
  assert.deepEqual(JSON.parse(required.stdout), [204, 'function', 'ENOTFOUND']);
  assert.equal(imported.stdout, required.stdout);
});

test('the kestrin command runs from the installed package', () => {
  const bin = path.join(installed, 'bin', 'kestrin');
  const cases = [
    [['--version'], 0, `kestrin ${require(path.join(installed, 'package.json')).version}\n`, ''],
    [['list'], 0, '', 'no boxes plugged in\n'],
    [['info'], 3, '', 'kestrin: no box is plugged in (ENOTFOUND)\n'],
  ];
  for (const [args, status, stdout, stderr] of cases) {
    assert.deepEqual(node([bin, ...args]), { status, stdout, stderr }, args.join(' '));
  }
});

// The package carries the virtual box for Windows, which has no build of it
// (on Linux `npx kestrin-build-sim` builds it on request): nothing is built
// or copied into the application, and the boxes reach the prebuilt addon at
// run time. npm on Windows would run the command through its .cmd shim,
// which runs node.exe on the same file.
test('the virtual box as the package carries it: kestrin --virtual run --plain and README\'s worked example', () => {
  assert.ok(fs.existsSync(path.join(installed, 'prebuilds', 'win32-x64', 'sim', 'sim_control.node')));
  assert.deepEqual(node([path.join(installed, 'tools', 'build-sim.js')]), { status: 0, stderr: '',
    stdout: 'kestrin: nothing to build: the package carries the virtual box for Windows ' +
      "(prebuilds\\win32-x64\\sim\\sim_control.node); require('kestrin/sim') to use it\n" });
  assert.ok(!fs.existsSync(path.join(installed, 'build')), 'nothing built in the package');
  fs.writeFileSync(path.join(app, 'hello.lua'), 'print("hello from " .. 6 * 7)\n');
  const hello = node([path.join(installed, 'bin', 'kestrin'), '--virtual', 'run', '--plain', 'hello.lua']);
  assert.deepEqual(hello, { status: 0, stdout: 'hello from 42\n', stderr: '' });

  const blocks = readmeBlocks(path.join(installed, 'README.md')).filter((block) => block.file);
  assert.equal(blocks.length, 4);
  for (const block of blocks) {
    fs.mkdirSync(path.join(app, path.dirname(block.file)), { recursive: true });
    fs.writeFileSync(path.join(app, block.file), block.code);
  }
  const tests = node(['--test', '--test-reporter=tap', 'test/report.test.js', 'test/firmware.test.js']);
  assert.equal(tests.status, 0, tests.stdout + tests.stderr);
  assert.match(tests.stdout, /^# pass 5$/m);
  assert.match(tests.stdout, /^# fail 0$/m);
});
