'use strict';
// The command for the developer and the field, in-process against virtual
// boxes: the box from the environment, by its port or by an exact serial
// (a near-miss named), a key file others may read, --quiet and colour, the
// help's slips, shell completion and the man page made from the one table.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sim } = require('./helpers');
const { EXIT } = require('../lib/cli.js');
const { cli, runCases } = require('./cli_helpers');
const { TABLE } = require('../lib/cli/args.js');

const KEY = '00112233445566778899aabbccddeeff';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin cli fält '));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
test.afterEach(() => sim.reset());



const plug = (serial) => sim.plug({ serial, key: KEY, firmwareVersion: 12, bootLoaderVersion: 3 });

// A kernel device list with these boxes ({ port, serial, product? }), under a fixture root.
function systemRoot(name, boxes) {
  const root = path.join(dir, name);
  for (const [i, box] of boxes.entries()) {
    const device = path.join(root, 'sys/bus/usb/devices', box.port);
    fs.mkdirSync(device, { recursive: true });
    const attributes = { idVendor: '0483', idProduct: box.product ?? '5750', busnum: '1', devnum: String(4 + i) };
    if (box.serial !== undefined) attributes.serial = box.serial;
    for (const [file, text] of Object.entries(attributes)) fs.writeFileSync(path.join(device, file), `${text}\n`);
  }
  return root;
}


const STATE = /^serial {6}(\S+)\n/;

test('which box a command acts on', async (t) => {
  const fixture = systemRoot('ports', [{ port: '1-1.2', serial: 'KCLI00000002' }, { port: '1-1.3', serial: 'KCLI00000003' }]);
  await runCases(t, [
    { name: 'KESTRIN_SERIAL when none is given', status: 0, env: { KESTRIN_SERIAL: 'KCLI00000002' },
      setup: () => { plug('KCLI00000001'); plug('KCLI00000002'); return ['info']; }, out: /^serial {6}KCLI00000002\n/ },
    { name: 'the serial given wins over KESTRIN_SERIAL', status: 0, env: { KESTRIN_SERIAL: 'KCLI00000002' },
      setup: () => { plug('KCLI00000001'); plug('KCLI00000002'); return ['info', 'KCLI00000001']; }, out: /^serial {6}KCLI00000001\n/ },
    { name: 'the port list shows, for the serial', status: 0, env: { KESTRIN_SYSTEM_ROOT: fixture },
      setup: () => { plug('KCLI00000001'); plug('KCLI00000002'); return ['info', '1-1.2']; }, out: /^serial {6}KCLI00000002\n/ },
    { name: 'the port of a box the listing leaves out: no permission', status: EXIT.permission,
      env: { KESTRIN_SYSTEM_ROOT: fixture }, setup: () => { plug('KCLI00000002'); return ['info', '1-1.3']; },
      err: /^kestrin: the box at 1-1\.3 is not listed: this user may not open it .*kestrin doctor.* \(EACCES\)\n$/ },
    { name: 'a serial the kernel sees, not listed: no permission, its port named', status: EXIT.permission,
      env: { KESTRIN_SYSTEM_ROOT: fixture }, setup: () => ['info', 'KCLI00000003'],
      err: /^kestrin: the box KCLI00000003 is plugged in \(at 1-1\.3\), but this user may not open it .* \(EACCES\)\n$/ },
    { name: 'the start of a serial is no serial: the whole one named, nothing connected', status: EXIT.noBox,
      setup: () => { plug('KCLI00000001'); return ['stop', 'KCLI']; },
      err: /^kestrin: no box has the serial number "KCLI" \(did you mean KCLI00000001\?\) \(ENOTFOUND\)\n$/ },
    { name: 'a near-miss named', status: EXIT.noBox,
      setup: () => { plug('KCLI00000001'); plug('KXYZ99999999'); return ['info', 'KCLI00000010']; },
      err: /no box has that serial number.*\(did you mean KCLI00000001\?\) \(ENOTFOUND\)\n$/ },
    { name: 'nothing near: no guess', status: EXIT.noBox,
      setup: () => { plug('KCLI00000001'); return ['info', 'QQQQ']; }, err: /^(?!.*did you mean).*\(ENOTFOUND\)\n$/ },
  ]);
  // A prefix never reached the box.
  const box = plug('KCLI00000001');
  await cli(['stop', 'KCLI']);
  assert.equal(box.requests().length, 0);
  assert.match((await cli(['info'])).out, STATE);
});

test('the key file from KESTRIN_KEY_FILE, and one that others may read', async (t) => {
  const keyFile = path.join(dir, 'key hex');
  fs.writeFileSync(keyFile, `${KEY}\n`);
  const envelope = path.join(dir, 'hello.env');
  fs.writeFileSync(envelope, sim.seal(KEY, 'print("hello")'));
  const warning = /^kestrin: warning: the key file .*key hex may be read by other users \(mode 0644\): chmod 600 '.*key hex'\n$/;
  for (const c of [
    { name: 'from the environment, private: the opened text, no warning', mode: 0o600, argv: ['run', envelope],
      env: { KESTRIN_KEY_FILE: keyFile }, err: '' },
    { name: 'from the environment, readable by others: a warning with the fix', mode: 0o644, argv: ['run', envelope],
      env: { KESTRIN_KEY_FILE: keyFile }, err: warning },
    { name: 'given, readable by others: the same warning, also under --quiet', mode: 0o644,
      argv: ['--quiet', 'run', envelope, '--key-file', keyFile], err: warning },
  ]) {
    await t.test(c.name, async () => {
      fs.chmodSync(keyFile, c.mode);
      plug('KCLI00000001');
      const got = await cli(c.argv, { env: c.env });
      assert.equal(got.status, 0, got.err);
      assert.equal(got.out, 'hello\n');
      if (typeof c.err === 'string') assert.equal(got.err, c.err);
      else assert.match(got.err, c.err);
      sim.reset();
    });
  }
  await t.test('--live takes no key: KESTRIN_KEY_FILE is left aside', async () => {
    plug('KCLI00000001');
    const got = await cli(['run', '--live', envelope], { env: { KESTRIN_KEY_FILE: keyFile } });
    assert.equal(got.status, 0, got.err);
    assert.match(got.out, /hello/);
  });
});

test('--quiet, --no-color and FORCE_COLOR', async (t) => {
  const red = (text) => assert.ok(text.startsWith('\x1b[31mkestrin: '), text);
  await runCases(t, [
    { name: '--quiet: no note, the failure still', setup: () => ['list', '--quiet'], status: 0, err: '' },
    { name: '--quiet keeps failures', setup: () => ['-q', 'info'], status: EXIT.noBox, err: /^kestrin: .*\(ENOTFOUND\)\n$/ },
    { name: 'a terminal: red', tty: true, setup: () => ['info'], status: EXIT.noBox, err: red },
    { name: '--no-color on a terminal: plain', tty: true, setup: () => ['info', '--no-color'], status: EXIT.noBox,
      err: /^kestrin: .*\(ENOTFOUND\)\n$/ },
    { name: 'FORCE_COLOR off a terminal: red', env: { FORCE_COLOR: '1' }, setup: () => ['info'], status: EXIT.noBox,
      err: red },
    { name: 'FORCE_COLOR beats NO_COLOR', env: { FORCE_COLOR: '', NO_COLOR: '1' }, setup: () => ['info'],
      status: EXIT.noBox, err: red },
    { name: 'FORCE_COLOR=0 on a terminal: plain', tty: true, env: { FORCE_COLOR: '0' }, setup: () => ['info'],
      status: EXIT.noBox, err: /^kestrin: / },
    { name: '--no-color beats FORCE_COLOR', env: { FORCE_COLOR: '1' }, setup: () => ['--no-color', 'info'],
      status: EXIT.noBox, err: /^kestrin: / },
  ]);
  await t.test('--quiet after the command: an update\'s progress left out, its result kept', async () => {
    const image = path.join(dir, 'fw quiet.bin');
    fs.writeFileSync(image, sim.image({ version: 13, size: 4096 }));
    const loud = await cli(['--virtual', 'update', '--plain', '--firmware', image]);
    assert.match(loud.err, /KSTRVIRT0001: firmware: writing/);
    const got = await cli(['--virtual', 'update', '--plain', '--firmware', image, '--quiet'], { tty: true });
    assert.equal(got.status, 0, got.err);
    assert.equal(got.err, '');
    assert.match(got.out, /^KSTRVIRT0001 {2}.*ok.* {2}bootloader 3, firmware 13 {2}\d+\.\d s\n$/);
  });
  await t.test('FORCE_COLOR gives colour, never bars, off a terminal', async () => {
    const image = path.join(dir, 'fw.bin');
    fs.writeFileSync(image, sim.image({ version: 13, size: 4096 }));
    const got = await cli(['--virtual', 'update', '--plain', '--firmware', image], { env: { FORCE_COLOR: '1' } });
    assert.equal(got.status, 0, got.err);
    assert.ok(got.out.includes('\x1b[32mok\x1b[0m'), got.out);
    assert.ok(!got.err.includes('\r') && !got.err.includes('\x1b['), got.err);
  });
});

test('the help says what it should', async (t) => {
  await runCases(t, [
    { name: 'a command without operands given one', setup: () => ['list', 'extra'], status: EXIT.usage,
      err: /^kestrin: list takes no arguments, not extra \(kestrin help list\) \(EUSAGE\)\n$/ },
    { name: 'help -h: help\'s own', setup: () => ['help', '-h'], status: 0, out: /^Usage: kestrin help \[COMMAND\]/ },
    { name: 'a slip of a command: the one meant', setup: () => ['lst'], status: EXIT.usage,
      err: /^kestrin: no command "lst" \(did you mean list\?\); the commands are list, info, .* \(EUSAGE\)\n$/ },
    { name: 'help of a slip', setup: () => ['help', 'updte'], status: EXIT.usage, err: /did you mean update\?/ },
    { name: 'the overview gives update\'s bootloader options', setup: () => ['help'], status: 0,
      out: /kestrin update .*\n +\[--bootloader FILE \[--bootloader-size N\] \[--bootloader-version V\]\]/ },
    { name: 'info says connecting stops a running script', setup: () => ['help', 'info'], status: 0,
      out: /connecting stops a script running on it/ },
    { name: 'the environment is in the overview', setup: () => ['help'], status: 0,
      out: /KESTRIN_SERIAL.*\n(.*\n)*.*KESTRIN_KEY_FILE(.*\n)*.*FORCE_COLOR/ },
  ]);
});

test('every option of the command table is one its command takes', async () => {
  for (const [command, { options = {} }] of Object.entries(TABLE)) {
    for (const option of Object.keys(options)) {
      const got = await cli([command, `--${option}`, ...(options[option] === null ? [] : ['1']), '--help']);
      assert.equal(got.status, 0, `${command} --${option}: ${got.err}`);
    }
  }
});

// The other way round: a command or an option the help gives is in the table,
// so completion and the man page cannot fall behind a new one.
test('every command and option the help gives is in the command table', () => {
  const help = require('../lib/cli/help.js');
  const { GLOBAL_TABLE } = require('../lib/cli/args.js');
  for (const [command, text] of Object.entries(help.COMMANDS)) {
    assert.ok(command in TABLE, `${command} is not in the table`);
    for (const [, option] of help.synopsis(text).join(' ').matchAll(/--([a-z][a-z-]*)/g)) {
      assert.ok(option in (TABLE[command].options || {}) || option in GLOBAL_TABLE, `${command} --${option} is not in the table`);
    }
  }
});

test('completion: bash completes from the table', () => {
  const script = path.join(dir, 'kestrin.bash');
  fs.writeFileSync(script, execFileSync(process.execPath, [path.join(__dirname, '..', 'bin', 'kestrin'), 'completion', 'bash']));
  // Each line: the words typed so far, then what completes the last.
  const cases = [
    ['kestrin l', 'list'],
    ['kestrin sim s', 'start stop'],
    ['kestrin update --bootloader-', '--bootloader-size --bootloader-version'],
    ['kestrin run --k', '--key-file'],
    ['kestrin --virtual=2 run --pl', '--plain'],
    ['kestrin completion ', 'bash zsh fish'],
    ['kestrin doctor --', '--json --virtual --quiet --no-color --version --help'],
    ['kestrin update --firmware-size ', ''],
  ];
  const probe = cases.map(([typed]) => `COMP_WORDS=(${typed.split(' ').map((w) => `'${w}'`).join(' ')}); ` +
    // eslint-disable-next-line no-template-curly-in-string -- bash's own ${...}
    'COMP_CWORD=$((${#COMP_WORDS[@]}-1)); COMPREPLY=(); _kestrin; echo "${COMPREPLY[*]}"').join('\n');
  const got = execFileSync('bash', ['-c', `source '${script}'\n${probe}`], { encoding: 'utf8', env: { PATH: '/usr/bin:/bin' } });
  assert.deepEqual(got.split('\n').slice(0, cases.length), cases.map(([, want]) => want));
});

test('completion: zsh and fish name every command and option of the table', async () => {
  for (const shell of ['zsh', 'fish']) {
    const { out, status } = await cli(['completion', shell]);
    assert.equal(status, 0);
    for (const [command, { options = {} }] of Object.entries(TABLE)) {
      assert.match(out, new RegExp(`\\b${command}\\b`), `${shell}: ${command}`);
      for (const option of Object.keys(options)) assert.ok(out.includes(shell === 'fish' ? `-l ${option}` : `--${option}`), `${shell}: --${option}`);
    }
  }
  assert.equal((await cli(['completion', 'tcsh'])).status, EXIT.usage);
});

test('the man page is current with the help and reads without a roff warning', () => {
  const { page, PAGE } = require('../tools/man.js');
  assert.equal(fs.readFileSync(PAGE, 'utf8'), page(), 'man/kestrin.1 is stale: node tools/man.js');
  const { files, man } = require('../package.json');
  assert.ok(files.includes('man/') && man.includes('./man/kestrin.1'));
  // groff is the system's: none of what a sanitizer run preloads into node.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const shown = execFileSync('groff', ['-man', '-Tutf8', '-ww', '-P-c', '-P-b', '-P-u', PAGE],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], env });
  for (const text of Object.values(require('../lib/cli/help.js').COMMANDS)) {
    assert.ok(shown.includes(text.split('\n')[0]), text.split('\n')[0]);
  }
});
