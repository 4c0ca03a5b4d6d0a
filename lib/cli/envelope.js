'use strict';
// Envelopes on the command's side, with node:crypto: base64 of a random
// 16-byte counter block and the AES-128-CTR ciphertext, as the addon makes
// them. Only keys the user hands over are used here (a key file, or the
// virtual boxes' key); a real box's key never leaves the addon. No key ever
// reaches a message.

const crypto = require('node:crypto');
const fs = require('node:fs/promises');
const { cliError, usageError } = require('./failures.js');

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

// The whole of FILE, or of standard input for '-'.
async function readInput(ctx, file) {
  if (file === '-') {
    const chunks = [];
    for await (const chunk of ctx.stdin) chunks.push(Buffer.from(chunk));
    return Buffer.concat(chunks);
  }
  try {
    return await fs.readFile(file);
  } catch (error) {
    throw cliError(error.code || 'EIO', `cannot read ${file}: ${error.code === 'ENOENT' ? 'no such file' : error.message}`,
      2);
  }
}

// A key file: 16 bytes as 32 hex digits (white space around them allowed).
async function readKey(ctx, file) {
  const text = (await readInput(ctx, file)).toString('latin1').trim();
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

module.exports = { seal, open, readInput, readKey, envelopeText };
