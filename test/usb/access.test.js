'use strict';
// Who may open a box: the project's udev rules give the box's node to group
// plugdev, and a box one process holds is free for the next once it lets go.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { waitFor, ROOT } = require('./gadget');
const { listedBox } = require('./helpers');

const SERIAL = 'USBACCESS001';
const NOBODY = ['--reuid=65534', '--regid=65534'];

// child.js and what it loads (the package's entry, and the addon that entry
// picks, in the place it looks first), copied into a folder every user may
// read: the checkout may live where the unprivileged user cannot enter (a
// home of mode 0700, a folder made by mktemp -d). Returns child.js's path
// there.
function readableChild(t) {
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-child-'));
  t.after(() => fs.rmSync(stage, { recursive: true, force: true }));
  const built = path.join(ROOT, 'build', 'Release', 'kestrin.node');
  const addon = fs.existsSync(built) ? built : require('node-gyp-build').path(ROOT);
  fs.cpSync(path.join(ROOT, 'lib'), path.join(stage, 'lib'), { recursive: true });
  for (const [from, to] of [
    [path.join(ROOT, 'package.json'), 'package.json'],
    [addon, 'build/Release/kestrin.node'],
    [path.join(__dirname, 'child.js'), 'test/usb/child.js'],
  ]) {
    fs.mkdirSync(path.dirname(path.join(stage, to)), { recursive: true });
    fs.copyFileSync(from, path.join(stage, to));
  }
  const open = (dir) => {
    fs.chmodSync(dir, 0o755);
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const at = path.join(dir, entry.name);
      if (entry.isDirectory()) open(at);
      else fs.chmodSync(at, 0o644);
    }
  };
  open(stage);
  return path.join(stage, 'test', 'usb', 'child.js');
}

// Runs child.js (optionally through setpriv) and returns its report.
function child(script, setprivArgs, ...args) {
  const cmd = setprivArgs ? 'setpriv' : process.execPath;
  const argv = setprivArgs ? [...setprivArgs, process.execPath, script, ...args] : [script, ...args];
  return JSON.parse(execFileSync(cmd, argv, { encoding: 'utf8', timeout: 60000 }));
}

// The box's node under /dev/bus/usb, found through sysfs by its serial.
function usbNode(serial) {
  for (const d of fs.readdirSync('/sys/bus/usb/devices')) {
    const dir = path.join('/sys/bus/usb/devices', d);
    try {
      if (fs.readFileSync(path.join(dir, 'serial'), 'utf8').trim() !== serial) continue;
      const bus = Number(fs.readFileSync(path.join(dir, 'busnum'), 'utf8'));
      const dev = Number(fs.readFileSync(path.join(dir, 'devnum'), 'utf8'));
      return `/dev/bus/usb/${String(bus).padStart(3, '0')}/${String(dev).padStart(3, '0')}`;
    } catch {
      // not a device folder with a serial
    }
  }
  return null;
}

test('access to a box on the real USB stack', async (t) => {
  const { k } = await listedBox(t, { udc: 0, serial: SERIAL });
  const script = readableChild(t);

  await t.test("udev's rule gives the node to plugdev, mode 0660", async () => {
    const node = await waitFor(() => usbNode(SERIAL), 10000, 'the box in sysfs');
    const st = await waitFor(() => {
      const s = fs.statSync(node);
      return s.gid === 46 ? s : null;
    }, 10000, `${node} given to plugdev`);
    assert.equal(st.mode & 0o777, 0o660, `${node} mode ${(st.mode & 0o777).toString(8)}`);
    assert.equal(st.uid, 0);
  });

  await t.test('an unprivileged user in plugdev opens the box and talks to it', () => {
    const r = child(script, [...NOBODY, '--groups=46'], SERIAL);
    assert.deepEqual([r.uid, r.groups.includes(46)], [65534, true]);
    assert.equal(r.connect, 0);
    assert.equal(r.state, 200);
    assert.equal(r.list, `${SERIAL},2,0;`);
  });

  await t.test('the same user without plugdev cannot open it', (t) => {
    const r = child(script, [...NOBODY, '--clear-groups'], SERIAL);
    t.diagnostic(`without plugdev: ${JSON.stringify(r)}`);
    assert.deepEqual([r.uid, r.groups.includes(46)], [65534, false]);
    // hidapi cannot read the serial of a box it may not open: the box is not
    // listed, and a search that matches nothing met a box without a serial.
    assert.deepEqual([r.list, r.connect, r.state], ['', 1, 37]);
    // It is not silently connected to anything: the box is still free for plugdev.
    assert.equal(child(script, [...NOBODY, '--groups=46'], SERIAL).connect, 0);
  });

  await t.test('close releases the box for another process', () => {
    assert.equal(k.connectBox(SERIAL), 0);
    const held = child(script, null, SERIAL);
    assert.equal(held.connect, 2, 'held by this process');
    assert.equal(held.list, `${SERIAL},2,1;`);
    assert.equal(k.close(), true);
    const free = child(script, null, SERIAL);
    assert.equal(free.connect, 0);
    assert.equal(free.list, `${SERIAL},2,0;`);
  });

  await t.test('a process that ends (even killed) releases the box', async () => {
    const holder = spawn(process.execPath, [script, SERIAL, '60000'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const first = await new Promise((resolve) => readline.createInterface({ input: holder.stdout }).once('line', resolve));
    assert.equal(JSON.parse(first).connect, 0);
    assert.equal(k.connectBox(SERIAL), 2);
    const exited = new Promise((resolve) => holder.once('exit', resolve));
    holder.kill('SIGKILL');
    await exited;
    assert.equal(k.connectBox(SERIAL), 0);
    assert.equal(k.getState(), 200);
    assert.equal(k.close(), true);
  });
});
