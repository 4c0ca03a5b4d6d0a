'use strict';
// Runs node-gyp for the package's own install and for the virtual box build.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');

// npm hands its own node-gyp to install scripts and to `npx`; a clone also
// has it as a development dependency.
function nodeGypScript() {
  if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
  for (const from of [ROOT, path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm')]) {
    try {
      return require.resolve('node-gyp/bin/node-gyp.js', { paths: [from] });
    } catch {
      // next place
    }
  }
  return null;
}

// Node's headers sit beside the running node, <prefix>/include/node, both in
// the official tarballs and in distribution packages. They are used when they
// belong to this very node and the build is for it; otherwise (another
// --target, Electron, a nodedir of the user's own) node-gyp decides as usual,
// with its header cache and download.
function localNodeDir(env = process.env) {
  if (env.npm_config_nodedir || env.npm_config_target || env.npm_config_disturl ||
      env.npm_config_dist_url || (env.npm_config_runtime && env.npm_config_runtime !== 'node')) {
    return null;
  }
  const prefix = path.resolve(process.execPath, '..', '..');
  try {
    const header = fs.readFileSync(path.join(prefix, 'include', 'node', 'node_version.h'), 'utf8');
    const part = (name) => (new RegExp(`#define NODE_${name}_VERSION (\\d+)`).exec(header) || [])[1];
    const version = `${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}`;
    if (version === process.versions.node &&
        fs.existsSync(path.join(prefix, 'include', 'node', 'common.gypi'))) {
      return prefix;
    }
  } catch {
    // no headers here
  }
  return null;
}

// node-gyp <command> in the package's folder; returns its exit status.
function run(command, gypArgs = []) {
  const script = nodeGypScript();
  const nodeDir = localNodeDir();
  const args = [command, ...(nodeDir ? [`--nodedir=${nodeDir}`] : [])];
  if (gypArgs.length > 0) args.push('--', ...gypArgs);
  const result = script
    ? spawnSync(process.execPath, [script, ...args], { cwd: ROOT, stdio: 'inherit' })
    : spawnSync('node-gyp', args, { cwd: ROOT, stdio: 'inherit' });
  if (result.error) {
    console.error(`kestrin: cannot run node-gyp (${result.error.message}); install it with npm install -g node-gyp`);
    return 1;
  }
  return result.status === null ? 1 : result.status;
}

module.exports = { run, localNodeDir, ROOT };
