'use strict';
// Whether a kestrin.node loads under the running node, asked in a child
// process so that the install neither keeps it loaded nor dies with it; and
// the one line that says why not.
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');

// The run-time libraries a kestrin.node is linked to, by soname, with the
// packages that provide them.
const RUNTIME_LIBRARIES = {
  'libhidapi-libusb.so.0': { debian: 'libhidapi-libusb0', fedora: 'hidapi' },
  'libtomcrypt.so.1': { debian: 'libtomcrypt1', fedora: 'libtomcrypt' },
  'libudev.so.1': { debian: 'libudev1', fedora: 'systemd-libs' },
};

// Loads `file`, or with `file` null the prebuilt addon node-gyp-build picks
// for this platform, or with `file` CHOSEN the one the package itself will
// load (lib/addon_file.js). { loaded: true, file } or { loaded: false,
// missing, reason }: `missing` true when there is no prebuilt addon for this
// node at all.
const CHOSEN = Symbol('the package\'s choice');
function tryLoad(file = null) {
  if (file === null) {
    try {
      require.resolve('node-gyp-build', { paths: [ROOT] });
    } catch {
      return { loaded: false, missing: true, reason: 'node-gyp-build is not installed' };
    }
  }
  const pick = file === null ? `require('node-gyp-build').path(${JSON.stringify(ROOT)})`
    : file === CHOSEN ? `require(${JSON.stringify(path.join(ROOT, 'lib', 'addon_file.js'))}).addonFile()`
      : JSON.stringify(file);
  const script = `const p = ${pick}; require(p); console.log(p);`;
  // PREBUILDS_ONLY: node-gyp-build looks in prebuilds/ alone, not at an
  // earlier build in build/; the package's own choice is asked as the
  // application will ask it.
  const env = { ...process.env };
  if (file === null) env.PREBUILDS_ONLY = '1';
  else if (file !== CHOSEN) delete env.PREBUILDS_ONLY;
  const child = spawnSync(process.execPath, ['-e', script], { cwd: ROOT, env, encoding: 'utf8' });
  if (child.status === 0) return { loaded: true, file: child.stdout.trim() };
  const message = (/^(?:\w*Error: )(.+)$/m.exec(child.stderr) || [null, child.stderr.trim().split('\n')[0]])[1];
  return { loaded: false, missing: /No native build was found/.test(child.stderr), reason: reasonOf(message || 'it exited early') };
}

// What the loader said, in words that name what to install.
function reasonOf(message) {
  const soname = /([\w.+-]+\.so[.\d]*): cannot open shared object file/.exec(message);
  const library = soname && RUNTIME_LIBRARIES[soname[1]];
  if (library) {
    return `${soname[1]} is not installed (Debian/Ubuntu: sudo apt-get install ${library.debian}; ` +
      `Fedora: sudo dnf install ${library.fedora})`;
  }
  return message;
}

function describeNode() {
  return `Node ${process.versions.node}`;
}

module.exports = { tryLoad, CHOSEN, reasonOf, describeNode, ROOT };
