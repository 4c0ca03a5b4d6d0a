#!/usr/bin/env node
'use strict';
// Writes, from sim/src/faults.def, the members of sim/index.d.ts's Faults and
// the table of sim/README.md's "Faults" section: a fault is its row there and
// the code that acts on it. Each group of rows under one comment is one line
// of the table, that comment its effect. Needs no build;
// test/sim_faults.test.js fails until the two files are as this writes them.
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const KINDS = { int: 'number', unsigned: 'number', bool: 'boolean' };

// [{ effect, faults: [[name, kind]] }] in the table's order.
function groups(def) {
  const found = [];
  let comment = [];
  for (const line of def.split('\n')) {
    const row = /^SIM_FAULT\(\s*(\w+)\s*,\s*(\w+)\s*,[^)]*\)\s*$/.exec(line);
    if (row) {
      if (!KINDS[row[1]]) throw new Error(`faults.def: no JavaScript kind for ${row[1]} (${row[2]})`);
      if (comment.length) found.push({ effect: comment.join(' '), faults: [] });
      if (!found.length) throw new Error(`faults.def: ${row[2]} has no effect above it`);
      found[found.length - 1].faults.push([row[2], KINDS[row[1]]]);
      comment = [];
    } else if (line.startsWith('//')) {
      comment.push(line.replace(/^\/\/ ?/, ''));
    } else if (line.trim() === '') {
      comment = [];
    } else {
      throw new Error(`faults.def: a line that is no row: ${line}`);
    }
  }
  return found;
}

function replaceBetween(text, file, open, close, body) {
  const start = text.indexOf(open);
  const end = text.indexOf(close, start + open.length);
  if (start < 0 || end < 0) throw new Error(`${file} has no "${open.trim()}" ... "${close.trim()}"`);
  return text.slice(0, start + open.length) + body + text.slice(end);
}

// The files as faults.def makes them: { relative path: text }.
function render(root = ROOT) {
  const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');
  const table = groups(read('sim/src/faults.def'));
  // In a doc comment, Markdown's code spans and all.
  const members = table.flatMap(({ effect, faults }) => faults.map(([name, kind]) =>
    `  /** ${effect.replaceAll('*/', '*\\/')} */\n  ${name}?: ${kind};\n`)).join('');
  const rows = table.map(({ effect, faults }) =>
    `| ${faults.map(([name]) => `\`${name}\``).join(', ')} | ${effect} |\n`).join('');
  return {
    'sim/index.d.ts': replaceBetween(read('sim/index.d.ts'), 'sim/index.d.ts',
      'export interface Faults {\n', '}\n', members),
    'sim/README.md': replaceBetween(read('sim/README.md'), 'sim/README.md',
      '| Fault | Effect |\n|---|---|\n', '\n\n', rows.slice(0, -1)),
  };
}

module.exports = { render, groups };

if (require.main === module) {
  for (const [file, text] of Object.entries(render())) fs.writeFileSync(path.join(ROOT, file), text);
}
