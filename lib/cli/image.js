'use strict';
// `kestrin image --version V [--size N] [--sealed] [--out FILE]`: an image
// the virtual box takes (its maker, kestrin/sim, does the work), plain or
// sealed under the virtual boxes' key; and the check that a plain file given
// to `update --plain` is such an image before any box is asked anything.

const fs = require('node:fs');
const { parseCommand, wholeNumber } = require('./args.js');
const { EXIT, cliError, usageError } = require('./failures.js');
const { seal } = require('./envelope.js');
const { VIRTUAL_KEY, loadSim } = require('./context.js');

const OPTIONS = {
  version: { type: 'string' },
  size: { type: 'string' },
  sealed: { type: 'boolean' },
  out: { type: 'string' },
};
const HEADER = 16;
const MAGIC = 'KBIM';
// The largest image a box's area takes (its last block always ends in zeros).
const MAX_IMAGE = 256 * 2048 - 1;

// The virtual box's own rule (sim/README.md, "Image version rule"): the
// reflected CRC-32 of the bytes after the header.
let table = null;
function crc32(bytes) {
  if (table === null) {
    table = new Int32Array(256);
    for (let n = 0; n < 256; n += 1) {
      let c = n;
      for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c;
    }
  }
  let crc = -1;
  for (const byte of bytes) crc = table[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ -1) >>> 0;
}

// Why `bytes` is no image the virtual box takes, or null.
function plainImageFault(bytes) {
  if (bytes.length < HEADER || bytes.toString('latin1', 0, 4) !== MAGIC) {
    return `it does not start with an image header (the bytes "${MAGIC}")`;
  }
  const length = bytes.readUInt32LE(8);
  if (length < HEADER || length > bytes.length) {
    return `its header gives ${length} bytes, and the file holds ${bytes.length}`;
  }
  if (crc32(bytes.subarray(HEADER, length)) !== bytes.readUInt32LE(12)) {
    return 'its check sum does not match its bytes';
  }
  return null;
}

function checkPlainImage(bytes, name) {
  const fault = plainImageFault(bytes);
  if (fault === null) return;
  throw cliError('EIMAGE', `${name} is no image the virtual box takes: ${fault}; ` +
    'kestrin image --version V --out FILE makes one', EXIT.usage);
}

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: OPTIONS });
  if (parsed === null) return EXIT.ok;
  const { values } = parsed;
  if (values.version === undefined) throw usageError('image needs --version V, from 0 to 255 (kestrin help image)');
  const version = wholeNumber(values.version, '--version', 0, 255);
  const size = values.size === undefined ? 16 * 1024 : wholeNumber(values.size, '--size', HEADER, MAX_IMAGE);
  // Bytes are no text: written to a file or a pipe, never to a terminal.
  if (!values.sealed && values.out === undefined && ctx.stdout.isTTY) {
    throw usageError('an image is binary: give --out FILE, redirect standard output, or take --sealed');
  }
  const plain = loadSim().image({ version, size });
  const output = values.sealed ? `${seal(Buffer.from(VIRTUAL_KEY, 'hex'), plain)}\n` : plain;
  if (values.out === undefined) {
    ctx.stdout.write(output);
  } else {
    try {
      await fs.promises.writeFile(values.out, output);
    } catch (error) {
      throw cliError(error.code || 'EIO', `cannot write ${values.out}: ${error.message}`, EXIT.usage);
    }
    ctx.note(`${values.out}: ${values.sealed ? 'sealed ' : ''}image of version ${version}, ${size} bytes`);
  }
  return EXIT.ok;
}

module.exports = { run, checkPlainImage, plainImageFault };
