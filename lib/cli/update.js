'use strict';
// `kestrin update [SERIAL...|--all] --firmware FILE [--firmware-size N] [--firmware-version V]
//                 [--bootloader FILE [--bootloader-size N] [--bootloader-version V]]
//                 [--skip-current] [--retry N] [--json]`
// The images are checked whole before any box is asked anything. Every box
// is updated at the same time, each reporting its own progress; then one
// line per box with its result and how long it took.

const { parseCommand, wholeNumber } = require('./args.js');
const { EXIT, cliError, usageError, failureOf, unlistedFailure } = require('./failures.js');
const { seal, readInput, envelopeText, LIMITS } = require('./envelope.js');
const { VIRTUAL_KEY } = require('./context.js');

const MAX_INT32 = 0x7fffffff;
const OPTIONS = {
  all: { type: 'boolean' },
  firmware: { type: 'string' },
  'firmware-size': { type: 'string' },
  'firmware-version': { type: 'string' },
  bootloader: { type: 'string' },
  'bootloader-size': { type: 'string' },
  'bootloader-version': { type: 'string' },
  plain: { type: 'boolean' },
  'skip-current': { type: 'boolean' },
  retry: { type: 'string' },
  json: { type: 'boolean' },
};
// Failures another attempt cannot mend: what was refused, a key that does
// not open the image, a version the box reports after a write.
const FINAL = new Set(['ABORT_ERR', 'EINVAL', 'ESIZE', 'EIMAGE', 'EVERSION', 'ENOSERIAL', 'EACCES']);
const RETRY_PAUSE_MS = 1000;

const PHASES = {
  switching: 'switching into the bootloader',
  writing: 'writing',
  restarting: 'waiting for the box to restart',
  reconnecting: 'reconnecting',
  'abort-refused': 'writing on (an update under way is not broken off)',
};

const STOP_NOTE = 'kestrin: Ctrl-C: an update that has begun runs to its end (a half-written image ' +
  'is worse than a slow one); waiting for it. Updates not begun yet are called off.';

// The images of one step, from the files: { image, size, version } or null.
// Each is checked whole before any box is asked anything: its size is the
// envelope's (a size given must agree), and an empty image, one past the
// box's area, or (--plain) one the virtual box would not take is refused.
async function imageOf(ctx, values, step) {
  const file = values[step];
  const sizeText = values[`${step}-size`];
  const versionText = values[`${step}-version`];
  if (file === undefined) {
    if (sizeText !== undefined || versionText !== undefined) {
      throw usageError(`--${step}-size and --${step}-version go with --${step} FILE`);
    }
    return null;
  }
  const given = sizeText === undefined ? undefined : wholeNumber(sizeText, `--${step}-size`, 1, MAX_INT32);
  const version = versionText === undefined ? -1 : wholeNumber(versionText, `--${step}-version`, -1, MAX_INT32);
  const input = await readInput(ctx, file, values.plain ? LIMITS.plain : LIMITS.envelope);
  const name = file === '-' ? 'standard input' : file;
  if (values.plain) require('./image.js').checkPlainImage(input, name);
  const image = values.plain ? seal(Buffer.from(VIRTUAL_KEY, 'hex'), input) : envelopeText(input, file);
  const { imageSize } = require('../promises/images.js');
  let size;
  try {
    size = imageSize(step === 'firmware' ? 'firmware' : 'bootLoader', image, given);
  } catch (error) {
    throw imageFailure(error, name, step, given);
  }
  return { image, size, version };
}

// The promise layer's refusal in the command's words: the file and option.
function imageFailure(error, name, step, given) {
  const words = error.message
    .replace(/^the (firmware|bootLoader) image/, `${name} (--${step})`)
    .replace(/the (firmware|bootLoader)Size given, \d+$/, `--${step}-size ${given}`);
  return cliError(error.code, words, EXIT.usage);
}

async function imagesOf(ctx, values) {
  if (values.plain && ctx.virtual === 0) {
    throw usageError('--plain needs virtual boxes: a real box takes only images sealed under its own key');
  }
  if (values.firmware === '-' && values.bootloader === '-') {
    throw usageError('--firmware and --bootloader cannot both read standard input (-): give one a file');
  }
  const firmware = await imageOf(ctx, values, 'firmware');
  const bootLoader = await imageOf(ctx, values, 'bootloader');
  if (firmware === null && bootLoader === null) {
    throw usageError('update needs --firmware FILE, --bootloader FILE or both (kestrin help update)');
  }
  const images = {};
  if (firmware !== null) {
    Object.assign(images, { firmware: firmware.image, firmwareSize: firmware.size, firmwareVersion: firmware.version });
  }
  if (bootLoader !== null) {
    Object.assign(images, { bootLoader: bootLoader.image, bootLoaderSize: bootLoader.size,
      bootLoaderVersion: bootLoader.version });
  }
  return images;
}

async function serialsOf(ctx, values, positionals) {
  if (values.all && positionals.length > 0) throw usageError('update takes serials or --all, not both');
  if (!values.all) {
    if (positionals.length > 0) return [...new Set(positionals)];
    return [await ctx.serialOf(undefined)];
  }
  const boxes = await ctx.layer().list({ signal: ctx.signal });
  if (boxes.length === 0) throw await unlistedFailure(ctx.layer(), ctx.signal);
  return boxes.map((box) => box.serial);
}

// How each box's progress is shown: JSON lines, bars, or a line per phase.
function reporter(ctx, serials, json) {
  if (json) {
    return {
      report: (i, r) => ctx.json({ box: serials[i], step: r.step, phase: r.phase, block: r.block,
        blocks: r.blocks, percent: r.percent }),
      note: (line) => ctx.note(line),
      done: () => {},
      end: () => {},
    };
  }
  if (ctx.fancy) {
    const { Bars } = require('./progress.js');
    const bars = new Bars(ctx.stderr, serials);
    return {
      report: (i, r) => bars.set(i, { label: r.step, fraction: r.percent / 100, text: PHASES[r.phase] || r.phase }),
      note: (line) => bars.message(line),
      done: (i, ok) => bars.set(i, { text: ok ? 'done' : 'failed' }),
      end: () => bars.end(),
    };
  }
  const seen = serials.map(() => '');
  return {
    report: (i, r) => {
      const now = `${r.step} ${r.phase === 'writing' && r.percent === 100 ? 'written' : r.phase}`;
      if (now === seen[i]) return;
      seen[i] = now;
      const what = r.phase === 'writing' && r.percent === 100 ? `written (${r.blocks} blocks)` : PHASES[r.phase] || r.phase;
      ctx.note(`${serials[i]}: ${r.step}: ${what}`);
    },
    note: (line) => ctx.note(line),
    done: () => {},
    end: () => {},
  };
}

// The versions a box already has answer the update when --skip-current is
// given and they are those the update would install.
function isCurrent(images, versions) {
  if (images.firmware !== undefined && versions.firmware !== images.firmwareVersion) return false;
  if (images.bootLoader !== undefined && versions.bootLoader !== images.bootLoaderVersion) return false;
  return true;
}

// One attempt on one box: { bootLoader, firmware, skipped }. `attempt.written`
// is set once a block has been written (no further attempt then).
async function attemptOne(ctx, serial, images, onProgress, skipCurrent, attempt) {
  const layer = ctx.layer();
  ctx.signal.throwIfAborted();
  const box = await layer.connect(serial, { signal: ctx.signal });
  try {
    if (skipCurrent) {
      const versions = await box.versions({ signal: ctx.signal });
      if (isCurrent(images, versions)) return { ...versions, skipped: true };
    }
    await box.update(images, { signal: ctx.signal, onProgress: (report) => {
      if (report.phase === 'writing' && report.block > 0) attempt.written = true;
      onProgress(report);
    } });
    // The update succeeded whatever this says; versions not read are null.
    const versions = await box.versions().catch(() => ({ bootLoader: null, firmware: null }));
    return { ...versions, skipped: false };
  } finally {
    await box.close();
  }
}

// Up to 1 + retries attempts, a further one only when nothing was written;
// resolves with the outcome and its times, or rejects with the last failure
// (carrying them).
async function updateOne(ctx, serial, images, onProgress, { skipCurrent, retries, note }) {
  const started = Date.now();
  for (let attempts = 1; ; attempts += 1) {
    const attempt = { written: false };
    try {
      const outcome = await attemptOne(ctx, serial, images, onProgress, skipCurrent, attempt);
      return { ...outcome, attempts, ms: Date.now() - started };
    } catch (error) {
      const code = failureOf(error).code;
      if (attempts > retries || attempt.written || FINAL.has(code) || ctx.signal.aborted) {
        throw Object.assign(error, { attempts, ms: Date.now() - started });
      }
      note(`${serial}: ${failureOf(error).message} (${code}); nothing was written: attempt ` +
        `${attempts + 1} of ${retries + 1} in ${RETRY_PAUSE_MS / 1000} s`);
      await pause(ctx, RETRY_PAUSE_MS).catch(() => {
        throw Object.assign(error, { attempts, ms: Date.now() - started });
      });
    }
  }
}

function pause(ctx, ms) {
  return require('node:timers/promises').setTimeout(ms, undefined, { signal: ctx.signal });
}

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: OPTIONS, max: Infinity, names: '[SERIAL...]' });
  if (parsed === null) return EXIT.ok;
  const { values, positionals } = parsed;
  const images = await imagesOf(ctx, values);
  const retries = values.retry === undefined ? 0 : wholeNumber(values.retry, '--retry', 0, 100);
  const skipCurrent = Boolean(values['skip-current']);
  if (skipCurrent && ((images.firmware !== undefined && images.firmwareVersion === -1) ||
      (images.bootLoader !== undefined && images.bootLoaderVersion === -1))) {
    throw usageError('--skip-current compares versions: give each image its --firmware-version or ' +
      '--bootloader-version');
  }
  const serials = await serialsOf(ctx, values, positionals);
  const show = reporter(ctx, serials, values.json);
  const onAbort = () => show.note(STOP_NOTE);
  ctx.signal.addEventListener('abort', onAbort, { once: true });
  let outcomes;
  try {
    outcomes = await Promise.allSettled(serials.map((serial, i) =>
      updateOne(ctx, serial, images, (report) => show.report(i, report),
        { skipCurrent, retries, note: (line) => show.note(line) }).then(
        (value) => { show.done(i, true); return value; },
        (error) => { show.done(i, false); throw error; })));
  } finally {
    ctx.signal.removeEventListener('abort', onAbort);
    show.end();
  }
  return summary(ctx, serials, outcomes, values.json);
}

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;
const tries = (attempts) => (attempts > 1 ? `, ${attempts} attempts` : '');

// A line per box: its result, the versions it reports, how long it took.
function summary(ctx, serials, outcomes, json) {
  const width = serials.reduce((w, serial) => Math.max(w, serial.length), 0);
  let status = EXIT.ok;
  outcomes.forEach((outcome, i) => {
    const serial = serials[i];
    if (outcome.status === 'fulfilled') {
      const { bootLoader, firmware, skipped, attempts, ms } = outcome.value;
      const result = skipped ? 'skipped' : 'ok';
      if (json) ctx.json({ box: serial, result, bootLoader, firmware, ms, attempts });
      else {
        const versions = firmware === null ? 'versions not read' : `bootloader ${bootLoader}, firmware ${firmware}`;
        ctx.out(`${serial.padEnd(width)}  ${ctx.paint(result, true)}  ${skipped ? 'already ' : ''}${versions}  ` +
          `${seconds(ms)}${tries(attempts)}`);
      }
      return;
    }
    const failure = failureOf(outcome.reason);
    const { code, message } = failure;
    const { attempts = 1, ms = 0 } = outcome.reason ?? {};
    if (json) ctx.json({ box: serial, result: 'failed', code, message, ms, attempts });
    else {
      ctx.out(`${serial.padEnd(width)}  ${ctx.paint('failed', false)}  ${message} (${code})  ` +
        `${seconds(ms)}${tries(attempts)}`);
    }
    ctx.fail(`kestrin: ${serial}: ${message} (${code})`);
    // Interrupted wins; else the first failure's status.
    if (failure.status === EXIT.interrupted || status === EXIT.ok) status = failure.status;
  });
  return status;
}

module.exports = { run };
