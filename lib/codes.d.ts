// Types of require('kestrin/codes'): every result code named once. The
// members of each family are written by tools/code-table.js from the
// addon's table (source/kestrin/codes.def).
import type { ConnectResult, StateCode, ResultState, UpdateResult } from './index.js';
import type { ErrorCode } from './promises.js';

/** The promise layer's error classes: the very classes of kestrin/promises. */
export { KestrinError, KestrinAbortError } from './promises.js';

/** connectBox results. */
export const connectResult: Readonly<{
  /** connected */
  connected: 0;
  /** no box matched, and a box without a serial number was listed */
  unnamedBoxListed: 1;
  /** the box was found but could not be opened (in use by another program?) */
  openFailed: 2;
  /** no box has that serial number */
  notFound: 3;
  /** no usable serial number given */
  noUsableSerial: 5;
  /** connected, but the box did not hand out its key */
  keyFetchFailed: 6;
}>;
/** Words for each connectBox result. */
export const connectResults: Readonly<Record<ConnectResult, string>>;

/** getState codes. */
export const state: Readonly<{
  /** no box object */
  noBoxObject: 204;
  /** not connected */
  notConnected: 37;
  /** locked by a procedure or an update of this program */
  locked: 423;
  /** busy running a script */
  busy: 210;
  /** idle in its bootloader */
  idleInBootLoader: 601;
  /** idle in its firmware */
  idleInFirmware: 200;
}>;
/** Words for each state code. */
export const states: Readonly<Record<StateCode, string>>;

/** The state getLuaOutputAndState hands its callback. */
export const resultState: Readonly<{
  /** the script ended: the sealed output, or '' when the box stopped answering while its output was read, or sealing failed */
  done: 0;
  /** a status query or output fetch met another exchange: fetch again, the output stays with the device */
  collided: 1;
  /** an output fetch failed, or a status query got no answer, while the script ran (the error text), or the script is a live one, or fetches kept colliding ('') */
  failed: 2;
  /** the script printed more than 16 MiB: the sealed first 16 MiB, the rest dropped */
  overflowed: 3;
}>;
/** Words for each result state. */
export const resultStates: Readonly<Record<ResultState, string>>;

/** updateBox results (texts). */
export const updateResult: Readonly<{
  /** every requested step succeeded and the versions match */
  ok: '0';
  /** the bootloader image did not open with the box key */
  bootLoaderImageUnopened: '1';
  /** the bootloader update failed (mode switch, transfer or reconnection) */
  bootLoaderUpdateFailed: '10';
  /** the box was not connected for the bootloader update */
  bootLoaderNotConnected: '999';
  /** the firmware image did not open with the box key */
  firmwareImageUnopened: '2';
  /** the firmware update failed (mode switch, transfer, or the box did not come back to its firmware) */
  firmwareUpdateFailed: '20';
  /** the box was not connected for the firmware update */
  firmwareNotConnected: '888';
  /** the box reports another bootloader version than expected */
  bootLoaderVersionMismatch: '100';
  /** the box reports another firmware version than expected */
  firmwareVersionMismatch: '200';
  /** the bootloader image does not have the size given or is too large for its area */
  bootLoaderSizeWrong: '1000';
  /** the firmware image does not have the size given or is too large for its area */
  firmwareSizeWrong: '2000';
}>;
/** Words for each update result. */
export const updateResults: Readonly<Record<UpdateResult, string>>;

/** Special versions in getFirmwareVersion's text and updateBox's expected versions. */
export const version: Readonly<{
  /** as an expected version of updateBox: that comparison is skipped */
  notCompared: -1;
  /** the version exchange with the box failed */
  exchangeFailed: -2;
  /** not known yet: the other program's version, before getState() filled the status cache */
  notAsked: -3;
}>;
/** Words for each special version. */
export const versions: Readonly<Record<(typeof version)[keyof typeof version], string>>;

/** The `code` of every rejection of the promise layer, by name. */
export const errorCode: Readonly<{ [Code in ErrorCode]: Code }>;
/** Words for each rejection code. */
export const errorCodes: Readonly<Record<ErrorCode, string>>;
