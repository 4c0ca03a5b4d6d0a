'use strict';
// Virtual boxes that outlive one command: `kestrin sim start` leaves a
// process that keeps them, commands given --virtual=sim (or KESTRIN_VIRTUAL)
// reach them from anywhere, two at once on one box, until `kestrin sim stop`.
// Through main() and, for Ctrl-C, the real command.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { main, EXIT } = require('../lib/cli.js');
const { sink, cli: run } = require('./cli_helpers');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin sim ø '));
const env = { KESTRIN_SIM_DIR: path.join(dir, 'run') };
const BIN = path.join(__dirname, '..', 'bin', 'kestrin');


const cli = (argv, { signal, extra = {} } = {}) => run(argv, { env: { ...env, ...extra }, signal });

// Resolves once `sink` holds `pattern` (its writes are the clock; no sleep decides).
function until(stream, pattern) {
  return new Promise((resolve) => {
    const write = stream.write.bind(stream);
    stream.write = (chunk) => {
      const result = write(chunk);
      if (pattern.test(stream.text)) resolve();
      return result;
    };
    if (pattern.test(stream.text)) resolve();
  });
}

test.after(async () => {
  await cli(['sim', 'stop']);
  fs.rmSync(dir, { recursive: true, force: true });
});

const serials = (text) => text.split('\n').slice(1).filter(Boolean).map((line) => line.split(/\s+/)[0]);

test('virtual boxes kept between commands, until stop', async () => {
  let got = await cli(['sim', 'list']);
  assert.equal(got.status, EXIT.failed);
  assert.match(got.err, /^kestrin: no virtual boxes are kept for this user: `kestrin sim start` starts them \(ENOSIM\)\n$/);
  got = await cli(['sim', 'start', '--boxes', '2']);
  assert.equal(got.status, 0, got.err);
  assert.equal(got.out, 'KSTRVIRT0001  plugged\nKSTRVIRT0002  plugged\n');
  assert.match(got.err, /kept by process \d+: give commands --virtual=sim/);
  assert.equal((fs.statSync(env.KESTRIN_SIM_DIR).mode & 0o777), 0o700);
  // Started again: the same boxes, kept.
  got = await cli(['sim', 'start']);
  assert.equal(got.status, 0);
  assert.match(got.err, /kept already/);

  assert.deepEqual(serials((await cli(['--virtual=sim', 'list'])).out), ['KSTRVIRT0001', 'KSTRVIRT0002']);
  assert.equal((await cli(['sim', 'unplug', 'KSTRVIRT0002'])).out, 'KSTRVIRT0002  unplugged\n');
  assert.deepEqual(serials((await cli(['list'], { extra: { KESTRIN_VIRTUAL: 'sim' } })).out), ['KSTRVIRT0001']);
  // What a command changes stays: an update, read back by the next command.
  const image = path.join(dir, 'fw 13.bin');
  fs.writeFileSync(image, require('../sim').image({ version: 13, size: 4096 }));
  got = await cli(['--virtual=sim', 'update', '--plain', '--firmware', path.relative(process.cwd(), image)]);
  assert.equal(got.status, 0, got.err);
  assert.match((await cli(['--virtual=sim', 'info', '--json'])).out, /"firmware":13/);
  assert.equal((await cli(['sim', 'plug', 'KSTRVIRT0002'])).out, 'KSTRVIRT0002  plugged\n');
  assert.match((await cli(['--virtual=sim', 'info', 'KSTRVIRT0002', '--json'])).out, /"firmware":12/);
  assert.equal((await cli(['sim', 'plug'])).out, 'KSTRVIRT0003  plugged\n');
  assert.deepEqual((await cli(['sim', 'list', '--json'])).out.trim().split('\n').map((l) => JSON.parse(l)),
    ['KSTRVIRT0001', 'KSTRVIRT0002', 'KSTRVIRT0003'].map((serial) => ({ serial, plugged: true })));

  for (const [argv, status, err] of [
    [['sim', 'unplug', 'KSTRVIRT0009'], EXIT.noBox, /no virtual box "KSTRVIRT0009" is plugged in \(plugged: KSTRVIRT0001, KSTRVIRT0002, KSTRVIRT0003\)/],
    [['sim', 'plug', 'KSTRVIRT0001'], EXIT.usage, /KSTRVIRT0001 is plugged in already/],
    [['sim', 'unplug'], EXIT.usage, /sim unplug takes a SERIAL/],
    [['sim', 'halt'], EXIT.usage, /sim takes start, stop, list, plug or unplug, not "halt"/],
    [['sim', 'list', '--boxes', '3'], EXIT.usage, /--boxes goes with sim start/],
    [['--virtual=sim', 'info', 'KSTRVIRT0009'], EXIT.noBox, /\(ENOTFOUND\)\n$/],
  ]) {
    got = await cli(argv);
    assert.equal(got.status, status, `${argv.join(' ')}: ${got.err}`);
    assert.match(got.err, err);
  }

  got = await cli(['sim', 'stop']);
  assert.equal(got.status, 0);
  assert.match(got.err, /the virtual boxes are gone/);
  got = await cli(['--virtual=sim', 'list']);
  assert.equal(got.status, EXIT.failed);
  assert.match(got.err, /\(ENOSIM\)\n$/);
});

test('two shells on one box: the second finds it held; Ctrl-C in the first stops its script', async () => {
  assert.equal((await cli(['sim', 'start'])).status, 0);
  const script = path.join(dir, 'ticks.lua');
  fs.writeFileSync(script, 'for i = 1, 100000 do print("tick " .. i) sleep(20) end');
  // Ctrl-C in this shell is Ctrl-C there.
  const controller = new AbortController();
  const first = sink();
  const running = main(['--virtual=sim', 'run', '--live', '--plain', script], { stdout: first, stderr: sink(), env,
    signal: controller.signal });
  await until(first, /tick 2\n/);
  // The other shell: the box is held open by the first, as a real one would be.
  const held = await cli(['--virtual=sim', 'info']);
  assert.equal(held.status, EXIT.busy, held.err);
  assert.match(held.err, /\(EOPEN\)\n$/);
  assert.deepEqual(serials((await cli(['--virtual=sim', 'list'])).out), ['KSTRVIRT0001']);
  assert.match((await cli(['--virtual=sim', 'list'])).out, /KSTRVIRT0001 +2 +yes/);
  controller.abort();
  assert.equal(await running, EXIT.interrupted);
  assert.match((await cli(['--virtual=sim', 'info'])).out, /state +idle in its firmware/);
  assert.equal((await cli(['sim', 'stop'])).status, 0);
});

test('bin/kestrin: Ctrl-C on a command the kept boxes run: 130, the script stopped', async () => {
  assert.equal((await cli(['sim', 'start'])).status, 0);
  const script = path.join(dir, 'forever.lua');
  fs.writeFileSync(script, 'while true do print("on") sleep(20) end');
  const child = spawn(process.execPath, [BIN, '--virtual=sim', 'run', '--live', '--plain', script],
    { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (chunk) => { err += chunk; });
  await new Promise((resolve) => child.stdout.on('data', (chunk) => { out += chunk; if (/on\n/.test(out)) resolve(); }));
  child.kill('SIGINT');
  const status = await new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  assert.equal(status, EXIT.interrupted, err);
  assert.match((await cli(['--virtual=sim', 'info'])).out, /state +idle in its firmware/);
  assert.equal((await cli(['sim', 'stop'])).status, 0);
});

test('a folder for the socket that others may enter is refused', async () => {
  const open = path.join(dir, 'open');
  fs.mkdirSync(open, { mode: 0o755 });
  fs.chmodSync(open, 0o755);
  const got = await cli(['sim', 'start'], { extra: { KESTRIN_SIM_DIR: open } });
  assert.equal(got.status, EXIT.failed);
  assert.match(got.err, /is not this user's own \(it must be mode 0700 .*\(ENOSIM\)\n$/);
});

test('a kept process that was killed: commands say so, start starts anew', async () => {
  const got = await cli(['sim', 'start']);
  assert.equal(got.status, 0, got.err);
  const pid = Number(got.err.match(/process (\d+)/)[1]);
  process.kill(pid, 'SIGKILL');
  await new Promise((resolve) => {
    const poll = () => { try { process.kill(pid, 0); setImmediate(poll); } catch { resolve(); } };
    poll();
  });
  const gone = await cli(['--virtual=sim', 'list']);
  assert.equal(gone.status, EXIT.failed);
  assert.match(gone.err, /no virtual boxes are kept .*\(ENOSIM\)\n$/);
  const again = await cli(['sim', 'start']);
  assert.equal(again.status, 0, again.err);
  assert.deepEqual(serials((await cli(['--virtual=sim', 'list'])).out), ['KSTRVIRT0001']);
  assert.equal((await cli(['sim', 'stop'])).status, 0);
});

test('a socket folder others may enter is not spoken to', async () => {
  const open = path.join(dir, 'open too');
  fs.mkdirSync(open);
  fs.chmodSync(open, 0o777);
  for (const argv of [['sim', 'list'], ['--virtual=sim', 'info']]) {
    const got = await cli(argv, { extra: { KESTRIN_SIM_DIR: open } });
    assert.equal(got.status, EXIT.failed);
    assert.match(got.err, /is not this user's own .*\(ENOSIM\)\n$/);
  }
});
