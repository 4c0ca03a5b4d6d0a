'use strict';
// A command's own arguments, with node:util's parseArgs; what it refuses is
// a usage error naming the command's help.

const { parseArgs } = require('node:util');
const { usageError } = require('./failures.js');

// parseArgs reads `--firmware-version -1` as an option without its value
// followed by an option -1: a negative number after an option that takes a
// value is that value.
function joinNegatives(args, options) {
  const joined = [];
  for (let i = 0; i < args.length; i += 1) {
    const name = args[i].startsWith('--') ? args[i].slice(2) : null;
    if (name !== null && options[name]?.type === 'string' && /^-\d/.test(args[i + 1] ?? '')) {
      joined.push(`${args[i]}=${args[i + 1]}`);
      i += 1;
    } else {
      if (args[i] === '--') {
        joined.push(...args.slice(i));
        break;
      }
      joined.push(args[i]);
    }
  }
  return joined;
}

// { values, positionals } of `args`, or null when -h/--help asked for the
// command's help (which is then printed).
function parseCommand(ctx, args, { options = {}, min = 0, max = 0, names = '' }) {
  let parsed;
  try {
    parsed = parseArgs({ args: joinNegatives(args, options),
      options: { ...options, help: { type: 'boolean', short: 'h' } },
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
