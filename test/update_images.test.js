'use strict';
// The promise layer's update checks each image against its envelope before
// anything reaches the box: the size defaults to the envelope's, and a size
// that disagrees, an empty image, one larger than the area, or a text that
// is no envelope and comes without a size are refused with nothing sent.
const test = require('node:test');
const assert = require('node:assert/strict');
const sim = require('../sim');
const kestrin = require('../lib/promises');
const { plainLength, MAX_IMAGE } = require('../lib/promises/images.js');

test.afterEach(() => sim.reset());

let boxes = 0;
async function connected(options = {}) {
  boxes += 1;
  const plugged = sim.plug({ firmwareVersion: 12, bootLoaderVersion: 3, ...options,
    serial: `KIMG${String(boxes).padStart(8, '0')}` });
  return { plugged, box: await kestrin.connect(plugged.serial) };
}

const rejection = (promise) => promise.then(() => assert.fail('expected a rejection'), (error) => error);

test('the envelope gives the length: as the addon counts it', () => {
  const key = Buffer.alloc(16, 7);
  for (const [text, length] of [
    [sim.seal(key, Buffer.alloc(60000)), 60000],
    [sim.seal(key, Buffer.alloc(1)), 1],
    [sim.seal(key, Buffer.alloc(0)), 0],
    // White space and foreign characters are skipped, as the addon's decoder does.
    [`${sim.seal(key, Buffer.alloc(100)).replace(/(.{10})/g, '$1\n')}\n`, 100],
    ['%%% no base64 %%%', -1],
    ['QUJD', -1], // shorter than the counter block
    ['QUJDRA=A', -1], // a letter after "="
    ['QQ==QQ==', -1],
  ]) {
    assert.equal(plainLength(text), length, text.slice(0, 30));
  }
});

test('sizes default to the envelope\'s: each image updates without one', async () => {
  const { plugged, box } = await connected();
  const firmware = sim.image({ version: 13, size: 5000 });
  const bootLoader = sim.image({ version: 4, size: 3000 });
  await box.update({ firmware: sim.seal(plugged.key, firmware), firmwareVersion: 13,
    bootLoader: sim.seal(plugged.key, bootLoader), bootLoaderVersion: 4 });
  assert.deepEqual(await box.versions(), { bootLoader: 4, firmware: 13 });
  assert.deepEqual(plugged.state().firmwareArea.subarray(0, firmware.length), firmware);
  await box.close();
});

test('a wrong size, an empty or too large image, a text without size: refused, nothing sent', async () => {
  const { plugged, box } = await connected();
  const seal = (bytes) => sim.seal(plugged.key, bytes);
  const image = sim.image({ version: 13, size: 60000 });
  plugged.clearRequests();
  for (const [images, code, words] of [
    // The size a typo gives: within what the addon takes, one byte short of the image.
    [{ firmware: seal(image), firmwareSize: 59999 }, 'ESIZE', 'is 60000 bytes, not the firmwareSize given, 59999'],
    [{ firmware: seal(image), firmwareSize: 60016 }, 'ESIZE', 'not the firmwareSize given, 60016'],
    [{ bootLoader: seal(image), bootLoaderSize: 60001 }, 'ESIZE', 'bootLoader image is 60000 bytes'],
    [{ firmware: seal(Buffer.alloc(0)) }, 'ESIZE', 'firmware image is empty'],
    [{ bootLoader: seal(Buffer.alloc(0)), bootLoaderSize: 1 }, 'ESIZE', 'bootLoader image is empty'],
    [{ firmware: seal(Buffer.alloc(MAX_IMAGE + 1)) }, 'ESIZE', `larger than the box's area takes \\(at most ${MAX_IMAGE}`],
    [{ firmware: '%%% no base64 %%%' }, 'EIMAGE', 'firmware image is no envelope'],
  ]) {
    const error = await rejection(box.update(images));
    assert.deepEqual([error.code, error.constructor, error.result], [code, RangeError, undefined], error.message);
    assert.match(error.message, new RegExp(words));
  }
  assert.deepEqual(plugged.requests(), []);
  assert.equal(plugged.state().firmwareVersion, 12);
  // Nothing claimed the box: the right size updates it.
  await box.update({ firmware: seal(image), firmwareSize: 60000, firmwareVersion: 13 });
  assert.equal(plugged.state().firmwareVersion, 13);
  await box.close();
});

test('a size of 0 still only compares the versions, as updateBox does', async () => {
  const { plugged, box } = await connected();
  plugged.clearRequests();
  const error = await rejection(box.update({ firmware: sim.seal(plugged.key, Buffer.alloc(0)),
    firmwareSize: 0, firmwareVersion: 99 }));
  assert.deepEqual([error.code, error.result], ['EVERSION', 200]);
  assert.equal(plugged.state().program, 'firmware');
  await box.close();
});
