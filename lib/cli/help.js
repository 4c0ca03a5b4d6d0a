'use strict';
// `kestrin help [COMMAND]`: what each command takes, and the exit statuses.

const { usageError, EXIT } = require('./failures.js');
const { nearest } = require('./args.js');

const COMMANDS = {
  list: `kestrin list [--json]
  The boxes plugged in: serial, type, whether another program holds it, and
  the USB port the kernel has it on (a PATH info, run and stop take for SERIAL).
  A box the kernel sees but this user may not open is listed too, marked
  "no permission" (kestrin doctor tells the fix).`,
  info: `kestrin info [SERIAL] [--json]
  State (word and code), bootloader and firmware versions and type of a box.
  It connects to the box, and connecting stops a script running on it.`,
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
  doctor: `kestrin doctor [--json]
  Checks what stands between this user and the boxes: the udev rules
  installed and current, the plugdev group, the hidapi and udev libraries,
  boxes the kernel sees against boxes the listing gives, a box held by another
  program. Prints each finding with its fix; status 1 when one needs fixing.
  --json: one { check, ok, finding, fix? } per line.`,
  sim: `kestrin sim start [--boxes N] | stop | list | plug [SERIAL] | unplug SERIAL [--json]
  Virtual boxes that outlive one command, kept by a background process of this
  user: start plugs N (default 1, at most 64), plug adds one (or plugs an
  unplugged one back), unplug takes one out, list shows them, stop ends it.
  Commands reach them with --virtual=sim (or KESTRIN_VIRTUAL=sim), from any
  shell, until stop.`,
  completion: `kestrin completion bash|zsh|fish
  Prints the shell's completion script, e.g.
    kestrin completion bash > ~/.local/share/bash-completion/completions/kestrin`,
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

// A command's synopsis: its lines before the first of its description.
const synopsis = (text) => {
  const lines = text.split('\n');
  const end = lines.findIndex((line) => /^ {2}\S/.test(line));
  return lines.slice(0, end === -1 ? lines.length : end);
};

const OPTIONS_TEXT = `Options:
  --virtual[=N]  N virtual boxes (default 1) for this command instead of real
                 ones; --virtual=sim: those of kestrin sim start
  -q, --quiet    no notes or progress on standard error (failures still)
  --no-color     no colour and no bars (as NO_COLOR)
  --version      the package's version
  -h, --help     this text; after a command, that command's`;

const ENVIRONMENT = `Environment:
  KESTRIN_SERIAL    the box when no SERIAL is given
  KESTRIN_KEY_FILE  run's --key-file when none is given (a key file other
                    users may read gets a warning)
  KESTRIN_VIRTUAL   as --virtual=VALUE on every command (N, or sim)
  NO_COLOR          no colour and no bars; FORCE_COLOR colour off a terminal
                    too (FORCE_COLOR=0: none)`;

const OVERVIEW = `Usage: kestrin [--virtual[=N]] COMMAND [ARGS]

Commands:
${Object.values(COMMANDS).map((text) => synopsis(text).map((line) => `  ${line}`).join('\n')).join('\n')}

  SERIAL may be left out when exactly one box is plugged in (or given as
  KESTRIN_SERIAL); the PATH that list shows stands for it too.

${OPTIONS_TEXT}

${ENVIRONMENT}

Results go to standard output, diagnostics and progress to standard error;
--json prints one JSON object per line. No colour or bar with NO_COLOR set or
off a terminal. A failure is one line: kestrin: what happened (CODE); with
--json also one object on standard output: { "error": { code, message, status } }.

${STATUSES}`;

// `no command "lst" (did you mean list?); the commands are ...`
function noCommand(name, names) {
  const near = nearest(name, names);
  return usageError(`no command ${JSON.stringify(name)}${near === null ? '' : ` (did you mean ${near}?)`}` +
    `; the commands are ${names.join(', ')} (kestrin help)`);
}

function run(ctx, args) {
  if (args.length > 1) throw usageError('help takes one command at most (kestrin help)');
  if (args.length === 0) {
    ctx.out(OVERVIEW);
    return EXIT.ok;
  }
  // `help -h` is help's own help.
  const name = args[0] === '-h' || args[0] === '--help' ? 'help' : args[0];
  if (!Object.hasOwn(COMMANDS, name)) throw noCommand(name, Object.keys(COMMANDS));
  ctx.out(`Usage: ${COMMANDS[name]}\n\n${STATUSES}`);
  return EXIT.ok;
}

module.exports = { run, noCommand, synopsis, COMMANDS, OVERVIEW, OPTIONS_TEXT, ENVIRONMENT, STATUSES };
