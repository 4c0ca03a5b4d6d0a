'use strict';
// The package on every maintained Node.js line beside the machine's own (the
// node folders of KESTRIN_NODE_LINES, which make test-package passes). The
// one prebuilt file serves them all: installed with no compiler on PATH, with
// the install script or with none run at all, it loads under each line; a
// build for Electron takes it too and builds nothing. A source build (under a
// nodedir of another node in npm's configuration, which it sets aside) loads
// under every line, not only the one that built it: whichever file the
// package finds first loads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { root, run, succeed, workFolder, newApplication, npmInstall, commandFolder, pack } = require('./consumer');
const { PLATFORMS, SHIPPED_SIM } = require('../../tools/prebuilds');

// Folders relative to the tree, joined as PATH is.
const lines = (process.env.KESTRIN_NODE_LINES || '').split(path.delimiter).filter(Boolean).map((folder) => {
  const dir = path.resolve(root, folder);
  const node = path.join(dir, 'bin', 'node');
  const version = execFileSync(node, ['--version'], { encoding: 'utf8' }).trim();
  return { dir, node, version };
});
const work = workFolder(test);
const skip = lines.length === 0 && 'no KESTRIN_NODE_LINES';
let packed;

// A PATH of the line's node and the machine's npm and sh only: no compiler,
// make, pkg-config or python.
function pathWithoutCompiler(line) {
  return commandFolder(work, line.version, ['node', 'npm', 'sh'], { node: line.node });
}

// The application's own check under the line's node: the addon, the promise
// layer and the codes answer; it prints the version and the addon file the
// process loaded, relative to the package.
function useInApplication(app, line, env) {
  fs.writeFileSync(path.join(app, 'use.cjs'), `
const { newInstance } = require('kestrin');
const kestrin = require('kestrin/promises');
const box = newInstance();
if (box.getVersion() !== '2.4.0' || box.getState() !== require('kestrin/codes').state.noBoxObject) throw new Error('answers');
const root = require('node:path').dirname(require.resolve('kestrin/package.json'));
const loaded = require('node:fs').readFileSync('/proc/self/maps', 'utf8').split('\\n')
  .map((row) => (/^(?:\\S+\\s+){5}(.+)$/.exec(row) || [])[1] || '').filter((file) => file.startsWith(root) && file.endsWith('.node'));
kestrin.list().then((boxes) => console.log(process.version, Array.isArray(boxes),
  [...new Set(loaded)].map((file) => require('node:path').relative(root, file)).join(' ')));
`);
  return succeed(line.node, ['use.cjs'], app, env).stdout;
}

const PREBUILT = 'prebuilds/linux-x64/node.napi.node';

test('the tarball carries the one prebuilt kestrin.node of each platform, this one\'s among them', { skip }, () => {
  packed = pack(work);
  assert.deepEqual(packed.files.filter((file) => file.startsWith('prebuilds/')).sort(),
    [...PLATFORMS.map((platform) => `prebuilds/${platform}/node.napi.node`),
      ...Object.values(SHIPPED_SIM).map((file) => `prebuilds/${file}`)].sort());
  assert.ok(packed.files.includes(PREBUILT));
});

for (const line of lines) {
  test(`Node ${line.version}: with no compiler on PATH the prebuilt addon installs and loads, with the install script and without`, () => {
    assert.ok(packed, 'packed');
    const PATH = pathWithoutCompiler(line);
    assert.notEqual(run('sh', ['-c', 'command -v g++ || command -v cc || command -v make'], work, { PATH }).status, 0);
    for (const [name, flags, says] of [
      ['script', ['--foreground-scripts'], `kestrin: using the prebuilt ${PREBUILT} (Node-API, for Node ${line.version.slice(1)})`],
      ['no-script', ['--ignore-scripts'], null],
    ]) {
      const app = newApplication(work, `prebuilt-${line.version}-${name}`);
      const result = npmInstall(app, packed.tarball, { PATH }, flags);
      assert.equal(result.status, 0, result.output);
      if (says) assert.ok(result.output.includes(says), result.output);
      assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'kestrin', 'build')), 'nothing built');
      assert.equal(useInApplication(app, line, { PATH }), `${line.version} true ${PREBUILT}\n`);
    }
  });

  test(`Node ${line.version}: a nodedir of another node in npm's configuration is set aside, and the build loads under every line`, () => {
    assert.ok(packed, 'packed');
    const other = lines.find((candidate) => candidate.version !== line.version);
    const app = newApplication(work, `nodedir-${line.version}`);
    // npm's user configuration names another node's headers, as the one
    // written for the machine's node does.
    const userconfig = path.join(app, '.npmrc-user');
    fs.writeFileSync(userconfig, `nodedir=${other ? other.dir : '/nonexistent'}\n`);
    const PATH = `${path.dirname(line.node)}:${process.env.PATH}`;
    const result = npmInstall(app, packed.tarball, { PATH },
      ['--foreground-scripts', '--build-from-source', `--userconfig=${userconfig}`]);
    assert.equal(result.status, 0, result.output);
    const holds = other ? `the headers of Node ${other.version.slice(1)}` : 'no Node headers';
    assert.ok(result.output.includes(`kestrin: npm's nodedir ${other ? other.dir : '/nonexistent'} holds ${holds}, ` +
      `not this node's (${line.version.slice(1)}); building against this node's own`), result.output);
    // kestrin.node and nothing else: no virtual box, no native tests.
    const release = path.join(app, 'node_modules', 'kestrin', 'build', 'Release');
    assert.deepEqual(fs.readdirSync(release).filter((name) => name !== 'obj.target' && name !== '.deps'), ['kestrin.node']);
    // What a source build under one line made is what every line loads
    // first, and it loads there: no line meets "did not self-register".
    for (const user of lines) {
      assert.equal(useInApplication(app, user, { PATH: `${path.dirname(user.node)}:${process.env.PATH}` }),
        `${user.version} true build/Release/kestrin.node\n`, `built under ${line.version}, used under ${user.version}`);
    }
  });
}

// npm rebuild (the install script again, no source build asked) after an
// earlier build in the package's build/Release, which the package would load
// first: the file the install names is the one an application then loads.
test('npm rebuild after an earlier build: the prebuilt it names is what loads', { skip }, () => {
  assert.ok(packed, 'packed');
  const [first] = lines;
  const last = lines[lines.length - 1];
  const cases = [
    // The source build of the nodedir test above, made under the first line.
    { name: `a source build under ${first.version}, rebuilt under ${last.version}`, line: last,
      app: () => path.join(work, `nodedir-${first.version}`) },
    { name: `a kestrin.node that does not load, rebuilt under ${first.version}`, line: first, app: () => {
      const app = newApplication(work, 'rebuild-unloadable');
      const result = npmInstall(app, packed.tarball, {}, ['--ignore-scripts']);
      assert.equal(result.status, 0, result.output);
      const release = path.join(app, 'node_modules', 'kestrin', 'build', 'Release');
      fs.mkdirSync(release, { recursive: true });
      fs.writeFileSync(path.join(release, 'kestrin.node'), 'left by an interrupted build\n');
      return app;
    } },
  ];
  for (const { name, line, app: made } of cases) {
    const app = made();
    assert.ok(fs.existsSync(path.join(app, 'node_modules', 'kestrin', 'build', 'Release', 'kestrin.node')), name);
    const PATH = `${path.dirname(line.node)}:${process.env.PATH}`;
    const result = run('npm', ['rebuild', 'kestrin', '--foreground-scripts', '--offline',
      `--cache=${path.join(app, '.npm-cache')}`], app, { PATH });
    assert.equal(result.status, 0, `${name}: ${result.output}`);
    const ours = result.output.split('\n').filter((row) => row.startsWith('kestrin: '));
    assert.deepEqual(ours, ['kestrin: removed the earlier build build/Release/kestrin.node',
      `kestrin: using the prebuilt ${PREBUILT} (Node-API, for Node ${line.version.slice(1)})`], name);
    assert.equal(useInApplication(app, line, { PATH }), `${line.version} true ${PREBUILT}\n`, name);
  }
});

test('a build for Electron takes the prebuilt Node-API file, builds nothing and fetches no headers', { skip }, () => {
  assert.ok(packed, 'packed');
  const [line] = lines;
  // As an Electron application's .npmrc (or @electron/rebuild) sets them.
  const electron = { npm_config_runtime: 'electron', npm_config_target: '33.0.0',
    npm_config_disturl: 'https://electronjs.org/headers' };
  const PATH = pathWithoutCompiler(line);
  const app = newApplication(work, 'electron-prebuilt');
  const result = npmInstall(app, packed.tarball, { PATH, ...electron }, ['--foreground-scripts']);
  assert.equal(result.status, 0, result.output);
  assert.ok(result.output.includes(`kestrin: using the prebuilt ${PREBUILT} (Node-API, for Electron 33.0.0)`), result.output);
  assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'kestrin', 'build')), 'nothing built');

  // From source (asked for): against this node's headers, Electron's never
  // fetched; the one line says so.
  const source = newApplication(work, 'electron-source');
  const built = npmInstall(source, packed.tarball, { PATH: `${path.dirname(line.node)}:${process.env.PATH}`, ...electron },
    ['--foreground-scripts', '--build-from-source']);
  assert.equal(built.status, 0, built.output);
  assert.ok(built.output.includes(`kestrin: building kestrin.node against the headers of Node ${line.version.slice(1)}: ` +
    'a Node-API addon, it serves Electron 33.0.0 as it is'), built.output);
  assert.doesNotMatch(built.output, /electronjs\.org|gyp http GET/);
  assert.equal(useInApplication(source, line, {}), `${line.version} true build/Release/kestrin.node\n`);
});
