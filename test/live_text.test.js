'use strict';
// Live output is plain text cut wherever a poll happens to end: the polls
// together must read as what the script printed.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, connected, upload, livePoll } = require('./helpers');

test.afterEach(() => sim.reset());

async function pollAll(kestrin, delay) {
  let text = '';
  let polls = 0;
  for (;;) {
    const poll = livePoll(kestrin, delay);
    assert.equal(poll.queued, true);
    const [collided, output, boxBusy] = await poll.done;
    text += output;
    polls += 1;
    if (!boxBusy && !collided) return { text, polls };
  }
}

// Each script prints more than the box holds (1024 bytes), so the box hands
// its output over in pieces cut wherever its queue was full, and polls cut
// characters at many places.
const cases = [
  { name: 'three-byte characters', lua: "print(string.rep('\\u{20AC}', 3000))",
    bytes: Buffer.from(`${'€'.repeat(3000)}\n`) },
  { name: 'four-byte characters', lua: "print(string.rep('\\u{1D11E}', 2000))",
    bytes: Buffer.from(`${'\u{1D11E}'.repeat(2000)}\n`) },
  { name: 'two-byte characters after one ASCII byte', lua: "print('a' .. string.rep('\\u{E9}', 4000))",
    bytes: Buffer.from(`a${'é'.repeat(4000)}\n`) },
  // Invalid bytes and a character cut short inside the text keep their
  // replacement characters; zero bytes stay.
  { name: 'invalid and cut-short bytes among whole characters',
    lua: "print(string.rep('\\xFF' .. string.rep('\\u{20AC}', 200) .. '\\xE2\\x82x\\0' .. string.rep('\\u{1D11E}', 100) .. '\\xF0\\x9F', 10))",
    bytes: Buffer.concat([...Array.from({ length: 10 }, () => Buffer.concat([
      Buffer.from([0xff]), Buffer.from('€'.repeat(200)), Buffer.from([0xe2, 0x82]), Buffer.from('x\0'),
      Buffer.from('\u{1D11E}'.repeat(100)), Buffer.from([0xf0, 0x9f]),
    ])), Buffer.from('\n')]) },
];

for (const c of cases) {
  test(`live polls put together equal the printed text: ${c.name}`, { timeout: 60000 }, async () => {
    const { box, kestrin } = connected();
    await upload(box, kestrin, c.lua, true);
    const { text, polls } = await pollAll(kestrin, 0);
    assert.ok(polls > 3, `${polls} polls`);
    const expected = c.bytes.toString('utf8');
    const replacements = (t) => t.split('\uFFFD').length - 1;
    // Compared whole; the message stays short (the texts run to kilobytes).
    assert.ok(text === expected, `${text.length} characters, ${replacements(text)} replacement ` +
      `characters; expected ${expected.length} and ${replacements(expected)}`);
  });
}
