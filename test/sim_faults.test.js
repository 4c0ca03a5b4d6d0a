'use strict';
// The virtual box's faults come from one table (sim/src/faults.def): the
// control addon lists what it reads, and sim/index.d.ts and the table of
// sim/README.md must name exactly those, each of its kind.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');

const sim = require('../sim');
const faultTable = require('../tools/fault-table.js');

const ROOT = path.join(__dirname, '..');
const { faults } = require(path.join(ROOT, 'build', 'Release', 'sim_control.node'));

test('sim/index.d.ts declares each fault of the table, of its kind, in its order', () => {
  const file = path.join(ROOT, 'sim', 'index.d.ts');
  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.ES2022, true);
  const declaration = source.statements.find((node) =>
    ts.isInterfaceDeclaration(node) && node.name.text === 'Faults');
  assert.deepEqual(declaration.members.map((m) => [m.name.getText(source), m.type.getText(source)]),
    faults);
  for (const member of declaration.members) {
    assert.ok(member.questionToken, `${member.name.getText(source)} is optional`);
  }
});

test('sim/README.md tabulates each fault of the table, and no other', () => {
  const text = fs.readFileSync(path.join(ROOT, 'sim', 'README.md'), 'utf8');
  const section = text.slice(text.indexOf('\n## Faults\n'), text.indexOf('\n## ', text.indexOf('\n## Faults\n') + 1));
  const rows = section.split('\n').filter((line) => line.startsWith('| `'));
  const told = [];
  for (const row of rows) {
    const [, names, effect] = row.split('|').map((cell) => cell.trim());
    assert.match(effect, /\w{3}/, `an effect for ${names}`);
    for (const name of names.split(',')) told.push(/^`(\w+)`$/.exec(name.trim())[1]);
  }
  assert.deepEqual(told.sort(), faults.map(([name]) => name).sort());
});

test('sim/index.d.ts and sim/README.md are as tools/fault-table.js writes them from the table', () => {
  for (const [file, text] of Object.entries(faultTable.render())) {
    assert.ok(fs.readFileSync(path.join(ROOT, file), 'utf8') === text,
      `${file} is current (node tools/fault-table.js writes it)`);
  }
});

test('fault() takes every fault of the table, of its kind, and refuses the other kind', () => {
  const box = sim.plug();
  for (const [name, kind] of faults) {
    const value = kind === 'boolean' ? true : 1;
    box.fault({ [name]: value });
    assert.throws(() => box.fault({ [name]: kind === 'boolean' ? 1 : true }), TypeError, name);
  }
  sim.reset();
});
