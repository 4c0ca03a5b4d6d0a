'use strict';
// What the command and the promise layer tell a Windows user where Linux's
// tell of udev rules and the plugdev group: Windows lets any user open a
// box (no rule, no group), so no text there sends anyone to them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { main } = require('../../lib/cli.js');
const { connectFailure } = require('../../lib/promises/errors.js');

function collector() {
  let text = '';
  return { stream: { write: (chunk) => { text += chunk; return true; }, isTTY: false }, text: () => text };
}

async function command(argv) {
  const out = collector();
  const err = collector();
  const status = await main(argv, { stdout: out.stream, stderr: err.stream, env: {} });
  return { status, stdout: out.text(), stderr: err.text() };
}

test('a command that needs the one box plugged in, where none is', async () => {
  for (const argv of [['info'], ['stop']]) {
    assert.deepEqual(await command(argv), { status: 3, stdout: '', stderr: 'kestrin: no box is plugged in (ENOTFOUND)\n' },
      argv.join(' '));
  }
});

test('connectBox\'s answers in the promise layer name nothing of Linux', () => {
  const cases = [
    [1, 'cannot connect to "KSTR00000001": no box matched, and a box without a serial number was listed: ' +
      'it may be the one (Windows could not read its serial number)'],
    [3, 'cannot connect to "KSTR00000001": no box has that serial number'],
  ];
  for (const [code, message] of cases) assert.equal(connectFailure(code, 'KSTR00000001').message, message, String(code));
});
