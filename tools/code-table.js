#!/usr/bin/env node
'use strict';
// Writes lib/code_table.js from the table the built addon exports (its rows
// come from source/kestrin/codes.def), so that kestrin/codes has the addon's
// numbers without loading the addon. Run after a build that changed
// codes.def; test/codes.test.js fails until the two agree.
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const table = require(path.join(root, 'build', 'Release', 'kestrin.node'))[Symbol.for('kestrin.codes')];

const families = Object.entries(table).map(([family, rows]) => [
  `  ${family}: [`,
  ...rows.map(([name, value, meaning]) =>
    `    [${JSON.stringify(name)}, ${value}, ${JSON.stringify(meaning)}],`),
  '  ],',
].join('\n'));

fs.writeFileSync(path.join(root, 'lib', 'code_table.js'), `'use strict';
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
`);
