'use strict';
// Every result code the addon and the promise layer hand to JavaScript, each
// named once with its meaning. The native module answers with the bare
// values; these names are for reading them. Each family comes twice: names
// to values (`connectResult.notFound === 3`) and values to their meanings
// (`connectResults[3]`), built from one table so the two cannot drift apart.
// The error classes of the promise layer's rejections come with them.

const { KestrinError, KestrinAbortError } = require('./kestrin_error.js');

// The addon's numbers come from its own table (source/kestrin/codes.def,
// through lib/code_table.js, so this loads without the addon).
const { rows } = require('./code_table.js');

function family(table, value = (v) => v) {
  const names = {};
  const meanings = {};
  for (const [name, v, meaning] of table) {
    names[name] = value(v);
    meanings[value(v)] = meaning;
  }
  return [Object.freeze(names), Object.freeze(meanings)];
}

// connectBox(serial)
const [connectResult, connectResults] = family(rows.connectResult);

// getState()
const [state, states] = family(rows.state);

// The state getLuaOutputAndState hands its callback with the output.
const [resultState, resultStates] = family(rows.resultState);

// The text updateBox hands its callback.
const [updateResult, updateResults] = family(rows.updateResult, String);

// The versions in getFirmwareVersion's "bl:%i;fw:%i;", and updateBox's
// expected versions.
const [version, versions] = family(rows.version);

// The `code` of every rejection of the promise layer.
const [errorCode, errorCodes] = family([
  ['EINVAL', 'EINVAL', 'an argument was refused (the error is a TypeError or a RangeError)'],
  ['ENOSERIAL', 'ENOSERIAL', 'no box matched, and a box without a serial number was listed (connectBox result 1)'],
  ['EOPEN', 'EOPEN', 'the box was found but could not be opened: in use by another program, or no permission (connectBox result 2)'],
  ['ENOTFOUND', 'ENOTFOUND', 'no box has that serial number (connectBox result 3)'],
  ['ENOKEY', 'ENOKEY', 'the box did not hand out its key (connectBox result 6)'],
  ['EBUSY', 'EBUSY', 'another run, live script or update of this box is under way, or the box stayed busy or locked'],
  ['ECLOSED', 'ECLOSED', 'the box has been closed'],
  ['EUPLOAD', 'EUPLOAD', 'the procedure was not uploaded: it did not open with the box key, or the box refused it'],
  ['ECANCELED', 'ECANCELED', 'the procedure was stopped, or the box closed, before it ended'],
  ['EIO', 'EIO', 'the box stopped answering or its output could not be read (unplugged?)'],
  ['EOVERFLOW', 'EOVERFLOW', 'the procedure printed more than the addon keeps of a result (16 MiB; result state 3)'],
  ['ECOLLISION', 'ECOLLISION', 'the result fetch kept meeting other exchanges with the box (result state 1 or 2)'],
  ['EIMAGE', 'EIMAGE', 'an update image did not open with the box key (update result 1 or 2), or is no envelope and came without its size'],
  ['EUPDATE', 'EUPDATE', 'an update step failed: a mode switch, the transfer or a reconnection (update result 10 or 20)'],
  ['ENOTCONN', 'ENOTCONN', 'the box was not connected for an update step (update result 999 or 888)'],
  ['EVERSION', 'EVERSION', 'after the update the box reports another version than expected (update result 100 or 200)'],
  ['ESIZE', 'ESIZE', 'an update image does not have the size given, is empty, or is too large for its area (refused before anything is sent; update result 1000 or 2000)'],
  ['ETIMEDOUT', 'ETIMEDOUT', 'the call did not end within its timeoutMs (what it had started on the box was stopped or let end, as for an abort)'],
  ['ABORT_ERR', 'ABORT_ERR', 'the call\'s signal aborted (an AbortError, the signal\'s reason in `cause`); a running script was stopped first'],
]);

module.exports = {
  KestrinError, KestrinAbortError,
  connectResult, connectResults,
  state, states,
  resultState, resultStates,
  updateResult, updateResults,
  version, versions,
  errorCode, errorCodes,
};
