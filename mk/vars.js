'use strict';
// Writes, as make assignments, what the Makefile's parts take from elsewhere,
// so that each is read once and named once (mk/common.mk includes the result,
// build/mk/vars.mk, and remakes it when a gyp file or a test folder changes):
//   every list of source/sources.gypi and sim/sources.gypi, under its gyp name;
//   native_test_sources, the test files binding.gyp gives the native tests;
//   cflags.PKG and libs.PKG for each pkg-config package named on the command
//   line (empty when pkg-config does not know it: the set-up has not run yet);
//   cores, the processors this process may use.
//   node mk/vars.js PKG... >build/mk/vars.mk
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, execSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');

// A gyp file is a Python literal: quotes of either kind, # comments, commas
// before a closing bracket. As JSON it parses with the standard parser.
function readGyp(file) {
  const text = fs.readFileSync(path.join(ROOT, file), 'utf8');
  let json = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '#') {
      while (i < text.length && text[i] !== '\n') i++;
      json += '\n';
    } else if (c === "'" || c === '"') {
      let value = '';
      for (i++; text[i] !== c; i++) value += text[i] === '\\' ? text[++i] : text[i];
      json += JSON.stringify(value);
    } else {
      json += c;
    }
  }
  return JSON.parse(json.replace(/,(\s*[\]}])/g, '$1'));
}

// gyp's command expansion, <!@(command): the words it prints, run from the
// folder of binding.gyp as gyp runs it.
function expand(entry) {
  const command = /^<!@\((.*)\)$/.exec(entry);
  if (!command) return [entry];
  return execSync(command[1], { cwd: ROOT, encoding: 'utf8' }).split(/\s+/).filter(Boolean);
}

function targets(gyp) {
  const found = [...(gyp.targets || [])];
  for (const condition of gyp.conditions || []) {
    for (const branch of condition.slice(1)) found.push(...targets(branch));
  }
  return found;
}

function pkgConfig(flag, pkg) {
  try {
    return execFileSync('pkg-config', [flag, pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
}

const lines = ['# Written by mk/vars.js; make writes it again when its sources change.'];
for (const file of ['source/sources.gypi', 'sim/sources.gypi']) {
  for (const [name, list] of Object.entries(readGyp(file).variables)) {
    if (Array.isArray(list)) lines.push(`${name} := ${list.join(' ')}`);
  }
}
const tests = targets(readGyp('binding.gyp')).find((target) => target.target_name === 'kestrin_native_tests');
const own = tests.sources.filter((entry) => !entry.startsWith('<@('));
lines.push(`native_test_sources := ${own.flatMap(expand).sort().join(' ')}`);
for (const pkg of process.argv.slice(2)) {
  lines.push(`cflags.${pkg} := ${pkgConfig('--cflags', pkg)}`, `libs.${pkg} := ${pkgConfig('--libs', pkg)}`);
}
lines.push(`cores := ${os.availableParallelism ? os.availableParallelism() : os.cpus().length}`);
process.stdout.write(lines.join('\n') + '\n');
