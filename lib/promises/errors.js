'use strict';
// How the promise layer fails: a KestrinError with one of the text codes of
// kestrin/codes, the addon's numeric result where it gave one; and the
// argument checks that refuse what the addon would misread.

const hints = require('../permission_hints.js');
const { KestrinError } = require('../kestrin_error.js');
const { connectResult, connectResults, updateResult, updateResults, errorCode } = require('../codes.js');

const CONNECT_CODES = {
  [connectResult.unnamedBoxListed]: errorCode.ENOSERIAL,
  [connectResult.openFailed]: errorCode.EOPEN,
  [connectResult.notFound]: errorCode.ENOTFOUND,
  [connectResult.noUsableSerial]: errorCode.EINVAL,
  [connectResult.keyFetchFailed]: errorCode.ENOKEY,
};
const UPDATE_CODES = {
  [updateResult.bootLoaderImageUnopened]: errorCode.EIMAGE,
  [updateResult.firmwareImageUnopened]: errorCode.EIMAGE,
  [updateResult.bootLoaderUpdateFailed]: errorCode.EUPDATE,
  [updateResult.firmwareUpdateFailed]: errorCode.EUPDATE,
  [updateResult.bootLoaderNotConnected]: errorCode.ENOTCONN,
  [updateResult.firmwareNotConnected]: errorCode.ENOTCONN,
  [updateResult.bootLoaderVersionMismatch]: errorCode.EVERSION,
  [updateResult.firmwareVersionMismatch]: errorCode.EVERSION,
  [updateResult.bootLoaderSizeWrong]: errorCode.ESIZE,
  [updateResult.firmwareSizeWrong]: errorCode.ESIZE,
};

// A KestrinError with a code of errorCodes, the addon's numeric result where
// it gave one, and its error text where it gave one; a refused argument is a
// TypeError or RangeError (`type`) with the same members.
function failure(code, message, { result, details, type = KestrinError } = {}) {
  if (type === KestrinError) return new KestrinError(message, { code, result, details });
  const error = new type(message);
  error.code = code;
  if (result !== undefined) error.result = result;
  if (details !== undefined) error.details = details;
  return error;
}

function invalid(type, message, result) {
  return failure('EINVAL', message, { type, result });
}

// A whole number in [min, max]; a TypeError for a non-number, a RangeError
// for NaN, fractions and what lies outside.
function checkInteger(value, name, min, max) {
  if (typeof value !== 'number') {
    throw invalid(TypeError, `${name} must be a number, not ${typeof value}`);
  }
  if (!Number.isInteger(value) || value < min || value > max) {
    throw invalid(RangeError, `${name} must be a whole number from ${min} to ${max}, not ${value}`);
  }
}

function checkEnvelope(envelope) {
  if (typeof envelope !== 'string') {
    throw invalid(TypeError, 'the procedure must be an envelope text');
  }
}

// What the bare connectBox result leaves open. A box this user may not open
// is listed without its serial (hidapi cannot read it), so result 1 is
// mostly a permission problem; result 2 from a box this program holds open
// itself is no other program's doing.
function connectHint(code, heldHere) {
  if (code === connectResult.unnamedBoxListed) {
    return hints.unnamedBoxListed;
  }
  if (code === connectResult.openFailed && heldHere) {
    return ': this program holds it open itself, through another Box not closed yet (a close() ' +
      'that answered false keeps the box): close that one first';
  }
  return '';
}

function connectFailure(code, serial, { heldHere = false } = {}) {
  let words = connectResults[code] || `connectBox returned ${code}`;
  if (code === connectResult.openFailed && heldHere) {
    words = 'the box was found but could not be opened';
  }
  const type = code !== connectResult.noUsableSerial ? KestrinError : (typeof serial === 'string' ? RangeError : TypeError);
  return failure(CONNECT_CODES[code] || 'EIO',
    `cannot connect to ${JSON.stringify(serial)}: ${words}${connectHint(code, heldHere)}`,
    { result: code, type });
}

// The update's numeric result as a rejection.
function updateFailure(result) {
  return failure(UPDATE_CODES[result] || 'EUPDATE', `the update ended with ${result}: ` +
    (updateResults[result] || 'unknown result'), { result });
}

module.exports = { failure, invalid, checkInteger, checkEnvelope, connectFailure, updateFailure };
