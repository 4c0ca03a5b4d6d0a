'use strict';
// `kestrin stop [SERIAL] [--json]`

const { parseCommand } = require('./args.js');
const { EXIT, cliError } = require('./failures.js');

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: { json: { type: 'boolean' } }, max: 1, names: '[SERIAL]' });
  if (parsed === null) return EXIT.ok;
  return ctx.withBox(parsed.positionals[0], async (box) => {
    if (!await box.stop()) throw cliError('ESTOP', `${box.serial} did not confirm the stop`);
    if (parsed.values.json) ctx.json({ serial: box.serial, stopped: true });
    else ctx.out(`${box.serial}: stopped`);
    return EXIT.ok;
  });
}

module.exports = { run };
