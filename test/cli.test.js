'use strict';
// The kestrin command in-process (main(argv, { stdout, stderr, env, signal }))
// against virtual boxes: every command and its failures as tables of cases,
// what each stream gets, the exit statuses; then the bin once as a process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { sim, root, requestSeen, sleep, CMD } = require('./helpers');
const { main, EXIT } = require('../lib/cli.js');
const { sink, cli, runCases, failure } = require('./cli_helpers');

const KEY = '00112233445566778899aabbccddeeff';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-cli-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
test.afterEach(() => sim.reset());

// A file in the test's folder with this content; its path.
function file(name, content) {
  const where = path.join(dir, name);
  // Private, as a key file must be (one others may read gets a warning).
  fs.writeFileSync(where, content, { mode: 0o600 });
  return where;
}

// A stream that keeps what is written to it.

// Runs the command; resolves with its status and what each stream got.

function plug(serial, options = {}) {
  return sim.plug({ serial, key: KEY, firmwareVersion: 12, bootLoaderVersion: 3, ...options });
}

const sealed = (lua) => file(`p${Math.random().toString(36).slice(2)}.env`, `${sim.seal(KEY, lua)}\n`);
const keyFile = file('key.hex', `${KEY}\n`);



// Update's result lines end with how long each box took: that is checked on
// every line, then the rest compared.
function untimed(text) {
  const lines = text.split('\n').slice(0, -1);
  for (const line of lines) assert.match(line, / {2}\d+\.\d s$/, 'a result line with its time');
  return lines.map((line) => `${line.replace(/ {2}\d+\.\d s$/, '')}\n`).join('');
}
const results = (want) => (text) => assert.equal(untimed(text), want);
// Update's --json result objects: ms and attempts checked, then the rest.
function untimedObject({ ms, attempts, ...rest }) {
  assert.ok(Number.isInteger(ms) && ms >= 0 && attempts === 1, JSON.stringify({ ms, attempts }));
  return rest;
}

test('list', async (t) => {
  await runCases(t, [
    { name: 'no box: nothing on stdout, a note on stderr', setup: () => ['list'], status: 0,
      err: 'no boxes plugged in\n' },
    { name: 'a row per box, the one in use marked', status: 0,
      setup: () => { plug('KCLI00000001'); plug('KCLI00000002').setOpenable(false); return ['list']; },
      out: 'SERIAL        TYPE  IN USE  PATH\nKCLI00000001  2     no      -\nKCLI00000002  2     yes     -\n' },
    { name: '--json: one object per line', status: 0,
      setup: () => { plug('KCLI00000001'); plug('KCLI00000002'); return ['list', '--json']; },
      out: (text) => assert.deepEqual(text.trim().split('\n').map((line) => JSON.parse(line).serial),
        ['KCLI00000001', 'KCLI00000002']) },
    { name: 'an argument it does not take', setup: () => ['list', 'KCLI1'], status: EXIT.usage,
      err: failure('EUSAGE', 'list takes') },
    { name: 'an option it does not know', setup: () => ['list', '--jsn'], status: EXIT.usage,
      err: failure('EUSAGE', "Unknown option '--jsn'") },
  ]);
});

test('info', async (t) => {
  await runCases(t, [
    { name: 'the only box, plain', status: 0, setup: () => { plug('KCLI00000001'); return ['info']; },
      out: 'serial      KCLI00000001\ntype        2\nstate       idle in its firmware (200)\n' +
        'bootloader  3\nfirmware    12\n' },
    { name: 'a box named among two, --json', status: 0,
      setup: () => { plug('KCLI00000001'); plug('KCLI00000002', { program: 'bootloader' }); return ['info', 'KCLI00000002', '--json']; },
      out: `${JSON.stringify({ serial: 'KCLI00000002', type: 2, state: 601, stateWord: 'idle in its bootloader',
        bootLoader: 3, firmware: 12 })}\n` },
    { name: 'two boxes, none named: fails and lists them', status: EXIT.usage,
      setup: () => { plug('KCLI00000001'); plug('KCLI00000002'); return ['info']; },
      err: failure('EAMBIGUOUS', '2 boxes are plugged in; name one: KCLI00000001, KCLI00000002') },
    { name: 'no box', setup: () => ['info'], status: EXIT.noBox, err: failure('ENOTFOUND', 'no box is plugged in') },
    { name: 'no box this user may open', status: EXIT.permission,
      setup: () => { plug('KCLI00000001').setAccessible(false); return ['info']; },
      err: failure('EACCES', 'a box is plugged in that this user may not open .*udev rules.*plugdev') },
    { name: 'no box of that serial', status: EXIT.noBox, setup: () => { plug('KCLI00000001'); return ['info', 'KCLI00000009']; },
      err: failure('ENOTFOUND', 'no box has that serial number') },
    { name: 'held by another program', status: EXIT.busy,
      setup: () => { plug('KCLI00000001').setOpenable(false); return ['info', 'KCLI00000001']; },
      err: failure('EOPEN') },
    { name: 'a named box this user may not open', status: EXIT.permission,
      setup: () => { plug('KCLI00000001').setAccessible(false); return ['info', 'KCLI00000001']; },
      err: failure('ENOSERIAL') },
  ]);
});

test('run', async (t) => {
  const hello = sealed('print("hello") print(6 * 7)');
  const ticks = sealed('for i = 1, 3 do print("tick " .. i) sleep(50) end');
  await runCases(t, [
    { name: 'prints the sealed result', status: 0, setup: () => { plug('KCLI00000001'); return ['run', hello]; },
      out: (text) => assert.equal(sim.open(KEY, text.trim()).toString(), 'hello\n42\n') },
    { name: '--key-file: the opened text', status: 0,
      setup: () => { plug('KCLI00000001'); return ['run', 'KCLI00000001', hello, '--key-file', keyFile]; },
      out: 'hello\n42\n' },
    { name: '--json: one object', status: 0, setup: () => { plug('KCLI00000001'); return ['run', hello, '--key-file', keyFile, '--json']; },
      out: '{"serial":"KCLI00000001","output":"hello\\n42\\n"}\n' },
    { name: 'a script error is its output', status: 0,
      setup: () => { plug('KCLI00000001'); return ['run', sealed('error("no sensor")'), '--key-file', keyFile]; },
      out: 'script:1: no sensor\n' },
    { name: '--live: the output as it comes', status: 0, setup: () => { plug('KCLI00000001'); return ['run', '--live', '--delay', '20', ticks]; },
      out: 'tick 1\ntick 2\ntick 3\n' },
    { name: '--live --json: an object per piece', status: 0,
      setup: () => { plug('KCLI00000001'); return ['run', '--live', '--json', ticks]; },
      out: (text) => assert.equal(text.trim().split('\n').map((line) => JSON.parse(line).output).join(''),
        'tick 1\ntick 2\ntick 3\n') },
    { name: '--virtual --plain: a Lua file sealed for the virtual box', status: 0,
      setup: () => ['--virtual', 'run', '--plain', file('hello.lua', 'print("plain " .. 1 + 1)')], out: 'plain 2\n' },
    { name: '--plain without virtual boxes', setup: () => ['run', '--plain', 'x.lua'], status: EXIT.usage,
      err: failure('EUSAGE', 'a real box takes only procedures sealed under its own key') },
    { name: 'no such file', setup: () => ['run', path.join(dir, 'missing.env')], status: EXIT.usage,
      err: failure('ENOENT', 'cannot read .*missing.env: no such file') },
    { name: 'a plain file without --plain', setup: () => ['run', file('plain.lua', 'print("x")')], status: EXIT.usage,
      err: failure('EENVELOPE', 'holds no sealed envelope') },
    { name: 'a key file without a key, its text in no message', status: EXIT.usage,
      setup: () => ['run', hello, '--key-file', file('bad.key', 'secretsecretsecret')],
      err: (text) => { assert.match(text, failure('EKEYFILE', '32 hex digits')); assert.doesNotMatch(text, /secret/); } },
    { name: '--delay without --live', setup: () => ['run', hello, '--delay', '5'], status: EXIT.usage,
      err: failure('EUSAGE', '--delay goes with --live') },
    { name: 'a --delay that is no number', setup: () => ['run', '--live', hello, '--delay', 'soon'], status: EXIT.usage,
      err: failure('EUSAGE', '--delay takes a whole number') },
    { name: 'a --timeout of 0', setup: () => ['run', hello, '--timeout', '0'], status: EXIT.usage,
      err: failure('EUSAGE', '--timeout takes seconds') },
    { name: 'no FILE', setup: () => ['run'], status: EXIT.usage, err: failure('EUSAGE', 'run takes \\[SERIAL\\] FILE') },
  ]);
});

test('run reads the procedure from standard input with -', async () => {
  plug('KCLI00000001');
  const stdin = [Buffer.from(sim.seal(KEY, 'print("from stdin")'))];
  const got = await cli(['run', '-', '--key-file', keyFile], { stdin });
  assert.deepEqual(got, { status: 0, out: 'from stdin\n', err: '' });
});

// What a box can take bounds every read: an envelope of a whole 512 KiB
// flash area with room for line breaks (1 MiB), a plain file (512 KiB), a key
// file (1 KiB). An endless input ends at the bound, its rest never read.
test('inputs are read up to what a box can take, no further', async (t) => {
  const MIB = 1024 * 1024;
  // Yields `size` bytes of `fill`, then keeps yielding while `endless`.
  function* input(fill, size, endless = false) {
    const chunk = Buffer.alloc(64 * 1024, fill);
    for (let left = size; left > 0 || endless; left -= chunk.length) {
      yield left >= chunk.length || endless ? chunk : chunk.subarray(0, left);
    }
  }
  // A sealed procedure with white space after it, `size` bytes in all.
  const padded = (size) => {
    const envelope = Buffer.from(sim.seal(KEY, 'print("whole")'));
    return [envelope, ...input('\n', size - envelope.length)];
  };
  await runCases(t, [
    { name: 'an envelope with white space, 1 MiB in all, from standard input: read whole',
      setup: () => { plug('KCLI00000001'); return ['run', '-', '--key-file', keyFile]; },
      stdin: padded(MIB), status: 0, out: 'whole\n' },
    { name: 'a byte more: refused before any box is asked', setup: () => ['run', '-'],
      stdin: padded(MIB + 1), status: EXIT.usage,
      err: failure('EFBIG', 'standard input is larger than a box takes \\(at most 1048576 bytes\\)') },
    { name: 'endless standard input (yes | kestrin run -)', setup: () => ['run', '-'],
      stdin: input('y\n', 0, true), status: EXIT.usage, err: failure('EFBIG', 'at most 1048576 bytes') },
    { name: 'a key file that never ends (/dev/zero)', setup: () => ['run', sealed('print(1)'), '--key-file', '/dev/zero'],
      status: EXIT.usage, err: failure('EFBIG', '/dev/zero is larger than a box takes \\(at most 1024 bytes\\)') },
    { name: 'a plain file larger than the area', setup: () => ['--virtual', 'run', '--plain', file('big.lua', Buffer.alloc(512 * 1024 + 1, 0x20))],
      status: EXIT.usage, err: failure('EFBIG', 'at most 524288 bytes') },
    { name: 'an image file from a device that never ends', status: EXIT.usage, err: failure('EFBIG', '/dev/zero'),
      setup: () => ['--virtual', 'update', '--firmware', '/dev/zero', '--firmware-size', '1'] },
  ]);
});

// The script must have stopped on the box, and the box be free for the next.
async function assertStoppedAndFree(box) {
  assert.equal(box.state().scriptRunning, false, 'the script runs on');
  assert.equal((await cli(['run', sealed('print("next")'), '--key-file', keyFile])).out, 'next\n');
}

test('run --timeout stops the script on the box and fails', async (t) => {
  for (const live of [false, true]) {
    await t.test(live ? 'live' : 'sealed', async () => {
      const box = plug('KCLI00000001');
      const got = await cli(['run', sealed('while true do sleep(10) end'), '--timeout', '0.3', ...(live ? ['--live'] : [])]);
      assert.equal(got.status, EXIT.failed);
      assert.match(got.err, failure('ETIMEDOUT', 'did not end within 0.3 s: it was stopped'));
      assert.equal(got.out, '');
      await assertStoppedAndFree(box);
    });
  }
});

test('Ctrl-C during run stops the script on the box, then exits 130', async (t) => {
  for (const live of [false, true]) {
    await t.test(live ? 'live' : 'sealed', async () => {
      const box = plug('KCLI00000001');
      const controller = new AbortController();
      const running = cli(['run', sealed('print("started") while true do sleep(10) end'), ...(live ? ['--live'] : [])],
        { signal: controller.signal });
      assert.ok(await requestSeen(box, CMD.runLua), 'uploaded');
      controller.abort();
      const got = await running;
      assert.equal(got.status, EXIT.interrupted);
      assert.match(got.err, failure('ABORT_ERR', 'interrupted: the script on the box was stopped'));
      assert.equal(box.requests().some((r) => r.report[1] === CMD.terminate), true, 'a stop was sent');
      await assertStoppedAndFree(box);
    });
  }
});

test('a signal aborted before the command starts: nothing is sent', async () => {
  const box = plug('KCLI00000001');
  const got = await cli(['run', sealed('print(1)')], { signal: AbortSignal.abort() });
  assert.equal(got.status, EXIT.interrupted);
  assert.match(got.err, failure('ABORT_ERR', 'interrupted'));
  assert.equal(box.requests().some((r) => r.report[1] === CMD.runLua), false);
});

// Ctrl-C while connecting needs the promise layer's signal on connect().
const CANCEL = require('../lib/promises.js').KestrinAbortError !== undefined ? false
  : 'waits for the promise layer\'s { signal } on connect() (branch p-cancel)';

test('Ctrl-C while connecting to a box that does not answer: 130, the box let go', { skip: CANCEL }, async () => {
  const box = plug('KCLI00000001');
  box.fault({ stallCommand: -1, stallCount: 1e6 });
  const controller = new AbortController();
  const running = cli(['info', 'KCLI00000001'], { signal: controller.signal });
  assert.ok(await requestSeen(box, CMD.status), 'connecting');
  controller.abort();
  const got = await running;
  assert.equal(got.status, EXIT.interrupted, got.err);
  assert.match(got.err, failure('ABORT_ERR', 'interrupted'));
  box.clearFaults();
  assert.equal((await cli(['info', 'KCLI00000001'])).status, 0, 'the box is free again');
});

test('stop', async (t) => {
  await runCases(t, [
    { name: 'stops the script of the only box', status: 0, out: 'KCLI00000001: stopped\n',
      setup: () => { plug('KCLI00000001').startScript('while true do end'); return ['stop']; } },
    { name: '--json', status: 0, out: '{"serial":"KCLI00000001","stopped":true}\n',
      setup: () => { plug('KCLI00000001'); return ['stop', 'KCLI00000001', '--json']; } },
    { name: 'no such box', status: EXIT.noBox, setup: () => ['stop', 'KCLI00000009'], err: failure('ENOTFOUND') },
  ]);
  const box = plug('KCLI00000001');
  box.startScript('while true do end');
  assert.equal((await cli(['stop'])).status, 0);
  assert.equal(box.state().scriptRunning, false);
});

// Update images sealed under KEY, in files.
const firmware = sim.image({ version: 13, size: 5000 });
const bootLoader = sim.image({ version: 5, size: 3000 });
const firmwareFile = file('fw.env', sim.seal(KEY, firmware));
const bootLoaderFile = file('bl.env', sim.seal(KEY, bootLoader));
const FIRMWARE = ['--firmware', firmwareFile, '--firmware-size', String(firmware.length), '--firmware-version', '13'];
const BOOTLOADER = ['--bootloader', bootLoaderFile, '--bootloader-size', String(bootLoader.length),
  '--bootloader-version', '5'];

test('update', async (t) => {
  const fast = { rebootMs: 20, flashMs: 1 };
  const summaryOf = (text) => text.trim().split('\n').map((line) => JSON.parse(line)).filter((o) => o.result).map(untimedObject);
  await runCases(t, [
    { name: 'the only box, both images: a line of its result', status: 0,
      setup: () => { plug('KCLI00000001', fast); return ['update', ...FIRMWARE, ...BOOTLOADER]; },
      out: results('KCLI00000001  ok  bootloader 5, firmware 13\n'), err: /^(KCLI00000001: .*\n)*$/ },
    { name: 'two boxes at once, named', status: 0,
      setup: () => { plug('KCLI00000001', fast); plug('KCLI00000002', fast); return ['update', 'KCLI00000001', 'KCLI00000002', ...FIRMWARE]; },
      out: results('KCLI00000001  ok  bootloader 3, firmware 13\nKCLI00000002  ok  bootloader 3, firmware 13\n'),
      err: /^(KCLI0000000[12]: .*\n)*$/ },
    { name: '--all --json: the summary objects', status: 0,
      setup: () => { plug('KCLI00000001', fast); plug('KCLI00000002', fast); return ['update', '--all', '--json', ...FIRMWARE]; },
      out: (text) => assert.deepEqual(summaryOf(text), [
        { box: 'KCLI00000001', result: 'ok', bootLoader: 3, firmware: 13 },
        { box: 'KCLI00000002', result: 'ok', bootLoader: 3, firmware: 13 }]) },
    { name: 'one of two fails: its line, its failure, status 1', status: EXIT.failed,
      setup: () => { plug('KCLI00000001', fast); plug('KCLI00000002', { ...fast, key: 'ee'.repeat(16) }); return ['update', '--all', ...FIRMWARE]; },
      out: (text) => assert.match(untimed(text), new RegExp('^KCLI00000001 {2}ok {2}bootloader 3, firmware 13\\n' +
        'KCLI00000002 {2}failed {2}the update ended with 20: .* \\(EUPDATE\\)\\n$')),
      err: /^kestrin: KCLI00000002: the update ended with 20: .* \(EUPDATE\)\n$/m },
    { name: 'another version than expected', status: EXIT.failed,
      setup: () => { plug('KCLI00000001', fast); return ['update', '--json', ...FIRMWARE.slice(0, 4), '--firmware-version', '14']; },
      out: (text) => assert.deepEqual(summaryOf(text).map((o) => o.code), ['EVERSION']),
      err: failure('EVERSION', 'KCLI00000001: the update ended with 200') },
    { name: '--virtual=2 --all --plain: plain images for the virtual boxes', status: 0,
      setup: () => ['--virtual=2', 'update', '--all', '--plain', '--firmware', file('fw.bin', firmware), '--firmware-version', '13'],
      out: results('KSTRVIRT0001  ok  bootloader 3, firmware 13\nKSTRVIRT0002  ok  bootloader 3, firmware 13\n'),
      err: /^(KSTRVIRT000[12]: .*\n)*$/ },
    { name: 'a box that is not there', status: EXIT.noBox, setup: () => ['update', 'KCLI00000009', ...FIRMWARE],
      out: (text) => assert.match(untimed(text), new RegExp('^KCLI00000009 {2}failed {2}.*\\(ENOTFOUND\\)\\n$')), err: failure('ENOTFOUND') },
    { name: 'no image', setup: () => ['update'], status: EXIT.usage, err: failure('EUSAGE', 'update needs --firmware FILE') },
    { name: 'an image without its size: the envelope gives it', status: 0,
      setup: () => { plug('KCLI00000001', fast); return ['update', '--firmware', firmwareFile, '--firmware-version', '13']; },
      out: results('KCLI00000001  ok  bootloader 3, firmware 13\n'), err: /^(KCLI00000001: .*\n)*$/ },
    { name: 'a size without its image', setup: () => ['update', ...FIRMWARE, '--bootloader-size', '5'], status: EXIT.usage,
      err: failure('EUSAGE', '--bootloader-size and --bootloader-version go with --bootloader FILE') },
    { name: 'serials and --all', setup: () => ['update', 'KCLI00000001', '--all', ...FIRMWARE], status: EXIT.usage,
      err: failure('EUSAGE', 'serials or --all') },
    { name: 'a size that is no number', setup: () => ['update', '--firmware', firmwareFile, '--firmware-size', '5k'],
      status: EXIT.usage, err: failure('EUSAGE', '--firmware-size takes a whole number') },
    { name: '--plain without virtual boxes', setup: () => ['update', '--plain', '--firmware', firmwareFile],
      status: EXIT.usage, err: failure('EUSAGE', '--plain needs virtual boxes') },
    { name: '--all without boxes', setup: () => ['update', '--all', ...FIRMWARE], status: EXIT.noBox,
      err: failure('ENOTFOUND', 'no box is plugged in') },
  ]);
});

test('Ctrl-C during an update: it says so and waits for the end', async () => {
  const box = plug('KCLI00000001', { rebootMs: 20, flashMs: 1 });
  const controller = new AbortController();
  const updating = cli(['update', ...FIRMWARE], { signal: controller.signal });
  assert.ok(await requestSeen(box, CMD.piece), 'the transfer has begun');
  controller.abort();
  const got = await updating;
  assert.equal(got.status, 0, got.err);
  assert.match(got.err, /^kestrin: Ctrl-C: an update that has begun runs to its end .*; waiting for it/m);
  assert.equal(untimed(got.out), 'KCLI00000001  ok  bootloader 3, firmware 13\n');
  assert.equal(box.state().firmwareVersion, 13);
});

test('update progress: --json objects, bars on a terminal, a line per phase off one', async (t) => {
  const fast = { rebootMs: 20, flashMs: 1 };
  await t.test('--json: per box, writing up to 100 for each step, before its summary', async () => {
    plug('KCLI00000001', fast);
    plug('KCLI00000002', fast);
    const got = await cli(['update', '--all', '--json', ...FIRMWARE, ...BOOTLOADER]);
    assert.equal(got.status, 0, got.err);
    const objects = got.out.trim().split('\n').map((line) => JSON.parse(line));
    for (const serial of ['KCLI00000001', 'KCLI00000002']) {
      const mine = objects.filter((o) => o.box === serial);
      assert.deepEqual(untimedObject(mine.at(-1)), { box: serial, result: 'ok', bootLoader: 5, firmware: 13 });
      const progress = mine.slice(0, -1);
      assert.ok(progress.every((o) => Object.keys(o).join() === 'box,step,phase,block,blocks,percent'));
      for (const step of ['bootloader', 'firmware']) {
        const writing = progress.filter((o) => o.step === step && o.phase === 'writing');
        assert.ok(writing.length > 0, `${serial} ${step} writing`);
        assert.equal(writing.at(-1).percent, 100);
        assert.deepEqual(writing.map((o) => o.percent), [...writing.map((o) => o.percent)].sort((a, b) => a - b));
      }
    }
  });
  await t.test('bars on a terminal (stderr), the summary on stdout', async () => {
    plug('KCLI00000001', fast);
    const got = await cli(['update', ...FIRMWARE], { tty: true });
    assert.equal(got.status, 0, got.err);
    // Redrawn in place (at most every 80 ms, the last state always): a full bar at the end.
    const frames = got.err.split('\x1b[1F');
    assert.ok(frames.length > 2, 'redrawn in place');
    assert.match(frames.at(-1), /KCLI00000001 {2}firmware +\[#{10,}\] 100% {2}done\n$/);
    assert.match(got.err, /KCLI00000001 {2}firmware +\[-+\] +0% {2}switching/);
    assert.equal(untimed(got.out), 'KCLI00000001  \x1b[32mok\x1b[0m  bootloader 3, firmware 13\n');
  });
  await t.test('off a terminal, or with NO_COLOR: a line per phase, no bar', async () => {
    for (const options of [{}, { tty: true, env: { NO_COLOR: '1' } }]) {
      plug('KCLI00000001', fast);
      const got = await cli(['update', ...FIRMWARE], options);
      assert.equal(got.status, 0, got.err);
      assert.ok(!got.err.includes('\x1b') && !got.err.includes('[#'), got.err);
      assert.match(got.err, /^KCLI00000001: firmware: switching into the bootloader$/m);
      assert.match(got.err, /^KCLI00000001: firmware: written \(3 blocks\)$/m);
      sim.reset();
    }
  });
});

test('watch: attach and detach until Ctrl-C', async (t) => {
  for (const json of [false, true]) {
    await t.test(json ? '--json' : 'plain', async () => {
      const controller = new AbortController();
      const stdout = sink();
      const stderr = sink();
      const watching = main(['watch', ...(json ? ['--json'] : [])], { stdout, stderr, env: {}, signal: controller.signal });
      // Plugged once the watch is under way: the command has made its
      // iterator when it writes its note (with --json, before its first await).
      await waitUntil(() => json || stderr.text.includes('watching'));
      const box = plug('KCLI00000001');
      await waitUntil(() => stdout.text.includes('attach'));
      box.unplug();
      await waitUntil(() => stdout.text.includes('detach'));
      controller.abort();
      // Ctrl-C is how watching ends: done, and no failure line.
      assert.equal(await watching, EXIT.ok);
      assert.equal(stderr.text, json ? '' : 'watching for boxes plugged in and out; Ctrl-C ends\n');
      const lines = stdout.text.trim().split('\n');
      if (json) {
        assert.deepEqual(lines.map((line) => JSON.parse(line)).map((e) => [e.type, e.serial, e.boxType, e.path]),
          [['attach', 'KCLI00000001', 2, box.path], ['detach', 'KCLI00000001', 2, box.path]]);
      } else {
        assert.deepEqual(lines, [`attach  KCLI00000001  type 2  ${box.path}`, `detach  KCLI00000001  type 2  ${box.path}`]);
      }
    });
  }
});

async function waitUntil(condition, ms = 10000) {
  const end = Date.now() + ms;
  while (!condition()) {
    assert.ok(Date.now() < end, 'waited in vain');
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

test('help, --version and usage errors', async (t) => {
  await runCases(t, [
    { name: 'help: the commands and the exit statuses', setup: () => ['help'], status: 0,
      out: (text) => {
        for (const command of ['list', 'info', 'run', 'stop', 'update', 'watch', 'help']) {
          assert.match(text, new RegExp(`^  kestrin ${command}`, 'm'));
        }
        for (const status of Object.values(EXIT)) assert.match(text, new RegExp(`^  ${status} +\\S`, 'm'));
      } },
    { name: 'help run', setup: () => ['help', 'run'], status: 0, out: /^Usage: kestrin run \[SERIAL\] FILE .*Ctrl-C stops the script/s },
    { name: 'run --help', setup: () => ['run', '--help'], status: 0, out: /^Usage: kestrin run /},
    { name: '--help', setup: () => ['--help'], status: 0, out: /^Usage: kestrin \[--virtual\[=N\]\] COMMAND/ },
    { name: 'help of no such command', setup: () => ['help', 'flash'], status: EXIT.usage, err: failure('EUSAGE', 'no command "flash"') },
    { name: '--version', setup: () => ['--version'], status: 0, out: `kestrin ${require('../package.json').version}\n` },
    { name: 'no command: the overview on stderr', setup: () => [], status: EXIT.usage, err: /^Usage: kestrin /},
    { name: 'no such command', setup: () => ['flash'], status: EXIT.usage, err: failure('EUSAGE', 'no command "flash"; the commands are list, info') },
    { name: 'an unknown global option', setup: () => ['--verbose', 'list'], status: EXIT.usage, err: failure('EUSAGE', "Unknown option '--verbose'") },
    { name: '--virtual=0', setup: () => ['--virtual=0', 'list'], status: EXIT.usage, err: failure('EUSAGE', '--virtual takes a number of boxes from 1 to 64') },
  ]);
});

test('--virtual plugs boxes for the command only', async () => {
  const got = await cli(['--virtual=3', 'list', '--json']);
  assert.equal(got.status, 0);
  assert.deepEqual(got.out.trim().split('\n').map((line) => JSON.parse(line).serial),
    ['KSTRVIRT0001', 'KSTRVIRT0002', 'KSTRVIRT0003']);
  assert.equal((await cli(['list', '--json'])).out, '', 'unplugged afterwards');
  // after the command: also --virtual given after it
  assert.match((await cli(['info', '--virtual'])).out, /^serial +KSTRVIRT0001$/m);
});

test('colour only on a terminal and without NO_COLOR', async (t) => {
  for (const [tty, env, coloured] of [[true, {}, true], [true, { NO_COLOR: '1' }, false], [false, {}, false],
    [true, { NO_COLOR: '' }, true]]) {
    await t.test(`tty ${tty}, ${JSON.stringify(env)}`, async () => {
      const got = await cli(['info', 'KCLI00000009'], { tty, env });
      assert.equal(got.status, EXIT.noBox);
      assert.equal(got.err.includes('\x1b['), coloured);
      assert.match(got.err.replaceAll('\x1b[31m', '').replaceAll('\x1b[0m', ''), failure('ENOTFOUND'));
    });
  }
});

test('main refuses arguments that are not texts, and rejects nothing', async () => {
  const got = await cli([1, 2]);
  assert.equal(got.status, EXIT.usage);
  assert.match(got.err, failure('EUSAGE', 'main takes an array of argument texts'));
});

test('the commands README and docs/cli.md show run as written', async (t) => {
  const files = { 'procedure.env': sealed('print("procedure")'), 'hello.lua': file('hello.lua', 'print("hello")') };
  for (const doc of ['README.md', 'docs/cli.md']) {
    const text = fs.readFileSync(path.join(root, doc), 'utf8');
    const lines = [...text.matchAll(/^npx kestrin (.*?)(?:\s+#.*)?$/gm)].map((match) => match[1]);
    assert.ok(lines.length >= 3, `${doc}: ${lines.length} commands`);
    for (const line of lines) {
      await t.test(`${doc}: kestrin ${line}`, async () => {
        const argv = line.split(/\s+/).map((arg) => files[arg] ?? arg);
        if (!argv.some((arg) => arg.startsWith('--virtual'))) plug('KCLI00000001');
        const got = await cli(argv);
        assert.equal(got.status, 0, got.err);
        assert.notEqual(got.out, '');
        sim.reset();
      });
    }
  }
});

// ---- The bin, once, as a process of its own ----

test('bin/kestrin: exit status, the streams, Ctrl-C stops the live script and exits 130', async () => {
  const lua = file('endless.lua', 'print("started") while true do print("tick") sleep(50) end\n');
  const child = spawn(process.execPath, [path.join(root, 'bin', 'kestrin'), '--virtual', 'run', '--plain', '--live', lua],
    { env: { ...process.env, NO_COLOR: '1' } });
  let out = '';
  let err = '';
  child.stderr.on('data', (data) => { err += data; });
  const interrupted = new Promise((resolve) => {
    child.stdout.on('data', (data) => {
      out += data;
      if (out.includes('tick\n') && !child.sent) {
        child.sent = true;
        child.kill('SIGINT');
      }
    });
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  assert.deepEqual(await interrupted, { code: 130, signal: null });
  assert.match(out, /^started\n(tick\n)+$/);
  assert.equal(err, 'kestrin: interrupted: the script on the box was stopped (ABORT_ERR)\n');
});

// Ctrl-C while the command waits for its input: a FIFO no program writes to,
// a pipe whose writer never writes (sleep 100 | kestrin run -). The signal
// goes once the child's event loop watches that input (an epoll set of the
// child lists it): bin/kestrin has taken SIGINT over by then, and the wait
// is one Ctrl-C can end.
function watched(pid, target) {
  const fds = `/proc/${pid}/fd`;
  try {
    const want = typeof target === 'number' ? fs.readlinkSync(`${fds}/${target}`) : target;
    for (const fd of fs.readdirSync(fds)) {
      if (fs.readlinkSync(`${fds}/${fd}`) !== 'anon_inode:[eventpoll]') continue;
      const info = fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
      for (const [, watchedFd] of info.matchAll(/^tfd:\s+(\d+)/gm)) {
        if (fs.readlinkSync(`${fds}/${watchedFd}`) === want) return true;
      }
    }
  } catch {
    // A descriptor closed while looking: look again.
  }
  return false;
}

test('bin/kestrin: Ctrl-C ends a read that waits for its writer: 130', { timeout: 60000 }, async (t) => {
  const fifo = path.join(dir, 'no writer.fifo');
  require('node:child_process').execFileSync('mkfifo', [fifo]);
  const cases = [
    { name: 'a FIFO without a writer', args: ['run', fifo], input: fifo },
    { name: 'standard input that never comes', args: ['run', '-'], input: 0 },
    { name: 'a key file that is a FIFO without a writer', args: ['run', sealed('print(1)'), '--key-file', fifo], input: fifo },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const child = spawn(process.execPath, [path.join(root, 'bin', 'kestrin'), '--virtual', ...c.args],
        { env: { ...process.env, NO_COLOR: '1' } });
      // Standard input's writer stays open and silent: the command waits.
      let err = '';
      child.stderr.on('data', (data) => { err += data; });
      const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      while (!watched(child.pid, c.input)) await sleep(5);
      child.kill('SIGINT');
      assert.deepEqual(await exited, { code: EXIT.interrupted, signal: null }, err);
      assert.match(err, /^kestrin: interrupted[^\n]* \(ABORT_ERR\)\n$/);
      child.stdin.end();
    });
  }
});
