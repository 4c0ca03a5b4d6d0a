#!/usr/bin/env node
'use strict';
// Prints how kestrin.node links LibTomCrypt (binding.gyp runs it). The
// static archive when the system has it (Debian's libtomcrypt-dev does):
// its symbols then stay local to the addon (--exclude-libs), so a host or
// another addon that exports a LibTomCrypt name (base64_decode, ...) can
// never take the addon's calls, and the installed addon needs no
// libtomcrypt at run time. Without the archive, the shared library.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

function pkgConfig(...args) {
  return execFileSync('pkg-config', args, { encoding: 'utf8' }).trim();
}

// The archive where the linker finds it: pkg-config's -L folders first,
// then the compiler's own search path (pkg-config's libdir is not always
// where a distribution puts the library, /usr/lib on Debian).
function archive() {
  const folders = pkgConfig('--libs-only-L', 'libtomcrypt').split(/\s+/).filter(Boolean).map((flag) => flag.slice(2));
  for (const folder of folders) {
    const file = path.join(folder, 'libtomcrypt.a');
    if (fs.existsSync(file)) return file;
  }
  const compiler = (process.env.CXX || '').trim().split(/\s+/)[0] || 'c++';
  try {
    const found = execFileSync(compiler, ['-print-file-name=libtomcrypt.a'], { encoding: 'utf8' }).trim();
    if (path.isAbsolute(found) && fs.existsSync(found)) return path.resolve(found);
  } catch {
    // no compiler to ask: the shared library
  }
  return null;
}

function linkArguments() {
  const file = archive();
  return file ? [file, '-Wl,--exclude-libs,libtomcrypt.a'] : pkgConfig('--libs', 'libtomcrypt').split(/\s+/);
}

if (require.main === module) process.stdout.write(`${linkArguments().join(' ')}\n`);

module.exports = { archive, linkArguments };
