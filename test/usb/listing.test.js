'use strict';
// Listing and connection on the real USB stack: four boxes, one of each
// identifier pair, plugged in the reverse of the order the addon lists them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Gadget, PAIRS, waitFor, ROOT } = require('./gadget');

const kestrin = require(ROOT);

const SERIALS = ['USBPAIR00001', 'USBPAIR00002', 'USBPAIR00003', 'USBPAIR00004'];

test('the addon in this process uses the system hidapi, not the virtual one', () => {
  const maps = require('node:fs').readFileSync('/proc/self/maps', 'utf8');
  const hidapi = [...new Set(maps.split('\n').map((row) => row.split(/\s+/)[5])
    .filter((file) => file && /libhidapi/.test(file)))];
  assert.equal(hidapi.length, 1, hidapi.join(', '));
  assert.match(hidapi[0], /^\/(usr\/)?lib\/.*libhidapi-libusb\.so/);
});

test('listing and connection of the four identifier pairs', async (t) => {
  const boxes = [];
  t.after(() => Promise.all(boxes.map((b) => b.stop())));
  // Bus order opposite to listing order, so the order comes from the pairs.
  for (let i = 3; i >= 0; --i) {
    boxes[i] = await Gadget.start({ udc: 3 - i, serial: SERIALS[i], ids: PAIRS[i].ids });
  }
  const k = new kestrin.newInstance();
  const expected = SERIALS.map((s, i) => `${s},${PAIRS[i].type},0;`).join('');
  const listing = await waitFor(() => {
    const l = k.getBoxList();
    return l === expected ? l : null;
  }, 30000, `the listing ${expected}`).catch((e) => {
    e.message += ` (last listing: ${JSON.stringify(k.getBoxList())})`;
    throw e;
  });
  assert.equal(listing, expected);

  await t.test('each pair connects and reports its type, serial, state and versions', async () => {
    for (let i = 0; i < 4; ++i) {
      const c = new kestrin.newInstance();
      await boxes[i].requests(true);
      assert.equal(c.connectBox(SERIALS[i]), 0, SERIALS[i]);
      // One status query for the connection, two for the key, the key.
      assert.deepEqual((await boxes[i].requests()).commands, [27, 27, 27, 35]);
      assert.equal(c.getKestrinType(), String(PAIRS[i].type));
      assert.equal(c.getSerialNumber(), SERIALS[i]);
      assert.equal(c.getState(), 200);
      assert.equal(c.getFirmwareVersion(), 'bl:3;fw:12;');
      assert.equal(c.isBoxInBootloader(), 0);
      assert.equal(c.close(), true);
    }
  });

  await t.test('connecting to a box that runs a script stops it and drains its output first', async () => {
    await boxes[1].script('while true do print("tick") sleep(5) end');
    await boxes[1].requests(true);
    const c = new kestrin.newInstance();
    assert.equal(c.connectBox(SERIALS[1]), 0);
    const sent = (await boxes[1].requests()).commands;
    assert.deepEqual(sent.slice(0, 2), [27, 39]);
    assert.ok(sent.indexOf(37) > 1, `output drained: ${sent}`);
    assert.equal(sent.at(-1), 35);
    const s = await boxes[1].state();
    assert.deepEqual([s.scriptRunning, s.outputPending], [0, 0]);
    assert.equal(c.getState(), 200);
    assert.equal(c.close(), true);
  });

  await t.test('a box held by another handle is listed in use, and cannot be connected twice', () => {
    const holder = new kestrin.newInstance();
    assert.equal(holder.connectBox(SERIALS[2]), 0);
    const listed = k.getBoxList();
    assert.equal(listed, expected.replace(`${SERIALS[2]},4,0;`, `${SERIALS[2]},4,1;`));
    const second = new kestrin.newInstance();
    assert.equal(second.connectBox(SERIALS[2]), 2);
    assert.equal(holder.getState(), 200, 'the holder keeps its box');
    assert.equal(holder.close(), true);
    assert.equal(k.getBoxList(), expected);
  });
});

test('one box presents each identifier pair in turn, each a new device to the host', async (t) => {
  const box = await Gadget.start({ udc: 0, serial: 'USBPAIRTURN1', ids: PAIRS[0].ids });
  t.after(() => box.stop());
  const k = new kestrin.newInstance();
  for (const { ids, type } of [...PAIRS.slice(1), PAIRS[0]]) {
    await box.present(ids);
    await waitFor(() => k.getBoxList() === `USBPAIRTURN1,${type},0;`, 20000, `the box listed as ${ids}`);
    assert.equal(k.connectBox('USBPAIRTURN1'), 0);
    assert.equal(k.getKestrinType(), String(type));
    assert.equal(k.close(), true);
  }
});

test('serial forms: from the USB string descriptor, cut, beyond ASCII (neither listed nor matched), missing', async (t) => {
  const boxes = [];
  t.after(() => Promise.all(boxes.map((b) => b.stop())));
  // Pair order puts the box without a serial first.
  boxes.push(await Gadget.start({ udc: 0, noSerial: true, ids: PAIRS[0].ids }));
  boxes.push(await Gadget.start({ udc: 1, serial: 'USBLONGSERIAL1', ids: PAIRS[1].ids }));
  boxes.push(await Gadget.start({ udc: 2, serial: 'KSTR\u00c90000001', ids: PAIRS[2].ids }));
  const k = new kestrin.newInstance();
  // The box without a serial is not listed, nor the one whose serial the
  // listing cannot show as it is: hidapi hands over "É" as the code point
  // U+00C9, outside printable ASCII.
  const expected = 'USBLONGSERIA,2,0;';
  await waitFor(() => k.getBoxList() === expected, 30000, `the listing ${expected}`).catch((e) => {
    e.message += ` (last listing: ${JSON.stringify(k.getBoxList())})`;
    throw e;
  });
  // The search goes past the box without a serial, which enumerates first.
  assert.equal(k.connectBox('USBLONGSERIAL'), 0);
  assert.equal(k.getSerialNumber(), 'USBLONGSERIA');
  // No match, and a box without a serial was met: 1. The listing cannot tell
  // when the host has taken that box on (it is never listed), and its
  // controller served the last test's box, so the host may still be at it:
  // the search answers 3 until it meets the box, never 0.
  await waitFor(() => {
    const code = k.connectBox('USBLONGSERIA');
    assert.notEqual(code, 0, 'the listed 12 characters do not connect');
    return code === 1;
  }, 20000, 'the search to meet the box without a serial');
  await boxes[0].unplug();
  await waitFor(() => k.connectBox('USBLONGSERIA') === 3, 20000, 'the box without a serial gone');
  for (const serial of ['KSTR\u00c90000001', 'KSTR\u00c3\u00890000001']) {
    assert.equal(k.connectBox(serial), 3, `${JSON.stringify(serial)} does not reach the box beyond ASCII`);
  }
  assert.equal(k.close(), true);
});
