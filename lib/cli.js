'use strict';
// The `kestrin` command, in-process: main(argv, { stdout, stderr, stdin, env,
// signal }) resolves with the exit status. It touches nothing process-wide
// (no exit, no handlers, no environment but `env`); bin/kestrin is the few
// lines around it. Only node:util loads here: each command requires the
// promise layer (and with it the addon) when it runs, so `help` and
// `--version` start at once and `list` costs little more than the addon.

const { parseArgs } = require('node:util');
const { Context } = require('./cli/context.js');
const { failureOf, usageError, EXIT } = require('./cli/failures.js');

const COMMANDS = {
  list: () => require('./cli/list.js'),
  info: () => require('./cli/info.js'),
  run: () => require('./cli/run.js'),
  stop: () => require('./cli/stop.js'),
  update: () => require('./cli/update.js'),
  watch: () => require('./cli/watch.js'),
  image: () => require('./cli/image.js'),
  doctor: () => require('./cli/doctor.js'),
  sim: () => require('./cli/sim.js'),
  completion: () => require('./cli/completion.js'),
  help: () => require('./cli/help.js'),
};

const GLOBAL_OPTIONS = {
  virtual: { type: 'string' },
  quiet: { type: 'boolean', short: 'q' },
  'no-color': { type: 'boolean' },
  version: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
};

// Global flags that may stand after the command too.
const ANYWHERE = new Set(['--quiet', '-q', '--no-color']);

// `--virtual` alone means one box; parseArgs would take the next word as its
// value, so it is spelt out before parsing. It may stand anywhere before `--`.
function splitGlobals(argv) {
  const globals = [];
  const rest = [];
  let ended = false;
  for (const arg of argv) {
    if (!ended && arg === '--') ended = true;
    if (!ended && (arg === '--virtual' || arg.startsWith('--virtual='))) {
      globals.push(arg === '--virtual' ? '--virtual=1' : arg);
    } else if (!ended && ANYWHERE.has(arg)) {
      globals.push(arg);
    } else {
      rest.push(arg);
    }
  }
  // Options before the command are global; the command and what follows are its own.
  const first = rest.findIndex((arg) => !arg.startsWith('-') || arg === '-' || arg === '--');
  const head = first === -1 ? rest : rest.slice(0, first);
  return { globals: [...globals, ...head], command: first === -1 ? undefined : rest[first],
    args: first === -1 ? [] : rest.slice(first + 1) };
}

function virtualCount(text) {
  if (text === undefined || text === '') return 0;
  if (!/^\d+$/.test(text) || Number(text) < 1 || Number(text) > 64) {
    throw usageError(`--virtual takes a number of boxes from 1 to 64, or sim, not ${JSON.stringify(text)}`);
  }
  return Number(text);
}

// --json among the command's own options (not after `--`).
function wantsJson(args) {
  const end = args.indexOf('--');
  return (end === -1 ? args : args.slice(0, end)).includes('--json');
}

async function main(argv = [], options = {}) {
  const ctx = new Context(options);
  let jsonWanted = false;
  try {
    if (!Array.isArray(argv) || argv.some((arg) => typeof arg !== 'string')) {
      throw usageError('main takes an array of argument texts');
    }
    const { globals, command, args } = splitGlobals(argv);
    // KESTRIN_VIRTUAL is --virtual=VALUE on every command (the option wins).
    const fromEnv = ctx.env.KESTRIN_VIRTUAL;
    if (typeof fromEnv === 'string' && fromEnv !== '' && !globals.some((arg) => arg.startsWith('--virtual'))) {
      globals.unshift(`--virtual=${fromEnv}`);
    }
    jsonWanted = wantsJson(args);
    let parsed;
    try {
      parsed = parseArgs({ args: globals, options: GLOBAL_OPTIONS, strict: true }).values;
    } catch (error) {
      throw usageError(`${error.message} (kestrin help)`);
    }
    ctx.setOutput({ quiet: parsed.quiet === true, noColor: parsed['no-color'] === true });
    if (parsed.version) {
      ctx.out(`kestrin ${require('../package.json').version}`);
      return EXIT.ok;
    }
    if (parsed.help) return COMMANDS.help().run(ctx, command === undefined ? [] : [command]);
    if (command === undefined) {
      // No command is a usage error: the overview goes to standard error.
      COMMANDS.help().run({ out: (text) => ctx.note(text) }, []);
      return EXIT.usage;
    }
    if (!Object.hasOwn(COMMANDS, command)) throw COMMANDS.help().noCommand(command, Object.keys(COMMANDS));
    // Virtual boxes of a `kestrin sim` process: the command runs there.
    if (parsed.virtual === 'sim' && ctx.sim === null && command !== 'sim' && command !== 'help') {
      return await require('./cli/sim_client.js').forward(ctx, argv);
    }
    if (ctx.sim === null) ctx.virtual = virtualCount(parsed.virtual === 'sim' ? undefined : parsed.virtual);
    ctx.command = command;
    return await COMMANDS[command]().run(ctx, args);
  } catch (error) {
    const { code, message, line, status } = failureOf(error, ctx);
    ctx.fail(line);
    // A program that drives the command branches on this, not on the text.
    if (jsonWanted) ctx.json({ error: { code, message, status } });
    return status;
  } finally {
    ctx.finish();
  }
}

module.exports = { main, EXIT };
