'use strict';
// `kestrin help [COMMAND]`: what each command takes, and the exit statuses.

const { usageError, EXIT } = require('./failures.js');

const COMMANDS = {
  list: `kestrin list [--json]
  The boxes plugged in: serial, type, whether another program holds it.`,
  info: `kestrin info [SERIAL] [--json]
  State (word and code), bootloader and firmware versions and type of a box.`,
  run: `kestrin run [SERIAL] FILE [--live] [--delay MS] [--timeout S] [--key-file F] [--json]
kestrin --virtual run --plain FILE.lua [...]
  Runs the sealed procedure in FILE (- reads standard input). Prints its sealed
  result; with --key-file F (the box's key, 16 bytes in hex) the opened text.
  --live          prints the output as the box prints it (plain text)
  --delay MS      with --live: milliseconds between polls (default 100)
  --timeout S     stops the script after S seconds and fails
  --plain         FILE is plain Lua, sealed under the virtual boxes' key
                  (virtual boxes only: a real box's key never leaves the addon)
  An opened result that is no text is shown escaped on a terminal.
  Ctrl-C stops the script on the box, then exits 130.`,
  stop: `kestrin stop [SERIAL] [--json]
  Stops the script running on a box.`,
  update: `kestrin update [SERIAL...|--all] --firmware FILE [--firmware-size N] [--firmware-version V]
               [--bootloader FILE [--bootloader-size N] [--bootloader-version V]]
               [--skip-current] [--retry N] [--json]
  Installs sealed images on one box or several at once (--all: every box
  listed), each with its own progress (bars on a terminal, on standard error;
  a summary line with more boxes than rows), then a line per box with its
  result and time. Give --firmware, --bootloader or both (one may be -). Each
  image is checked before any box is asked: its size is the envelope's (a
  --...-size given must equal it); an empty image, one past the area (524,287
  bytes) or one that is no envelope is refused (status 2). A version of -1,
  or none, compares nothing.
  --skip-current  sends nothing to a box that already has the versions given
  --retry N       tries a box again (N times at most) when it failed before
                  any block was written
  --plain         (virtual boxes only) the images are plain, sealed under the
                  virtual boxes' key; each must be an image the virtual box
                  takes (kestrin image makes one)
  --json: one object per line: progress { box, step, phase, block, blocks,
  percent }, then { box, result, ms, attempts, code?, message? } per box.
  Ctrl-C does not break off a transfer that has begun (a half-written image is
  worse than a slow one): it says so and waits for the end.`,
  watch: `kestrin watch [--json]
  Prints boxes as they are plugged in and out, until Ctrl-C (status 0).`,
  image: `kestrin image --version V [--size N] [--sealed] [--out FILE]
  Makes an image the virtual box takes, of version V (0 to 255) and N bytes
  (default 16384): plain for update --plain, or --sealed under the virtual
  boxes' key. To FILE or standard output (plain bytes never to a terminal).`,
  help: `kestrin help [COMMAND]
  This text, or one command's.`,
};

const STATUSES = `Exit status:
  ${EXIT.ok}    done
  ${EXIT.failed}    the box or the operation failed
  ${EXIT.usage}    usage: bad arguments, several boxes and none named, an unreadable input
       file, an image refused before any box was asked
  ${EXIT.noBox}    no such box
  ${EXIT.busy}    busy: the box runs something (ENOKEY), or another program holds it
  ${EXIT.permission}    no permission to open the box (also: the only box one this user may not open)
  ${EXIT.interrupted}  interrupted (Ctrl-C)`;

const OVERVIEW = `Usage: kestrin [--virtual[=N]] COMMAND [ARGS]

Commands:
${Object.values(COMMANDS).map((text) => `  ${text.split('\n')[0]}`).join('\n')}

  SERIAL may be left out when exactly one box is plugged in.

Options:
  --virtual[=N]  N virtual boxes (default 1) instead of real ones
  --version      the package's version
  -h, --help     this text; after a command, that command's

Results go to standard output, diagnostics and progress to standard error;
--json prints one JSON object per line. No colour or bar with NO_COLOR set or
off a terminal. A failure is one line: kestrin: what happened (CODE); with
--json also one object on standard output: { "error": { code, message, status } }.

${STATUSES}`;

function run(ctx, args) {
  if (args.length > 1) throw usageError('help takes one command at most (kestrin help)');
  if (args.length === 0) {
    ctx.out(OVERVIEW);
    return EXIT.ok;
  }
  const [name] = args;
  if (!Object.hasOwn(COMMANDS, name)) {
    throw usageError(`no command ${JSON.stringify(name)}; the commands are ${Object.keys(COMMANDS).join(', ')}`);
  }
  ctx.out(`Usage: ${COMMANDS[name]}\n\n${STATUSES}`);
  return EXIT.ok;
}

module.exports = { run, COMMANDS };
