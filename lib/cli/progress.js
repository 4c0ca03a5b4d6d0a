'use strict';
// Progress bars on a terminal, one row per box, redrawn in place: the rows
// are written once, then each redraw moves the cursor back up over them.
// Small enough to own (a dependency would be the package's first one that
// ships besides the build's); redraws are at most every REDRAW_MS, the last
// one always.

const REDRAW_MS = 80;
const ENDED = new Set(['done', 'failed']);

class Bars {
  // `stream`: a terminal (its columns are read at each redraw); `names`: one per row.
  // With more rows than the terminal has (less one for the prompt), the
  // cursor cannot move back up over them and every redraw would scroll: the
  // bars give way to one summary line, and a line per box as it ends.
  constructor(stream, names) {
    this.stream = stream;
    this.names = names;
    this.compact = Number.isInteger(stream.rows) && names.length > stream.rows - 2;
    this.width = names.reduce((w, name) => Math.max(w, name.length), 0);
    this.rows = names.map(() => ({ label: '', fraction: 0, text: 'waiting' }));
    this.drawn = 0;
    this.last = 0;
    this.timer = null;
  }

  // Row `index`: any of its label (the step), how far (0..1) and what happens.
  set(index, changes) {
    const row = this.rows[index];
    const ended = ENDED.has(row.text);
    Object.assign(row, changes);
    if (this.compact && !ended && ENDED.has(row.text)) {
      this.message(this.line(this.names[index], row, this.stream.columns || 80));
    } else {
      this.schedule();
    }
  }

  // A line above the bars (they are drawn again beneath it).
  message(line) {
    this.erase();
    this.stream.write(`${line}\n`);
    this.draw();
  }

  end() {
    clearTimeout(this.timer);
    this.timer = null;
    this.draw();
  }

  schedule() {
    if (this.timer !== null) return;
    const wait = this.last + REDRAW_MS - Date.now();
    if (wait <= 0) {
      this.draw();
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.draw();
    }, wait);
  }

  erase() {
    if (this.drawn === 0) return;
    // Up to the first row, then clear everything below.
    this.stream.write(`\x1b[${this.drawn}F\x1b[J`);
    this.drawn = 0;
  }

  draw() {
    this.last = Date.now();
    const columns = this.stream.columns || 80;
    const lines = this.compact ? [this.summary(columns)]
      : this.rows.map((row, i) => this.line(this.names[i], row, columns));
    const up = this.drawn > 0 ? `\x1b[${this.drawn}F` : '';
    this.stream.write(up + lines.map((line) => `\x1b[2K${line}\n`).join(''));
    this.drawn = lines.length;
  }

  // How many boxes are at each stage, in the order first seen.
  summary(columns) {
    const counts = new Map();
    for (const row of this.rows) counts.set(row.text, (counts.get(row.text) || 0) + 1);
    const stages = [...counts].map(([text, count]) => `${count} ${text}`).join(', ');
    return `${this.rows.length} boxes: ${stages}`.slice(0, columns - 1);
  }

  // The bar's width is the same on every row (room for 16 characters of
  // text after it); a row longer than the terminal is cut.
  line(name, { label, fraction, text }, columns) {
    const percent = `${Math.floor(fraction * 100)}%`.padStart(4);
    const head = `${name.padEnd(this.width)}  ${label.padEnd(10)} `;
    const room = Math.min(40, columns - 1 - head.length - 2 - 6 - 16);
    const filled = Math.round(Math.max(0, room) * Math.min(1, Math.max(0, fraction)));
    const bar = room >= 10 ? `[${'#'.repeat(filled)}${'-'.repeat(room - filled)}] ` : '';
    return `${head}${bar}${percent}  ${text}`.slice(0, columns - 1);
  }
}

module.exports = { Bars };
