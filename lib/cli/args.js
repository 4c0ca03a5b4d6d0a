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
    throw usageError(`${ctx.command} takes ${names || 'no arguments'}, not ${count === 0 ? 'nothing' : parsed.positionals.join(' ')} ` +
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

// What each command takes, for shell completion and the man page (help.js
// has the words): an option's value is null for a flag, else what to complete
// (file, serial, number, shell, command, or a list of words); operands the same.
const TABLE = Object.freeze({
  list: { options: { json: null } },
  info: { options: { json: null }, operands: ['serial'] },
  run: { options: { live: null, delay: 'number', timeout: 'number', 'key-file': 'file', json: null, plain: null },
    operands: ['serial', 'file'] },
  stop: { options: { json: null }, operands: ['serial'] },
  update: { options: { all: null, firmware: 'file', 'firmware-size': 'number', 'firmware-version': 'number',
    bootloader: 'file', 'bootloader-size': 'number', 'bootloader-version': 'number', plain: null, 'skip-current': null, retry: 'number', json: null },
  operands: ['serial'] },
  watch: { options: { json: null } },
  image: { options: { version: 'number', size: 'number', sealed: null, out: 'file' } },
  doctor: { options: { json: null } },
  sim: { options: { boxes: 'number', json: null }, operands: [['start', 'stop', 'list', 'plug', 'unplug'], 'serial'] },
  completion: { operands: [['bash', 'zsh', 'fish']] },
  help: { operands: ['command'] },
});

// Options before or after the command; `virtual` takes an optional value.
const GLOBAL_TABLE = Object.freeze({ virtual: 'number', quiet: null, 'no-color': null, version: null, help: null });

// Levenshtein distance, for "did you mean".
function distance(a, b) {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i += 1) {
    const next = [i];
    for (let j = 1; j <= b.length; j += 1) {
      next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    row = next;
  }
  return row[b.length];
}

// The word of `words` nearest to `word` when near enough to be a slip, else null.
function nearest(word, words) {
  let best = null;
  let bestDistance = Infinity;
  for (const candidate of words) {
    const d = distance(word.toLowerCase(), candidate.toLowerCase());
    if (d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best !== null && bestDistance <= Math.max(1, Math.floor(Math.min(word.length, best.length) / 4))
    ? best : null;
}

module.exports = { parseCommand, wholeNumber, TABLE, GLOBAL_TABLE, nearest };
