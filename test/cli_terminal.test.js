'use strict';
// Update's bars with more boxes than the terminal has rows: one summary line
// redrawn in place and a line per box as it ends, never rows that scroll
// away and are drawn again. In-process with a stand-in terminal, then the
// real command in a real terminal (tmux).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sim, root } = require('./helpers');
const { main } = require('../lib/cli.js');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrin cli terminal ü-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));
const image = path.join(dir, 'fw 13.bin');
fs.writeFileSync(image, sim.image({ version: 13, size: 5000 }));
const serials = (n) => Array.from({ length: n }, (_, i) => `KSTRVIRT${String(i + 1).padStart(4, '0')}`);
const ARGS = ['update', '--all', '--plain', '--firmware', image, '--firmware-version', '13'];

test('more boxes than rows: a summary line, then a line per box as it ends', async (t) => {
  for (const [name, rows, boxes, compact] of [['8 boxes, 6 rows', 6, 8, true], ['4 boxes, 6 rows: bars', 6, 4, false]]) {
    await t.test(name, async () => {
      const terminal = () => ({ text: '', isTTY: true, rows, columns: 100, write(c) { this.text += String(c); return true; } });
      const stdout = terminal();
      const stderr = terminal();
      assert.equal(await main([`--virtual=${boxes}`, ...ARGS], { stdout, stderr, env: {} }), 0, stderr.text);
      for (const serial of serials(boxes)) {
        // Each frame's lines, as a terminal would have shown them in turn.
        const lines = stderr.text.split('\x1b[').join('\n').split('\n').filter((line) => line.includes(serial));
        if (compact) assert.equal(lines.length, 1, `${serial}: ${JSON.stringify(lines)}`);
        else assert.ok(lines.length > 1, 'redrawn as bars');
      }
      if (compact) {
        assert.ok(!stderr.text.includes(`\x1b[${boxes}F`), 'never moves up over more rows than it has');
        assert.match(stderr.text, new RegExp(`${boxes} boxes: ${boxes} done\\n$`));
      }
    });
  }
});

test('in a real terminal: 40 boxes in 30 rows leave one line per box', { timeout: 180000 }, () => {
  const socket = `kestrin-test-${process.pid}`;
  const out = path.join(dir, 'out.txt');
  const script = path.join(dir, 'run.sh');
  fs.writeFileSync(script, `#!/bin/sh\n"${process.execPath}" "${path.join(root, 'bin', 'kestrin')}" --virtual=40 ` +
    `${ARGS.map((arg) => `'${arg}'`).join(' ')} > "$1" 2>/dev/tty; echo "exit $?" >> "$1"; sleep 600\n`);
  const tmux = (...args) => execFileSync('tmux', ['-L', socket, ...args], { encoding: 'utf8' });
  const env = { ...process.env };
  delete env.NO_COLOR;
  try {
    execFileSync('tmux', ['-L', socket, '-f', '/dev/null', 'new-session', '-d', '-x', '100', '-y', '30',
      `sh '${script}' '${out}'`], { env });
    // Waits for the command's end however long the machine takes.
    execFileSync('sh', ['-c', `until grep -q '^exit' "$0" 2>/dev/null; do sleep 0.2; done`, out]);
    const screen = tmux('capture-pane', '-p', '-S', '-');
    assert.match(fs.readFileSync(out, 'utf8'), /\nexit 0\n$/);
    for (const serial of serials(40)) {
      const lines = screen.split('\n').filter((line) => line.includes(serial));
      assert.equal(lines.length, 1, `${serial}: ${JSON.stringify(lines)}`);
      assert.match(lines[0], /100% {2}done$/);
    }
    assert.match(screen, /^40 boxes: 40 done$/m);
  } finally {
    try { tmux('kill-server'); } catch { /* already gone */ }
  }
});
