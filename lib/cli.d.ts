// Types of the `kestrin` command's in-process face, require('kestrin/cli').
// Structural, so that they need no @types/node.

/** What the command writes to (process.stdout, a stream, or anything with `write`). */
export interface OutputStream {
  write(chunk: string | Uint8Array): unknown;
  /** Colour and progress bars only when true. */
  isTTY?: boolean;
  /** The width the bars fill (80 when absent). */
  columns?: number;
  /** The terminal's height: with more boxes than this less two, update shows one summary line. */
  rows?: number;
}

/** Where a run of the command reads and writes, and what ends it. */
export interface MainOptions {
  /** Results (default process.stdout). */
  stdout?: OutputStream;
  /** Diagnostics and progress (default process.stderr). */
  stderr?: OutputStream;
  /** What `run -` reads (default process.stdin). */
  stdin?: AsyncIterable<string | Uint8Array>;
  /** The environment the command sees (NO_COLOR, FORCE_COLOR, KESTRIN_SERIAL, KESTRIN_KEY_FILE, KESTRIN_VIRTUAL, KESTRIN_SIM_DIR); default {}: process.env is never read. */
  env?: Record<string, string | undefined>;
  /** Aborting it is Ctrl-C: a script is stopped on the box, an update under way runs to its end. */
  signal?: AbortSignal;
  /** The folder relative paths are taken from (default the process's). */
  cwd?: string;
}

/** The exit statuses (docs/cli.md). */
export const EXIT: Readonly<{
  ok: 0;
  failed: 1;
  usage: 2;
  noBox: 3;
  busy: 4;
  permission: 5;
  interrupted: 130;
}>;

/** Every status a failure ends with. */
export type FailureStatus = 1 | 2 | 3 | 4 | 5 | 130;

/**
 * Under `--json`, a failure of the command: one line of standard output
 * holding this object (beside the usual line on standard error).
 */
export interface JsonFailure {
  error: {
    /** The promise layer's code or the command's own ('EUSAGE', 'EACCES', 'EFBIG', ...). */
    code: string;
    /** The words of the standard error line. */
    message: string;
    /** The exit status the command ends with. */
    status: FailureStatus;
  };
}

/** Under `--json`, update's result object for one box. */
export type JsonUpdateResult = {
  box: string;
  /** How long the box took, every attempt counted, in milliseconds. */
  ms: number;
  /** 1, or more with --retry. */
  attempts: number;
} & (
  | { result: 'ok' | 'skipped'; bootLoader: number | null; firmware: number | null }
  | { result: 'failed'; code: string; message: string }
);

/**
 * Runs `kestrin` with these arguments (without the program's name) and
 * resolves with its exit status; it never rejects, and touches nothing
 * process-wide (no exit, no signal handlers, no environment but `env`).
 */
export function main(argv: string[], options?: MainOptions): Promise<number>;
