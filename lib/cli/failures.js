'use strict';
// How the `kestrin` command fails: one line `kestrin: what happened (CODE)`
// and an exit status from the table that `kestrin help` and docs/cli.md give.

const hints = require('../permission_hints.js');

const EXIT = Object.freeze({
  ok: 0,            // done
  failed: 1,        // the box or the operation failed
  usage: 2,         // bad arguments, or an input file that cannot be read
  noBox: 3,         // no such box
  busy: 4,          // the box is busy, or held by another program
  permission: 5,    // no permission to open the box
  interrupted: 130, // Ctrl-C (the script on the box stopped first)
});

// The promise layer's codes and the command's own, by exit status.
const STATUS_OF_CODE = {
  EUSAGE: EXIT.usage,
  EAMBIGUOUS: EXIT.usage,
  EINVAL: EXIT.usage,
  EKEYFILE: EXIT.usage,
  ENOENT: EXIT.usage,
  EISDIR: EXIT.usage,
  ENOTFOUND: EXIT.noBox,
  EBUSY: EXIT.busy,
  EOPEN: EXIT.busy,
  // The box answered busy to every key request: a script ran on and did not stop.
  ENOKEY: EXIT.busy,
  ENOSERIAL: EXIT.permission,
  EACCES: EXIT.permission,
  EPERM: EXIT.permission,
  ABORT_ERR: EXIT.interrupted,
};

function cliError(code, message, status) {
  const error = new Error(message);
  error.code = code;
  if (status !== undefined) error.status = status;
  return error;
}

function usageError(message, code = 'EUSAGE') {
  return cliError(code, message, EXIT.usage);
}

function statusOf(error, code) {
  if (error && Number.isInteger(error.status)) return error.status;
  return STATUS_OF_CODE[code] ?? EXIT.failed;
}

// The one line and the status for what a command threw.
function failureOf(error) {
  let code = (error && typeof error.code === 'string' && error.code) || 'EFAIL';
  let message = error && typeof error.message === 'string' ? error.message : String(error);
  // The signal's own AbortError (a DOMException, numeric code) or the layer's.
  if (error && error.name === 'AbortError') code = 'ABORT_ERR';
  if (code === 'ABORT_ERR' && !message.startsWith('interrupted')) message = 'interrupted';
  message = message.replace(/\s*\n\s*/g, ' ').trim();
  return { code, message, line: `kestrin: ${message} (${code})`, status: statusOf(error, code) };
}

// A serial no box carries: connecting to it tells, through the addon's own
// listing, whether a box this user may not open is plugged in (the listing
// of list() leaves such a box out, as it has no readable serial).
const PROBE_SERIAL = 'KESTRINPROBE!';

// Why no box was listed: none is plugged in, or only ones this user may not
// open (status 5, with the fix).
async function unlistedFailure(layer, signal) {
  let box = null;
  try {
    box = await layer.connect(PROBE_SERIAL, { signal });
  } catch (error) {
    if (error.code === 'ENOSERIAL') {
      return cliError('EACCES', hints.unopenedBox);
    }
    if (error.code === 'ABORT_ERR') return error;
  }
  if (box !== null) await box.close();
  return cliError('ENOTFOUND', 'no box is plugged in');
}

module.exports = { EXIT, cliError, usageError, statusOf, failureOf, unlistedFailure };
