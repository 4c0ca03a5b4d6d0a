// Types of the promise layer, require('kestrin/promises').
// NODE_DEBUG=kestrin traces every call below on stderr (docs/api.md, Debug trace).
import type { ConnectResult, StateCode, UpdatePhase, UpdateResult, UpdateStep } from './index.js';

/** One listed box. */
export interface BoxListEntry {
  /** The serial number as listed (at most 12 characters); pass it to `connect`. */
  serial: string;
  /** 2, 3 or 4 from the USB identifiers (0 for an unknown pair). */
  type: number;
  /** true when the box could not be opened at the moment of listing. */
  inUse: boolean;
}

/** The `code` of every rejection (the words are in `errorCodes`). */
export type ErrorCode =
  | 'EINVAL'      // an argument was refused: the error is a TypeError or a RangeError
  | 'ENOSERIAL'   // connect: no box matched, and a box without a serial number was listed (result 1):
                  // mostly one this user may not open (the message names the udev rules)
  | 'EOPEN'       // connect: found but could not be opened, in use or no permission (result 2);
                  // the message says when this program holds it itself, through another Box
  | 'ENOTFOUND'   // connect: no box has that serial number (result 3)
  | 'ENOKEY'      // connect: the box did not hand out its key (result 6)
  | 'EBUSY'       // another run, live script or update is under way, or the box stayed busy
  | 'ECLOSED'     // the box has been closed
  | 'EUPLOAD'     // the procedure did not open with the box key, or the box refused it
  | 'ECANCELED'   // stopped or closed before the procedure ended
  | 'EIO'         // the box stopped answering (state 37) or its output could not be read
  | 'EOVERFLOW'   // the procedure printed more than the 16 MiB the addon keeps (result state 3)
  | 'ECOLLISION'  // the result fetch kept meeting other exchanges (result state 1 or 2)
  | 'EIMAGE'      // update: an image did not open (result 1 or 2), or is no envelope and has no size
  | 'EUPDATE'     // update: a mode switch, the transfer or a reconnection failed (10 or 20)
  | 'ENOTCONN'    // update: the box was not connected for a step (999 or 888)
  | 'EVERSION'    // update: another version than expected afterwards (100 or 200)
  | 'ESIZE'       // update: an image does not have the size given, is empty or too large (a
                  // RangeError before anything is sent; 1000 or 2000 from the addon)
  | 'ETIMEDOUT'   // the call did not end within its timeoutMs
  | 'ABORT_ERR';  // the call's signal aborted (a KestrinAbortError)

/**
 * Every rejection is a KestrinError (but a refused argument: a TypeError or
 * RangeError with code 'EINVAL') with a text `code`, and where the addon
 * answered with a number, that number in `result`: the `connectBox` result
 * of `connect` (and of the reconnection that `run`, `live` and `update` make
 * after the box stopped answering), the result fetch's state of `run`
 * ('EIO': 0 or 2, 'ECOLLISION': 1 or 2, 'EOVERFLOW': 3, with the sealed
 * first 16 MiB in `details`), the update result of `update`. `details` holds
 * the addon's error text where it gave one. The same class as
 * `require('kestrin/codes').KestrinError`.
 */
export class KestrinError extends Error {
  constructor(message?: string, members?: { code?: ErrorCode; result?: number; details?: string; cause?: unknown });
  /** 'KestrinError' ('AbortError' for a KestrinAbortError). */
  name: string;
  code: ErrorCode;
  result?: number;
  details?: string;
  /** For 'ETIMEDOUT' the time-out signal's reason; for 'ABORT_ERR' the signal's reason. */
  cause?: unknown;
}

/** An aborted call, as Node's AbortError: name 'AbortError', code 'ABORT_ERR', `cause` the signal's reason. */
export class KestrinAbortError extends KestrinError {
  constructor(message?: string, members?: { cause?: unknown });
  name: 'AbortError';
  code: 'ABORT_ERR';
}

/**
 * The last argument of every call that talks to a box. An abort rejects with
 * a KestrinAbortError, the time-out with a KestrinError of code
 * 'ETIMEDOUT', after the call's clean-up: a `run` or `live` script is
 * stopped first, an aborted `connect` lets go of the box once its
 * connection has answered, an `update` is cancelled only until it is
 * handed to the addon (afterwards the abort is refused and the update runs
 * to its end). Queries, `stop` and `close` settle at once and the addon
 * ends their work. A signal aborted already starts nothing.
 */
export interface CallOptions {
  signal?: AbortSignal;
  /** Milliseconds, a whole number 1..2147483647, from the call (for `live`, from its first step). */
  timeoutMs?: number;
}

/**
 * Images for `Box.update`; leave out what is not to be installed. At least
 * one image, each given with its size, and no other key ('EINVAL' otherwise).
 */
export interface UpdateImages {
  /** Sealed firmware image. */
  firmware?: string;
  /**
   * Its length in bytes before sealing (a whole number; at most 524,287 can
   * be written); by default the length the envelope gives, which a size given
   * must equal ('ESIZE' before anything is sent); 0 skips the firmware step.
   */
  firmwareSize?: number;
  /** Firmware version expected afterwards (a whole number); -1 (the default) compares nothing. */
  firmwareVersion?: number;
  /** Sealed bootloader image; null (the default) updates the firmware only. */
  bootLoader?: string | null;
  /** Its length in bytes before sealing, as for the firmware (the envelope's by default); 0 skips the bootloader step. */
  bootLoaderSize?: number;
  /** Bootloader version expected afterwards (a whole number); -1 (the default) compares nothing. */
  bootLoaderVersion?: number;
}

/** One report of `Box.update`'s `onProgress`. */
export interface UpdateProgress {
  step: UpdateStep;
  /** 'abort-refused': an abort came after the update had begun to change the box. */
  phase: UpdatePhase | 'abort-refused';
  /** Blocks of this step's image written so far (the last figures outside 'writing'; 0 before the first). */
  block: number;
  /** Blocks of this step's image (0 before the first block). */
  blocks: number;
  /** floor(100 × block / blocks), exactly 100 at the last block of each step. */
  percent: number;
}

export interface UpdateOptions extends CallOptions {
  /**
   * Called on the main thread after each block and before each restart and
   * reconnection (a function, or absent; else 'EINVAL'). Block reports the
   * loop had no time for are replaced by the next; the last block and every
   * phase always come, all before the update settles. An abort (or the
   * time-out) after the update was handed over gets one 'abort-refused'
   * report at once.
   */
  onProgress?: (report: UpdateProgress) => void;
}

export interface LiveOptions extends CallOptions {
  /** Milliseconds each poll waits before asking the box: a whole number 0..4294967295 (default 100). */
  delayMs?: number;
}

/** A connected box. One run, live script or update at a time. */
export interface Box {
  /** The serial number it was connected with. */
  readonly serial: string;
  /** Its type (2, 3 or 4). */
  readonly type: number;
  /**
   * `getState()`: 204, 37, 423, 210, 601 or 200, asked on one of the addon's
   * threads. While a run, an update or the upload of a live script is under
   * way it answers 423 without asking the box (asking would collide with the
   * worker's exchanges).
   */
  state(options?: CallOptions): Promise<StateCode>;
  /**
   * The versions the box reports (asking for its status first, so both are
   * known); negative when they could not be read: -2 both when the box did
   * not answer (state 37), -1 both without a box.
   * Rejects with 'EBUSY' while a run, an update or a live upload is under way.
   */
  versions(options?: CallOptions): Promise<{ bootLoader: number; firmware: number }>;
  /**
   * Runs a sealed procedure to its end and resolves to its sealed output.
   * A box that stopped answering since (state 37) is connected afresh first.
   * A busy box is waited for with timers (up to 22 × 100 ms, then 'EBUSY'),
   * so the event loop runs on meanwhile.
   */
  run(envelope: string, options?: CallOptions): Promise<string>;
  /**
   * Runs a sealed live script and yields what it prints, as it prints. The
   * script is uploaded when iteration begins; breaking off stops it. A busy
   * box is waited for with timers as by `run`; a script that keeps it busy is
   * stopped from the 12th wait on, as processProcedure does. Output past
   * the 16 MiB the addon keeps at the script's end ends the iteration with
   * 'EOVERFLOW', after what was kept.
   */
  live(envelope: string, options?: LiveOptions): AsyncGenerator<string, void, undefined>;
  /**
   * Stops the running script; a pending `run` rejects with 'ECANCELED', and
   * so does a live iteration. False during an update, which cannot be stopped.
   * The stop runs on one of the addon's threads (terminateLua with a
   * callback), so the event loop runs on meanwhile.
   */
  stop(options?: CallOptions): Promise<boolean>;
  /** Installs the given images; resolves on result '0'. */
  update(images: UpdateImages, options?: UpdateOptions): Promise<void>;
  /**
   * Stops the script and releases the box; false when it stayed busy, and at
   * once during an update. A box that stopped answering is released at once.
   * The stop runs on one of the addon's threads and the wait for a box at
   * rest (52 looks 100 ms apart, as the addon's close) with timers; new work
   * is refused with 'ECLOSED' meanwhile, and a second close shares the first.
   */
  close(options?: CallOptions): Promise<boolean>;
}

/** A box that came or went, told by `watch()`. */
export interface PlugEvent {
  type: 'attach' | 'detach';
  /**
   * The serial number as `list()` shows it (at most 12 characters), also for
   * a box this user may not open; null where `list()` shows no entry for the
   * box (no serial, or one with characters the listing cannot carry).
   */
  serial: string | null;
  /** 2, 3 or 4, as `list()`'s `type`. */
  boxType: number;
  /**
   * hidapi's path of the box: on Linux the kernel's name of its USB interface,
   * "bus-ports:configuration.interface" (such as "1-2.3:1.0"); the virtual box's path in
   * its place. A detach carries what the attach did.
   */
  path: string;
}

export interface WatchOptions {
  /** Aborting it closes the watcher, as `close()` does. */
  signal?: AbortSignal;
}

/**
 * The boxes that come and go (of the identifier pairs `list()` shows), from the
 * kernel's device events (the virtual box's plug, unplug and replug in its
 * place): no USB traffic and no work while nothing changes. An EventEmitter of
 * 'attach' and 'detach' (each with its PlugEvent), 'error' (a KestrinError of
 * code 'EIO': events were lost, or the watching could not start or failed, in
 * which case 'close' follows) and 'close' (an EventEmitter of node:events; its
 * methods for these events are typed below); and an async iterable of the
 * PlugEvents from the moment its iterator is made. Breaking out of a `for
 * await` closes the watcher. Keeps the event loop alive until closed.
 */
export interface BoxWatcher extends AsyncIterable<PlugEvent> {
  /** True once closed (by `close()`, the signal, a failure). */
  readonly closed: boolean;
  /** Ends the watching; readers end once they have read what came before. */
  close(): void;
  on<E extends BoxWatcherEvent>(event: E, listener: BoxWatcherListener<E>): this;
  once<E extends BoxWatcherEvent>(event: E, listener: BoxWatcherListener<E>): this;
  addListener<E extends BoxWatcherEvent>(event: E, listener: BoxWatcherListener<E>): this;
  prependListener<E extends BoxWatcherEvent>(event: E, listener: BoxWatcherListener<E>): this;
  off<E extends BoxWatcherEvent>(event: E, listener: BoxWatcherListener<E>): this;
  removeListener<E extends BoxWatcherEvent>(event: E, listener: BoxWatcherListener<E>): this;
  removeAllListeners(event?: BoxWatcherEvent): this;
  listenerCount(event: BoxWatcherEvent): number;
  [Symbol.asyncIterator](): AsyncIterator<PlugEvent, undefined>;
}

/** The events of a BoxWatcher (it is a Node EventEmitter; these are its typed methods). */
export type BoxWatcherEvent = 'attach' | 'detach' | 'error' | 'close';
/** The listener of each event. */
export type BoxWatcherListener<E extends BoxWatcherEvent> =
  E extends 'attach' | 'detach' ? (event: PlugEvent) => void :
  E extends 'error' ? (error: KestrinError) => void :
  () => void;

/** The boxes present. */
export function list(options?: CallOptions): Promise<BoxListEntry[]>;
/**
 * Watches the boxes that come and go. Call it before `list()` to miss none:
 * it tells only of what changes after. 'EINVAL' (a TypeError) for options
 * other than an object with an AbortSignal.
 */
export function watch(options?: WatchOptions): BoxWatcher;
/** The class of what `watch()` returns. */
export const BoxWatcher: { prototype: BoxWatcher };
/** Connects to the box with this serial number and fetches its key. */
export function connect(serial: string, options?: CallOptions): Promise<Box>;

/** Words for each `connectBox` result. */
export const connectResults: Readonly<Record<ConnectResult, string>>;
/** Words for each state code. */
export const states: Readonly<Record<StateCode, string>>;
/** Words for each update result. */
export const updateResults: Readonly<Record<UpdateResult, string>>;
/** Words for each rejection code. */
export const errorCodes: Readonly<Record<ErrorCode, string>>;
