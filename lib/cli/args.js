'use strict';
// A command's own arguments, with node:util's parseArgs; what it refuses is
// a usage error naming the command's help.

const { parseArgs } = require('node:util');
const { usageError } = require('./failures.js');

// { values, positionals } of `args`, or null when -h/--help asked for the
// command's help (which is then printed).
function parseCommand(ctx, args, { options = {}, min = 0, max = 0, names = '' }) {
  let parsed;
  try {
    parsed = parseArgs({ args, options: { ...options, help: { type: 'boolean', short: 'h' } },
      allowPositionals: true, strict: true });
  } catch (error) {
    throw usageError(`${error.message.replace(/\.? To specify a positional.*$/, '')} ` +
      `(kestrin help ${ctx.command})`);
  }
  if (parsed.values.help) {
    require('./help.js').run(ctx, [ctx.command]);
    return null;
  }
  const count = parsed.positionals.length;
  if (count < min || count > max) {
    throw usageError(`${ctx.command} takes ${names}, not ${count === 0 ? 'nothing' : parsed.positionals.join(' ')} ` +
      `(kestrin help ${ctx.command})`);
  }
  return parsed;
}

// A whole number in [min, max] from an option's text.
function wholeNumber(text, name, min, max) {
  if (!/^-?\d+$/.test(text) || Number(text) < min || Number(text) > max) {
    throw usageError(`${name} takes a whole number from ${min} to ${max}, not ${JSON.stringify(text)}`);
  }
  return Number(text);
}

module.exports = { parseCommand, wholeNumber };
