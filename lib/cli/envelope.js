'use strict';
// Envelopes on the command's side, with node:crypto: base64 of a random
// 16-byte counter block and the AES-128-CTR ciphertext, as the addon makes
// them. Only keys the user hands over are used here (a key file, or the
// virtual boxes' key); a real box's key never leaves the addon. No key ever
// reaches a message.

const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const { Readable } = require('node:stream');
const { promisify } = require('node:util');
const { cliError, usageError, EXIT } = require('./failures.js');

// What a box can take bounds every read (docs/cli.md gives the figures): its
// flash area holds 512 KiB, and the envelope of that much, base64 of a
// 16-byte counter block and the data, is 699,072 characters; a file holding
// it may have line breaks (1 MiB). A key file holds 32 hex digits.
const AREA_BYTES = 512 * 1024;
const LIMITS = Object.freeze({ envelope: 1024 * 1024, plain: AREA_BYTES, key: 1024 });

function seal(key, plaintext) {
  const iv = crypto.randomBytes(16);
  const cipher = crypto.createCipheriv('aes-128-ctr', key, iv);
  return Buffer.concat([iv, cipher.update(plaintext), cipher.final()]).toString('base64');
}

function open(key, envelope) {
  const raw = Buffer.from(envelope, 'base64');
  if (raw.length < 16) throw cliError('EENVELOPE', 'the result is no envelope (shorter than its counter block)');
  const decipher = crypto.createDecipheriv('aes-128-ctr', key, raw.subarray(0, 16));
  return Buffer.concat([decipher.update(raw.subarray(16)), decipher.final()]);
}

const readFailure = (name, error) => cliError(error.code || 'EIO',
  `cannot read ${name}: ${error.code === 'ENOENT' ? 'no such file' : error.message}`, EXIT.usage);

const tooLarge = (name, limit) =>
  cliError('EFBIG', `${name} is larger than a box takes (at most ${limit} bytes)`, EXIT.usage);

// A FIFO is opened without waiting for its writer and read through the event
// loop, so that Ctrl-C ends the wait; anything else as a file. A file whose
// size on disk is past `limit` is refused unread.
async function fileStream(file, limit) {
  const stat = await fs.promises.stat(file);
  if (stat.isFile() && stat.size > limit) throw tooLarge(file, limit);
  if (!stat.isFIFO()) return fs.createReadStream(file);
  const fd = await promisify(fs.open)(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  return new net.Socket({ fd, readable: true, writable: false });
}

// At most `limit` bytes of `source` (a stream, or any iterable of chunks);
// more is an error, and the rest is never read. The command's signal ends
// the wait. A stream the command opened is closed; the caller's (standard
// input) is only paused.
function readBounded(ctx, source, name, limit, owned) {
  const stream = typeof source.on === 'function' ? source : Readable.from(source);
  return new Promise((resolve, reject) => {
    const chunks = [];
    let length = 0;
    const settle = (error, value) => {
      stream.off('data', onData);
      stream.off('end', onEnd);
      stream.off('error', onError);
      ctx.signal.removeEventListener('abort', onAbort);
      if (owned || stream !== source) stream.destroy();
      else if (typeof stream.pause === 'function') stream.pause();
      if (error) reject(error);
      else resolve(value);
    };
    const onData = (chunk) => {
      const bytes = Buffer.from(chunk);
      length += bytes.length;
      if (length > limit) {
        settle(tooLarge(name, limit));
      } else {
        chunks.push(bytes);
      }
    };
    const onEnd = () => settle(null, Buffer.concat(chunks));
    const onError = (error) => settle(readFailure(name, error));
    const onAbort = () => settle(cliError('ABORT_ERR', `interrupted while reading ${name}`));
    if (ctx.signal.aborted) {
      onAbort();
      return;
    }
    ctx.signal.addEventListener('abort', onAbort, { once: true });
    stream.on('data', onData);
    stream.once('end', onEnd);
    stream.once('error', onError);
    if (typeof stream.resume === 'function') stream.resume();
  });
}

// The whole of FILE, or of standard input for '-': at most `limit` bytes.
async function readInput(ctx, file, limit) {
  if (file === '-') return readBounded(ctx, ctx.stdin, 'standard input', limit, false);
  ctx.signal.throwIfAborted();
  let stream;
  try {
    // From the command's folder, which a sim process takes from the shell.
    stream = await fileStream(ctx.resolve(file), limit);
  } catch (error) {
    throw error.code === 'EFBIG' ? error : readFailure(file, error);
  }
  return readBounded(ctx, stream, file, limit, true);
}

// A key file: 16 bytes as 32 hex digits (white space around them allowed).
async function readKey(ctx, file) {
  const text = (await readInput(ctx, file, LIMITS.key)).toString('latin1').trim();
  if (!/^[0-9a-fA-F]{32}$/.test(text)) {
    throw usageError(`the key file ${file} does not hold a key: 16 bytes as 32 hex digits`, 'EKEYFILE');
  }
  return Buffer.from(text, 'hex');
}

// An envelope as a text (a file may end with a line feed).
function envelopeText(buffer, file) {
  const text = buffer.toString('latin1').trim();
  if (!/^[A-Za-z0-9+/=\s]+$/.test(text)) {
    throw usageError(`${file === '-' ? 'standard input' : file} holds no sealed envelope (base64 text)` +
      '; a plain Lua file takes --plain, with virtual boxes', 'EENVELOPE');
  }
  return text.replace(/\s+/g, '');
}

module.exports = { seal, open, readInput, readKey, envelopeText, LIMITS };
