'use strict';
// The type declarations: they compile under --strict against a usage file
// that also holds the misuses they must refuse, and they name exactly what
// the addon and the promise layer really have.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const ts = require('typescript');

const root = path.join(__dirname, '..');

function declaredMembers(file, name) {
  const source = ts.createSourceFile(file, require('node:fs').readFileSync(file, 'utf8'),
    ts.ScriptTarget.ES2022, true);
  const names = new Set();
  ts.forEachChild(source, (node) => {
    if (ts.isInterfaceDeclaration(node) && node.name.text === name) {
      for (const member of node.members) if (member.name) names.add(member.name.getText(source));
    }
  });
  return [...names].sort();
}

function declaredExports(file) {
  const source = ts.createSourceFile(file, require('node:fs').readFileSync(file, 'utf8'),
    ts.ScriptTarget.ES2022, true);
  const names = [];
  ts.forEachChild(source, (node) => {
    // `export { A } from './x.js'`: values the module hands on.
    if (ts.isExportDeclaration(node) && !node.isTypeOnly && node.exportClause && ts.isNamedExports(node.exportClause)) {
      for (const element of node.exportClause.elements) names.push(element.name.text);
      return;
    }
    const exported = ts.getCombinedModifierFlags(node) & ts.ModifierFlags.Export;
    if (!exported) return;
    if (ts.isFunctionDeclaration(node) || ts.isClassDeclaration(node)) names.push(node.name.text);
    if (ts.isVariableStatement(node)) {
      for (const d of node.declarationList.declarations) names.push(d.name.text);
    }
  });
  return names.sort();
}

function tsc(args) {
  const compiler = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  try {
    execFileSync(process.execPath, [compiler, '--noEmit', '--strict', '--target', 'es2022', ...args],
      { cwd: root, encoding: 'utf8' });
  } catch (error) {
    assert.fail(`tsc ${args.join(' ')} failed:\n${error.stdout}${error.stderr}`);
  }
}

// usage.ts imports 'kestrin' and 'kestrin/promises' by name: the package's
// exports map resolves them to this tree, as in an application.
test('usage.ts compiles with --strict, misuses refused, as CommonJS, ES module and for bundlers', () => {
  const usage = path.join(root, 'test', 'types', 'usage.ts');
  tsc(['--module', 'node16', usage]);
  const copies = fs.mkdtempSync(path.join(root, 'build', 'types-'));
  try {
    const esm = path.join(copies, 'usage.mts');
    fs.copyFileSync(usage, esm);
    tsc(['--module', 'node16', esm]);
    tsc(['--module', 'esnext', '--moduleResolution', 'bundler', usage]);
  } finally {
    fs.rmSync(copies, { recursive: true, force: true });
  }
});

// An application still on TypeScript's older resolution ("node", also
// "node10") reads no exports map: each entry must be found all the same.
test('an application on the older "node" module resolution finds the types of every entry', () => {
  const app = fs.mkdtempSync(path.join(root, 'build', 'types-node10-'));
  try {
    fs.mkdirSync(path.join(app, 'node_modules'));
    fs.symlinkSync(root, path.join(app, 'node_modules', 'kestrin'), 'dir');
    const source = path.join(app, 'app.ts');
    fs.writeFileSync(source, [
      "import { newInstance, StateCode } from 'kestrin';",
      "import * as kestrin from 'kestrin/promises';",
      "import { connectResult } from 'kestrin/codes';",
      "import * as sim from 'kestrin/sim';",
      "import { main } from 'kestrin/cli';",
      'const state: StateCode = newInstance().getState();',
      'const box: Promise<kestrin.Box> = kestrin.connect(sim.plug().serial);',
      'const notFound: 3 = connectResult.notFound;',
      'const status: Promise<number> = main([\'list\']);',
      'void state; void box; void notFound; void status;',
      '',
    ].join('\n'));
    tsc(['--module', 'commonjs', '--moduleResolution', 'node', source]);
  } finally {
    fs.rmSync(app, { recursive: true, force: true });
  }
});

test('usage.ts uses every method of both layers', () => {
  const usage = fs.readFileSync(path.join(root, 'test', 'types', 'usage.ts'), 'utf8');
  const members = [
    ...declaredMembers(path.join(root, 'lib', 'index.d.ts'), 'KestrinInterface'),
    ...declaredMembers(path.join(root, 'lib', 'promises.d.ts'), 'Box'),
    ...declaredExports(path.join(root, 'lib', 'promises.d.ts')),
    ...declaredExports(path.join(root, 'lib', 'codes.d.ts')),
  ];
  const unused = members.filter((name) => !new RegExp(`\\.${name}\\b`).test(usage));
  assert.deepStrictEqual(unused, []);
});

test('lib/index.d.ts declares exactly the methods of the class', () => {
  const { newInstance } = require('..');
  const actual = Object.getOwnPropertyNames(newInstance.prototype)
    .filter((name) => name !== 'constructor').sort();
  assert.strictEqual(actual.length, 18);
  assert.deepStrictEqual(declaredMembers(path.join(root, 'lib', 'index.d.ts'), 'KestrinInterface'), actual);
});

test('lib/promises.d.ts declares exactly what the promise layer exports and a box has', async () => {
  const sim = require('../sim');
  const kestrin = require('../lib/promises');
  assert.deepStrictEqual(declaredExports(path.join(root, 'lib', 'promises.d.ts')),
    Object.keys(kestrin).sort());

  sim.reset();
  const plugged = sim.plug({ serial: 'KTYPES000001' });
  const box = await kestrin.connect(plugged.serial);
  try {
    const members = [...Object.keys(box),
      ...Object.getOwnPropertyNames(Object.getPrototypeOf(box)).filter((n) => n !== 'constructor')];
    assert.deepStrictEqual(declaredMembers(path.join(root, 'lib', 'promises.d.ts'), 'Box'), members.sort());
  } finally {
    await box.close();
    sim.reset();
  }
});

test('lib/codes.d.ts declares exactly what kestrin/codes exports, with the values it has', () => {
  const codes = require('../lib/codes');
  const file = path.join(root, 'lib', 'codes.d.ts');
  assert.deepStrictEqual(declaredExports(file), Object.keys(codes).sort());
  // Each name's literal type is the value it has.
  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.ES2022, true);
  const declared = {};
  ts.forEachChild(source, (node) => {
    if (!ts.isVariableStatement(node)) return;
    for (const d of node.declarationList.declarations) {
      const literal = d.type && d.type.typeArguments && d.type.typeArguments[0];
      if (!literal || !ts.isTypeLiteralNode(literal)) continue;
      declared[d.name.text] = Object.fromEntries(literal.members.map((m) =>
        [m.name.getText(source), JSON.parse(m.type.getText(source).replace(/'/g, '"'))]));
    }
  });
  for (const name of Object.keys(declared)) assert.deepStrictEqual(declared[name], { ...codes[name] }, name);
  assert.deepStrictEqual(Object.keys(declared).sort(),
    ['connectResult', 'resultState', 'state', 'updateResult', 'version']);
});

test('sim/index.d.ts compiles against sim-usage.ts and declares exactly what kestrin/sim has', () => {
  tsc(['--module', 'node16', path.join(root, 'test', 'types', 'sim-usage.ts')]);
  const sim = require('../sim');
  const file = path.join(root, 'sim', 'index.d.ts');
  assert.deepStrictEqual(declaredExports(file), Object.keys(sim).sort());
  sim.reset();
  try {
    const box = sim.plug({ serial: 'KTYPES000002' });
    const members = [...Object.keys(box).filter((n) => !n.startsWith('_')),
      ...Object.getOwnPropertyNames(Object.getPrototypeOf(box)).filter((n) => n !== 'constructor')];
    assert.deepStrictEqual(declaredMembers(file, 'Box'), members.sort());
  } finally {
    sim.reset();
  }
});
