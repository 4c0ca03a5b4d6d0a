'use strict';
// Boxes on the real USB stack of the guest: each Gadget is one kestrin-gadget
// process serving a virtual box on one dummy_hcd controller, driven over its
// standard input and output (one command line, one answer line).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.join(__dirname, '..', '..');
const GADGET = path.join(ROOT, 'build', 'usb', 'kestrin-gadget');
const LOGS = process.env.KESTRIN_USB_LOGS || path.join(ROOT, 'build', 'usb', 'logs');

// The identifier pairs, in the order the addon enumerates them, with the box type of each.
const PAIRS = [
  { ids: '0483:5750', type: 2 },
  { ids: '0483:a0e7', type: 2 },
  { ids: '16d0:0b1a', type: 4 },
  { ids: '0483:a0e8', type: 3 },
];

let started = 0;

// The --name of every kestrin-gadget process alive.
function runningGadgets() {
  const names = new Set();
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (path.basename(argv[0]) === 'kestrin-gadget') names.add(argv[argv.indexOf('--name') + 1]);
    } catch {
      // gone meanwhile
    }
  }
  return names;
}

// Gadgets left in configfs by a kestrin-gadget that died without tidying up
// still hold their controller; take them off so a new box can use it.
function removeOrphans() {
  const root = '/sys/kernel/config/usb_gadget';
  let names = [];
  try {
    names = fs.readdirSync(root).filter((n) => n.startsWith('kestrin-'));
  } catch {
    return;
  }
  const alive = runningGadgets();
  for (const name of names) {
    if (alive.has(name)) continue;
    const g = path.join(root, name);
    const steps = [
      () => fs.writeFileSync(path.join(g, 'UDC'), '\n'),
      () => fs.unlinkSync(path.join(g, 'configs/c.1/hid.usb0')),
      () => fs.rmdirSync(path.join(g, 'configs/c.1/strings/0x409')),
      () => fs.rmdirSync(path.join(g, 'configs/c.1')),
      () => fs.rmdirSync(path.join(g, 'functions/hid.usb0')),
      () => fs.rmdirSync(path.join(g, 'strings/0x409')),
      () => fs.rmdirSync(g),
    ];
    for (const step of steps) {
      try {
        step();
      } catch {
        // that part was never made
      }
    }
  }
}

function inGuest() {
  if (process.env.KESTRIN_USB_GUEST !== '1') {
    throw new Error('the real-USB suite runs inside its guest: use `make test-usb`');
  }
}

class Gadget {
  // options: udc (controller index 0..3), serial, noSerial, ids, key (hex), firmware,
  // bootloader, program, rebootMs, flashMs
  static async start(options = {}) {
    inGuest();
    removeOrphans();
    const g = new Gadget(options);
    await g._ready;
    g.key = Buffer.from(await g.command('key'), 'hex');
    return g;
  }

  constructor(options) {
    const name = `kestrin-${process.pid}-${++started}`;
    const args = ['--name', name, '--udc', `dummy_udc.${options.udc ?? 0}`];
    if (options.noSerial) args.push('--no-serial');
    else args.push('--serial', options.serial ?? 'KSTR00000001');
    const flags = { ids: '--ids', key: '--key', firmware: '--firmware', bootloader: '--bootloader',
      program: '--program', rebootMs: '--reboot-ms', flashMs: '--flash-ms' };
    for (const [k, flag] of Object.entries(flags)) {
      if (options[k] !== undefined) args.push(flag, String(options[k]));
    }
    this.serial = options.serial ?? 'KSTR00000001';
    fs.mkdirSync(LOGS, { recursive: true });
    const log = fs.openSync(path.join(LOGS, `${name}.log`), 'a');
    this._proc = spawn(GADGET, args, { stdio: ['pipe', 'pipe', log] });
    fs.closeSync(log);
    this._waiting = [];
    this._exited = new Promise((resolve) => this._proc.once('exit', resolve));
    this._ready = new Promise((resolve, reject) => {
      this._waiting.push({ resolve, reject, ready: true });
      this._proc.once('error', reject);
    });
    readline.createInterface({ input: this._proc.stdout }).on('line', (line) => this._line(line));
    this._proc.once('exit', (code) => {
      for (const w of this._waiting.splice(0)) w.reject(new Error(`kestrin-gadget exited (${code}) before answering; see ${LOGS}/${name}.log`));
    });
  }

  _line(line) {
    const w = this._waiting.shift();
    if (!w) return;
    if (w.ready && line.startsWith('ready ')) w.resolve(JSON.parse(line.slice(6)));
    else if (line === 'ok' || line.startsWith('ok ')) w.resolve(line.slice(3));
    else w.reject(new Error(`kestrin-gadget: ${line}`));
  }

  command(line) {
    return new Promise((resolve, reject) => {
      this._waiting.push({ resolve, reject });
      this._proc.stdin.write(`${line}\n`);
    });
  }

  async state() { return JSON.parse(await this.command('state')); }
  async requests(clear = false) { return JSON.parse(await this.command(clear ? 'requests clear' : 'requests')); }
  unplug() { return this.command('unplug'); }
  replug() { return this.command('replug'); }
  restart(program) { return this.command(`restart ${program}`); }
  present(ids) { return this.command(`ids ${ids}`); }
  script(lua) { return this.command(`script ${lua.replace(/\n/g, ' ')}`); }
  hold(on) { return this.command(`hold ${on ? 'on' : 'off'}`); }
  clearFaults() { return this.command('clear'); }
  fault(faults) {
    const fields = Object.entries(faults).map(([k, v]) => `${k}=${typeof v === 'boolean' ? Number(v) : v}`);
    return this.command(`fault ${fields.join(' ')}`);
  }

  // Waits until the box has been on the bus `count` times in all and is on it now.
  async waitEnumerations(count, timeoutMs = 20000) {
    return waitFor(async () => {
      const s = await this.state();
      return s.bound && s.enumerations >= count ? s : null;
    }, timeoutMs, `box ${this.serial} enumerated ${count} times`);
  }

  async stop() {
    if (this._proc.exitCode !== null) return;
    this._proc.stdin.end();
    const timer = setTimeout(() => this._proc.kill('SIGKILL'), 10000);
    await this._exited;
    clearTimeout(timer);
  }
}

// Polls fn (sync or async) until it returns something truthy; fails after timeoutMs.
async function waitFor(fn, timeoutMs, what, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

module.exports = { Gadget, PAIRS, waitFor, inGuest, ROOT };
