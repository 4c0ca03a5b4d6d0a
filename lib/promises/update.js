'use strict';
// Box.update: the images checked here, then the addon's update (its
// internal form: the images as one object, the result a number) to its end.
// An abort cancels it only until updateBox has it; from then on the box is
// being changed, and a half-written image is worse than a slow update.

const { updateResult } = require('../codes.js');
const { failure, invalid, checkInteger, updateFailure } = require('./errors.js');
const { callSignal, CALL_OPTIONS } = require('./abort.js');
const { progressOf } = require('./progress.js');
const { imageSize } = require('./images.js');
const { updateOn } = require('./native.js');

// Sizes and versions the update method hands on as int32 unchanged.
const MAX_INT32 = 0x7fffffff;
const OK = Number(updateResult.ok);
const UPDATE_OPTIONS = ['onProgress', ...CALL_OPTIONS];
const KEYS = ['firmware', 'firmwareSize', 'firmwareVersion', 'bootLoader', 'bootLoaderSize', 'bootLoaderVersion'];

// An update that would do nothing, or not what was asked, is refused: an
// unknown key (a misspelt one would leave its image out unnoticed) or no
// image at all.
function checkImages(images) {
  const unknown = Object.keys(images).filter((key) => !KEYS.includes(key));
  if (unknown.length > 0) {
    throw invalid(TypeError, `update does not know ${unknown.map((key) => JSON.stringify(key)).join(', ')}: ` +
      `it takes ${KEYS.join(', ')}`);
  }
  const given = (image) => typeof image === 'string' && image !== '';
  if (!given(images.firmware) && !given(images.bootLoader)) {
    throw invalid(TypeError, 'update needs an image: firmware, bootLoader or both');
  }
}

// The size handed on for one image: none, no step; a size of 0, as for the
// addon, a comparison of versions only; else the image's own length, which
// a size given must agree with.
function sizeOf(name, image, size) {
  if (typeof image !== 'string' || image === '' || size === 0) return size ?? 0;
  return imageSize(name, image, size);
}

async function update(core, images = {}, options = undefined) {
  if (images === null || typeof images !== 'object') {
    throw invalid(TypeError, 'update takes an object of images, sizes and versions');
  }
  const {
    firmware = '', firmwareVersion = -1, bootLoader = null, bootLoaderVersion = -1,
  } = images;
  if (typeof firmware !== 'string' || (bootLoader !== null && typeof bootLoader !== 'string')) {
    throw invalid(TypeError, 'images must be envelope texts (bootLoader may be null)');
  }
  // The addon would read NaN as 0 and a negative size as one no image fits
  // (the step skipped without a word): refused here instead.
  for (const size of ['firmwareSize', 'bootLoaderSize']) {
    if (images[size] !== undefined) checkInteger(images[size], size, 0, MAX_INT32);
  }
  checkInteger(firmwareVersion, 'firmwareVersion', -1, MAX_INT32);
  checkInteger(bootLoaderVersion, 'bootLoaderVersion', -1, MAX_INT32);
  checkImages(images);
  const firmwareSize = sizeOf('firmware', firmware, images.firmwareSize);
  const bootLoaderSize = sizeOf('bootLoader', bootLoader, images.bootLoaderSize);
  const call = callSignal(options, UPDATE_OPTIONS, 'update');
  const reported = progressOf(options);
  // The last report, for the one an abort refused gets: before the first,
  // the step first to run, nothing written yet.
  const first = bootLoader !== null && bootLoader !== '' && bootLoaderSize !== 0 ? 'bootloader' : 'firmware';
  const last = { step: first, block: 0, blocks: 0, percent: 0 };
  const progress = reported === undefined ? undefined : (step, phase, block, blocks, percent) => {
    Object.assign(last, { step, block, blocks, percent });
    reported(step, phase, block, blocks, percent);
  };
  core.claim('update');
  try {
    await call.step(async () => {
      await core.quiet;
      if (core.closed) throw failure('ECLOSED', 'the box has been closed');
      await core.reconnectIfLost();
    }, (preparing) => core.waitBeforeNewWork(preparing.catch(() => {})));
  } catch (error) {
    call.end();
    core.release();
    throw error;
  }
  return new Promise((resolve, reject) => {
    const done = (result) => {
      call.end();
      core.release();
      if (result === OK) resolve();
      else reject(updateFailure(result));
    };
    const queued = updateOn(core.native, {
      firmware, firmwareSize, firmwareVersion, bootLoader, bootLoaderSize, bootLoaderVersion,
    }, done, progress);
    if (queued !== true) {
      call.end();
      core.release();
      throw failure('EBUSY', 'updateBox refused: the box is locked by a procedure or an update');
    }
    // Handed over: an abort (or the time-out) is refused, the update runs
    // to its end and settles with its own result.
    call.onAbort(() => {
      if (reported !== undefined) reported(last.step, 'abort-refused', last.block, last.blocks, last.percent);
    });
  });
}

module.exports = { update };
