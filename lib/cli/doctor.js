'use strict';
// `kestrin doctor [--json]`: what stands between this user and the boxes,
// each finding with its fix. Everything is read from the system's own files
// (sysfs.js: the root may be a fixture), never by opening a box.

const fs = require('node:fs');
const path = require('node:path');
const { parseCommand } = require('./args.js');
const { EXIT } = require('./failures.js');
const { kernelBoxes, listedIn, under } = require('./sysfs.js');

const RULES = path.join(__dirname, '..', '..', 'udev', '70-kestrin.rules');
const RULES_NAME = path.basename(RULES);
const RULE_FOLDERS = ['/etc/udev/rules.d', '/run/udev/rules.d', '/usr/lib/udev/rules.d', '/lib/udev/rules.d'];
const GROUP = 'plugdev';
const quote = (text) => (/^[\w./+-]+$/.test(text) ? text : `'${text.replace(/'/g, "'\\''")}'`);
const RULES_FIX = `sudo cp ${quote(RULES)} /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger`;

const read = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
};

// The lines that do something: comments and blank lines aside.
const ruleLines = (text) => text.split('\n').map((line) => line.trim()).filter((line) => line !== '' && !line.startsWith('#'));

function rulesCheck(env) {
  const wanted = ruleLines(read(RULES) ?? '').join('\n');
  for (const folder of RULE_FOLDERS) {
    const text = read(under(env, path.join(folder, RULES_NAME)));
    if (text === null) continue;
    const where = path.join(folder, RULES_NAME);
    if (ruleLines(text).join('\n') === wanted) return { check: 'udev rules', ok: true, finding: `${where} is current` };
    return { check: 'udev rules', ok: false, finding: `${where} differs from this package's rules (outdated, or edited)`,
      fix: RULES_FIX };
  }
  return { check: 'udev rules', ok: false, finding: `no ${RULES_NAME} installed: only root may open a box`, fix: RULES_FIX };
}

// This process's user and groups as the kernel has them.
function identity(env) {
  const status = read(under(env, '/proc/self/status')) ?? '';
  const field = (name) => (status.match(new RegExp(`^${name}:\\s*(.*)$`, 'm'))?.[1] ?? '').trim().split(/\s+/).filter(Boolean).map(Number);
  const uid = field('Uid')[0] ?? process.getuid();
  const groups = status === '' ? process.getgroups() : field('Groups');
  const passwd = (read(under(env, '/etc/passwd')) ?? '').split('\n').map((line) => line.split(':'));
  const name = passwd.find((row) => Number(row[2]) === uid)?.[0] ?? String(uid);
  return { uid, groups, name };
}

function groupCheck(env) {
  const { uid, groups, name } = identity(env);
  const check = 'group';
  if (uid === 0) return { check, ok: true, finding: 'root may open every box (the rules are for other users)' };
  const row = (read(under(env, '/etc/group')) ?? '').split('\n').map((line) => line.split(':')).find((r) => r[0] === GROUP);
  if (row === undefined) {
    return { check, ok: false, finding: `there is no group ${GROUP}: the rules grant it`, fix: `sudo groupadd ${GROUP}` };
  }
  const gid = Number(row[2]);
  const members = (row[3] ?? '').split(',').filter(Boolean);
  if (groups.includes(gid)) return { check, ok: true, finding: `${name} is in ${GROUP}` };
  if (members.includes(name)) {
    return { check, ok: false, finding: `${name} was added to ${GROUP}, but this session started before`,
      fix: 'log out and in again (or run the command under `newgrp plugdev`)' };
  }
  return { check, ok: false, finding: `${name} is not in ${GROUP} (needed where no seat session grants the box: ` +
    'servers, kiosks, containers)', fix: `sudo usermod -aG ${GROUP} ${name}, then log in again` };
}

const LIBRARY_FOLDERS = () => {
  const triplet = { x64: 'x86_64-linux-gnu', arm64: 'aarch64-linux-gnu' }[process.arch];
  return [...(triplet ? [`/usr/lib/${triplet}`, `/lib/${triplet}`] : []), '/usr/lib', '/lib', '/usr/local/lib'];
};

function libraryCheck(env, file, what, pkg) {
  const found = LIBRARY_FOLDERS().map((folder) => path.join(folder, file)).find((where) => fs.existsSync(under(env, where)));
  if (found !== undefined) return { check: 'libraries', ok: true, finding: `${file} (${what}) is ${found}` };
  return { check: 'libraries', ok: false, finding: `${file} (${what}) is not installed`, fix: `sudo apt-get install ${pkg}` };
}

// The processes that hold `node` open: [{ pid, name }].
function holders(env, node) {
  const proc = under(env, '/proc');
  let pids = [];
  try {
    pids = fs.readdirSync(proc).filter((name) => /^\d+$/.test(name));
  } catch {
    return [];
  }
  const found = [];
  for (const pid of pids) {
    let fds = [];
    try {
      fds = fs.readdirSync(path.join(proc, pid, 'fd'));
    } catch {
      continue;   // another user's process: not ours to read
    }
    if (fds.some((fd) => { try { return fs.readlinkSync(path.join(proc, pid, 'fd', fd)) === node; } catch { return false; } })) {
      found.push({ pid: Number(pid), name: (read(path.join(proc, pid, 'comm')) ?? '?').trim() });
    }
  }
  return found;
}

function nodeMode(env, node) {
  try {
    const stat = fs.statSync(under(env, node));
    return `mode ${(stat.mode & 0o777).toString(8).padStart(4, '0')}, owner ${stat.uid}, group ${stat.gid}`;
  } catch {
    return 'missing';
  }
}

async function boxChecks(ctx) {
  // With --virtual the listing is the virtual boxes': the kernel's are none of them.
  const kernel = ctx.virtual > 0 ? [] : kernelBoxes(ctx.env);
  let listed;
  try {
    listed = await ctx.layer().list({ signal: ctx.signal });
  } catch (error) {
    return [{ check: 'listing', ok: false, finding: `the addon could not list boxes: ${error.message}`,
      fix: 'reinstall the package (npm install kestrin) once the libraries above are there' }];
  }
  const findings = [{ check: 'boxes', ok: true,
    finding: `the kernel sees ${kernel.length} box${kernel.length === 1 ? '' : 'es'}, the listing gives ${listed.length}` }];
  for (const box of kernel) {
    const name = `${box.serial ?? '(no serial)'} at ${box.port}`;
    if (!listedIn(box, listed)) {
      findings.push({ check: 'boxes', ok: false, finding: `${name} is seen by the kernel, but this user may not ` +
        `open ${box.node} (${nodeMode(ctx.env, box.node)})`, fix: 'the udev rules and group above; then unplug and plug the box' });
      continue;
    }
    const mine = listed.find((l) => listedIn(box, [l]));
    if (mine.inUse) {
      const by = holders(ctx.env, box.node);
      const who = by.length === 0 ? 'another program' : by.map((p) => `process ${p.pid} (${p.name})`).join(', ');
      findings.push({ check: 'boxes', ok: false, finding: `${name} is held open by ${who}`,
        fix: by.length === 0 ? `close the program that uses it (fuser ${box.node} names it)` : `end or close ${who}` });
    }
  }
  return findings;
}

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: { json: { type: 'boolean' } } });
  if (parsed === null) return EXIT.ok;
  const findings = [rulesCheck(ctx.env), groupCheck(ctx.env),
    libraryCheck(ctx.env, 'libhidapi-libusb.so.0', 'hidapi', 'libhidapi-libusb0'),
    libraryCheck(ctx.env, 'libudev.so.1', 'udev, for plug events', 'libudev1'),
    ...await boxChecks(ctx)];
  for (const finding of findings) {
    if (parsed.values.json) {
      ctx.json(finding);
      continue;
    }
    ctx.out(`${finding.ok ? ctx.paint('ok  ', true) : ctx.paint('FIX ', false)} ${finding.check}: ${finding.finding}`);
    if (finding.fix !== undefined) ctx.out(`     fix: ${finding.fix}`);
  }
  return findings.every((finding) => finding.ok) ? EXIT.ok : EXIT.failed;
}

module.exports = { run };
