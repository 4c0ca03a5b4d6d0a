'use strict';
// The command's update checks every image before it asks a box anything:
// sizes from the envelope, what disagrees or cannot be written refused with
// its own message, files too large refused by their size on disk.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sim, CMD } = require('./helpers');
const { main, EXIT } = require('../lib/cli.js');
const { sink, cli, failure } = require('./cli_helpers');

const KEY = '00112233445566778899aabbccddeeff';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin cli update ü-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
test.afterEach(() => sim.reset());

function file(name, content) {
  const where = path.join(dir, name);
  fs.writeFileSync(where, content);
  return where;
}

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

const fast = { rebootMs: 20, flashMs: 1 };
const plugFast = (serial, options = {}) => sim.plug({ serial, key: KEY, firmwareVersion: 12, ...fast, ...options });
const writes = (box) => box.requests().filter(({ report }) => report[1] === CMD.piece).length;
// Standard error as it is written, so that a test can act on a line.
function watchedSink(onWrite) {
  return { text: '', write(chunk) { this.text += String(chunk); onWrite(this.text); return true; } };
}

test('--skip-current: a box already at the versions asked for gets nothing', async () => {
  const current = plugFast('KUPD00000001', { firmwareVersion: 13 });
  const behind = plugFast('KUPD00000002');
  const got = await cli(['update', '--all', '--skip-current', '--firmware', fw, '--firmware-version', '13']);
  assert.equal(got.status, 0, got.err);
  assert.match(got.out, new RegExp('^KUPD00000001 {2}skipped {2}already bootloader 3, firmware 13 {2}\\d+\\.\\d s\\n' +
    'KUPD00000002 {2}ok {2}bootloader 3, firmware 13 {2}\\d+\\.\\d s\\n$'));
  assert.deepEqual([writes(current), writes(behind) > 0], [0, true]);
  const json = await cli(['update', '--all', '--skip-current', '--json', '--firmware', fw, '--firmware-version', '13']);
  assert.deepEqual(json.out.trim().split('\n').map((line) => JSON.parse(line)).filter((o) => o.result)
    .map(({ box, result }) => [box, result]), [['KUPD00000001', 'skipped'], ['KUPD00000002', 'skipped']]);
});

test('--retry N: another attempt only for a box that failed before anything was written', async (t) => {
  await t.test('held by another program at first: the second attempt updates it', async () => {
    const box = plugFast('KUPD00000001');
    box.setOpenable(false);
    // Let go when the command says it tries again.
    const stderr = watchedSink((text) => { if (text.includes('attempt 2 of 3')) box.setOpenable(true); });
    const stdout = sink();
    const status = await main(['update', '--retry', '2', '--firmware', fw, '--firmware-version', '13'], { stdout, stderr });
    assert.equal(status, 0, stderr.text);
    assert.match(stderr.text, /^KUPD00000001: cannot connect .* \(EOPEN\); nothing was written: attempt 2 of 3 in 1 s$/m);
    assert.match(stdout.text, /^KUPD00000001 {2}ok {2}bootloader 3, firmware 13 {2}\d+\.\d s, 2 attempts\n$/);
    assert.equal(box.state().firmwareVersion, 13);
  });
  await t.test('every attempt fails: the last failure, with the attempts', async () => {
    plugFast('KUPD00000001').setOpenable(false);
    const got = await cli(['update', '--retry', '1', '--json', '--firmware', fw]);
    assert.equal(got.status, EXIT.busy);
    const [result] = got.out.trim().split('\n').map((line) => JSON.parse(line)).filter((o) => o.result);
    assert.deepEqual([result.result, result.code, result.attempts], ['failed', 'EOPEN', 2]);
  });
  await t.test('a box that failed after blocks were written: no second attempt', async () => {
    // Written from its bootloader, then the firmware never comes back.
    const box = plugFast('KUPD00000001', { program: 'bootloader' });
    box.fault({ rebootNeverReturns: true });
    const got = await cli(['update', '--retry', '2', '--firmware', fw]);
    assert.equal(got.status, EXIT.failed, got.err);
    assert.match(got.out, /^KUPD00000001 {2}failed {2}.*\(EUPDATE\) {2}\d+\.\d s\n$/);
    assert.doesNotMatch(got.err, /attempt 2/);
    assert.ok(writes(box) > 0);
  });
  for (const [name, argv, words] of [
    ['--retry that is no number', ['update', '--retry', 'x', '--firmware', fw], '--retry takes a whole number from 0 to 100'],
    ['--skip-current without the version to compare', ['update', '--skip-current', '--firmware', fw],
      '--skip-current compares versions'],
  ]) {
    await t.test(`refused: ${name}`, async () => {
      const got = await cli(argv);
      assert.equal(got.status, EXIT.usage);
      assert.match(got.err, failure('EUSAGE', words));
    });
  }
});
