'use strict';
// What every command of the `kestrin` command shares: its streams and
// environment, the interrupt, colour, the virtual boxes, the promise layer
// (loaded when a command first needs it) and the choice of a box.

const { cliError, usageError } = require('./failures.js');

// Every virtual box gets this key, so that an envelope sealed for one fits
// them all (docs/cli.md gives it; a real box's key never leaves the addon).
const VIRTUAL_KEY = Buffer.from('kestrin-virtual!').toString('hex');
const virtualSerial = (i) => `KSTRVIRT${String(i).padStart(4, '0')}`;

class Context {
  constructor({ stdout = process.stdout, stderr = process.stderr, stdin = process.stdin,
    env = {}, signal } = {}) {
    this.stdout = stdout;
    this.stderr = stderr;
    this.stdin = stdin;
    this.env = env;
    this.virtual = 0;
    this.command = null;
    this.plugged = [];
    this.sim = null;
    // One signal for the command: the caller's, or its own when none is given.
    this.controller = new AbortController();
    this.signal = this.controller.signal;
    this.outer = signal;
    this.onOuterAbort = () => this.controller.abort(signal.reason);
    if (signal !== undefined) {
      if (signal.aborted) this.controller.abort(signal.reason);
      else signal.addEventListener('abort', this.onOuterAbort, { once: true });
    }
    const noColor = env.NO_COLOR !== undefined && env.NO_COLOR !== '';
    // Colour and bars only on a terminal, and never with NO_COLOR.
    this.fancy = Boolean(stderr.isTTY) && !noColor;
    this.fancyOut = Boolean(stdout.isTTY) && !noColor;
  }

  out(line) { this.stdout.write(`${line}\n`); }
  json(object) { this.stdout.write(`${JSON.stringify(object)}\n`); }
  note(line) { this.stderr.write(`${line}\n`); }

  fail(line) {
    this.stderr.write(this.fancy ? `\x1b[31m${line}\x1b[0m\n` : `${line}\n`);
  }

  // `text` in green or red on a terminal.
  paint(text, good) {
    if (!this.fancyOut) return text;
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

  // The serial a command acts on: the one given, else the only box listed.
  async serialOf(given) {
    if (given !== undefined) return given;
    const boxes = await this.layer().list({ signal: this.signal });
    if (boxes.length === 0) {
      // hidapi lists a box this user may not open without its serial, and the listing leaves it out.
      throw cliError('ENOTFOUND', 'no box is plugged in (or none this user may open: README, "Linux permissions")');
    }
    if (boxes.length > 1) {
      throw usageError(`${boxes.length} boxes are plugged in; name one: ` +
        boxes.map((box) => box.serial || '(no serial)').join(', '), 'EAMBIGUOUS');
    }
    return readableSerial(boxes[0].serial);
  }

  // Connects, hands the box to `use`, and closes it whatever happened.
  async withBox(given, use) {
    const serial = await this.serialOf(given);
    this.signal.throwIfAborted();
    // Ctrl-C ends a connect (a silent box takes seconds); the close is always made.
    const box = await this.layer().connect(serial, { signal: this.signal });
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

// A box listed without a serial is one hidapi could not read: mostly one
// this user may not open.
function readableSerial(serial) {
  if (serial !== '') return serial;
  throw cliError('ENOSERIAL', 'the box plugged in has no readable serial number: most likely this ' +
    'user may not open it (README, "Linux permissions": the udev rules, the plugdev group)');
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

module.exports = { Context, VIRTUAL_KEY, virtualSerial };
