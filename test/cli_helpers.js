'use strict';
// The command run in this process with its output caught, for the tests of
// the `kestrin` command.

const assert = require('node:assert/strict');
const { sim } = require('./helpers');
const { main } = require('../lib/cli.js');

// A stream that keeps what is written to it as text.
function sink(isTTY = false) {
  return { text: '', isTTY, columns: 60, write(chunk) { this.text += String(chunk); return true; } };
}

// `kestrin ARGV…`: its exit status and what it wrote to each stream.
async function cli(argv, { env = {}, signal, stdin, tty = false } = {}) {
  const stdout = sink(tty);
  const stderr = sink(tty);
  const status = await main(argv, { stdout, stderr, env, signal, stdin });
  return { status, out: stdout.text, err: stderr.text };
}

// Each case: `setup` plugs what it needs and returns the arguments (`env`,
// `tty`, `stdin` what the command gets); the status, and standard output
// and error (a text, a pattern, or a check).
async function runCases(t, cases) {
  for (const c of cases) {
    await t.test(c.name, async () => {
      const argv = c.setup();
      const got = await cli(argv, { env: c.env, tty: c.tty, stdin: c.stdin });
      assert.equal(got.status, c.status, `status; stderr: ${got.err}`);
      for (const stream of ['out', 'err']) {
        const want = c[stream] ?? '';
        if (typeof want === 'string') assert.equal(got[stream], want, stream);
        else if (want instanceof RegExp) assert.match(got[stream], want, stream);
        else want(got[stream]);
      }
      sim.reset();
    });
  }
}

// A failure: one line, its code.
const failure = (code, words = '') => new RegExp(`^kestrin: [^\\n]*${words}[^\\n]* \\(${code}\\)\\n$`);

module.exports = { sink, cli, runCases, failure };
