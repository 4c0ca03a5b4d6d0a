'use strict';
// What an update image must be, told from its envelope text alone, before
// anything reaches the box: the addon takes a size that disagrees with the
// image by up to 16 bytes, writes that many bytes and leaves the box in its
// bootloader with a broken firmware; it writes an empty image as a block of
// zeros. Counted as the addon counts (foreign characters skipped, "=" only at
// the end, groups of four), so the two never disagree on a length.

const { failure } = require('./errors.js');

const COUNTER_BLOCK = 16;
const BLOCK = 2048;
const MAX_BLOCKS = 256;
// The last block is always completed with zeros, so an image that fills the
// 512 KiB area exactly would need a 257th block.
const MAX_IMAGE = MAX_BLOCKS * BLOCK - 1;

const LETTER = /[A-Za-z0-9+/]/;

// The plaintext length of an envelope text, or -1 when the text is no
// envelope (the addon then refuses it as one that does not open).
function plainLength(text) {
  let symbols = 0;
  let fill = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '=') {
      fill += 1;
      if (fill > 3) return -1;
      symbols += 1;
    } else if (LETTER.test(c)) {
      if (fill > 0) return -1;
      symbols += 1;
    }
  }
  if (symbols % 4 !== 0 || fill === 3) return -1;
  const decoded = (symbols / 4) * 3 - fill;
  return decoded < COUNTER_BLOCK ? -1 : decoded - COUNTER_BLOCK;
}

const sizeError = (message) => failure('ESIZE', message, { type: RangeError });

// The size of one image (`name`: 'firmware' or 'bootLoader'): the one given,
// else the envelope's; refused when it disagrees with the envelope, when the
// image is empty or when it does not fit the area. A text that is no
// envelope is left to the addon when a size comes with it (it is refused
// there before the box is switched); without one there is nothing to go by.
function imageSize(name, envelope, given) {
  const length = plainLength(envelope);
  if (length < 0) {
    if (given !== undefined) return given;
    throw failure('EIMAGE', `the ${name} image is no envelope (base64 of a 16-byte counter block ` +
      'and the image), so its size cannot be told', { type: RangeError });
  }
  if (length === 0) throw sizeError(`the ${name} image is empty: its envelope holds only the counter block`);
  if (length > MAX_IMAGE) {
    throw sizeError(`the ${name} image is ${length} bytes, larger than the box's area takes ` +
      `(at most ${MAX_IMAGE} bytes)`);
  }
  if (given !== undefined && given !== length) {
    throw sizeError(`the ${name} image is ${length} bytes, not the ${name}Size given, ${given}`);
  }
  return length;
}

module.exports = { plainLength, imageSize, MAX_IMAGE };
