'use strict';
// `kestrin watch [--json]`: boxes plugged in and out, until Ctrl-C. Only
// changes are told (`kestrin list` shows what is there).

const { parseCommand } = require('./args.js');
const { EXIT } = require('./failures.js');

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: { json: { type: 'boolean' } } });
  if (parsed === null) return EXIT.ok;
  const watcher = ctx.layer().watch({ signal: ctx.signal });
  // Events count from the iterator's making: the note says it is made.
  const events = watcher[Symbol.asyncIterator]();
  if (!parsed.values.json) ctx.note('watching for boxes plugged in and out; Ctrl-C ends');
  try {
    for (;;) {
      const { done, value: event } = await events.next();
      if (done) break;
      if (parsed.values.json) {
        ctx.json({ type: event.type, serial: event.serial, boxType: event.boxType, path: event.path });
      } else {
        ctx.out(`${event.type.padEnd(6)}  ${event.serial ?? '(no serial)'}  type ${event.boxType}  ${event.path}`);
      }
    }
  } catch (error) {
    if (!ctx.signal.aborted) throw error;
  } finally {
    watcher.close();
  }
  // Ctrl-C is how watching ends: no failure.
  return EXIT.ok;
}

module.exports = { run };
