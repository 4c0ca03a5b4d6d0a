// Types of kestrin.node, the addon that drives Kestrin boxes.
// The promise layer is typed in promises.d.ts (require('kestrin/promises')).
// NODE_DEBUG=kestrin traces every exchange on stderr (docs/api.md, Debug trace).
//
// No method throws for a bad argument or a missing box: each answers with a
// fixed value instead. Methods that take a callback return at once; their
// callback runs later on the main thread with the global object as `this`.
// The methods that talk to a box on the calling thread (getState,
// getFirmwareVersion, getBoxList, connectBox, close, terminateLua) also have a
// callback form: the same work on one of the addon's threads, the same
// answer to the callback; it returns true at once (false only when memory
// for it cannot be had, and then never calls back), and the instance is kept
// until the callback has run.

// The result codes' unions are the values of kestrin/codes' families
// (lib/codes.d.ts, written from the addon's table, source/kestrin/codes.def,
// which says what each value means).
import type * as codes from './codes.js';

/** Result of `connectBox`. */
export type ConnectResult = (typeof codes.connectResult)[keyof typeof codes.connectResult];

/** Result of `getState`, checked in this order. */
export type StateCode = (typeof codes.state)[keyof typeof codes.state];

/** State handed to the `getLuaOutputAndState` callback. */
export type ResultState = (typeof codes.resultState)[keyof typeof codes.resultState];

/** Which image an update report is about. */
export type UpdateStep = 'bootloader' | 'firmware';

/**
 * What an update is doing: 'switching' into the bootloader, 'writing' (a
 * block was written), 'restarting' the box, 'reconnecting' after a restart.
 */
export type UpdatePhase = 'switching' | 'writing' | 'restarting' | 'reconnecting';

/**
 * `updateBox`'s progress function. `block` of `blocks` written so far in
 * this step, `percent` = floor(100 × block / blocks), exactly 100 at the last
 * block; the other phases carry the last figures of the step (0 before its
 * first block).
 */
export type UpdateProgressFunction = (
  step: UpdateStep, phase: UpdatePhase, block: number, blocks: number, percent: number,
) => void;

/** Decimal text handed to the `updateBox` callback. */
export type UpdateResult = (typeof codes.updateResult)[keyof typeof codes.updateResult];

/** Box type from its USB identifiers; '0' without a box. */
export type BoxType = '0' | '2' | '3' | '4';

/** `getFirmwareVersion` text; negative numbers mean "could not be read" (-1: no box). */
export type VersionText = `bl:${number};fw:${number};`;

/** One instance stands for at most one connected box. */
export interface KestrinInterface {
  /**
   * Connects to the box with this serial number and fetches its key. The
   * serial is compared with the first 13 characters of each box's serial: a
   * box whose serial is longer than 12 characters is reached by its first 13,
   * not by its listed (12-character) text. Blocks the main thread meanwhile
   * (normally milliseconds, seconds for a busy box). Drops the box held
   * before, even when the argument is refused. A box that is running a script
   * is stopped first.
   * @returns 0 connected; 1 no match, and a box without serial was met; 2 found but
   *   not openable; 3 not found; 5 no usable serial (also one holding a zero
   *   character; then no box object
   *   remains); 6 connected but the key fetch failed (then no envelope opens
   *   and nothing is sealed on this connection).
   */
  connectBox(serial?: string): ConnectResult;
  /**
   * The same connection on one of the addon's threads; the callback gets the
   * result connectBox(serial) would have returned. The box held before is
   * let go at once (as connectBox does), and the new box object is in place
   * from the call on: until the callback the other methods see a box being
   * connected (getState 37 or 210), and close or connectBox meanwhile let go
   * of it (the connection then answers 2 or 6). Without a serial,
   * `connectBox(callback)`, it only lets go of the box held and answers 5.
   */
  connectBox(serial: string | undefined, callback: (result: ConnectResult) => void): boolean;
  connectBox(callback: (result: ConnectResult) => void): boolean;

  /**
   * The connected box's serial number (12 characters at most); "No Box"
   * without a box or when it does not answer. While another exchange or an
   * update holds the transport: the serial the box was connected by.
   */
  getSerialNumber(): string;

  /**
   * Stops the running script (blocks up to about 3.3 s; gives up after
   * 7.3 s whatever the box). A pending
   * `getLuaOutputAndState` is cancelled: its callback never runs and it asks
   * the box nothing more. Live polls already queued still run and answer.
   * @returns true when the box was seen idle afterwards (device unlocked,
   *   pending output dropped); false when it stayed busy, or without a box;
   *   false when a status query failed (the box is then not connected,
   *   getState 37, and the device unlocked); false at once during an update,
   *   which cannot be stopped (nothing sent).
   */
  terminateLua(): boolean;
  /**
   * The same stop on one of the addon's threads: returns true at once (false
   * only when memory for it cannot be had, and then never calls back); the
   * callback gets what terminateLua() would have returned. Without a box, or
   * during an update, it gets false and nothing is sent. The instance is kept
   * until the callback has run.
   */
  terminateLua(callback: (stopped: boolean) => void): boolean;

  /**
   * The box's state as one code: 204 no box object, 37 not connected, 423
   * locked, 210 running a script, 601 idle in its bootloader, 200 idle in its
   * firmware.
   */
  getState(): StateCode;
  /** The same state code, its exchanges made on one of the addon's threads. */
  getState(callback: (state: StateCode) => void): boolean;

  /**
   * Uploads a procedure: `envelope` is the Lua text sealed under the box's
   * key. Drops the box's pending output (while the box is locked, only once
   * the lock has gone: that output belongs to the locked procedure's result),
   * then waits (blocking, up to 22 × 100 ms) while the box is locked or busy;
   * for a live procedure it stops a running script after the 12th wait.
   * @param callback `(uploaded, collided)`: first possibly `(false, true)` at
   *   once (the last status query collided; ignore it), then always
   *   `(uploaded, false)` from the worker: true when the script runs on the
   *   box, false when the envelope did not open or the box refused a chunk.
   * @param live true: a live script, read with `getLiveLuaOutputAndState`;
   *   false: an ordinary procedure, collected with `getLuaOutputAndState`.
   * @returns true when the upload was queued; false for wrong arguments,
   *   without a box, or when the box stayed locked or busy (no callback then);
   *   false at once, with nothing sent, while an update runs.
   */
  processProcedure(
    envelope: string,
    callback: (uploaded: boolean, collided: boolean) => void,
    live: boolean,
  ): boolean;

  /**
   * Waits until the ordinary procedure has ended (polling every 250 ms,
   * without a time limit) and hands over everything it printed, sealed under
   * the box's key (reading until the box holds no more output). Waits on a
   * thread of the addon, not of Node's worker pool.
   * @param callback `(output, state)`: state 0 with the sealed result (or ''
   *   when the box stopped answering while the output of the ended script
   *   was read, or sealing failed);
   *   3 with the sealed first 16,777,216 bytes when the script printed more;
   *   1 with the error text
   *   `libkestrin_error:{"type":"error","message":"isBusy of fetchRetrnValue was true."\n}`
   *   when the status query or the final output fetch collided (fetch again:
   *   the output stays with the device); 2 with '' (a live script, or seven
   *   collided output fetches) or with
   *   `libkestrin_error:{"type":"error","message":"FetchData error. Probably the box was unplugged by the user."\n}`
   *   (an output fetch failed, or a status query stayed unanswered, asked
   *   three times, while the script ran).
   *   Never called when `terminateLua` or `close` cancels the fetch; the
   *   cancelled fetch asks the box nothing more.
   * @param ended called instead of `callback`, with no arguments, once a
   *   fetch that `terminateLua` or `close` cancelled has ended: from then on
   *   it asks the box nothing more, so an upload cannot meet its last
   *   exchange. Optional; without it, as before.
   * @returns true when queued; false without a box, without a function, or
   *   while an update runs.
   */
  getLuaOutputAndState(callback: (output: string, state: ResultState) => void, ended?: () => void): boolean;

  /**
   * One poll of a live script: sleeps `delayMs`, asks whether the box is
   * busy and reads what the script printed since the previous poll. Queues
   * only while the device is locked (the live script runs) and no update
   * runs; an idle box unlocks it (that poll reads all output left on the
   * box), so later polls queue nothing and never call back. A poll that
   * collided (`collided` true) leaves the device locked.
   * @param callback `(collided, output, boxBusy, overflowed?)`: output is
   *   plain text, every byte the script printed (zero bytes included; a UTF-8
   *   character cut between polls comes whole with the next one), or
   *   `libkestrin_error:{"type":"error","message":"FetchLiveData error. Probably the box was unplugged by the user."\n}`
   *   (the read failed, or the status query stayed unanswered: then with
   *   boxBusy false, the device unlocked and nothing read).
   *   overflowed (a fourth argument, passed only then) is true when more
   *   than 16,777,216 bytes came since the last poll (the rest was dropped). Not called once `close` has begun.
   * @param delayMs milliseconds to wait before the poll (ToUint32; default 0);
   *   `close`, process exit and the end of the instance's thread end it at once.
   * @returns true, whether or not a poll was queued.
   */
  getLiveLuaOutputAndState(
    callback: (collided: boolean, output: string, boxBusy: boolean, overflowed?: true) => void,
    delayMs?: number,
  ): boolean;

  /** Boxes present, each "serial,type,inUse;" (serial cut to 12 characters, inUse 1 when it cannot be opened now); '' when none. A box whose serial is not printable ASCII without "," and ";" is left out. */
  getBoxList(): string;
  /** The same listing (the open of every box it makes) on one of the addon's threads. */
  getBoxList(callback: (list: string) => void): boolean;

  /**
   * Stops the script, waits (blocking, up to 52 × 100 ms) for the box to come
   * to rest, drops its pending output and releases the box.
   * @returns true when no box object remains; false when the box stayed busy
   *   or locked (the box object is kept as it was; polls answer again);
   *   false at once while an update runs (nothing is sent or changed).
   */
  close(): boolean;
  /**
   * The same close (stop, waits, release) on one of the addon's threads; the
   * callback gets what close() would have returned. False at once during an
   * update, also one that begins meanwhile. A connectBox meanwhile keeps its
   * new box: the close lets go only of the box it closed.
   */
  close(callback: (closed: boolean) => void): boolean;

  /** The addon's version, "2.4.0". */
  getVersion(): string;

  /** Box type from its USB identifiers: '2', '3', '4', or '0' (unknown pair, or no box). */
  getKestrinType(): BoxType;

  /** "bl:<bootloader>;fw:<firmware>;"; -1 in both without a box, -2/-3 when a version could not be read. */
  getFirmwareVersion(): VersionText;
  /** The same text, its exchanges made on one of the addon's threads. */
  getFirmwareVersion(callback: (versions: VersionText) => void): boolean;

  /** 1 when the box runs its bootloader, else 0. */
  isBoxInBootloader(): 0 | 1;

  /**
   * Installs a new bootloader and/or firmware from sealed images (bootloader
   * first), then compares the versions the box reports. Takes seconds to
   * minutes; `progress`, when given, is told how far it is.
   * @param firmwareImage sealed firmware image; '' for no firmware step.
   * @param firmwareSize its length in bytes before sealing; 0 for no firmware
   *   step. The largest image that can be written is 524,287 bytes (256
   *   blocks of 2048, the last one completed with zeros); a larger one ends
   *   with '2000' ('1000' for a bootloader) before anything is sent.
   * @param expectedFirmwareVersion -1 for no comparison.
   * @param bootLoaderImage sealed bootloader image ('' for no bootloader
   *   step); any non-string selects firmware-only mode, in which the next two
   *   arguments are ignored.
   * @param callback `(result)`: '0' success; '1'/'2' the bootloader/firmware
   *   image did not open; '10'/'20' that update failed; '999'/'888' the box
   *   was not connected for it; '100'/'200' another bootloader/firmware
   *   version than expected; '1000'/'2000' the size given does not match
   *   that image, or it is too large for its area (nothing is changed).
   * @param progress optional (undefined: none): called on the main thread
   *   after each written block and before each restart and reconnection,
   *   always before `callback`. Block reports the loop has not taken yet are
   *   replaced by the next one; the last block's and the phases are all kept.
   * @returns true when queued; false without a box, for wrong arguments
   *   (`progress` neither a function nor undefined), or while the device is
   *   locked (then no callback).
   */
  updateBox(
    firmwareImage: string,
    firmwareSize: number,
    expectedFirmwareVersion: number,
    bootLoaderImage: string,
    bootLoaderSize: number,
    expectedBootLoaderVersion: number,
    callback: (result: UpdateResult) => void,
    progress?: UpdateProgressFunction,
  ): boolean;
  updateBox(
    firmwareImage: string,
    firmwareSize: number,
    expectedFirmwareVersion: number,
    bootLoaderImage: null | undefined,
    bootLoaderSize: unknown,
    expectedBootLoaderVersion: unknown,
    callback: (result: UpdateResult) => void,
    progress?: UpdateProgressFunction,
  ): boolean;

  /** Kept for compatibility: returns '' for any argument; nothing is decrypted. */
  decrypt(text?: string): '';

  /** Kept for compatibility: returns '' for any argument; nothing is encrypted. */
  encrypt(text?: string): '';

  /**
   * Always false, never asks the box (the busy state is `getState()` 210).
   * With exactly one function argument it calls it at once with (false, false).
   */
  isBusy(callback?: (busy: false, collided: false) => void): false;

  /** Always false (the locked state is `getState()` 423). */
  isLocked(): false;
}

/** The class KestrinInterface; callable with or without `new`, arguments have no effect. */
export interface KestrinInterfaceConstructor {
  new (...args: unknown[]): KestrinInterface;
  (...args: unknown[]): KestrinInterface;
  readonly prototype: KestrinInterface;
}

/** The class. */
export declare const newInstance: KestrinInterfaceConstructor;

/** What `watchBoxes` returns while it watches. */
export interface BoxWatch {
  /** Stops the watching; nothing more is told. A second call does nothing. */
  close(): void;
}

/**
 * Tells `onEvent` of each box of the known identifier pairs that comes or
 * goes, from the kernel's device events (udev) or the virtual box's: `serial`
 * as `getBoxList` lists it (null where it lists no entry), `boxType` 2, 3 or
 * 4, `path` hidapi's path of the box. On an 'error' (events lost, or the
 * watching failed), the text and whether the watching ended come instead.
 * Returns the watch, an error text when none could be started, or undefined
 * without a function. Keeps the event loop alive until closed.
 * `kestrin/promises`' `watch()` is the usual way to use it.
 */
export declare function watchBoxes(
  onEvent: (
    type: 'attach' | 'detach' | 'error',
    serialOrMessage: string | null,
    boxTypeOrEnded: number | boolean,
    path?: string,
  ) => void,
): BoxWatch | string;
