'use strict';
// `kestrin list [--json]`

const { parseCommand } = require('./args.js');
const { EXIT } = require('./failures.js');

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: { json: { type: 'boolean' } } });
  if (parsed === null) return EXIT.ok;
  const boxes = await ctx.layer().list({ signal: ctx.signal });
  if (parsed.values.json) {
    for (const box of boxes) ctx.json({ serial: box.serial, type: box.type, inUse: box.inUse });
    return EXIT.ok;
  }
  if (boxes.length === 0) {
    ctx.note('no boxes plugged in');
    return EXIT.ok;
  }
  const rows = [['SERIAL', 'TYPE', 'IN USE'],
    ...boxes.map((box) => [box.serial || '(no serial)', String(box.type), box.inUse ? 'yes' : 'no'])];
  const width = rows.reduce((w, row) => Math.max(w, row[0].length), 0);
  for (const row of rows) ctx.out(`${row[0].padEnd(width)}  ${row[1].padEnd(4)}  ${row[2]}`);
  return EXIT.ok;
}

module.exports = { run };
