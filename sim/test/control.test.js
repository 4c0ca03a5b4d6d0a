'use strict';
// The virtual box's JavaScript control face.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const sim = require('..');

const ROOT = path.join(__dirname, '..', '..');

function report(command, fill = {}) {
  const r = Buffer.alloc(64);
  r[0] = 1;
  r[1] = command;
  for (const [at, value] of Object.entries(fill)) r[Number(at)] = value;
  return r;
}

// One exchange over a bare handle: the answer, or null when none came.
function exchange(handle, out, timeoutMs = 500) {
  assert.equal(handle.write(out), 64);
  const answer = handle.read(timeoutMs);
  return answer && answer.length === 64 ? answer : null;
}

test.beforeEach(() => sim.reset());
test.after(() => sim.reset());

test('plug options shape the box', () => {
  const key = Buffer.from('00112233445566778899aabbccddeeff', 'hex');
  const box = sim.plug({
    serial: 'SER000000042', key, program: 'bootloader', bootMode: true,
    firmwareVersion: 40, bootLoaderVersion: 7, vendorId: 0x16d0, productId: 0x0b1a,
  });
  assert.deepEqual(box.key, key);
  assert.equal(box.serial, 'SER000000042');
  const s = box.state();
  assert.equal(s.program, 'bootloader');
  assert.equal(s.bootMode, true);
  assert.equal(s.firmwareVersion, 40);
  assert.equal(s.bootLoaderVersion, 7);
  assert.equal(s.present, true);
  assert.equal(s.busy, false);
  assert.equal(s.firmwareArea.length, 512 * 1024);
  assert.equal(s.bootLoaderArea.length, 512 * 1024);

  const h = sim.rawOpen(box.path);
  const st = exchange(h, report(27));
  assert.deepEqual([st[1], st[5], st[6], st[8]], [10, 2, 7, 40]);
  assert.deepEqual(exchange(h, report(35)).subarray(14, 30), key);
  h.close();

  assert.deepEqual(sim.plug({ key: 'ffeeddccbbaa99887766554433221100' }).key,
    Buffer.from('ffeeddccbbaa99887766554433221100', 'hex'));
  const a = sim.plug(), b = sim.plug();
  assert.equal(a.key.length, 16);
  assert.notDeepEqual(a.key, b.key);
  assert.notEqual(a.path, b.path);
});

test('malformed options are refused with a TypeError', () => {
  const cases = [
    () => sim.plug({ key: Buffer.alloc(15) }),
    () => sim.plug({ key: 'abcd' }),
    () => sim.plug({ key: 'zz'.repeat(16) }),
    () => sim.plug({ program: 'firmwar' }),
    () => sim.plug({ rebootMs: '200' }),
    () => sim.plug({ bootMode: 1 }),
    () => sim.plug({ rebootMS: 100 }),
    () => sim.plug().fault({ stalCount: 1 }),
    () => sim.plug().fault({ forcedBusy: 'yes' }),
    () => sim.plug().fault({ latencyMs: NaN }),
    () => sim.image({ version: 256, size: 10 }),
    () => sim.open(Buffer.alloc(16), 'AAAA'),
  ];
  for (const c of cases) assert.throws(c, TypeError, c.toString());
});

// The control addon under sim/index.js, which reads each option once more
// itself: a getter that throws there reaches the caller, and the call does nothing.
test('an option whose reading throws in the control addon: its exception, nothing set', () => {
  const native = require(path.join(ROOT, 'build', 'Release', 'sim_control.node'));
  const throwing = (name, rest = {}) => Object.defineProperty({ ...rest }, name, {
    enumerable: true, get() { throw new RangeError(`read ${name}`); },
  });
  for (const name of ['serial', 'hasSerial', 'key', 'program', 'outputCapacity']) {
    assert.throws(() => native.plug(throwing(name)), { name: 'RangeError', message: `read ${name}` });
  }
  const box = native.plug({});
  assert.throws(() => box.fault(throwing('latencyMs', { forcedBusy: true })), /read latencyMs/);
  assert.equal(box.state().busy, false);
});

test('the request log holds every report received, with its time', () => {
  const box = sim.plug();
  const h = sim.rawOpen(box.path);
  const t0 = sim.now();
  exchange(h, report(27, { 2: 5 }));
  exchange(h, report(24, { 2: 6 }));
  const t1 = sim.now();
  const log = box.requests();
  assert.equal(log.length, 2);
  assert.deepEqual(log.map((r) => r.report), [report(27, { 2: 5 }), report(24, { 2: 6 })]);
  assert.ok(log[0].at >= t0 && log[0].at <= log[1].at && log[1].at <= t1);
  box.clearRequests();
  assert.deepEqual(box.requests(), []);
  h.close();
});

test('faults set from JavaScript reach the box', () => {
  const box = sim.plug();
  const h = sim.rawOpen(box.path);
  const cases = [
    { fault: { statusCommand: 27, status: 11, statusCount: 1 }, answer: (a) => a[1], want: 11 },
    { fault: { stallCommand: 27, stallCount: 1 }, answer: (a) => a, want: null },
    { fault: { forcedBusy: true }, answer: (a) => a[14], want: 1 },
    { fault: { busyCount: 1 }, answer: (a) => a[14], want: 1 },
    { fault: {}, answer: (a) => a[14], want: 0 },
  ];
  for (const c of cases) {
    box.fault(c.fault);
    assert.equal(c.answer(exchange(h, report(27), 200)), c.want, JSON.stringify(c.fault));
  }
  box.fault({ hidErrorAfter: 0 });
  assert.equal(h.write(report(27)), -1);
  assert.equal(h.read(0), null);
  h.close();
  box.clearFaults();
  const again = sim.rawOpen(box.path);
  assert.equal(exchange(again, report(27))[1], 10);
  again.close();
});

test('unplug, replug and openability', () => {
  const box = sim.plug();
  const h = sim.rawOpen(box.path);
  assert.equal(sim.rawOpen(box.path), null, 'claimed by the first handle');
  box.unplug();
  assert.equal(box.state().present, false);
  assert.equal(h.write(report(27)), -1);
  h.close();
  box.replug();
  box.setOpenable(false);
  assert.equal(sim.rawOpen(box.path), null);
  box.setOpenable(true);
  const again = sim.rawOpen(box.path);
  assert.notEqual(again, null);
  again.close();
});

test('scripts started from JavaScript print into the output queue', async () => {
  const box = sim.plug();
  box.startScript("print('hello', 42) sleep(50) print('done')");
  assert.equal(box.state().scriptRunning, true);
  for (let i = 0; i < 100 && box.state().scriptRunning; ++i) {
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.equal(box.state().scriptRunning, false);
  assert.equal(box.takeOutput(), 'hello\t42\ndone\n');
  assert.equal(box.state().outputPending, false);
});

// CRC-32 as zlib computes it, written out here to check the image header.
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; ++k) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return (c ^ 0xffffffff) >>> 0;
}

test('image() makes images with the documented header', () => {
  const img = sim.image({ version: 9, size: 3000 });
  assert.equal(img.length, 3000);
  assert.equal(img.subarray(0, 4).toString('latin1'), 'KBIM');
  assert.deepEqual([...img.subarray(4, 8)], [9, 0, 0, 0]);
  assert.equal(img.readUInt32LE(8), 3000);
  assert.equal(img.readUInt32LE(12), crc32(img.subarray(16)));
  assert.deepEqual(sim.image({ version: 9, size: 3000 }), img);
  assert.notDeepEqual(sim.image({ version: 10, size: 3000 }).subarray(16), img.subarray(16));
  assert.equal(sim.image({ version: 1, size: 3 }).length, 16);
  // Plugged with an image of that version, the box holds it and reports it.
  const box = sim.plug({ firmwareVersion: 9, bootLoaderVersion: -1 });
  const s = box.state();
  assert.equal(s.firmwareVersion, 9);
  const length = s.firmwareArea.readUInt32LE(8);
  assert.equal(s.firmwareArea.readUInt32LE(12), crc32(s.firmwareArea.subarray(16, length)));
  assert.equal(s.bootLoaderVersion, -1);
  assert.ok(s.bootLoaderArea.every((b) => b === 0xff));
});

test('envelopes are AES-128-CTR with a whole-block big-endian counter', () => {
  const key = crypto.randomBytes(16);
  // A counter block about to carry across its low 64 bits.
  const iv = Buffer.from('00112233445566778fffffffffffffff', 'hex');
  const plain = crypto.randomBytes(50);
  // The keystream spelled out block by block with the raw cipher.
  const ecb = (block) => {
    const c = crypto.createCipheriv('aes-128-ecb', key, null);
    c.setAutoPadding(false);
    return Buffer.concat([c.update(block), c.final()]);
  };
  const cipher = Buffer.alloc(plain.length);
  for (let i = 0; i * 16 < plain.length; ++i) {
    const counter = (BigInt('0x' + iv.toString('hex')) + BigInt(i)) % (1n << 128n);
    const ks = ecb(Buffer.from(counter.toString(16).padStart(32, '0'), 'hex'));
    for (let j = 0; j < 16 && i * 16 + j < plain.length; ++j) {
      cipher[i * 16 + j] = plain[i * 16 + j] ^ ks[j];
    }
  }
  const envelope = Buffer.concat([iv, cipher]).toString('base64');
  assert.deepEqual(sim.open(key, envelope), plain);

  const sealed = sim.seal(key, 'print("hi")');
  const raw = Buffer.from(sealed, 'base64');
  assert.equal(raw.length, 16 + 11);
  assert.equal(sim.open(key, sealed).toString(), 'print("hi")');
  assert.notEqual(sim.seal(key, 'print("hi")'), sealed, 'a fresh counter block every time');
  assert.deepEqual(sim.open(key.toString('hex'), sim.seal(key, Buffer.from([0, 1, 2]))),
    Buffer.from([0, 1, 2]));
});

// Their script threads still read the boxes' clock while the process's
// exit destroys its static objects, until the shutdown at exit stops them:
// the exit is clean (under the sanitizer build, no report of a destroyed
// object) whether JavaScript calls it or the event loop runs out.
test('a process exits promptly while its boxes run scripts', () => {
  const exits = [
    { how: 'process.exit', last: 'setTimeout(() => process.exit(3), 50);', status: 3 },
    { how: 'the end of the event loop', last: 'setTimeout(() => {}, 50);', status: 0 },
  ];
  for (const { how, last, status } of exits) {
    const script = `
      const sim = require(${JSON.stringify(path.join(ROOT, 'sim'))});
      sim.plug().startScript('while true do end');
      sim.plug({ outputCapacity: 8 }).startScript('while true do print("xxxxxxxx") end');
      sim.plug().startScript('sleep(600000)');
      ${last}`;
    const t0 = Date.now();
    const child = spawnSync(process.execPath, ['-e', script], { timeout: 20000 });
    const stderr = String(child.stderr);
    assert.equal(child.signal, null, `${how}: ${stderr}`);
    assert.equal(child.status, status, `${how}: ${stderr}`);
    assert.doesNotMatch(stderr, /runtime error|Sanitizer/, how);
    assert.ok(Date.now() - t0 < 10000, how);
  }
});

// The boxes attach themselves to the addon, whichever of the two comes
// first, without LD_LIBRARY_PATH: the addon lists and opens them, and its
// watcher hears them come and go, while its hidapi stays the system's.
test('kestrin/sim before or after the addon: the addon drives the virtual boxes', async () => {
  const orders = [['sim', 'addon'], ['addon', 'sim'], ['addon', 'worker', 'sim']];
  const script = (order) => `
    const { Worker } = require('node:worker_threads');
    const loaded = {};
    const addonPath = require(${JSON.stringify(path.join(ROOT, 'lib', 'addon_file'))}).addonFile();
    for (const what of ${JSON.stringify(order)}) {
      if (what === 'sim') loaded.sim = require(${JSON.stringify(path.join(ROOT, 'sim'))});
      if (what === 'addon') loaded.addon = require(addonPath);
      if (what === 'worker') loaded.worker = true;
    }
    const { sim, addon } = loaded;
    const box = sim.plug({ serial: 'ORDER0000001' });
    const k = addon.newInstance();
    const listed = k.getBoxList();
    const connect = k.connectBox(box.serial);
    const seen = [];
    const watcher = addon.watchBoxes((type) => {
      seen.push(type);
      if (seen.length === 2) {
        watcher.close();
        const inWorker = !loaded.worker ? Promise.resolve(null) : new Promise((resolve) => {
          const w = new Worker("const { parentPort, workerData } = require('node:worker_threads');" +
            "parentPort.postMessage(require(workerData).newInstance().getBoxList());",
            { eval: true, workerData: addonPath });
          w.on('message', resolve);
        });
        inWorker.then((workerListed) => {
          const maps = require('fs').readFileSync('/proc/self/maps', 'utf8').split('\\n');
          const hidapi = [...new Set(maps.filter((l) => l.includes('libhidapi')).map((l) => /^(?:\\S+\\s+){5}(.+)$/.exec(l)[1]))];
          console.log(JSON.stringify({ listed, connect, seen, workerListed, hidapi }));
          process.exit(0);
        });
      }
    });
    box.unplug();
    box.replug();`;
  for (const order of orders) {
    const env = { ...process.env };
    delete env.LD_LIBRARY_PATH;
    const child = spawnSync(process.execPath, ['-e', script(order)], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(child.status, 0, `${order}: ${child.stderr}`);
    const seen = JSON.parse(child.stdout);
    assert.match(seen.listed, /^ORDER0000001,\d,0;$/, order.join(' '));
    assert.equal(seen.connect, 0, order.join(' '));
    assert.deepEqual(seen.seen, ['detach', 'attach'], order.join(' '));
    // Listed by the addon in a worker too (the main thread's handle went with the unplug).
    if (order.includes('worker')) assert.match(seen.workerListed, /^ORDER0000001,\d,0;$/);
    assert.equal(seen.hidapi.length, 1, order.join(' '));
    assert.match(seen.hidapi[0], /^\/(usr\/)?lib\//, order.join(' '));
  }
});
