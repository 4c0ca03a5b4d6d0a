'use strict';
// The command's update checks every image before it asks a box anything:
// sizes from the envelope, what disagrees or cannot be written refused with
// its own message, files too large refused by their size on disk.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sim } = require('./helpers');
const { main, EXIT } = require('../lib/cli.js');

const KEY = '00112233445566778899aabbccddeeff';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin cli update ü-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
test.afterEach(() => sim.reset());

function file(name, content) {
  const where = path.join(dir, name);
  fs.writeFileSync(where, content);
  return where;
}
const sink = () => ({ text: '', write(chunk) { this.text += String(chunk); return true; } });
async function cli(argv, options = {}) {
  const stdout = sink();
  const stderr = sink();
  const status = await main(argv, { stdout, stderr, env: {}, ...options });
  return { status, out: stdout.text, err: stderr.text };
}
const failure = (code, words) => new RegExp(`^kestrin: [^\\n]*${words}[^\\n]* \\(${code}\\)\\n$`);

const image = sim.image({ version: 13, size: 5000 });
const fw = file('fw 13.env', `${sim.seal(KEY, image)}\n`);
const plainFw = file('fw 13.bin', image);

test('images are refused before any box is asked anything', async (t) => {
  const broken = Buffer.from(image);
  broken[100] ^= 1;
  const sparse = path.join(dir, 'huge.env');
  fs.closeSync(fs.openSync(sparse, 'w'));
  fs.truncateSync(sparse, 200 * 1024 * 1024);
  for (const [name, argv, code, words] of [
    ['a size one byte short of the image', ['update', '--firmware', fw, '--firmware-size', '4999'],
      'ESIZE', `fw 13.env \\(--firmware\\) is 5000 bytes, not --firmware-size 4999`],
    ['a size past it, within what the addon would take', ['update', '--bootloader', fw, '--bootloader-size', '4990'],
      'ESIZE', 'is 5000 bytes, not --bootloader-size 4990'],
    ['an empty image', ['update', '--firmware', file('empty.env', sim.seal(KEY, Buffer.alloc(0)))],
      'ESIZE', 'empty.env \\(--firmware\\) is empty'],
    ['an image larger than the area', ['update', '--firmware', file('big.env', sim.seal(KEY, Buffer.alloc(512 * 1024)))],
      'ESIZE', "is 524288 bytes, larger than the box's area takes \\(at most 524287 bytes\\)"],
    ['a missing file', ['update', '--firmware', path.join(dir, 'nowhere.env')], 'ENOENT', 'nowhere.env: no such file'],
    ['both images from standard input', ['update', '--firmware', '-', '--bootloader', '-'],
      'EUSAGE', '--firmware and --bootloader cannot both read standard input'],
    ['a file that is no envelope', ['update', '--firmware', plainFw], 'EENVELOPE', 'holds no sealed envelope'],
    ['a 200 MB envelope, by its size on disk', ['update', '--firmware', sparse], 'EFBIG', 'huge.env is larger than a box takes'],
    ['the same given to run', ['run', sparse], 'EFBIG', 'at most 1048576 bytes'],
    ['--plain: a file that is no image', ['--virtual', 'update', '--plain', '--firmware', file('junk.bin', 'not an image')],
      'EIMAGE', 'junk.bin is no image the virtual box takes: it does not start with an image header'],
    ['--plain: an image one bit off', ['--virtual', 'update', '--plain', '--firmware', file('broken.bin', broken)],
      'EIMAGE', 'its check sum does not match'],
    ['--plain: an image cut short', ['--virtual', 'update', '--plain', '--firmware', file('cut.bin', image.subarray(0, 4000))],
      'EIMAGE', 'its header gives 5000 bytes, and the file holds 4000'],
    ['--plain: a size that disagrees', ['--virtual', 'update', '--plain', '--firmware', plainFw, '--firmware-size', '5001'],
      'ESIZE', 'is 5000 bytes, not --firmware-size 5001'],
  ]) {
    await t.test(name, async () => {
      const box = sim.plug({ serial: 'KUPD00000001', key: KEY, firmwareVersion: 12 });
      const got = await cli(argv, { stdin: [] });
      assert.equal(got.status, EXIT.usage, got.err);
      assert.match(got.err, failure(code, words));
      assert.equal(got.out, '');
      assert.deepEqual(box.requests(), []);
      sim.reset();
    });
  }
});

test('the size comes from the envelope; --firmware-version -1 compares nothing', async (t) => {
  for (const [name, argv] of [
    ['sealed, no size', ['update', '--firmware', fw, '--firmware-version', '13']],
    ['version -1 as its own word', ['update', '--firmware', fw, '--firmware-version', '-1']],
    ['--plain, the size given right', ['--virtual', 'update', '--plain', '--firmware', plainFw, '--firmware-size', '5000',
      '--firmware-version', '-1']],
  ]) {
    await t.test(name, async () => {
      const virtual = argv[0] === '--virtual';
      if (!virtual) sim.plug({ serial: 'KUPD00000001', key: KEY, firmwareVersion: 12, rebootMs: 20, flashMs: 1 });
      const got = await cli(argv);
      assert.equal(got.status, 0, got.err);
      assert.match(got.out, /^(KUPD00000001|KSTRVIRT0001) {2}ok {2}bootloader 3, firmware 13 {2}\d+\.\d s\n$/);
      sim.reset();
    });
  }
});
