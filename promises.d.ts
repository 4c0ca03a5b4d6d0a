// Types of the promise layer, require('kestrin/promises').
import type { ConnectResult, ResultState, StateCode, UpdateResult } from './index';

/** One listed box. */
export interface BoxListEntry {
  /** The serial number as listed (at most 12 characters); pass it to `connect`. */
  serial: string;
  /** 2, 3 or 4 from the USB identifiers (0 for an unknown pair). */
  type: number;
  /** true when the box could not be opened at the moment of listing. */
  inUse: boolean;
}

/**
 * Every rejection is an Error with a `code`:
 * - `connect`: the `connectBox` result (1, 2, 3, 5, 6);
 * - `run`: 'EINVAL', 'EBUSY', 'ECLOSED', 'EUPLOAD', 'EIO', 'ECANCELED', or the
 *   result state 1 or 2 with the native error text (possibly '') in `details`;
 * - `live`: 'EINVAL', 'EBUSY', 'ECLOSED', 'EUPLOAD', 'EIO' (with the error text in `details`);
 * - `update`: 'EINVAL', 'EBUSY', 'ECLOSED', or the update result text ('1', '10', ...).
 */
export interface KestrinError extends Error {
  code: ConnectResult | Exclude<ResultState, 0> | Exclude<UpdateResult, '0'> |
    'EINVAL' | 'EBUSY' | 'ECLOSED' | 'EUPLOAD' | 'EIO' | 'ECANCELED';
  details?: string;
}

/** Images for `Box.update`; leave out what is not to be installed. */
export interface UpdateImages {
  /** Sealed firmware image. */
  firmware?: string;
  /** Its length in bytes before sealing; 0 (the default) skips the firmware step. */
  firmwareSize?: number;
  /** Firmware version expected afterwards; -1 (the default) compares nothing. */
  firmwareVersion?: number;
  /** Sealed bootloader image; null (the default) updates the firmware only. */
  bootLoader?: string | null;
  /** Its length in bytes before sealing; 0 (the default) skips the bootloader step. */
  bootLoaderSize?: number;
  /** Bootloader version expected afterwards; -1 (the default) compares nothing. */
  bootLoaderVersion?: number;
}

export interface LiveOptions {
  /** Milliseconds each poll waits before asking the box (default 100). */
  delayMs?: number;
}

/** A connected box. One run, live script or update at a time. */
export interface Box {
  /** The serial number it was connected with. */
  readonly serial: string;
  /** Its type (2, 3 or 4). */
  readonly type: number;
  /**
   * `getState()`: 204, 37, 423, 210, 601 or 200. While a run or an update is
   * under way it answers 423 without asking the box (asking would collide
   * with the worker's exchanges).
   */
  state(): Promise<StateCode>;
  /**
   * The versions the box reports (asking for its status first, so both are
   * known); negative when they could not be read.
   * Rejects with 'EBUSY' while a run or an update is under way.
   */
  versions(): Promise<{ bootLoader: number; firmware: number }>;
  /** Runs a sealed procedure to its end and resolves to its sealed output. */
  run(envelope: string): Promise<string>;
  /**
   * Runs a sealed live script and yields what it prints, as it prints. The
   * script is uploaded when iteration begins; breaking off stops it.
   */
  live(envelope: string, options?: LiveOptions): AsyncGenerator<string, void, undefined>;
  /**
   * Stops the running script; a pending `run` rejects with 'ECANCELED', a
   * live iteration ends. False during an update, which cannot be stopped.
   */
  stop(): Promise<boolean>;
  /** Installs the given images; resolves on result '0'. */
  update(images: UpdateImages): Promise<void>;
  /**
   * Stops the script and releases the box; false when it stayed busy, and at
   * once during an update.
   */
  close(): Promise<boolean>;
}

/** The boxes present. */
export function list(): Promise<BoxListEntry[]>;
/** Connects to the box with this serial number and fetches its key. */
export function connect(serial: string): Promise<Box>;

/** Words for each `connectBox` result. */
export const connectResults: Readonly<Record<ConnectResult, string>>;
/** Words for each state code. */
export const states: Readonly<Record<StateCode, string>>;
/** Words for each update result. */
export const updateResults: Readonly<Record<UpdateResult, string>>;
