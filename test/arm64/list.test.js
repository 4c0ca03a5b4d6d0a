'use strict';
// On this machine, before the guest boots (make test-arm64): the guest's
// list of JavaScript files (js-tests.txt) still matches the tree. Files added
// since were neither run nor told of, and a test renamed since ran, and
// failed, in the guest that cannot run it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const rows = fs.readFileSync(path.join(__dirname, 'js-tests.txt'), 'utf8').split('\n')
  .filter((line) => line.trim() && !line.startsWith('#'))
  .map((line) => {
    const [what, why] = line.split(/\s+\|\s+/);
    const [verb, file, ...name] = what.split(/\s+/);
    return { verb, file, name: name.join(' '), why, line };
  });
const testFiles = ['test', path.join('sim', 'test')].flatMap((dir) => fs.readdirSync(path.join(root, dir))
  .filter((name) => name.endsWith('.test.js')).map((name) => path.posix.join(dir.split(path.sep).join('/'), name)));

test('every JavaScript test file is run in the guest or left out with its reason, once', () => {
  const listed = rows.filter(({ verb }) => verb === 'run' || verb === 'skip').map(({ file }) => file);
  assert.deepEqual([...listed].sort(), [...new Set(listed)].sort(), 'a file listed twice');
  assert.deepEqual(testFiles.filter((file) => !listed.includes(file)), [], 'files js-tests.txt does not list');
  assert.deepEqual(listed.filter((file) => !testFiles.includes(file)), [], 'files js-tests.txt lists that are gone');
  for (const row of rows) {
    assert.ok(['run', 'skip', 'skip-test'].includes(row.verb), row.line);
    if (row.verb !== 'run') assert.ok(row.why && row.why.trim(), `no reason: ${row.line}`);
  }
});

test('each test left out by name is one its file has, in a file that runs', () => {
  const running = new Set(rows.filter(({ verb }) => verb === 'run').map(({ file }) => file));
  for (const { file, name, line } of rows.filter(({ verb }) => verb === 'skip-test')) {
    assert.ok(running.has(file), `not a file the guest runs: ${line}`);
    const source = fs.readFileSync(path.join(root, file), 'utf8');
    // The name as the file writes it: in quotes, with its apostrophes escaped or in backquotes.
    const written = [`'${name.replace(/'/g, "\\'")}'`, `"${name}"`, `\`${name}\``];
    assert.ok(written.some((text) => source.includes(text)), `no test of that name: ${line}`);
  }
});
