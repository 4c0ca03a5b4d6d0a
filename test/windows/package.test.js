'use strict';
// The packed package installed into an application (mk/windows.sh test
// packs it and installs the tarball with Linux's npm, scripts not run, into
// KESTRIN_WINDOWS_APP), used from there by node.exe: the install script an
// npm on Windows runs, require and import of every entry, and the command.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const app = process.env.KESTRIN_WINDOWS_APP;
const installed = app && path.join(app, 'node_modules', 'kestrin');

function node(args) {
  const child = spawnSync(process.execPath, args, { cwd: app, encoding: 'utf8', env: { ...process.env, PREBUILDS_ONLY: '' } });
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
