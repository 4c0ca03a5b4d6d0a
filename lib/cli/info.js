'use strict';
// `kestrin info [SERIAL] [--json]`

const { parseCommand } = require('./args.js');
const { EXIT } = require('./failures.js');

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: { json: { type: 'boolean' } }, max: 1, names: '[SERIAL]' });
  if (parsed === null) return EXIT.ok;
  const { states } = require('../codes.js');
  return ctx.withBox(parsed.positionals[0], async (box) => {
    const state = await box.state({ signal: ctx.signal });
    const { bootLoader, firmware } = await box.versions({ signal: ctx.signal });
    const info = { serial: box.serial, type: box.type, state, stateWord: states[state],
      bootLoader, firmware };
    if (parsed.values.json) {
      ctx.json(info);
    } else {
      ctx.out(`serial      ${info.serial}`);
      ctx.out(`type        ${info.type}`);
      ctx.out(`state       ${info.stateWord} (${info.state})`);
      ctx.out(`bootloader  ${version(bootLoader)}`);
      ctx.out(`firmware    ${version(firmware)}`);
    }
    return EXIT.ok;
  });
}

// Negative versions are the addon's "could not be read".
function version(value) {
  return value >= 0 ? String(value) : `unknown (${value})`;
}

module.exports = { run };
