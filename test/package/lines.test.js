'use strict';
// The package on every maintained Node.js line beside the machine's own (the
// node folders of KESTRIN_NODE_LINES, which make test-package passes): the
// tarball carries a prebuilt addon for each, which installs and loads with
// no compiler on PATH; and a source build under a nodedir of another node
// in npm's configuration builds for the running node, and loads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { run, succeed, workFolder, newApplication, npmInstall, pack } = require('./consumer');

const lines = (process.env.KESTRIN_NODE_LINES || '').split(/\s+/).filter(Boolean).map((dir) => {
  const node = path.join(dir, 'bin', 'node');
  const [version, abi] = execFileSync(node, ['-p', 'process.version + " " + process.versions.modules'],
    { encoding: 'utf8' }).trim().split(' ');
  return { dir, node, version, abi };
});
const work = workFolder(test);
let packed;

// A PATH of the line's node and the machine's npm and sh only: no compiler,
// make, pkg-config or python.
function pathWithoutCompiler(line) {
  const bin = path.join(work, `bin-${line.abi}`);
  if (!fs.existsSync(bin)) {
    fs.mkdirSync(bin);
    const npm = path.dirname(fs.realpathSync(execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim()));
    fs.symlinkSync(line.node, path.join(bin, 'node'));
    fs.symlinkSync(path.join(npm, 'npm-cli.js'), path.join(bin, 'npm'));
    fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  }
  return bin;
}

// The application's own check: the addon, the promise layer and the codes
// answer, under the line's node.
function useInApplication(app, line, env) {
  fs.writeFileSync(path.join(app, 'use.cjs'), `
const { newInstance } = require('kestrin');
const kestrin = require('kestrin/promises');
const box = newInstance();
if (box.getVersion() !== '2.4.0' || box.getState() !== require('kestrin/codes').state.noBoxObject) throw new Error('answers');
kestrin.list().then((boxes) => console.log(process.version, Array.isArray(boxes)));
`);
  return succeed(line.node, ['use.cjs'], app, env).stdout;
}

test('the tarball carries a prebuilt kestrin.node for each line', { skip: lines.length === 0 && 'no KESTRIN_NODE_LINES' }, () => {
  packed = pack(work);
  for (const line of lines) {
    assert.ok(packed.files.includes(`prebuilds/linux-x64/node.abi${line.abi}.glibc.node`), `${line.version}`);
  }
});

for (const line of lines) {
  test(`Node ${line.version}: with no compiler on PATH the prebuilt addon installs and loads`, () => {
    assert.ok(packed, 'packed');
    const app = newApplication(work, `prebuilt-${line.abi}`);
    const PATH = pathWithoutCompiler(line);
    assert.notEqual(run('sh', ['-c', 'command -v g++ || command -v cc || command -v make'], app, { PATH }).status, 0);
    const result = npmInstall(app, packed.tarball, { PATH }, ['--foreground-scripts']);
    assert.equal(result.status, 0, result.output);
    assert.match(result.output, new RegExp(`kestrin: using the prebuilt prebuilds/linux-x64/node\\.abi${line.abi}\\.glibc\\.node`));
    assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'kestrin', 'build')), 'nothing built');
    assert.equal(useInApplication(app, line, { PATH }), `${line.version} true\n`);
  });

  test(`Node ${line.version}: a nodedir of another node in npm's configuration is set aside`, () => {
    assert.ok(packed, 'packed');
    const other = lines.find((candidate) => candidate.abi !== line.abi);
    const app = newApplication(work, `nodedir-${line.abi}`);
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
    assert.ok(fs.existsSync(path.join(app, 'node_modules', 'kestrin', 'build', 'Release', 'kestrin.node')));
    assert.equal(useInApplication(app, line, { PATH }), `${line.version} true\n`);
  });
}
