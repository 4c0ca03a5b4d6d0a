'use strict';
// The kestrin command on the real USB stack: list (the bin as a process),
// run --live and update --json (in-process, through main) against a box the
// gadget serves, through the system's hidapi, libusb and the kernel.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { ROOT } = require('./gadget');
const { seal, image } = require('./envelopes');
const { listedBox } = require('./helpers');

const { main } = require(`${ROOT}/lib/cli.js`);
const SERIAL = 'USBCLI000001';

function sink() {
  return { text: '', isTTY: false, write(chunk) { this.text += String(chunk); return true; } };
}

async function cli(argv) {
  const stdout = sink();
  const stderr = sink();
  const status = await main(argv, { stdout, stderr, env: {} });
  return { status, out: stdout.text, err: stderr.text };
}

test('the kestrin command on the real USB stack', async (t) => {
  const { box } = await listedBox(t, { udc: 0, serial: SERIAL, firmware: 12, bootloader: 3 });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-cli-usb-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  await t.test('kestrin list, the bin as a process', () => {
    const child = spawnSync(process.execPath, [path.join(ROOT, 'bin', 'kestrin'), 'list', '--json'],
      { encoding: 'utf8', timeout: 60000 });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stderr, '');
    // The kernel's name of the port (the guest's one dummy_hcd bus) and an openable box.
    assert.deepEqual(child.stdout.trim().split('\n').map((line) => JSON.parse(line)),
      [{ serial: SERIAL, type: 2, inUse: false, path: '1-1', permission: true }]);
  });

  await t.test('kestrin run --live prints the output as the box prints it', async () => {
    const lua = 'for i = 1, 5 do print("live " .. i) sleep(60) end';
    const file = path.join(dir, 'live.env');
    fs.writeFileSync(file, seal(box.key, lua));
    const got = await cli(['run', file, '--live', '--delay', '20']);
    assert.equal(got.status, 0, got.err);
    assert.equal(got.out, 'live 1\nlive 2\nlive 3\nlive 4\nlive 5\n');
    assert.equal(got.err, '');
  });

  await t.test('kestrin update --json across the real re-enumeration', async () => {
    const fw = image(13, 24 * 1024);
    const file = path.join(dir, 'fw.env');
    fs.writeFileSync(file, seal(box.key, fw));
    const got = await cli(['update', SERIAL, '--json', '--firmware', file, '--firmware-size', String(fw.length),
      '--firmware-version', '13']);
    assert.equal(got.status, 0, got.err);
    const objects = got.out.trim().split('\n').map((line) => JSON.parse(line));
    const { ms, ...result } = objects.at(-1);
    assert.deepEqual(result, { box: SERIAL, result: 'ok', bootLoader: 3, firmware: 13, attempts: 1 });
    assert.ok(Number.isInteger(ms) && ms > 0, `ms: ${ms}`);
    const writing = objects.filter((o) => o.phase === 'writing');
    assert.ok(writing.length > 0, 'progress objects');
    assert.deepEqual(Object.keys(writing[0]), ['box', 'step', 'phase', 'block', 'blocks', 'percent']);
    assert.equal(writing.at(-1).percent, 100);
    assert.equal((await box.state()).firmwareVersion, 13);
  });
});
