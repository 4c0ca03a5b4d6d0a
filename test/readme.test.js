'use strict';
// Every JavaScript example of README.md and docs/api.md runs as written,
// against virtual boxes, from an application folder whose node_modules/kestrin
// is this tree; the codes docs/api.md tables are those the promise layer
// names, no more and no fewer; and the documents' links lead somewhere.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { readmeBlocks, documentLinks, anchorsOf } = require('./readme_blocks');

const root = path.join(__dirname, '..');
const DOCUMENTS = ['README.md', 'docs/api.md'];
const blocks = DOCUMENTS.flatMap((doc) => readmeBlocks(path.join(root, doc)).map((block) => ({
  ...block, where: `${doc}:${block.line}`,
})));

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

test('README and docs/api.md have examples, each with a known fixture', () => {
  assert.ok(blocks.length >= 8, `${blocks.length} blocks`);
  for (const block of blocks) {
    if (block.file) continue;
    assert.ok(FIXTURES[block.fixture], `${block.where}: fixture ${block.fixture}`);
    const prelude = FIXTURES[block.fixture][block.esm ? 'esm' : 'cjs'];
    assert.notEqual(prelude, undefined, `${block.where}: fixture ${block.fixture} as ${block.esm ? 'ESM' : 'CJS'}`);
  }
});

test('every example of README and docs/api.md runs', async (t) => {
  const dir = application();
  try {
    for (const block of blocks.filter((b) => !b.file)) {
      await t.test(block.where, () => {
        const fixture = FIXTURES[block.fixture];
        const name = block.where.replace(/[^A-Za-z0-9]+/g, '-');
        const file = path.join(dir, `example-${name}.${block.esm ? 'mjs' : 'js'}`);
        fs.writeFileSync(file, fixture[block.esm ? 'esm' : 'cjs'] + block.code);
        const result = run(dir, [file], process.env);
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
    assert.deepEqual(files.map((b) => b.file).sort(),
      ['lib/firmware.js', 'lib/report.js', 'test/firmware.test.js', 'test/report.test.js']);
    for (const block of files) {
      fs.mkdirSync(path.join(dir, path.dirname(block.file)), { recursive: true });
      fs.writeFileSync(path.join(dir, block.file), block.code);
    }
    // As the application runs it: README's command as written (under make
    // test-node this node is each line's, where `node --test DIR` is no
    // longer a folder's tests), no LD_LIBRARY_PATH, kestrin/sim loaded first.
    const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
    const commands = [...new Set([...readme.matchAll(/^```sh\n(node --test[^\n]*)\n```$/gm)].map(([, line]) => line))];
    assert.equal(commands.length, 1, `one test command in README: ${commands.join(' | ')}`);
    const [, flag, ...rest] = commands[0].split(/\s+/);
    const env = { ...process.env };
    delete env.LD_LIBRARY_PATH;
    const result = run(dir, [flag, '--test-reporter=tap', ...rest], env);
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.match(result.stdout, /^# pass 5$/m);
    assert.match(result.stdout, /^# fail 0$/m);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The tables of a Markdown text: each header row with the first cells of
// the rows under it.
function tables(text) {
  const lines = text.split('\n');
  const found = [];
  for (let i = 0; i + 1 < lines.length; i += 1) {
    if (!lines[i].startsWith('|') || !/^\|[-| :]+\|$/.test(lines[i + 1])) continue;
    const firsts = [];
    let row = i + 2;
    for (; row < lines.length && lines[row].startsWith('|'); row += 1) firsts.push(lines[row].split('|')[1].trim());
    found.push({ header: lines[i], firsts });
    i = row - 1;
  }
  return found;
}

test('the codes docs/api.md tables are exactly the ones the promise layer names', () => {
  const layer = require('kestrin/promises');
  const all = tables(fs.readFileSync(path.join(root, 'docs', 'api.md'), 'utf8'));
  // Each table is told apart by its header and the form of its first cells.
  const table = (what, header, cell) => {
    const matching = all.filter((t) => t.header === header && t.firsts.every((c) => cell.test(c)));
    assert.equal(matching.length, 1, `one table of ${what} in docs/api.md`);
    return matching[0].firsts.map((c) => cell.exec(c)[1]).sort();
  };
  const keys = (words) => Object.keys(words).sort();
  assert.deepEqual(table('connectBox results', '| Result | Meaning |', /^(\d+)$/), keys(layer.connectResults));
  assert.deepEqual(table('state codes', '| Code | Meaning |', /^(\d+)$/), keys(layer.states));
  assert.deepEqual(table('update results', '| Result | Meaning |', /^`"(\d+)"`$/), keys(layer.updateResults));
  assert.deepEqual(table('error codes', '| `code` | Meaning | `result` |', /^`'([A-Z_]+)'`$/),
    keys(layer.errorCodes));
});

test('every link between the documents reaches a file, and a heading where it names one', () => {
  const documents = ['README.md', 'CONTRIBUTING.md', 'sim/README.md', 'bench/README.md',
    ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).map((f) => `docs/${f}`)];
  let links = 0;
  for (const doc of documents) {
    for (const { target, linked, anchor } of documentLinks(path.join(root, doc))) {
      links += 1;
      assert.ok(fs.existsSync(linked), `${doc}: ${target}: no such file`);
      if (anchor !== undefined) assert.ok(anchorsOf(linked).has(anchor), `${doc}: ${target}: no such heading`);
    }
  }
  assert.ok(links > 0);
});
