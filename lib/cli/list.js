'use strict';
// `kestrin list [--json]`: the boxes the listing gives, with the USB port the
// kernel has each on, and the boxes the kernel sees that the listing leaves
// out (this user may not open them), marked so.

const { parseCommand } = require('./args.js');
const { EXIT } = require('./failures.js');
const { kernelBoxes, listedIn } = require('./sysfs.js');

const DENIED_NOTE = 'kestrin: a box marked "no permission" is plugged in, but this user may not open it: ' +
  '`kestrin doctor` tells what to fix (mostly the udev rules, or the plugdev group)';

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: { json: { type: 'boolean' } } });
  if (parsed === null) return EXIT.ok;
  const listed = await ctx.layer().list({ signal: ctx.signal });
  // Virtual boxes live in this process alone: the kernel's boxes are not theirs.
  const kernel = ctx.virtual > 0 ? [] : kernelBoxes(ctx.env);
  const portOf = (box) => kernel.find((k) => listedIn(k, [box]))?.port ?? null;
  const rows = listed.map((box) => ({ serial: box.serial, type: box.type, inUse: box.inUse, path: portOf(box),
    permission: true }));
  for (const box of kernel) {
    if (!listedIn(box, listed)) {
      rows.push({ serial: box.serial ?? '', type: box.type, inUse: null, path: box.port, permission: false });
    }
  }
  if (parsed.values.json) {
    for (const row of rows) ctx.json(row);
    return EXIT.ok;
  }
  if (rows.length === 0) {
    ctx.note('no boxes plugged in');
    return EXIT.ok;
  }
  const table = [['SERIAL', 'TYPE', 'IN USE', 'PATH'], ...rows.map((row) => [row.serial || '(no serial)', String(row.type),
    row.permission ? (row.inUse ? 'yes' : 'no') : 'no permission', row.path ?? '-'])];
  const widths = [0, 1, 2].map((i) => table.reduce((w, row) => Math.max(w, row[i].length), 0));
  widths[1] = Math.max(widths[1], 4);
  for (const row of table) ctx.out(`${row.slice(0, 3).map((cell, i) => cell.padEnd(widths[i])).join('  ')}  ${row[3]}`);
  if (rows.some((row) => !row.permission)) ctx.note(DENIED_NOTE);
  return EXIT.ok;
}

module.exports = { run };
