'use strict';
// The addon's table of numbers (source/kestrin/codes.def) as it exports it:
// each family's rows [name, value, meaning] in the table's order. Written by
// tools/code-table.js; test/codes.test.js checks that it is the addon's.
// kestrin/codes reads it here, so that it loads without the addon (and
// before kestrin/sim). Not part of the public API.

const rows = {
  connectResult: [
    ["connected", 0, "connected"],
    ["unnamedBoxListed", 1, "no box matched, and a box without a serial number was listed"],
    ["openFailed", 2, "the box was found but could not be opened (in use by another program?)"],
    ["notFound", 3, "no box has that serial number"],
    ["noUsableSerial", 5, "no usable serial number given"],
    ["keyFetchFailed", 6, "connected, but the box did not hand out its key"],
  ],
  state: [
    ["noBoxObject", 204, "no box object"],
    ["notConnected", 37, "not connected"],
    ["locked", 423, "locked by a procedure or an update of this program"],
    ["busy", 210, "busy running a script"],
    ["idleInBootLoader", 601, "idle in its bootloader"],
    ["idleInFirmware", 200, "idle in its firmware"],
  ],
  resultState: [
    ["done", 0, "the script ended: the sealed output, or '' when the box stopped answering while its output was read, or sealing failed"],
    ["collided", 1, "a status query or output fetch met another exchange: fetch again, the output stays with the device"],
    ["failed", 2, "an output fetch failed, or a status query got no answer, while the script ran (the error text), or the script is a live one, or fetches kept colliding ('')"],
    ["overflowed", 3, "the script printed more than 16 MiB: the sealed first 16 MiB, the rest dropped"],
  ],
  updateResult: [
    ["ok", 0, "every requested step succeeded and the versions match"],
    ["bootLoaderImageUnopened", 1, "the bootloader image did not open with the box key"],
    ["bootLoaderUpdateFailed", 10, "the bootloader update failed (mode switch, transfer or reconnection)"],
    ["bootLoaderNotConnected", 999, "the box was not connected for the bootloader update"],
    ["firmwareImageUnopened", 2, "the firmware image did not open with the box key"],
    ["firmwareUpdateFailed", 20, "the firmware update failed (mode switch, transfer, or the box did not come back to its firmware)"],
    ["firmwareNotConnected", 888, "the box was not connected for the firmware update"],
    ["bootLoaderVersionMismatch", 100, "the box reports another bootloader version than expected"],
    ["firmwareVersionMismatch", 200, "the box reports another firmware version than expected"],
    ["bootLoaderSizeWrong", 1000, "the bootloader image does not have the size given or is too large for its area"],
    ["firmwareSizeWrong", 2000, "the firmware image does not have the size given or is too large for its area"],
  ],
  version: [
    ["notCompared", -1, "as an expected version of updateBox: that comparison is skipped"],
    ["exchangeFailed", -2, "the version exchange with the box failed"],
    ["notAsked", -3, "not known yet: the other program's version, before getState() filled the status cache"],
  ],
  flashTarget: [
    ["firmware", 0, "the firmware area (any other value: the bootloader area)"],
    ["bootLoader", 1, "the bootloader area"],
  ],
  bootMode: [
    ["noAnswer", -1, "the exchange failed"],
  ],
  boxType: [
    ["unknown", 0, "no box, or a pair not in the table"],
  ],
  wait: [
    ["idleStepMs", 100, "processProcedure's wait for an idle box: the sleep between two looks"],
    ["idleTerminateAfter", 10, "a live procedure stops the running script after the sleep of each look past this one (looks counted from 0)"],
    ["idleGiveUpAfter", 20, "the wait gives up after the sleep of the first look past this one: 22 looks"],
    ["closeWaits", 52, "close: looks at most for a box at rest after its stop"],
    ["closeStepMs", 100, "close: the sleep between two looks"],
    ["resultPollMs", 250, "getLuaOutputAndState: the wait between two polls of a running script"],
  ],
};

for (const family of Object.values(rows)) {
  for (const row of family) Object.freeze(row);
  Object.freeze(family);
}

module.exports = { rows: Object.freeze(rows) };
