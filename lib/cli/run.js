'use strict';
// `kestrin run [SERIAL] FILE [--live] [--delay MS] [--timeout S] [--key-file F] [--json]`
// and, with virtual boxes, `--plain FILE.lua`.

const { parseCommand, wholeNumber } = require('./args.js');
const { EXIT, cliError, usageError } = require('./failures.js');
const { seal, open, readInput, readKey, envelopeText, LIMITS } = require('./envelope.js');
const { VIRTUAL_KEY } = require('./context.js');

const OPTIONS = {
  live: { type: 'boolean' },
  delay: { type: 'string' },
  timeout: { type: 'string' },
  'key-file': { type: 'string' },
  json: { type: 'boolean' },
  plain: { type: 'boolean' },
};
// setTimeout's largest delay, in whole seconds.
const MAX_TIMEOUT_S = 2147483;

function checkOptions(ctx, values) {
  if (values.plain && ctx.virtual === 0) {
    throw usageError('--plain needs virtual boxes (kestrin --virtual run --plain FILE.lua): ' +
      'a real box takes only procedures sealed under its own key, which never leaves the addon');
  }
  if (values.plain && values['key-file'] !== undefined) {
    throw usageError('--plain opens the result with the virtual boxes\' key; --key-file is for sealed files');
  }
  if (values.delay !== undefined && !values.live) throw usageError('--delay goes with --live');
  if (values.live && values['key-file'] !== undefined) {
    throw usageError('--key-file opens a sealed result; the output of --live comes plain');
  }
  const delayMs = values.delay === undefined ? undefined : wholeNumber(values.delay, '--delay', 0, 0xffffffff);
  let timeoutMs;
  if (values.timeout !== undefined) {
    const seconds = Number(values.timeout);
    if (!/^\d+(\.\d+)?$/.test(values.timeout) || seconds <= 0 || seconds > MAX_TIMEOUT_S) {
      throw usageError(`--timeout takes seconds, more than 0 and at most ${MAX_TIMEOUT_S}, not ${JSON.stringify(values.timeout)}`);
    }
    timeoutMs = Math.max(1, Math.round(seconds * 1000));
  }
  return { delayMs, timeoutMs };
}

// Bytes a terminal shows as they are: UTF-8 text without control
// characters but tab, line feed and carriage return.
const TEXT_CONTROLS = new Set([0x09, 0x0a, 0x0d]);
function isText(bytes) {
  let decoded;
  try {
    decoded = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return false;
  }
  for (const char of decoded) {
    const code = char.codePointAt(0);
    if ((code < 0x20 && !TEXT_CONTROLS.has(code)) || (code >= 0x7f && code <= 0x9f)) return false;
  }
  return true;
}

// The opened result as the script printed it; on a terminal, bytes that are
// no text (a key that is not the box's opens to noise) are shown escaped, so
// they cannot move the cursor or change the terminal's state. A pipe or a
// file gets the bytes.
function writeOpened(ctx, bytes) {
  if (!ctx.stdout.isTTY || isText(bytes)) {
    ctx.stdout.write(bytes);
    return;
  }
  let shown = '';
  for (const byte of bytes) {
    shown += byte === 0x0a || (byte >= 0x20 && byte < 0x7f && byte !== 0x5c)
      ? String.fromCharCode(byte) : `\\x${byte.toString(16).padStart(2, '0')}`;
  }
  ctx.stdout.write(shown.endsWith('\n') ? shown : `${shown}\n`);
  ctx.note('kestrin: the opened result is no text (is the key the box\'s?): shown escaped; ' +
    'redirect standard output to a file for its bytes');
}

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: OPTIONS, min: 1, max: 2, names: '[SERIAL] FILE' });
  if (parsed === null) return EXIT.ok;
  const { values, positionals } = parsed;
  const { delayMs, timeoutMs } = checkOptions(ctx, values);
  const file = positionals[positionals.length - 1];
  const serial = positionals.length === 2 ? positionals[0] : undefined;
  const input = await readInput(ctx, file, values.plain ? LIMITS.plain : LIMITS.envelope);
  let key = null;
  // KESTRIN_KEY_FILE stands in for --key-file where that could be given.
  const keyFile = values.live || values.plain ? values['key-file'] : await ctx.keyFileOf(values['key-file']);
  if (keyFile !== undefined) key = await readKey(ctx, keyFile);
  if (values.plain) key = Buffer.from(VIRTUAL_KEY, 'hex');
  const envelope = values.plain ? seal(key, input) : envelopeText(input, file);

  return ctx.withBox(serial, async (box) => {
    // Interrupted while connecting: nothing is started.
    ctx.signal.throwIfAborted();
    // Ctrl-C and the time-out both stop the script on the box; the run
    // then ends (a run or a live iteration with ECANCELED).
    let why = null;
    const stopFor = (reason) => {
      if (why !== null) return;
      why = reason;
      box.stop();
    };
    const onAbort = () => stopFor('interrupt');
    ctx.signal.addEventListener('abort', onAbort, { once: true });
    const timer = timeoutMs === undefined ? null : setTimeout(() => stopFor('timeout'), timeoutMs);
    try {
      if (values.live) {
        for await (const output of box.live(envelope, delayMs === undefined ? {} : { delayMs })) {
          if (values.json) ctx.json({ serial: box.serial, output });
          else ctx.stdout.write(output);
        }
      } else {
        const result = await box.run(envelope);
        if (key === null) {
          if (values.json) ctx.json({ serial: box.serial, result });
          else ctx.out(result);
        } else if (values.json) {
          ctx.json({ serial: box.serial, output: open(key, result).toString('utf8') });
        } else {
          writeOpened(ctx, open(key, result));
        }
      }
    } catch (error) {
      if (why === null || error.code !== 'ECANCELED') throw error;
    } finally {
      ctx.signal.removeEventListener('abort', onAbort);
      clearTimeout(timer);
    }
    if (why === 'interrupt') throw cliError('ABORT_ERR', 'interrupted: the script on the box was stopped');
    if (why === 'timeout') {
      throw cliError('ETIMEDOUT', `the script did not end within ${values.timeout} s: it was stopped`);
    }
    return EXIT.ok;
  });
}

module.exports = { run };
