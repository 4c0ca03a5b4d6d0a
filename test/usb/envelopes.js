'use strict';
// What the server side does for the real-USB suite, without the virtual box's
// control addon (loading it would bring the virtual hidapi into the process):
// envelopes sealed and opened with node:crypto, and program images in the
// format the box model recognises (sim/README.md, "Image version rule").
const crypto = require('node:crypto');
const zlib = require('node:zlib');

function seal(key, plaintext) {
  const iv = crypto.randomBytes(16);
  const cipher = crypto.createCipheriv('aes-128-ctr', key, iv);
  const data = Buffer.isBuffer(plaintext) ? plaintext : Buffer.from(String(plaintext), 'utf8');
  return Buffer.concat([iv, cipher.update(data), cipher.final()]).toString('base64');
}

function open(key, envelope) {
  const raw = Buffer.from(String(envelope), 'base64');
  if (raw.length < 16) throw new TypeError('envelope shorter than its counter block');
  const decipher = crypto.createDecipheriv('aes-128-ctr', key, raw.subarray(0, 16));
  return Buffer.concat([decipher.update(raw.subarray(16)), decipher.final()]);
}

// Header: "KBIM", version, three zero bytes, total length (u32 LE), CRC-32 of the body (u32 LE).
function image(version, size) {
  const img = Buffer.alloc(Math.max(size, 16));
  let x = (0x9e3779b9 ^ Math.imul(version, 0x01000193)) >>> 0;
  for (let i = 16; i < img.length; ++i) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    img[i] = x >>> 24;
  }
  img.write('KBIM', 0, 'latin1');
  img[4] = version;
  img.writeUInt32LE(img.length, 8);
  img.writeUInt32LE(zlib.crc32(img.subarray(16)), 12);
  return img;
}

module.exports = { seal, open, image };
