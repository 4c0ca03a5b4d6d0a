'use strict';
// What a build of kestrin.node (and, on request, of the virtual box) needs
// from the system, checked before node-gyp runs: a missing piece then ends
// the install in one line that names the packages to install, instead of a
// gyp stack trace about pkg-config.
const { spawnSync } = require('node:child_process');

// Each need: how to tell it is there, and the packages that provide it.
const NEEDS = {
  compiler: { what: 'a C++ compiler', debian: 'g++', fedora: 'gcc-c++' },
  make: { what: 'make', debian: 'make', fedora: 'make' },
  // node-gyp runs gyp, which is Python (3.6 or later, node-gyp's own floor).
  python: { what: 'Python 3', debian: 'python3', fedora: 'python3' },
  pkgConfig: { what: 'pkg-config', debian: 'pkg-config', fedora: 'pkgconf-pkg-config' },
  hidapi: { what: 'the hidapi (libusb) development files', module: 'hidapi-libusb', debian: 'libhidapi-dev', fedora: 'hidapi-devel' },
  tomcrypt: { what: 'the LibTomCrypt development files', module: 'libtomcrypt', debian: 'libtomcrypt-dev', fedora: 'libtomcrypt-devel' },
  // The kernel's plug events (watchBoxes) come through udev's monitor.
  udev: { what: 'the libudev development files', module: 'libudev', debian: 'libudev-dev', fedora: 'systemd-devel' },
  lua: { what: 'the Lua 5.4 development files', debian: 'liblua5.4-dev', fedora: 'lua-devel' },
};

// pkg-config's names for Lua 5.4 across distributions (Fedora's plain
// "lua" is checked for its version).
const LUA_MODULES = [['lua5.4'], ['lua-5.4'], ['lua54'], ['lua', '--atleast-version=5.4', '--max-version=5.4.99']];

function succeeds(command, args) {
  const result = spawnSync(command, args, { stdio: 'ignore' });
  return result.error === undefined && result.status === 0;
}

function onPath(command) {
  return succeeds('sh', ['-c', `command -v "$1" >/dev/null`, 'sh', command]);
}

function compilerCommand() {
  const configured = (process.env.CXX || '').trim().split(/\s+/)[0];
  return configured || 'g++';
}

// The Python node-gyp would take: the one npm's configuration or the
// environment names, else python3 or python from PATH; true when one of
// 3.6 or later is there.
function pythonFound(env = process.env) {
  const named = env.NODE_GYP_FORCE_PYTHON || env.npm_config_python || env.PYTHON;
  const candidates = named ? [named] : ['python3', 'python'];
  return candidates.some((python) => succeeds(python, ['-c', 'import sys; sys.exit(sys.version_info < (3, 6))']));
}

// The pkg-config name of Lua 5.4 here, or null.
function luaModule() {
  for (const [name, ...versionArgs] of LUA_MODULES) {
    if (succeeds('pkg-config', ['--exists', ...versionArgs, name])) return name;
  }
  return null;
}

// { missing: [need, ...], lua: name or null } for the addon alone, or with
// the virtual box too.
function check({ sim = false } = {}) {
  const missing = [];
  if (!onPath(compilerCommand())) missing.push(NEEDS.compiler);
  if (!onPath('make')) missing.push(NEEDS.make);
  if (!pythonFound()) missing.push(NEEDS.python);
  let lua = null;
  if (!onPath('pkg-config')) {
    missing.push(NEEDS.pkgConfig, NEEDS.hidapi, NEEDS.tomcrypt, NEEDS.udev);
    if (sim) missing.push(NEEDS.lua);
  } else {
    for (const need of [NEEDS.hidapi, NEEDS.tomcrypt, NEEDS.udev]) {
      if (!succeeds('pkg-config', ['--exists', need.module])) missing.push(need);
    }
    if (sim) {
      lua = luaModule();
      if (lua === null) missing.push(NEEDS.lua);
    }
  }
  return { missing, lua };
}

// The one line that ends a build that cannot start.
function missingLine(missing, building) {
  const names = (key) => missing.map((need) => need[key]).join(' ');
  const whats = missing.map((need) => need.what);
  const list = whats.length > 1 ? `${whats.slice(0, -1).join(', ')} and ${whats[whats.length - 1]}` : whats[0];
  return `kestrin: cannot build ${building}: ${list} not found; install them (Debian/Ubuntu: sudo apt-get install ${names('debian')}; ` +
    `Fedora: sudo dnf install ${names('fedora')}); README.md of kestrin, "Building from source", ` +
    'says more';
}

module.exports = { check, missingLine, pythonFound };
