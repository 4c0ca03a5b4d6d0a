// Compiled (never run) by test/types.test.js: the declarations of
// kestrin/sim accept what an application's tests do with virtual boxes.
import * as sim from 'kestrin/sim';

const plugged: sim.Box = sim.plug({ serial: 'KSTRTYPES001', firmwareVersion: 12, latencyMs: 1, key: '00'.repeat(16) });
const key: Buffer = plugged.key;
const envelope: string = sim.seal(key, 'print("hi")');
const plain: string = sim.open(plugged.key, envelope).toString('utf8');
plugged.fault({ stallCommand: 37, stallCount: 1, forcedBusy: false });
plugged.clearFaults();
plugged.unplug();
plugged.replug();
plugged.setOpenable(true);
plugged.setAccessible(true);
plugged.fault({ writeDelayCommand: 26, writeDelayMs: 10, writeTimeoutCount: 1 });
const inits: number = sim.hidapiUse().initCalls;
const reports: number[] = plugged.requests().map((r) => r.report[1] + r.at);
plugged.clearRequests();
const state: sim.BoxState = plugged.state();
const program: 'firmware' | 'bootloader' = state.program;
plugged.startScript('print(1)');
const out: string = plugged.takeOutput();
const raw: Buffer = plugged.takeOutputBuffer();
const image: Buffer = sim.image({ version: 13, size: 4096 });
const handle = sim.rawOpen(plugged.path);
if (handle !== null) { handle.write(Buffer.alloc(64)); const reply: Buffer | null = handle.read(100); handle.close(); void reply; }
const clock: number = sim.now();
const time: sim.VirtualTime = sim.useVirtualTime();
const passed: number = time.elapsedMs();
void time.sleep(2000).then(() => passed);
// @ts-expect-error sleep takes milliseconds
void time.sleep('2 s');
const ok: 10 = sim.Status.ok;
sim.reset();
// @ts-expect-error unknown plug option
sim.plug({ serail: 'typo' });
// @ts-expect-error faults are named
plugged.fault({ stall: 1 });
void inits; void plain; void reports; void program; void out; void raw; void image; void clock; void ok; void plugged.serial;
