#!/usr/bin/env node
'use strict';
// CONTRIBUTING's recipes checked against real changes. Each recipe below is
// a throwaway change made by editing exactly the files its section names on
// its "Files:" line: a fault of the virtual box, a code of a published
// family, a command the device asks as a one-byte query.
//
//   node tools/recipes.js --lists   (seconds) each section's "Files:" line
//       names exactly the files its recipe edits, and every edit still finds
//       its place in today's files
//   node tools/recipes.js           (a build) the same, then in a scratch
//       copy of the tree (a new temporary folder, removed afterwards) every
//       edit is made, the copy built (make build) and the generated files
//       written (tools/code-table.js, tools/fault-table.js); the recipes' own
//       checks pass there, the throwaway fault, code and command work, no
//       other file of the copy changed, and each listed file that needs no
//       build is needed: undone alone (a generated one: left as it was), the
//       recipe's check fails.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');

// One edit: `anchor` occurs exactly once in the file, and gets `added`
// after it (or before it, with `before`).
const after = (file, anchor, added) => ({ file, anchor, added, before: false });
const before = (file, anchor, added) => ({ file, anchor, added, before: true });

const RECIPES = [
  {
    name: 'fault',
    heading: 'Adding a fault of the virtual box',
    edits: [
      after('sim/src/faults.def', 'SIM_FAULT(unsigned, busyCount, 0)\n',
        '// the next N status replies report busy (recipe check)\nSIM_FAULT(unsigned, recipeBusyCount, 0)\n'),
      after('sim/src/box_commands.cpp', '  if (injected) --faults_.busyCount;\n',
        '  if (faults_.recipeBusyCount > 0) {\n    --faults_.recipeBusyCount;\n    injected = true;\n  }\n'),
    ],
    generated: ['sim/index.d.ts', 'sim/README.md'],
    checks: ['test/sim_faults.test.js'],
    // Accepted by the box, and it acts: one busy state, then idle.
    demo: `
      const { connected } = require('./test/helpers');
      const { box, kestrin } = connected();
      // getState asks twice: its connection check, then the busy query.
      box.fault({ recipeBusyCount: 2 });
      const states = [kestrin.getState(), kestrin.getState()];
      kestrin.close();
      require('./sim').reset();
      process.stdout.write(JSON.stringify(states));`,
    shows: '[210,200]',
  },
  {
    name: 'code',
    heading: 'Adding a code, a state or a wait',
    edits: [
      after('source/kestrin/codes.def',
        'KESTRIN_CODE(kIdleFirmware, "idleInFirmware", 200, "idle in its firmware")',
        '\nKESTRIN_CODE(kRecipeCheck, "recipeCheck", 299, "a state of the recipe check")'),
      after('source/binding/status_methods.cpp', 'namespace state = kestrin_codes::state;\n',
        'static_assert(state::kRecipeCheck == 299, "the recipe\'s code");\n'),
      after('docs/api.md', '| 200 | idle, running its firmware |\n', '| 299 | recipe check |\n'),
    ],
    generated: ['lib/code_table.js', 'lib/codes.d.ts'],
    checks: ['test/codes.test.js'],
    demo: `
      const codes = require('./lib/codes');
      process.stdout.write(JSON.stringify([codes.state.recipeCheck, codes.states[299]]));`,
    shows: '[299,"a state of the recipe check"]',
  },
  {
    name: 'command',
    heading: 'Adding a command',
    edits: [
      after('source/kestrin/commands.def', 'KESTRIN_COMMAND(kTerminateLua, 39, "stop the running script (terminateLua)")',
        '\nKESTRIN_COMMAND(kRecipeEcho, 99, "recipe check")'),
      after('source/kestrin/commands.def',
        'KESTRIN_QUERY(getBootMode, kGetBootMode, kestrin_codes::boot_mode::kNoAnswer)\n',
        'KESTRIN_QUERY(recipeEcho, kRecipeEcho, -1)\n'),
      before('docs/protocol.md', '## Flash\n',
        '### 99 (0x63) recipe check: `recipeEcho`\n\n| Request | Answer | Statuses |\n|---|---|---|\n| nothing | 42 | 10 |\n\n'),
      after('sim/src/box_commands.cpp', '    case kSetBootMode: bootMode_ = request[kBootModeAt] != 0; break;\n',
        '    case kRecipeEcho: answer[kValueAt] = 42; break;\n'),
      after('test/native/status_test.cpp', 'class Status : public fixture::BoxTest {};\n',
        '\nTEST_F(Status, RecipeEcho) {\n  auto box = sim::plug(options("RECIPE000001"));\n' +
        '  auto device = connectTo(*box, "RECIPE000001");\n  EXPECT_EQ(device->recipeEcho(), 42);\n' +
        '  EXPECT_EQ(commandsOf(*box).back(), kRecipeEcho);\n}\n'),
    ],
    generated: [],
    checks: ['test/codes.test.js'],
    native: 'Status.RecipeEcho',
  },
];

// The files of a section: its "Files:" line's backticked paths.
function listedFiles(contributing, heading) {
  const start = contributing.indexOf(`\n## ${heading}\n`);
  assert.ok(start >= 0, `CONTRIBUTING.md has "## ${heading}"`);
  const end = contributing.indexOf('\n## ', start + 1);
  const section = contributing.slice(start, end < 0 ? undefined : end);
  const line = /\nFiles(?: \([^)]*\))?:([^]*?)(?:\n\n|$)/.exec(section);
  assert.ok(line, `"${heading}" has a Files: line`);
  return [...line[1].matchAll(/`([^`\s]+)`/g)].map(([, file]) => file);
}

function applyEdit(text, { file, anchor, added, before: ahead }) {
  const at = text.indexOf(anchor);
  assert.ok(at >= 0 && text.indexOf(anchor, at + 1) < 0, `${file}: "${anchor.trim()}" once`);
  const cut = ahead ? at : at + anchor.length;
  return text.slice(0, cut) + added + text.slice(cut);
}

function checkLists() {
  const contributing = fs.readFileSync(path.join(ROOT, 'CONTRIBUTING.md'), 'utf8');
  for (const recipe of RECIPES) {
    const touched = [...new Set([...recipe.edits.map((e) => e.file), ...recipe.generated])];
    assert.deepEqual(listedFiles(contributing, recipe.heading).sort(), touched.sort(),
      `CONTRIBUTING.md's "${recipe.heading}" names the files its change touches`);
    for (const edit of recipe.edits) applyEdit(fs.readFileSync(path.join(ROOT, edit.file), 'utf8'), edit);
  }
}

// What the scratch copy holds: the tracked files the build, the table's
// copy and the checks read.
const COPIED = ['Makefile', 'binding.gyp', 'package.json', 'package-lock.json', 'mk', 'source', 'sim', 'lib', 'docs',
  'tools', 'test', 'fuzz'];

function run(cwd, command, args, env = {}) {
  const result = spawnSync(command, args, { cwd, encoding: 'utf8', env: { ...process.env, ...env } });
  return { ok: result.status === 0, output: `${result.stdout}${result.stderr}` };
}

function must(cwd, command, args) {
  const result = run(cwd, command, args);
  assert.ok(result.ok, `${command} ${args.join(' ')}:\n${result.output.slice(-4000)}`);
  return result.output;
}

function digests(dir) {
  const found = new Map();
  const walk = (relative) => {
    for (const entry of fs.readdirSync(path.join(dir, relative), { withFileTypes: true })) {
      const name = path.posix.join(relative, entry.name);
      if (name === 'build' || name === 'node_modules') continue;
      if (entry.isDirectory()) walk(name);
      else if (entry.isFile()) found.set(name, crypto.createHash('sha256').update(fs.readFileSync(path.join(dir, name))).digest('hex'));
    }
  };
  walk('');
  return found;
}

function checkInScratch() {
  const tracked = must(ROOT, 'git', ['ls-files', '-z', '--', ...COPIED]).split('\0').filter(Boolean);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin-recipes-'));
  try {
    for (const file of tracked) {
      fs.mkdirSync(path.dirname(path.join(scratch, file)), { recursive: true });
      fs.copyFileSync(path.join(ROOT, file), path.join(scratch, file));
      const { atime, mtime } = fs.statSync(path.join(ROOT, file));
      fs.utimesSync(path.join(scratch, file), atime, mtime);
    }
    fs.symlinkSync(path.join(ROOT, 'node_modules'), path.join(scratch, 'node_modules'));
    const untouched = digests(scratch);
    const original = new Map();
    for (const recipe of RECIPES) {
      for (const edit of recipe.edits) {
        const file = path.join(scratch, edit.file);
        if (!original.has(edit.file)) original.set(edit.file, fs.readFileSync(file, 'utf8'));
        fs.writeFileSync(file, applyEdit(fs.readFileSync(file, 'utf8'), edit));
      }
    }
    let started = Date.now();
    // node_modules is the tree's own (a link): never installed again here.
    must(scratch, 'make', ['-o', 'node_modules/.stamp', '-o', '.stamp-packages', 'build']);
    must(scratch, 'node', ['tools/code-table.js']);
    must(scratch, 'node', ['tools/fault-table.js']);
    console.log(`recipes: the scratch copy built in ${Math.round((Date.now() - started) / 1000)} s`);

    const changed = [...digests(scratch)].filter(([file, digest]) => untouched.get(file) !== digest)
      .map(([file]) => file).sort();
    const touched = [...new Set(RECIPES.flatMap((r) => [...r.edits.map((e) => e.file), ...r.generated]))].sort();
    assert.deepEqual(changed, touched, 'no file changed beyond the recipes\' lists');

    started = Date.now();
    for (const recipe of RECIPES) {
      const checked = run(scratch, process.execPath, ['--test', ...recipe.checks]);
      assert.ok(checked.ok, `${recipe.name}: ${recipe.checks.join(' ')} passes:\n${checked.output.slice(-4000)}`);
      if (recipe.demo) {
        assert.equal(must(scratch, process.execPath, ['-e', recipe.demo]), recipe.shows, `${recipe.name} works`);
      }
      if (recipe.native) {
        must(scratch, 'build/Release/kestrin_native_tests', [`--gtest_filter=${recipe.native}`]);
      }
      // A file the checks read as text is needed: undone alone, they fail.
      const built = /\.(cpp|h|def)$/;
      for (const edit of recipe.edits.filter((e) => !built.test(e.file))) {
        const file = path.join(scratch, edit.file);
        const edited = fs.readFileSync(file, 'utf8');
        fs.writeFileSync(file, original.get(edit.file));
        const without = run(scratch, process.execPath, ['--test', ...recipe.checks]);
        fs.writeFileSync(file, edited);
        assert.ok(!without.ok, `${recipe.name}: without ${edit.file} the checks fail`);
      }
      // A generated file left as it was (its tool not run) fails them too.
      for (const generated of recipe.generated) {
        const file = path.join(scratch, generated);
        const written = fs.readFileSync(file);
        fs.copyFileSync(path.join(ROOT, generated), file);
        const stale = run(scratch, process.execPath, ['--test', ...recipe.checks]);
        fs.writeFileSync(file, written);
        assert.ok(!stale.ok, `${recipe.name}: with ${generated} not written again the checks fail`);
      }
      const byHand = new Set(recipe.edits.map((e) => e.file)).size;
      const files = new Set([...recipe.edits.map((e) => e.file), ...recipe.generated]).size;
      console.log(`recipes: ${recipe.name} in ${files} files (${byHand} by hand, ${files - byHand} written by a tool), works`);
    }
    console.log(`recipes: checks in ${Math.round((Date.now() - started) / 1000)} s`);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

module.exports = { RECIPES, listedFiles, checkLists };

if (require.main === module) {
  checkLists();
  console.log('recipes: CONTRIBUTING.md names the files of each recipe');
  if (!process.argv.includes('--lists')) checkInScratch();
}
