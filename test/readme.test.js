'use strict';
// Every JavaScript example of README.md runs as written, against virtual
// boxes, from an application folder whose node_modules/kestrin is this tree.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { readmeBlocks } = require('./readme_blocks');

const root = path.join(__dirname, '..');
const blocks = readmeBlocks(path.join(root, 'README.md'));
const SIM_DIR = path.join(root, 'build', 'Release', 'sim');

// What each fixture puts before a block, and what the block must print then.
// The boxes are virtual; everything the block itself uses is its own.
const FIXTURES = {
  none: { cjs: '', esm: '' },
  live: {
    cjs: `const sim = require('kestrin/sim');
const plugged = sim.plug({ serial: 'KSTRREADME01' });
const box = require('kestrin').newInstance();
if (box.connectBox('KSTRREADME01') !== 0) throw new Error('connectBox failed');
const envelope = sim.seal(plugged.key, 'for i = 1, 3 do print("line " .. i) sleep(100) end');
`,
    prints: 'line 1\nline 2\nline 3\n',
  },
  promises: {
    esm: `import sim from 'kestrin/sim';
const plugged = sim.plug({ serial: 'KSTRREADME02', firmwareVersion: 12, bootLoaderVersion: 3 });
const sealedProcedure = sim.seal(plugged.key, 'print("done")');
const sealedLiveScript = sim.seal(plugged.key, 'for i = 1, 3 do print("live " .. i) sleep(100) end');
const image = sim.image({ version: 13, size: 4096 });
const firmware = sim.seal(plugged.key, image);
const firmwareSize = image.length;
`,
    prints: '200 { bootLoader: 3, firmware: 12 }\nlive 1\nlive 2\nlive 3\n',
  },
};

function application() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-readme-'));
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "readme-example", "private": true }\n');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'kestrin'), 'dir');
  return dir;
}

function run(dir, args, env) {
  // A node --test of its own, not a subtest of this run.
  delete env.NODE_TEST_CONTEXT;
  return spawnSync(process.execPath, args, { cwd: dir, env, encoding: 'utf8', timeout: 120000 });
}

test('README has examples, each with a known fixture', () => {
  assert.ok(blocks.length >= 8, `${blocks.length} blocks`);
  for (const block of blocks) {
    if (block.file) continue;
    assert.ok(FIXTURES[block.fixture], `README.md:${block.line}: fixture ${block.fixture}`);
    const prelude = FIXTURES[block.fixture][block.esm ? 'esm' : 'cjs'];
    assert.notEqual(prelude, undefined, `README.md:${block.line}: fixture ${block.fixture} as ${block.esm ? 'ESM' : 'CJS'}`);
  }
});

test('every README example runs', async (t) => {
  const dir = application();
  try {
    for (const block of blocks.filter((b) => !b.file)) {
      await t.test(`README.md:${block.line}`, () => {
        const fixture = FIXTURES[block.fixture];
        const file = path.join(dir, `example-${block.line}.${block.esm ? 'mjs' : 'js'}`);
        fs.writeFileSync(file, fixture[block.esm ? 'esm' : 'cjs'] + block.code);
        const result = run(dir, [file], { ...process.env, LD_LIBRARY_PATH: SIM_DIR });
        assert.equal(result.status, 0, `exit ${result.status} ${result.signal || ''}\n${result.stderr}`);
        assert.equal(result.stderr, '');
        if (fixture.prints !== undefined) assert.equal(result.stdout, fixture.prints);
      });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("the worked example of an application's own test passes", () => {
  const dir = application();
  try {
    const files = blocks.filter((b) => b.file);
    assert.deepEqual(files.map((b) => b.file).sort(), ['lib/report.js', 'test/report.test.js']);
    for (const block of files) {
      fs.mkdirSync(path.join(dir, path.dirname(block.file)), { recursive: true });
      fs.writeFileSync(path.join(dir, block.file), block.code);
    }
    // As the application runs it: no LD_LIBRARY_PATH, kestrin/sim loaded first.
    const env = { ...process.env };
    delete env.LD_LIBRARY_PATH;
    const result = run(dir, ['--test', '--test-reporter=tap', 'test/report.test.js'], env);
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.match(result.stdout, /^# pass 3$/m);
    assert.match(result.stdout, /^# fail 0$/m);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
