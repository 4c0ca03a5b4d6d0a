'use strict';
// Without a box, what a user needs from the command itself: an image the
// virtual box takes (kestrin image), and opened output that is no text shown
// escaped on a terminal (the bytes as they are to a pipe or a file).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sim } = require('./helpers');
const { main, EXIT } = require('../lib/cli.js');
const { VIRTUAL_KEY } = require('../lib/cli/context.js');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin cli image ü-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
test.afterEach(() => sim.reset());

const sink = (isTTY = false) => ({ isTTY, chunks: [], write(chunk) { this.chunks.push(Buffer.from(chunk)); return true; },
  get bytes() { return Buffer.concat(this.chunks); }, get text() { return this.bytes.toString('latin1'); } });
async function cli(argv, { tty = false } = {}) {
  const stdout = sink(tty);
  const stderr = sink();
  const status = await main(argv, { stdout, stderr, env: {} });
  return { status, out: stdout, err: stderr.bytes.toString('utf8') };
}

test('kestrin image: an image the virtual box takes, plain or sealed; then an update with it', async (t) => {
  const plainFile = path.join(dir, 'fw 21.bin');
  const sealedFile = path.join(dir, 'fw 22.env');
  await t.test('plain, to a file', async () => {
    const got = await cli(['image', '--version', '21', '--size', '6000', '--out', plainFile]);
    assert.equal(got.status, 0, got.err);
    assert.deepEqual(fs.readFileSync(plainFile), sim.image({ version: 21, size: 6000 }));
    assert.equal(got.err, `${plainFile}: image of version 21, 6000 bytes\n`);
  });
  await t.test('plain, to a pipe; the default size', async () => {
    const got = await cli(['image', '--version', '7']);
    assert.deepEqual(got.out.bytes, sim.image({ version: 7, size: 16384 }));
  });
  await t.test('sealed under the virtual boxes\' key, to a terminal', async () => {
    const got = await cli(['image', '--version', '22', '--sealed'], { tty: true });
    assert.equal(got.status, 0, got.err);
    assert.deepEqual(sim.open(Buffer.from(VIRTUAL_KEY, 'hex'), got.out.text.trim()), sim.image({ version: 22, size: 16384 }));
    fs.writeFileSync(sealedFile, got.out.bytes);
  });
  for (const [name, argv] of [
    ['the plain one, --plain', ['--virtual', 'update', '--plain', '--firmware', plainFile, '--firmware-version', '21']],
    ['the sealed one, as a real box takes it', ['--virtual', 'update', '--firmware', sealedFile, '--firmware-version', '22']],
  ]) {
    await t.test(`updates a virtual box: ${name}`, async () => {
      const got = await cli(argv);
      assert.equal(got.status, 0, got.err);
      assert.match(got.out.text, new RegExp(`^KSTRVIRT0001 {2}ok {2}bootloader 3, firmware ${argv.at(-1)}\\b`));
    });
  }
  for (const [name, argv, words, tty] of [
    ['no version', ['image'], 'image needs --version V'],
    ['a version past 255', ['image', '--version', '256'], '--version takes a whole number from 0 to 255'],
    ['a size the area cannot take', ['image', '--version', '1', '--size', '524288'], '--size takes a whole number from 16 to 524287'],
    ['plain bytes to a terminal', ['image', '--version', '1'], 'an image is binary: give --out FILE', true],
  ]) {
    await t.test(`refused: ${name}`, async () => {
      const got = await cli(argv, { tty });
      assert.equal(got.status, EXIT.usage);
      assert.match(got.err, new RegExp(`^kestrin: ${words}.* \\(EUSAGE\\)\\n$`));
      assert.equal(got.out.bytes.length, 0);
    });
  }
});

test('opened output that is no text: escaped on a terminal, as it is to a pipe', async (t) => {
  const file = (name, content) => {
    const where = path.join(dir, name);
    fs.writeFileSync(where, content);
    return where;
  };
  const text = file('text.lua', 'print("caf\\195\\169 ok")');
  const controls = file('controls.lua', 'print("\\27]0;owned\\7 hello")');
  // 201 bytes of output: opened with another key, noise that is no text.
  const long = file('long.env', sim.seal(Buffer.from(VIRTUAL_KEY, 'hex'), 'print(string.rep("x", 200))'));
  const wrongKey = file('wrong.hex', '00'.repeat(16));
  for (const [name, argv, tty, check] of [
    ['text, on a terminal: as it is', ['--virtual', 'run', '--plain', text], true, (got) => {
      assert.equal(got.out.bytes.toString('utf8'), 'café ok\n');
      assert.equal(got.err, '');
    }],
    ['control characters, on a terminal: escaped', ['--virtual', 'run', '--plain', controls], true, (got) => {
      assert.equal(got.out.text, '\\x1b]0;owned\\x07 hello\n');
      assert.match(got.err, /^kestrin: the opened result is no text .*shown escaped; redirect standard output/);
    }],
    ['the same to a pipe: the bytes', ['--virtual', 'run', '--plain', controls], false, (got) => {
      assert.equal(got.out.text, '\x1b]0;owned\x07 hello\n');
      assert.equal(got.err, '');
    }],
    ['another key\'s noise, on a terminal: only printable characters', ['--virtual', 'run', long, '--key-file', wrongKey],
      true, (got) => {
        assert.match(got.out.text, /^[\x20-\x7e\n]+$/);
        assert.match(got.out.text, /\\x[0-9a-f]{2}/);
      }],
  ]) {
    await t.test(name, async () => {
      const got = await cli(argv, { tty });
      assert.equal(got.status, 0, got.err);
      check(got);
    });
  }
});
