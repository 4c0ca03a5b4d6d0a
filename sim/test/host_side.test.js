'use strict';
// The host side of the virtual box as hidapi's libusb back end behaves on the
// real USB stack (test/usb shows each of these there): a failed handle keeps
// its claim, reports received before an unplug are still read, serial
// strings come from the device as UTF-16, so hidapi gives code points, a
// box the process may not open has no serial in the listing, and a write to a
// box that takes no reports blocks until hidapi's time-out.
const test = require('node:test');
const assert = require('node:assert/strict');

const sim = require('..');
const kestrin = require('../..');

function status() {
  const r = Buffer.alloc(64);
  r[0] = 1;
  r[1] = 27;
  return r;
}

async function arrived(ms = 20) {
  await new Promise((r) => setTimeout(r, ms));
}

test.beforeEach(() => sim.reset());
test.after(() => sim.reset());

test('after a HID error the failed handle holds the box until it is closed', () => {
  const box = sim.plug();
  const h = sim.rawOpen(box.path);
  box.fault({ hidErrorAfter: 0 });
  assert.equal(h.write(status()), -1);
  assert.equal(sim.rawOpen(box.path), null, 'still claimed by the failed handle');
  assert.equal(new kestrin.newInstance().getBoxList(), 'KSTR00000001,2,1;');
  h.close();
  const again = sim.rawOpen(box.path);
  assert.notEqual(again, null);
  assert.equal(again.write(status()), 64);
  again.close();
});

test('reports received before an unplug are read first, then the handle fails', async () => {
  const box = sim.plug();
  const h = sim.rawOpen(box.path);
  assert.equal(h.write(status()), 64);
  assert.equal(h.write(status()), 64);
  await arrived();
  box.unplug();
  for (let i = 0; i < 2; ++i) {
    const answer = h.read(0);
    assert.ok(answer && answer.length === 64 && answer[1] === 10, `queued answer ${i + 1}`);
  }
  assert.equal(h.read(0), null);
  assert.equal(h.write(status()), -1);
  h.close();
});

test('an answer still on its way when the box is unplugged is lost', async () => {
  const box = sim.plug({ latencyMs: 0 });
  const h = sim.rawOpen(box.path);
  box.fault({ delayCommand: 27, delayMs: 500 });
  assert.equal(h.write(status()), 64);
  box.unplug();
  assert.equal(h.read(600), null);
  h.close();
});

test('serials are code points: a box with a character beyond ASCII', () => {
  // hidapi hands "É" over as the code point U+00C9: outside printable ASCII,
  // so the box is neither listed nor found, by the UTF-8 text of its serial
  // or by anything else.
  sim.plug({ serial: 'KSTR\u00c90000001' });
  const k = new kestrin.newInstance();
  assert.equal(k.getBoxList(), '');
  assert.equal(k.connectBox('KSTR\u00c90000001'), 3);
  k.close();
});

test('a box this process may not open (no udev rule) is listed without serial: not listed, connection answers 1', () => {
  const box = sim.plug({ serial: 'KSTR00000009' });
  box.setAccessible(false);
  const k = new kestrin.newInstance();
  assert.equal(k.getBoxList(), '');
  assert.equal(k.connectBox('KSTR00000009'), 1);
  assert.equal(k.getState(), 37);
  box.setAccessible(true);
  assert.equal(k.getBoxList(), 'KSTR00000009,2,0;');
  assert.equal(k.connectBox('KSTR00000009'), 0);
  assert.equal(k.close(), true);
});

test('a box that takes no reports: the write blocks for hidapi\'s second and fails, the box sees nothing', () => {
  const box = sim.plug({ serial: 'KSTR00000010' });
  const k = new kestrin.newInstance();
  assert.equal(k.connectBox('KSTR00000010'), 0);
  box.clearRequests();
  box.fault({ writeTimeoutCount: 1 });
  const started = Date.now();
  assert.equal(k.getState(), 37);
  assert.ok(Date.now() - started >= 950, `the write gave up after ${Date.now() - started} ms`);
  assert.deepEqual(box.requests(), []);
  assert.equal(k.connectBox('KSTR00000010'), 0);
  assert.equal(k.getState(), 200);
  assert.equal(k.close(), true);
});
