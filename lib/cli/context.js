'use strict';
// What every command of the `kestrin` command shares: its streams and
// environment, the interrupt, colour, the virtual boxes, the promise layer
// (loaded when a command first needs it) and the choice of a box.

const { cliError, usageError, unlistedFailure } = require('./failures.js');
const { nearest } = require('./args.js');
const hints = require('../permission_hints.js');

// Every virtual box gets this key, so that an envelope sealed for one fits
// them all (docs/cli.md gives it; a real box's key never leaves the addon).
const VIRTUAL_KEY = Buffer.from('kestrin-virtual!').toString('hex');
const virtualSerial = (i) => `KSTRVIRT${String(i).padStart(4, '0')}`;

class Context {
  constructor({ stdout = process.stdout, stderr = process.stderr, stdin = process.stdin,
    env = {}, signal, cwd, sim } = {}) {
    this.stdout = stdout;
    this.stderr = stderr;
    this.stdin = stdin;
    this.env = env;
    this.virtual = 0;
    this.command = null;
    this.plugged = [];
    // Given: the boxes of a `kestrin sim` process, which outlive the command.
    this.sim = sim ?? null;
    if (this.sim !== null) this.virtual = 1;
    // Where relative paths are taken from (a sim process runs commands of other shells).
    this.cwd = typeof cwd === 'string' ? cwd : undefined;
    this.quiet = false;
    // One signal for the command: the caller's, or its own when none is given.
    this.controller = new AbortController();
    this.signal = this.controller.signal;
    this.outer = signal;
    this.onOuterAbort = () => this.controller.abort(signal.reason);
    if (signal !== undefined) {
      if (signal.aborted) this.controller.abort(signal.reason);
      else signal.addEventListener('abort', this.onOuterAbort, { once: true });
    }
    this.setOutput({});
  }

  // Colour and bars only on a terminal, never with NO_COLOR or --no-color;
  // FORCE_COLOR (but 0) gives colour, not bars, anywhere; --quiet, no bars.
  setOutput({ quiet = false, noColor = false }) {
    const { env, stdout, stderr } = this;
    const off = noColor || (env.NO_COLOR !== undefined && env.NO_COLOR !== '');
    const force = env.FORCE_COLOR === undefined ? null : !['0', 'false'].includes(env.FORCE_COLOR);
    this.quiet = quiet;
    this.fancy = Boolean(stderr.isTTY) && !off && !quiet;
    const colour = (stream) => !noColor && force !== false && (force === true || (Boolean(stream.isTTY) && !off));
    this.colourErr = colour(stderr);
    this.colourOut = colour(stdout);
  }

  out(line) { this.stdout.write(`${line}\n`); }
  json(object) { this.stdout.write(`${JSON.stringify(object)}\n`); }
  note(line) { if (!this.quiet) this.stderr.write(`${line}\n`); }

  // A note that --quiet keeps: a warning the user must see.
  warn(line) { this.stderr.write(this.colourErr ? `\x1b[33m${line}\x1b[0m\n` : `${line}\n`); }

  fail(line) {
    this.stderr.write(this.colourErr ? `\x1b[31m${line}\x1b[0m\n` : `${line}\n`);
  }

  // `text` in green or red on a terminal.
  paint(text, good) {
    if (!this.colourOut) return text;
    return `\x1b[${good ? 32 : 31}m${text}\x1b[0m`;
  }

  // The promise layer; with --virtual, the virtual boxes first (plugged
  // before the layer can list anything).
  layer() {
    if (this.virtual > 0 && this.sim === null) {
      this.sim = loadSim();
      for (let i = 1; i <= this.virtual; i += 1) {
        this.plugged.push(this.sim.plug({ serial: virtualSerial(i), key: VIRTUAL_KEY,
          firmwareVersion: 12, bootLoaderVersion: 3 }));
      }
    }
    return require('../promises.js');
  }

  // The serial a command acts on: the one given (a serial exactly as listed,
  // or the PATH list shows), else KESTRIN_SERIAL, else the only box listed.
  async serialOf(given) {
    const named = given ?? nonEmpty(this.env.KESTRIN_SERIAL);
    const boxes = await this.layer().list({ signal: this.signal });
    this.listed = boxes;
    if (named !== undefined) return this.matchSerial(named, boxes);
    // hidapi lists a box this user may not open without its serial, and the listing leaves it out.
    if (boxes.length === 0) throw await unlistedFailure(this.layer(), this.signal);
    if (boxes.length > 1) {
      throw usageError(`${boxes.length} boxes are plugged in; name one: ` +
        boxes.map((box) => box.serial || '(no serial)').join(', '), 'EAMBIGUOUS');
    }
    return readableSerial(boxes[0].serial);
  }

  // The listed serial `named` stands for. The addon takes a serial's first
  // characters as the whole, so the command matches it here exactly; a
  // near-miss is named.
  matchSerial(named, boxes) {
    const serials = boxes.map((box) => box.serial).filter((serial) => serial !== '');
    if (serials.includes(named)) return named;
    const { kernelBoxes, listedIn } = require('./sysfs.js');
    // Virtual boxes live in this process alone: the kernel's boxes are not theirs.
    const kernel = this.virtual > 0 ? [] : kernelBoxes(this.env);
    const listed = (box) => listedIn(box, boxes);
    const byPath = kernel.find((box) => box.port === named || box.node === named);
    if (byPath !== undefined) {
      if (listed(byPath)) return byPath.serial;
      throw cliError('EACCES', `the box at ${named} is not listed: this user may not open it ` +
        '(kestrin doctor tells the fix)');
    }
    const denied = kernel.find((box) => box.serial === named && !listed(box));
    if (denied !== undefined) {
      throw cliError('EACCES', `the box ${named} is plugged in (at ${denied.port}), but this user may not ` +
        'open it (kestrin doctor tells the fix)');
    }
    // The part of a serial is no serial.
    const longer = serials.find((serial) => serial.startsWith(named));
    if (longer !== undefined) {
      throw cliError('ENOTFOUND', `no box has the serial number ${JSON.stringify(named)} (did you mean ${longer}?)`);
    }
    return named;
  }

  // A near-miss named, for a serial the box was not found by.
  nearMiss(error, named) {
    if (error.code !== 'ENOTFOUND' || this.listed === undefined) return error;
    const near = nearest(named, this.listed.map((box) => box.serial).filter((serial) => serial !== ''));
    if (near !== null) error.message += ` (did you mean ${near}?)`;
    return error;
  }

  // The key file a command opens results with: the one given, else
  // KESTRIN_KEY_FILE; one that others may read gets a warning with the fix.
  async keyFileOf(given) {
    const file = given ?? nonEmpty(this.env.KESTRIN_KEY_FILE);
    if (file === undefined || file === '-') return file;
    let stat;
    try {
      stat = await require('node:fs').promises.stat(this.resolve(file));
    } catch {
      return file;   // reading it says what is wrong
    }
    const { mode } = stat;
    // A pipe or a device hands the key over from elsewhere: only a file keeps it.
    if (stat.isFile() && (mode & 0o077) !== 0) {
      this.warn(`kestrin: warning: the key file ${file} may be read by other users ` +
        `(mode ${(mode & 0o777).toString(8).padStart(4, '0')}): chmod 600 ${shellWord(file)}`);
    }
    return file;
  }

  // A path as the user gave it, taken from the command's folder.
  resolve(file) {
    return this.cwd === undefined ? file : require('node:path').resolve(this.cwd, file);
  }

  // Connects, hands the box to `use`, and closes it whatever happened.
  async withBox(given, use) {
    const serial = await this.serialOf(given);
    this.signal.throwIfAborted();
    // Ctrl-C ends a connect (a silent box takes seconds); the close is always made.
    const box = await this.layer().connect(serial, { signal: this.signal }).catch((error) => {
      throw this.nearMiss(error, serial);
    });
    try {
      return await use(box);
    } finally {
      await box.close();
    }
  }

  finish() {
    if (this.outer !== undefined) this.outer.removeEventListener('abort', this.onOuterAbort);
    // Boxes plugged for this command go again (a caller in the same process
    // keeps its own).
    for (const box of this.plugged) box.unplug();
    this.plugged = [];
  }
}

const nonEmpty = (text) => (typeof text === 'string' && text !== '' ? text : undefined);
const shellWord = (text) => (/^[\w./+-]+$/.test(text) ? text : `'${text.replace(/'/g, "'\\''")}'`);

// A box listed without a serial is one hidapi could not read: mostly one
// this user may not open.
function readableSerial(serial) {
  if (serial !== '') return serial;
  throw cliError('ENOSERIAL', `the box plugged in has no readable serial number: ${hints.unreadableSerial}`);
}

function loadSim() {
  try {
    return require('../../sim/index.js');
  } catch (error) {
    if (/not built/.test(error.message)) {
      throw cliError('ENOSIM', 'the virtual box is not built: run `npx kestrin-build-sim` ' +
        '(`make build` in a clone of kestrin)');
    }
    throw cliError('ENOSIM', error.message.replace(/^kestrin\/sim: /, ''));
  }
}

module.exports = { Context, VIRTUAL_KEY, virtualSerial, loadSim };
