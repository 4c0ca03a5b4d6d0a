// Compiled (never run) by test/types.test.js with `tsc --noEmit --strict`:
// the declarations must accept the documented uses and refuse the misuses
// marked @ts-expect-error (an unused marker fails the compile too).
import { newInstance, KestrinInterface, StateCode, UpdateResult } from 'kestrin';
import * as kestrin from 'kestrin/promises';
import * as codes from 'kestrin/codes';
import { main, EXIT, JsonFailure, JsonUpdateResult } from 'kestrin/cli';

const a: KestrinInterface = newInstance();
const b: KestrinInterface = new newInstance('any text');

const connected: 0 | 1 | 2 | 3 | 5 | 6 = a.connectBox('KSTR00000001');
a.connectBox(); // drops the box held before
const state: StateCode = a.getState();
const locked: boolean = state === 423;
const listing: string = a.getBoxList();
const serial: string = a.getSerialNumber();
const version: string = a.getVersion();
const type: '0' | '2' | '3' | '4' = a.getKestrinType();
const versions: `bl:${number};fw:${number};` = a.getFirmwareVersion();
const inBootLoader: 0 | 1 = a.isBoxInBootloader();
const empty: '' = a.encrypt('x') || a.decrypt('y');
const never: false = a.isBusy((busy, collided) => { const f: false = busy || collided; void f; });
const neverLocked: false = a.isLocked() || b.isLocked();
const stopped: boolean = a.terminateLua();
const queuedStop: boolean = a.terminateLua((done: boolean) => { void done; });
// The callback forms of the methods that talk to a box.
a.getState((later: StateCode) => { void later; });
a.getFirmwareVersion((text: `bl:${number};fw:${number};`) => { void text; });
a.getBoxList((list: string) => { void list; });
a.connectBox('KSTR00000001', (result: 0 | 1 | 2 | 3 | 5 | 6) => { void result; });
a.connectBox((result) => { const dropped: 0 | 1 | 2 | 3 | 5 | 6 = result; void dropped; });
const queuedClose: boolean = a.close((done: boolean) => { void done; });

a.processProcedure('envelope', (uploaded: boolean, collided: boolean) => {
  if (collided || !uploaded) return;
  a.getLuaOutputAndState((output: string, resultState) => {
    const s: 0 | 1 | 2 | 3 = resultState;
    void output; void s;
  });
}, false);

a.getLiveLuaOutputAndState((collided, output, boxBusy) => {
  const text: string = output;
  void collided; void boxBusy; void text;
}, 250);
a.getLiveLuaOutputAndState(() => {});

a.updateBox('fw', 4096, 13, 'bl', 2048, 4, (result: UpdateResult) => {
  if (result === '200') return;
});
a.updateBox('fw', 4096, 13, null, 'ignored', {}, () => {});
a.updateBox('fw', 4096, 13, 'bl', 2048, 4, () => {}, (step, phase, block, blocks, percent) => {
  const where: 'bootloader' | 'firmware' = step;
  if (phase === 'restarting' || phase === 'writing') void [where, block + blocks + percent];
});
const closed: boolean = a.close();

// @ts-expect-error the serial is a string
a.connectBox(12);
// @ts-expect-error state codes are numbers
const wrongState: string = a.getState();
// @ts-expect-error processProcedure needs the live flag
a.processProcedure('envelope', () => {});
// @ts-expect-error the result callback gets a string and a state
a.getLuaOutputAndState((output: number) => output);
// @ts-expect-error in two-image mode the bootloader size is a number
a.updateBox('fw', 4096, 13, 'bl', '2048', 4, () => {});
// @ts-expect-error update results are texts
a.updateBox('fw', 1, 1, null, 0, 0, (result: number) => result);
// @ts-expect-error the progress function gets the step as text
a.updateBox('fw', 1, 1, null, 0, 0, () => {}, (step: number) => step);
// @ts-expect-error not a method of the class
a.disconnect();
// @ts-expect-error the state reaches the callback as a number
a.getState((later: string) => later);
// @ts-expect-error the callback comes last
a.connectBox(() => {}, 'KSTR00000001');

async function promiseLayer(): Promise<void> {
  const boxes: kestrin.BoxListEntry[] = await kestrin.list();
  for (const { serial: s, type: t, inUse } of boxes) { void s; void t; void inUse; }
  const box: kestrin.Box = await kestrin.connect('KSTR00000001');
  const who: string = box.serial;
  const kind: number = box.type;
  void who; void kind;
  const st: StateCode = await box.state();
  const { bootLoader, firmware }: { bootLoader: number; firmware: number } = await box.versions();
  const sealed: string = await box.run('envelope');
  for await (const chunk of box.live('envelope', { delayMs: 50 })) {
    const text: string = chunk;
    if (text.includes('done')) break;
  }
  const live = box.live('envelope');
  await live.next();
  await live.return();
  const didStop: boolean = await box.stop();
  await box.update({ firmware: 'fw', firmwareSize: 4096, firmwareVersion: 13 });
  await box.update({ bootLoader: 'bl', bootLoaderSize: 2048, bootLoaderVersion: 4 });
  await box.update({ firmware: 'fw', firmwareSize: 4096 }, {
    onProgress: ({ step, phase, block, blocks, percent }: kestrin.UpdateProgress) => {
      if (phase === 'reconnecting' || phase === 'abort-refused') void [step, block, blocks, percent];
    },
  });
  try {
    await box.run('envelope');
  } catch (e) {
    const error = e as kestrin.KestrinError;
    const code: kestrin.ErrorCode = error.code;
    const result: number | undefined = error.result;
    const details: string | undefined = error.details;
    const meaning: string = kestrin.errorCodes[code];
    void result; void details; void meaning;
  }
  const words: string = kestrin.updateResults['888'] + kestrin.states[423] + kestrin.connectResults[3];
  const done: boolean = await box.close();
  // @ts-expect-error run takes the sealed text
  await box.run(new Uint8Array(1));
  // @ts-expect-error sizes are numbers
  await box.update({ firmware: 'fw', firmwareSize: '4096' });
  // @ts-expect-error onProgress is a function
  await box.update({ firmware: 'fw', firmwareSize: 4096 }, { onProgress: 'log' });
  // @ts-expect-error live options are named
  box.live('envelope', 100);
  try {
    await box.update({});
  } catch (e) {
    // @ts-expect-error codes are the documented texts
    const numeric: number = (e as kestrin.KestrinError).code;
    void numeric;
  }
  void st; void bootLoader; void firmware; void sealed; void didStop; void words; void done;
}

async function plugEvents(): Promise<void> {
  const watcher: kestrin.BoxWatcher = kestrin.watch({ signal: AbortSignal.timeout(1000) });
  watcher.on('attach', ({ serial, boxType, path }: kestrin.PlugEvent) => {
    const listed: string | null = serial;
    const kind: number = boxType;
    void listed; void kind; void path;
  });
  watcher.on('error', (error: kestrin.KestrinError) => void error.code);
  for await (const event of watcher) {
    const type: 'attach' | 'detach' = event.type;
    if (type === 'detach') break;
  }
  const closed: boolean = watcher.closed;
  watcher.close();
  void closed;
  // @ts-expect-error the signal is an AbortSignal
  kestrin.watch({ signal: new AbortController() });
  // @ts-expect-error a serial may be missing
  watcher.on('detach', (event: kestrin.PlugEvent) => event.serial.length);
}
void plugEvents;
// Cancel and time-outs: { signal, timeoutMs } last on every call that talks to a box.
async function cancelling(signal: AbortSignal): Promise<void> {
  await kestrin.list({ signal });
  const box = await kestrin.connect('KSTR00000001', { signal, timeoutMs: 5000 });
  await box.state({ timeoutMs: 100 });
  await box.versions({ signal });
  await box.run('envelope', { signal, timeoutMs: 60000 });
  for await (const chunk of box.live('envelope', { delayMs: 50, signal, timeoutMs: 1000 })) void chunk;
  await box.stop({ signal });
  await box.update({ firmware: 'fw', firmwareSize: 4096 }, {
    signal,
    onProgress: (report: kestrin.UpdateProgress) => {
      if (report.phase === 'abort-refused') console.log(report.step, report.percent);
    },
  });
  await box.close({ timeoutMs: 10000 });
  try {
    await box.run('envelope', { signal: AbortSignal.timeout(100) });
  } catch (e) {
    if (e instanceof kestrin.KestrinAbortError) {
      const abort: 'ABORT_ERR' = e.code;
      const name: 'AbortError' = e.name;
      const reason: unknown = e.cause;
      void abort; void name; void reason;
    } else if (e instanceof kestrin.KestrinError && e.code === 'ETIMEDOUT') {
      const timedOut: kestrin.ErrorCode = e.code;
      void timedOut;
    }
  }
  const same: typeof kestrin.KestrinError = codes.KestrinError;
  const sameAbort: typeof kestrin.KestrinAbortError = codes.KestrinAbortError;
  const made: kestrin.KestrinError = new codes.KestrinError('words', { code: 'EIO', result: 2 });
  void same; void sameAbort; void made;
  // @ts-expect-error the signal is an AbortSignal
  await box.run('envelope', { signal: new AbortController() });
  // @ts-expect-error the time-out is a number of milliseconds
  await box.state({ timeoutMs: '100' });
  // @ts-expect-error options are named
  await box.stop({ timeout: 100 });
}
void cancelling;

void connected; void locked; void listing; void serial; void version; void type; void versions;
void inBootLoader; void empty; void never; void neverLocked; void stopped; void queuedStop; void closed; void wrongState;
void queuedClose;
void promiseLayer;

// kestrin/codes: names with the literal values, tables keyed by them.
const notFound: 3 = codes.connectResult.notFound;
const idle: StateCode = codes.state.idleInFirmware;
const sizeWrong: UpdateResult = codes.updateResult.firmwareSizeWrong;
const overflowed: 0 | 1 | 2 | 3 = codes.resultState.overflowed;
const notCompared: -1 = codes.version.notCompared;
const einval: kestrin.ErrorCode = codes.errorCode.EINVAL;
const codeWords: string = codes.connectResults[codes.connectResult.keyFetchFailed] + codes.states[idle] +
  codes.resultStates[overflowed] + codes.updateResults[sizeWrong] + codes.versions[codes.version.notAsked] +
  codes.errorCodes[einval];
// @ts-expect-error the names are read-only
codes.state.busy = 211;
// @ts-expect-error only the documented names
void codes.connectResult.timedOut;
void notFound; void notCompared; void codeWords;

// kestrin/cli: the command in-process, resolving with its exit status.
let printed = '';
const into = { write: (chunk: string | Uint8Array) => { printed += String(chunk); return true; }, isTTY: false };
const exitStatus: Promise<number> = main(['list', '--json'], {
  stdout: into, stderr: into, env: { NO_COLOR: '1' }, signal: new AbortController().signal,
});
const interrupted: 130 = EXIT.interrupted;
// @ts-expect-error the arguments are an array of texts
void main('list');
void exitStatus; void interrupted; void printed;
// A --json failure and an update's result, as a driving program reads them.
const failed = JSON.parse('{"error":{"code":"ENOTFOUND","message":"no box is plugged in","status":3}}') as JsonFailure;
const failedStatus: 1 | 2 | 3 | 4 | 5 | 130 = failed.error.status;
const updated = JSON.parse('{}') as JsonUpdateResult;
if (updated.result === 'failed') void updated.code;
else void (updated.firmware ?? 0).toFixed();
// @ts-expect-error a failure's status is never 0
const okStatus: JsonFailure['error']['status'] = 0;
void failedStatus; void okStatus;
