'use strict';
// Every failure of the command its documented exit status, and under --json
// also one { error: { code, message, status } } object on standard output;
// then watch ended by Ctrl-C, in-process and as the real process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { sim, root } = require('./helpers');
const { EXIT } = require('../lib/cli.js');
const { cli } = require('./cli_helpers');

const KEY = '00112233445566778899aabbccddeeff';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-cli-status-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
test.afterEach(() => sim.reset());

const plug = (serial = 'KSTA00000001', options = {}) => sim.plug({ serial, key: KEY, ...options });
const envelope = path.join(dir, 'print.env');
fs.writeFileSync(envelope, `${sim.seal(KEY, 'print(1)')}\n`);
const aborted = () => AbortSignal.abort();

// Each row: what is plugged, the command (every one takes --json), the
// status and code it must end with.
const CASES = [
  ['busy: the box answers busy to every key request', () => plug().fault({ forcedBusy: true }),
    ['info'], EXIT.busy, 'ENOKEY'],
  ['busy: another program holds the box', () => plug().setOpenable(false), ['stop', 'KSTA00000001'], EXIT.busy, 'EOPEN'],
  ['no permission: the box named', () => plug().setAccessible(false), ['info', 'KSTA00000001'], EXIT.permission, 'ENOSERIAL'],
  ['no permission: info, the only box one this user may not open', () => plug().setAccessible(false),
    ['info'], EXIT.permission, 'EACCES'],
  ['no permission: run, the same', () => plug().setAccessible(false), ['run', envelope], EXIT.permission, 'EACCES'],
  ['no permission: update --all, the same', () => plug().setAccessible(false),
    ['update', '--all', '--firmware', envelope], EXIT.permission, 'EACCES'],
  ['no such box: none plugged in', () => {}, ['info'], EXIT.noBox, 'ENOTFOUND'],
  ['no such box: another serial', () => plug(), ['stop', 'KSTA00000009'], EXIT.noBox, 'ENOTFOUND'],
  ['usage: an option it does not know', () => {}, ['info', '--jsn'], EXIT.usage, 'EUSAGE'],
  ['usage: two boxes, none named', () => { plug(); plug('KSTA00000002'); }, ['info'], EXIT.usage, 'EAMBIGUOUS'],
  ['usage: an unreadable input', () => {}, ['run', path.join(dir, 'none.env')], EXIT.usage, 'ENOENT'],
  ['interrupted', () => plug(), ['info'], EXIT.interrupted, 'ABORT_ERR', aborted],
];

test('every failure its status; with --json also one error object on standard output', async (t) => {
  for (const [name, setup, argv, status, code, signal] of CASES) {
    for (const json of [false, true]) {
      await t.test(`${name}${json ? ', --json' : ''}`, async () => {
        setup();
        const got = await cli(json ? [...argv, '--json'] : argv, { signal: signal?.() });
        assert.equal(got.status, status, got.err);
        const line = got.err.trim().split('\n').pop();
        const [, message] = line.match(new RegExp(`^kestrin: (.*) \\(${code}\\)$`)) ?? assert.fail(got.err);
        if (json) assert.deepEqual(JSON.parse(got.out), { error: { code, message, status } });
        else assert.equal(got.out, '');
        sim.reset();
      });
    }
  }
});

test('--json after -- is an argument, not the option', async () => {
  const got = await cli(['run', '--', '--json']);
  assert.equal(got.status, EXIT.usage);
  assert.equal(got.out, '');
});

test('watch ended by Ctrl-C, as the real process: status 0, no failure line', async () => {
  const child = spawn(process.execPath, [path.join(root, 'bin', 'kestrin'), '--virtual', 'watch'],
    { env: { ...process.env, NO_COLOR: '1' } });
  let err = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // The note comes once the watch is under way, and SIGINT is the bin's by then.
  await new Promise((resolve) => child.stderr.on('data', (data) => {
    err += data;
    if (err.includes('\n')) resolve();
  }));
  child.kill('SIGINT');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.equal(err, 'watching for boxes plugged in and out; Ctrl-C ends\n');
});
