#!/usr/bin/env node
'use strict';
// Writes, from the table the built addon exports (its rows come from
// source/kestrin/codes.def), lib/code_table.js, so that kestrin/codes has the
// addon's numbers without loading the addon, and the members of each
// published family in lib/codes.d.ts (lib/index.d.ts's unions are taken from
// them). Run after a build that changed codes.def; test/codes.test.js fails
// until the files agree with the addon.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');

// The families kestrin/codes publishes, and how a value reads in JavaScript
// (updateBox hands its result as text).
const PUBLISHED = {
  connectResult: String,
  state: String,
  resultState: String,
  updateResult: (value) => `'${value}'`,
  version: String,
};

function codeTable(table) {
  const families = Object.entries(table).map(([family, rows]) => [
    `  ${family}: [`,
    ...rows.map(([name, value, meaning]) =>
      `    [${JSON.stringify(name)}, ${value}, ${JSON.stringify(meaning)}],`),
    '  ],',
  ].join('\n'));
  return `'use strict';
// The addon's table of numbers (source/kestrin/codes.def) as it exports it:
// each family's rows [name, value, meaning] in the table's order. Written by
// tools/code-table.js; test/codes.test.js checks that it is the addon's.
// kestrin/codes reads it here, so that it loads without the addon (and
// before kestrin/sim). Not part of the public API.

const rows = {
${families.join('\n')}
};

for (const family of Object.values(rows)) {
  for (const row of family) Object.freeze(row);
  Object.freeze(family);
}

module.exports = { rows: Object.freeze(rows) };
`;
}

// codes.d.ts with the members of each `export const <family>: Readonly<{`
// block written from the table; the rest of the file is kept as it is.
function codeTypes(text, table) {
  for (const [family, literal] of Object.entries(PUBLISHED)) {
    const open = `export const ${family}: Readonly<{\n`;
    const start = text.indexOf(open);
    if (start < 0 || !table[family]) throw new Error(`lib/codes.d.ts has no block for ${family}`);
    const end = text.indexOf('}>;', start);
    const members = table[family].map(([name, value, meaning]) =>
      `  /** ${meaning} */\n  ${name}: ${literal(value)};\n`).join('');
    text = text.slice(0, start + open.length) + members + text.slice(end);
  }
  return text;
}

// The files as the table makes them: { relative path: text }.
function render(table) {
  const types = fs.readFileSync(path.join(root, 'lib', 'codes.d.ts'), 'utf8');
  return { 'lib/code_table.js': codeTable(table), 'lib/codes.d.ts': codeTypes(types, table) };
}

module.exports = { render };

if (require.main === module) {
  const table = require(path.join(root, 'build', 'Release', 'kestrin.node'))[Symbol.for('kestrin.codes')];
  for (const [file, text] of Object.entries(render(table))) fs.writeFileSync(path.join(root, file), text);
}
