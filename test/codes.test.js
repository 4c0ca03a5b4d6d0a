'use strict';
// kestrin/codes: each family's names give the values the addon and the
// promise layer really answer with, and the promise layer's word tables are
// the very ones kestrin/codes holds.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const codes = require('kestrin/codes');
const kestrin = require('kestrin/promises');
const { sim, addon, addonPath, connected, seal, upload, fetchResult, startUpdate } = require('./helpers');

test.afterEach(() => sim.reset());

test('names and meanings come from one table per family', () => {
  for (const [names, meanings] of [
    [codes.connectResult, codes.connectResults], [codes.state, codes.states],
    [codes.resultState, codes.resultStates], [codes.updateResult, codes.updateResults],
    [codes.version, codes.versions], [codes.errorCode, codes.errorCodes],
  ]) {
    assert.ok(Object.isFrozen(names) && Object.isFrozen(meanings));
    assert.deepEqual(Object.values(names).map(String).sort(), Object.keys(meanings).sort());
    for (const meaning of Object.values(meanings)) assert.match(meaning, /^[^\n]{8,}$/);
  }
  for (const table of ['connectResults', 'states', 'updateResults', 'errorCodes']) {
    assert.equal(kestrin[table], codes[table], table);
  }
});

test('kestrin/codes holds the addon\'s own table, and loads without the addon, before kestrin/sim', () => {
  assert.deepEqual(require('../lib/code_table.js').rows, addon[Symbol.for('kestrin.codes')],
    'lib/code_table.js is the table the addon exports (node tools/code-table.js writes it)');
  const env = { ...process.env };
  delete env.LD_LIBRARY_PATH;
  const root = path.join(__dirname, '..');
  const child = spawnSync(process.execPath, ['-e', `
    const codes = require(${JSON.stringify(path.join(root, 'lib', 'codes.js'))});
    const addonLoaded = require('node:fs').readFileSync('/proc/self/maps', 'utf8').includes(${JSON.stringify(addonPath)});
    require(${JSON.stringify(path.join(root, 'sim'))});
    process.stdout.write(JSON.stringify([codes.state.locked, addonLoaded]));
  `], { encoding: 'utf8', env });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), [codes.state.locked, false]);
});

test('the values are the addon\'s answers', { timeout: 60000 }, async () => {
  const fresh = addon.newInstance();
  assert.equal(fresh.getState(), codes.state.noBoxObject);
  assert.equal(fresh.connectBox('ab'), codes.connectResult.noUsableSerial);
  assert.equal(fresh.connectBox('KNOSUCH00001'), codes.connectResult.notFound);
  assert.equal(fresh.getState(), codes.state.notConnected);

  const { box, kestrin: native } = connected({ firmwareVersion: 12 });
  assert.equal(native.getState(), codes.state.idleInFirmware);
  await upload(box, native, 'sleep(300)', true);
  assert.equal(native.getState(), codes.state.locked);
  assert.deepEqual(await fetchResult(native).done, ['', codes.resultState.failed]);
  assert.equal(native.terminateLua(), true);
  await upload(box, native, "print('x')");
  const [output, state] = await fetchResult(native).done;
  assert.equal(state, codes.resultState.done);
  assert.equal(sim.open(box.key, output).toString(), 'x\n');

  const image = sim.image({ version: 13, size: 4096 });
  for (const [args, result] of [
    [[seal(box, image), image.length + 100, 13, null, 0, -1], codes.updateResult.firmwareSizeWrong],
    [['%%%', 100, 13, null, 0, -1], codes.updateResult.firmwareImageUnopened],
    [['', 0, 99, null, 0, codes.version.notCompared], codes.updateResult.firmwareVersionMismatch],
    [[seal(box, image), image.length, 13, null, 0, codes.version.notCompared], codes.updateResult.ok],
  ]) {
    assert.equal(await startUpdate(native, ...args).done, result, JSON.stringify(args.slice(1)));
  }
  native.close();
});

test('the promise layer rejects with the codes named there', async () => {
  await assert.rejects(kestrin.connect('KNOSUCH00002'),
    { code: codes.errorCode.ENOTFOUND, result: codes.connectResult.notFound });
});

// ---- The declarations and the docs against the addon's table ----

const fs = require('node:fs');
const ts = require('typescript');
const { rows } = require('../lib/code_table.js');

const root = path.join(__dirname, '..');
// The families kestrin/codes publishes: the table's rows as JavaScript sees
// them (updateBox hands its result as text).
const published = {
  connectResult: { union: 'ConnectResult', rows: rows.connectResult },
  state: { union: 'StateCode', rows: rows.state },
  resultState: { union: 'ResultState', rows: rows.resultState },
  updateResult: { union: 'UpdateResult', rows: rows.updateResult.map(([n, v, m]) => [n, String(v), m]) },
  version: { rows: rows.version },
};

// The value of a literal type: 3, -1 or '10'.
function literalOf(node) {
  assert.ok(ts.isLiteralTypeNode(node), `a literal type: ${node.getText()}`);
  const { literal } = node;
  if (ts.isStringLiteral(literal)) return literal.text;
  if (ts.isNumericLiteral(literal)) return Number(literal.text);
  assert.ok(ts.isPrefixUnaryExpression(literal) && literal.operator === ts.SyntaxKind.MinusToken);
  return -Number(literal.operand.text);
}

// A declaration file's union type aliases (their literals in order) and the
// members of its `const x: Readonly<{ ... }>` ([name, literal, doc comment]).
function declarations(file) {
  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.ES2022, true);
  const unions = {};
  const objects = {};
  ts.forEachChild(source, (node) => {
    if (ts.isTypeAliasDeclaration(node) && ts.isUnionTypeNode(node.type)) {
      unions[node.name.text] = node.type.types.map(literalOf);
    }
    if (!ts.isVariableStatement(node)) return;
    for (const declaration of node.declarationList.declarations) {
      const shape = declaration.type?.typeArguments?.[0];
      if (!shape || !ts.isTypeLiteralNode(shape)) continue;
      objects[declaration.name.text] = shape.members.map((member) => [member.name.getText(source),
        ts.isLiteralTypeNode(member.type) ? literalOf(member.type) : member.type.getText(source),
        ts.getJSDocCommentsAndTags(member).map((doc) => doc.comment).join('')]);
    }
  });
  return { unions, objects };
}

// The literals a type alias of a declaration file stands for, as the
// compiler resolves it (a union's members come in no order of the source's).
const programs = new Map();
function resolvedLiterals(file, alias) {
  if (!programs.has(file)) {
    programs.set(file, ts.createProgram([file], { strict: true, noEmit: true, types: [],
      module: ts.ModuleKind.Node16, moduleResolution: ts.ModuleResolutionKind.Node16 }));
  }
  const program = programs.get(file);
  const checker = program.getTypeChecker();
  const declaration = program.getSourceFile(file).statements.find((node) =>
    ts.isTypeAliasDeclaration(node) && node.name.text === alias);
  assert.ok(declaration, `${path.basename(file)} declares ${alias}`);
  const type = checker.getTypeAtLocation(declaration.name);
  const members = type.isUnion() ? type.types : [type];
  for (const member of members) assert.ok(member.isLiteral(), `${alias}: ${checker.typeToString(member)} is a literal`);
  return members.map((member) => member.value);
}

const sorted = (values) => [...values].sort((a, b) => String(a).localeCompare(String(b)));

test('lib/codes.d.ts and lib/index.d.ts declare the table\'s names, values and meanings', () => {
  const codesTypes = declarations(path.join(root, 'lib', 'codes.d.ts'));
  for (const [family, { union, rows: table }] of Object.entries(published)) {
    assert.deepEqual(codesTypes.objects[family], table, `codes.d.ts: ${family}`);
    if (union) {
      assert.deepEqual(sorted(resolvedLiterals(path.join(root, 'lib', 'index.d.ts'), union)),
        sorted(table.map(([, value]) => value)), `index.d.ts: ${union}`);
    }
  }
});

// The tables of a Markdown text under each "### " heading: the first cells
// of every table's rows.
function sections(text) {
  const found = {};
  let heading = '';
  let rows = null;
  for (const line of text.split('\n')) {
    if (line.startsWith('### ')) heading = line.slice(4).trim();
    if (!line.startsWith('|')) {
      rows = null;
    } else if (rows === null) {
      rows = [];
      (found[heading] ||= []).push(rows);
    } else if (!/^\|[-| :]+\|$/.test(line)) {
      rows.push(line.split('|')[1].trim());
    }
  }
  return found;
}

test('docs/api.md tabulates every value of each family, in the table\'s order', () => {
  const text = fs.readFileSync(path.join(root, 'docs', 'api.md'), 'utf8');
  const docs = sections(text);
  // The table of a section whose first cells all have the form of `cell`.
  const valuesIn = (heading, cell) => {
    const matching = (docs[heading] || []).filter((t) => t.length && t.every((c) => cell.test(c)));
    assert.equal(matching.length, 1, `one such table under "### ${heading}"`);
    return matching[0].map((c) => cell.exec(c)[1]);
  };
  const values = (table) => table.map(([, value]) => String(value));
  assert.deepEqual(valuesIn('Connection', /^(\d+)$/), values(published.connectResult.rows));
  assert.deepEqual(valuesIn('Status', /^(\d+)$/), values(published.state.rows));
  assert.deepEqual(valuesIn('Update', /^`"(\d+)"`$/), values(published.updateResult.rows));
  // One row per case: a state comes as often as it has outputs.
  const resultStates = valuesIn('Procedures and live scripts', /^(\d)$/);
  assert.deepEqual([...new Set(resultStates)].sort(), values(published.resultState.rows).sort());

  // The waits the blocking figures and the promise layer's rows tell.
  const wait = Object.fromEntries(rows.wait.map(([name, value]) => [name, value]));
  for (const words of [
    `${wait.closeWaits} × ${wait.closeStepMs} ms`,
    `${wait.idleGiveUpAfter + 2} × ${wait.idleStepMs} ms`,
    `from the ${wait.idleTerminateAfter + 2}th wait on`,
    `the same ${wait.closeWaits} looks ${wait.closeStepMs} ms apart`,
    `the same ${wait.idleGiveUpAfter + 2} looks of \`processProcedure\``,
  ]) {
    assert.ok(text.includes(words), `docs/api.md tells "${words}"`);
  }
});

test('every command of commands.def has its table in docs/protocol.md and its answer in the virtual box', () => {
  const read = (...parts) => fs.readFileSync(path.join(root, ...parts), 'utf8');
  const commands = [...read('source', 'kestrin', 'commands.def')
    .matchAll(/^KESTRIN_COMMAND\((\w+), (\d+), "[^"]+"\)$/gm)].map(([, name, number]) => [name, Number(number)]);
  assert.ok(commands.length > 10, 'commands.def read');
  assert.equal(new Set(commands.map(([, n]) => n)).size, commands.length, 'no number twice');
  // A heading names its command as "N (0xHH)"; one heading may name two.
  const headings = read('docs', 'protocol.md').split('\n').filter((l) => l.startsWith('### ')).join('\n');
  const answers = read('sim', 'src', 'box_commands.cpp');
  for (const [name, number] of commands) {
    const hex = number.toString(16).toUpperCase().padStart(2, '0');
    assert.ok(headings.includes(`${number} (0x${hex})`), `docs/protocol.md has a heading for ${number}`);
    assert.match(answers, new RegExp(`case ${name}:`), `sim/src/box_commands.cpp answers ${name}`);
  }
});
