'use strict';
// CONTRIBUTING's recipes: each "Files:" line names exactly the files the
// recipe's throwaway change in tools/recipes.js edits, and each edit still
// finds its place in today's files. The change itself, built in a scratch
// copy, is `node tools/recipes.js` (a build: not part of this suite).
const test = require('node:test');
const assert = require('node:assert/strict');

const { RECIPES, listedFiles, checkLists } = require('../tools/recipes');

test('each recipe of CONTRIBUTING.md names the files its change touches, and its edits apply', () => {
  assert.deepEqual(RECIPES.map((r) => r.name).sort(), ['code', 'command', 'fault']);
  checkLists();
});

test('a recipe\'s files are its own section\'s Files: line, nothing named in its prose', () => {
  const text = [
    '# Contributing', '',
    '## Adding a thing',
    '1. A row in `a/rows.def`, as `a/other.md` tells.', '',
    'Files (a small thing): `a/rows.def`,', '`b/effect.cpp`.', '',
    'Then `c/later.md`.', '',
    '## Adding another',
    'Files: `d/x.h`.', '',
  ].join('\n');
  for (const [heading, files] of [
    ['Adding a thing', ['a/rows.def', 'b/effect.cpp']],
    ['Adding another', ['d/x.h']],
  ]) {
    assert.deepEqual(listedFiles(text, heading), files, heading);
  }
  assert.throws(() => listedFiles(text, 'Adding a third'), /has "## Adding a third"/);
  assert.throws(() => listedFiles('\n## Adding a thing\nno list\n', 'Adding a thing'), /Files: line/);
});
