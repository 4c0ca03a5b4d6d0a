'use strict';
// Runs node-gyp for the package's own install and for the virtual box build,
// always against the headers of the node that runs it: kestrin.node is a
// Node-API addon, so that build is the very file every Node line and
// Electron load, whatever runtime or target npm's configuration names.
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

// The Node version whose headers a folder holds (a distribution's prefix
// with include/node, or a source tree with src/): { version, abi }, or
// null when it holds none.
function headersIn(dir) {
  for (const file of [path.join(dir, 'include', 'node', 'node_version.h'), path.join(dir, 'src', 'node_version.h')]) {
    let header;
    try {
      header = fs.readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    const define = (name) => (new RegExp(`#define ${name} (\\d+)`).exec(header) || [])[1];
    const version = ['MAJOR', 'MINOR', 'PATCH'].map((part) => define(`NODE_${part}_VERSION`)).join('.');
    return { version, abi: define('NODE_MODULE_VERSION') };
  }
  return null;
}

// npm's settings that would send node-gyp after another runtime's or
// version's headers (Electron's, as npm_config_runtime=electron with
// npm_config_target asks): a Node-API build needs none of them, and they
// are kept from node-gyp, which would otherwise download headers.
const OTHER_HEADERS = ['npm_config_runtime', 'npm_config_target', 'npm_config_disturl', 'npm_config_dist_url'];

// The runtime npm's configuration builds for, when it is not this node:
// { runtime, target } (target null when not named), or null.
function otherRuntime(env = process.env) {
  const runtime = (env.npm_config_runtime || 'node').trim() || 'node';
  const target = (env.npm_config_target || '').trim().replace(/^v/, '') || null;
  if (runtime === 'node' && (target === null || target === process.versions.node)) return null;
  return { runtime, target };
}

// Node's headers sit beside the running node, <prefix>/include/node, both in
// the official tarballs and in distribution packages. They are used when they
// belong to this very node.
function localNodeDir(env = process.env) {
  if (env.npm_config_nodedir) return null;
  const prefix = path.resolve(process.execPath, '..', '..');
  const found = headersIn(prefix);
  if (found && found.version === process.versions.node &&
      fs.existsSync(path.join(prefix, 'include', 'node', 'common.gypi'))) {
    return prefix;
  }
  return null;
}

// Which headers a build uses: { nodeDir, unset, note }. A nodedir from npm's
// configuration is kept only when it holds headers of this node's ABI; one
// of another version (a user configuration written for another node, say)
// would build an addon this node cannot load, so it is set aside, with
// `note` saying so, and `unset` the variable to keep from node-gyp.
function headerChoice(env = process.env) {
  const other = OTHER_HEADERS.filter((name) => env[name] !== undefined);
  const configured = env.npm_config_nodedir;
  if (configured) {
    const found = headersIn(configured);
    if (found && found.abi === process.versions.modules) return { nodeDir: configured, unset: other, note: null };
    const holds = found ? `the headers of Node ${found.version}` : 'no Node headers';
    return {
      nodeDir: localNodeDir({ ...env, npm_config_nodedir: '' }),
      unset: ['npm_config_nodedir', ...other],
      note: `kestrin: npm's nodedir ${configured} holds ${holds}, not this node's (${process.versions.node}); ` +
        "building against this node's own",
    };
  }
  return { nodeDir: localNodeDir(env), unset: other, note: null };
}

// node-gyp's build on every core, unless the user chose (JOBS, npm's jobs).
function jobsArguments(command, env = process.env) {
  if (command !== 'build' && command !== 'rebuild') return [];
  return env.JOBS || env.npm_config_jobs ? [] : ['--jobs=max'];
}

// node-gyp <command> in the package's folder; returns its exit status.
function run(command, gypArgs = []) {
  const script = nodeGypScript();
  const choice = headerChoice();
  if (choice.note && command !== 'build') console.error(choice.note);
  const env = { ...process.env };
  for (const name of choice.unset) delete env[name];
  const args = [command, ...(choice.nodeDir ? [`--nodedir=${choice.nodeDir}`] : []), ...jobsArguments(command, env)];
  if (gypArgs.length > 0) args.push('--', ...gypArgs);
  const result = script
    ? spawnSync(process.execPath, [script, ...args], { cwd: ROOT, stdio: 'inherit', env })
    : spawnSync('node-gyp', args, { cwd: ROOT, stdio: 'inherit', env });
  if (result.error) {
    console.error(`kestrin: cannot run node-gyp (${result.error.message}); install it with npm install -g node-gyp`);
    return 1;
  }
  return result.status === null ? 1 : result.status;
}

module.exports = { run, localNodeDir, headerChoice, headersIn, otherRuntime, jobsArguments, ROOT };
