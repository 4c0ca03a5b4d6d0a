#!/usr/bin/env node
'use strict';
// Fails unless every DLL the Windows addon imports is one Windows itself
// has (it must run with nothing beside it: no MinGW run-time, no libstdc++;
// node.exe is the host that loads it), and unless it exports the module's
// entries only (nothing of hidapi's or LibTomCrypt's, which another DLL in
// the process may export too). Reads the tables as MinGW-w64's objdump
// prints them.
//   node tools/windows-pe.js FILE
const { execFileSync } = require('node:child_process');

const SYSTEM = new Set([
  'kernel32.dll', 'user32.dll', 'advapi32.dll', 'bcrypt.dll', 'setupapi.dll', 'cfgmgr32.dll', 'hid.dll',
  'ws2_32.dll', 'ole32.dll', 'shell32.dll', 'msvcrt.dll', 'ntdll.dll',
  'node.exe',
]);

const EXPORTS = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

function dump(file) {
  return execFileSync('x86_64-w64-mingw32-objdump', ['-p', file], { encoding: 'utf8', maxBuffer: 64 << 20 });
}

// The DLLs of the import table, lower-cased, once each in their order.
function imports(text) {
  return [...new Set([...text.matchAll(/^\s*DLL Name: (\S+)/gm)].map((m) => m[1].toLowerCase()))];
}

// The names of the export table.
function exports(text) {
  const table = /\[Ordinal\/Name Pointer\] Table\n([\s\S]*?)(?:\n\s*\n|$)/.exec(text);
  return table ? [...table[1].matchAll(/^\s*\[\s*\d+\] (\S+)/gm)].map((m) => m[1]).sort() : [];
}

if (require.main === module) {
  const file = process.argv[2];
  const text = dump(file);
  const found = imports(text);
  const foreign = found.filter((name) => !SYSTEM.has(name) && !name.startsWith('api-ms-win-'));
  const exported = exports(text);
  const extra = exported.filter((name) => !EXPORTS.includes(name));
  if (foreign.length > 0) console.error(`${file} imports DLLs that Windows does not have: ${foreign.join(', ')}`);
  if (extra.length > 0) console.error(`${file} exports more than the module's entries: ${extra.join(', ')}`);
  if (foreign.length > 0 || extra.length > 0) process.exit(1);
  console.log(`${file}: imports ${found.join(', ')}; exports ${exported.join(', ')}`);
}

module.exports = { SYSTEM, EXPORTS, dump, imports, exports };
