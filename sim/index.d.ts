/// <reference types="node" />
// Types of the virtual box control, require('kestrin/sim') (sim/README.md
// tells the whole model). Malformed options throw a TypeError.

/** A 16-byte key: a Buffer, or 32 hex digits. */
export type Key = Buffer | string;

/** How a box is plugged; every field optional. */
export interface PlugOptions {
  /** Its serial number (any length; default "KSTR00000001"). */
  serial?: string;
  /** false: the box has no serial number at all. */
  hasSerial?: boolean;
  /** USB identifiers (default 0x0483:0x5750, type 2). */
  vendorId?: number;
  productId?: number;
  /** The key it hands out; random when left out. */
  key?: Key;
  /** Versions of the images in its two areas (a negative one leaves the area erased). */
  firmwareVersion?: number;
  bootLoaderVersion?: number;
  /** The program it runs when plugged. */
  program?: 'firmware' | 'bootloader';
  /** true: a restart starts the bootloader. */
  bootMode?: boolean;
  /** Milliseconds it stays away after a restart (200). */
  rebootMs?: number;
  /** Milliseconds it is busy after each block commit (5). */
  flashMs?: number;
  /** Milliseconds per report and direction (0). */
  latencyMs?: number;
  /** Bytes of script output it holds (1024); print blocks while it is full. */
  outputCapacity?: number;
}

/** Faults of one box; each `fault()` call replaces all of them. */
export interface Faults {
  /** when non-zero, replaces the plug-time latency */
  latencyMs?: number;
  /** the answer to that command arrives `delayMs` later */
  delayCommand?: number;
  /** the answer to that command arrives `delayMs` later */
  delayMs?: number;
  /** `hid_write` of that command (-1: any) blocks `writeDelayMs` before the box takes the report, as a real write waits while the box does not accept it (hidapi's libusb back end gives up after 1000 ms) */
  writeDelayCommand?: number;
  /** `hid_write` of that command (-1: any) blocks `writeDelayMs` before the box takes the report, as a real write waits while the box does not accept it (hidapi's libusb back end gives up after 1000 ms) */
  writeDelayMs?: number;
  /** the next N answers to that command (-1: any) carry `status`; a status other than 10 means the box left the command undone (the answer carries only report id, status and sequence) */
  statusCommand?: number;
  /** the next N answers to that command (-1: any) carry `status`; a status other than 10 means the box left the command undone (the answer carries only report id, status and sequence) */
  status?: number;
  /** the next N answers to that command (-1: any) carry `status`; a status other than 10 means the box left the command undone (the answer carries only report id, status and sequence) */
  statusCount?: number;
  /** the next N requests (of that command, -1 any) are received and logged but never answered */
  stallCount?: number;
  /** the next N requests (of that command, -1 any) are received and logged but never answered */
  stallCommand?: number;
  /** after N more reports (writes and reads that return a report both count) every call on the handles then open fails with -1; the box stays plugged, and a new open works once the failed handle is closed. 0: the next call fails */
  hidErrorAfter?: number;
  /** the next N writes return 32; the box never sees those reports (not logged) */
  shortWriteCount?: number;
  /** the next N reads return the first 32 bytes of the answer */
  shortReadCount?: number;
  /** the next N writes meet a box that takes no reports: `hid_write` blocks for 1000 ms (hidapi's write time-out on a stalled endpoint) and fails with -1; the box never sees them */
  writeTimeoutCount?: number;
  /** the next N answers (of that command, -1 any) arrive `lateReplyMs` (2500) after the request, past the host's 2000 ms time-out */
  lateReplyCount?: number;
  /** the next N answers (of that command, -1 any) arrive `lateReplyMs` (2500) after the request, past the host's 2000 ms time-out */
  lateReplyCommand?: number;
  /** the next N answers (of that command, -1 any) arrive `lateReplyMs` (2500) after the request, past the host's 2000 ms time-out */
  lateReplyMs?: number;
  /** every status reply reports busy, and 35 is refused */
  forcedBusy?: boolean;
  /** the next N status replies report busy */
  busyCount?: number;
  /** after 31 / 22 the box stays away until `replug()` */
  rebootNeverReturns?: boolean;
  /** every 37 answers 50 bytes of `o` with the more flag set, and every status reply reports output pending: a box whose output never ends */
  endlessOutput?: boolean;
}

export interface BoxState {
  program: 'firmware' | 'bootloader';
  bootMode: boolean;
  busy: boolean;
  outputPending: boolean;
  scriptRunning: boolean;
  present: boolean;
  /** -1 when the area holds no valid image. */
  firmwareVersion: number;
  bootLoaderVersion: number;
  firmwareArea: Buffer;
  bootLoaderArea: Buffer;
}

/** One report the box received; `at` on the clock of `now()`. */
export interface Request {
  at: number;
  report: Buffer;
}

/** A plugged virtual box. */
export interface Box {
  /** The key it hands out: seal procedures and images with it, open results with it. */
  readonly key: Buffer;
  readonly serial: string;
  readonly path: string;
  unplug(): void;
  replug(): void;
  /** false: as if another program held it open. */
  setOpenable(openable: boolean): void;
  /** false: this process may not open the device node (no udev rule): listed without serial, opens fail. */
  setAccessible(accessible: boolean): void;
  fault(faults?: Faults): void;
  clearFaults(): void;
  /** Every report it received, oldest first. */
  requests(): Request[];
  clearRequests(): void;
  state(): BoxState;
  /** Starts a script on the box itself, as if uploaded. */
  startScript(lua: string): void;
  /** Takes the output it holds. */
  takeOutput(): string;
  takeOutputBuffer(): Buffer;
}

/** A bare hidapi handle on a box. */
export interface RawHandle {
  write(report: Buffer): number;
  read(timeoutMs: number): Buffer | null;
  close(): void;
}

/** What `useVirtualTime` hands back. */
export interface VirtualTime {
  /** Milliseconds of virtual time since the switch. */
  elapsedMs(): number;
  /** Resolves once virtual time has moved on by `ms` (at once in real time). */
  sleep(ms: number): Promise<void>;
}

/**
 * Puts the boxes, the addon's waits and the promise layer's timers on
 * virtual time for the rest of the process (each wait ends at once, time
 * jumping to its end). Call it before the first `plug` (it throws while
 * boxes are plugged); again, it hands back the same object.
 */
export function useVirtualTime(): VirtualTime;
/** Removes every box and clears every log. */
export function reset(): void;
export function plug(options?: PlugOptions): Box;
/** An image the box reports as that version (0..255) once it is in an area. */
export function image(options: { version: number; size: number }): Buffer;
/** An envelope of the plaintext under the key, made with node:crypto. */
export function seal(key: Key, plaintext: string | Buffer): string;
/** The plaintext of an envelope under the key. */
export function open(key: Key, envelope: string): Buffer;
/** The request log's clock, in milliseconds. */
export function now(): number;
export function rawOpen(path: string): RawHandle | null;
/** hid_init calls in this process, and whether enumeration or an open came before one. */
export function hidapiUse(): { initCalls: number; usedBeforeInit: boolean };
/** Statuses of a box's answers. */
export const Status: Readonly<{
  ok: 10; busy: 11; wrongProgram: 12; badArgument: 13; unknownCommand: 14;
}>;
