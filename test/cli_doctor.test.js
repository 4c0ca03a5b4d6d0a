'use strict';
// What stands between this user and the boxes, against a fixture of the
// system's files (KESTRIN_SYSTEM_ROOT): list names the boxes the kernel sees
// and the listing leaves out, doctor each finding with its fix.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sim } = require('./helpers');
const { cli: run } = require('./cli_helpers');

const cli = (argv, env) => run(argv, { env });

const KEY = '00112233445566778899aabbccddeeff';
const RULES = fs.readFileSync(path.join(__dirname, '..', 'udev', '70-kestrin.rules'), 'utf8');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin doctor ü '));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
test.afterEach(() => sim.reset());


let roots = 0;
// A system: `boxes` in the kernel's list ({ port, serial }), the rules
// installed (text or null), this process's user and groups, /etc/group,
// the libraries there, processes holding device nodes ({ pid, comm, node }).
function system({ boxes = [], rules = RULES, uid = 1000, groups = [1000], group = 'plugdev:x:46:ana',
  libraries = ['libhidapi-libusb.so.0', 'libudev.so.1'], holders = [] } = {}) {
  roots += 1;
  const root = path.join(dir, `root${roots}`);
  const write = (file, text) => {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  };
  boxes.forEach((box, i) => {
    const device = `sys/bus/usb/devices/${box.port}`;
    for (const [name, text] of Object.entries({ idVendor: '0483', idProduct: '5750', busnum: '1', devnum: String(4 + i),
      ...(box.serial === undefined ? {} : { serial: box.serial }) })) write(`${device}/${name}`, `${text}\n`);
    write(`dev/bus/usb/001/00${4 + i}`, '');
  });
  write('sys/bus/usb/devices/usb1/idVendor', '1d6b\n');   // the root hub: no box
  if (rules !== null) write('etc/udev/rules.d/70-kestrin.rules', rules);
  write('proc/self/status', `Name:\tnode\nUid:\t${uid}\t${uid}\t${uid}\t${uid}\nGroups:\t${groups.join(' ')}\n`);
  write('etc/passwd', `root:x:0:0::/root:/bin/sh\nana:x:1000:1000::/home/ana:/bin/sh\n`);
  write('etc/group', `root:x:0:\n${group}\n`);
  const triplet = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu' }[process.arch];
  for (const library of libraries) write(`usr/lib/${triplet}/${library}`, '');
  for (const holder of holders) {
    write(`proc/${holder.pid}/comm`, `${holder.comm}\n`);
    fs.mkdirSync(path.join(root, `proc/${holder.pid}/fd`), { recursive: true });
    fs.symlinkSync(holder.node, path.join(root, `proc/${holder.pid}/fd/7`));
  }
  return { KESTRIN_SYSTEM_ROOT: root };
}

const plug = (serial) => sim.plug({ serial, key: KEY, firmwareVersion: 12, bootLoaderVersion: 3 });

test('list names a box the kernel sees that this user may not open, and what to do', async () => {
  plug('KCLI00000001');
  const env = system({ boxes: [{ port: '1-1', serial: 'KCLI00000001' }, { port: '1-2', serial: 'KCLI00000002' }] });
  const got = await cli(['list'], env);
  assert.equal(got.status, 0);
  assert.equal(got.out, 'SERIAL        TYPE  IN USE         PATH\n' +
    'KCLI00000001  2     no             1-1\n' +
    'KCLI00000002  2     no permission  1-2\n');
  assert.match(got.err, /^kestrin: a box marked "no permission" .*`kestrin doctor` tells what to fix/);
  const json = (await cli(['list', '--json'], env)).out.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(json, [
    { serial: 'KCLI00000001', type: 2, inUse: false, path: '1-1', permission: true },
    { serial: 'KCLI00000002', type: 2, inUse: null, path: '1-2', permission: false },
  ]);
  // The listing's 12 characters of a longer serial are the same box.
  const long = system({ boxes: [{ port: '3-1', serial: 'KCLI000000011234' }] });
  assert.match((await cli(['list'], long)).out, /^KCLI00000001 +2 +no +3-1\n$/m);
});

test('doctor: each finding with its fix, --json too', async (t) => {
  const fix = (text) => new RegExp(`\\n {5}fix: ${text}`);
  const cases = [
    { name: 'all well', status: 0, system: { boxes: [{ port: '1-1', serial: 'KCLI00000001' }], groups: [1000, 46] },
      plug: ['KCLI00000001'],
      out: [/^ok {3}udev rules: \/etc\/udev\/rules.d\/70-kestrin.rules is current\n/, /ok {3}group: ana is in plugdev\n/,
        /ok {3}libraries: libhidapi-libusb.so.0 \(hidapi\) is \/usr\/lib\/.*\n/, /ok {3}boxes: the kernel sees 1 box, the listing gives 1\n/],
      no: /FIX/ },
    { name: 'no rules', status: 1, system: { rules: null },
      out: [/FIX {2}udev rules: no 70-kestrin.rules installed/, fix('sudo cp .*udev\\/70-kestrin.rules.* /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger')] },
    { name: 'rules outdated', status: 1, system: { rules: RULES.replace('a0e8', 'a0e9') },
      out: [/FIX {2}udev rules: \/etc\/udev\/rules.d\/70-kestrin.rules differs/, fix('sudo cp ')] },
    { name: 'the rules with other comments are current', status: 0, system: { rules: `# ours\n${RULES}`, groups: [46] },
      out: [/ok {3}udev rules: .* is current/] },
    { name: 'not in the group', status: 1, system: { group: 'plugdev:x:46:' },
      out: [/FIX {2}group: ana is not in plugdev/, fix('sudo usermod -aG plugdev ana, then log in again')] },
    { name: 'added to the group, this session older', status: 1, system: { group: 'plugdev:x:46:bo,ana' },
      out: [/FIX {2}group: ana was added to plugdev, but this session started before/, fix('log out and in again')] },
    { name: 'no such group', status: 1, system: { group: 'users:x:100:' }, out: [fix('sudo groupadd plugdev')] },
    { name: 'root', status: 0, system: { uid: 0, groups: [0] }, out: [/ok {3}group: root may open every box/] },
    { name: 'no hidapi, no udev library', status: 1, system: { libraries: [], groups: [46] },
      out: [/FIX {2}libraries: libhidapi-libusb.so.0 \(hidapi\) is not installed/, fix('sudo apt-get install libhidapi-libusb0'),
        fix('sudo apt-get install libudev1')] },
    { name: 'a box the kernel sees, not listed', status: 1, system: { boxes: [{ port: '1-4', serial: 'KCLI00000007' }], groups: [46] },
      out: [/ok {3}boxes: the kernel sees 1 box, the listing gives 0\n/,
        /FIX {2}boxes: KCLI00000007 at 1-4 is seen by the kernel, but this user may not open \/dev\/bus\/usb\/001\/004 \(mode 0\d{3}, owner \d+, group \d+\)/,
        fix('the udev rules and group above')] },
    { name: 'a box held by another process, named', status: 1, plug: ['KCLI00000001'], held: 'KCLI00000001',
      system: { boxes: [{ port: '1-1', serial: 'KCLI00000001' }], groups: [46], holders: [{ pid: 4321, comm: 'flasher', node: '/dev/bus/usb/001/004' }] },
      out: [/FIX {2}boxes: KCLI00000001 at 1-1 is held open by process 4321 \(flasher\)/, fix('end or close process 4321 \\(flasher\\)')] },
    { name: 'held, by no process this user sees', status: 1, plug: ['KCLI00000001'], held: 'KCLI00000001',
      system: { boxes: [{ port: '1-1', serial: 'KCLI00000001' }], groups: [46] },
      out: [/held open by another program/, fix('close the program that uses it \\(fuser /dev/bus/usb/001/004 names it\\)')] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      for (const serial of c.plug ?? []) {
        const box = plug(serial);
        if (serial === c.held) box.setOpenable(false);
      }
      const env = system(c.system);
      const got = await cli(['doctor'], env);
      assert.equal(got.status, c.status, got.out + got.err);
      for (const want of c.out) assert.match(got.out, want);
      if (c.no) assert.doesNotMatch(got.out, c.no);
      const findings = (await cli(['doctor', '--json'], env)).out.trim().split('\n').map((line) => JSON.parse(line));
      assert.equal(findings.every((f) => f.ok), c.status === 0);
      for (const f of findings) {
        assert.deepEqual(Object.keys(f).sort(), (f.ok ? ['check', 'finding', 'ok'] : ['check', 'finding', 'fix', 'ok']));
      }
      sim.reset();
    });
  }
});
