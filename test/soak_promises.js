'use strict';
// The promise soak: several virtual boxes driven through kestrin/promises at
// once for a while (runs, live scripts, updates, state queries, listings,
// plug watchers), with the box's faults injected at random, unplugs and
// replugs, stops and closes from elsewhere, aborts (own signals, signals
// shared across boxes, one long-lived signal) and time-outs mixed in.
//
// What it holds the layer to, and fails on (exit 1, each fault a FAIL line):
// - a run or live script that resolves hands over exactly its script's
//   bytes, never another run's; one that failed, a leading part at most;
// - every call settles, with a documented code, within a bound after its
//   abort or time-out; an update that refused an abort never rejects as
//   aborted; the same call on a box left alone resolves;
// - no stall of the event loop past STALL_LIMIT_MS that neither the
//   collector nor the soak's own calls on the virtual box explain (the goal,
//   20 ms, is printed beside it: on a loaded machine scheduling alone passes
//   it, so it is a figure);
// - plug watchers hear each plug event once, in order;
// - at the end every box runs a script and a live script exactly, is idle in
//   its firmware and closes, and the process holds the descriptors it held
//   before the first box.
// Figures (calls by outcome, longest stall, heap, resident set, descriptors)
// are printed as JSON lines at intervals and at the end.
//
// Knobs (printed at the start, so that a failure can be run again):
// KESTRIN_SOAK_SECONDS (60), KESTRIN_SOAK_BOXES (8), KESTRIN_SOAK_SEED (from
// the clock), KESTRIN_SOAK_REPORT_SECONDS (30), KESTRIN_SOAK_STALL_LIMIT_MS
// (250). The seed fixes each box's choices; the moments, and so some
// outcomes, are the machine's.

const fs = require('node:fs');
const v8 = require('node:v8');
const vm = require('node:vm');
const { setMaxListeners } = require('node:events');
const { PerformanceObserver } = require('node:perf_hooks');
const { sim, sleep } = require('./helpers');
const kestrin = require('../lib/promises');
const { stallMeter, nowMs } = require('../bench/lib/harness');
const { seededRandom } = require('./seeded_random');
const { pickScript, compare, compareCut } = require('./soak_scripts');
const { uncovered, dice, pickFaults, pickEvent } = require('./soak_chaos');

const SECONDS = Number(process.env.KESTRIN_SOAK_SECONDS || 60);
const BOXES = Number(process.env.KESTRIN_SOAK_BOXES || 8);
const SEED = Number(process.env.KESTRIN_SOAK_SEED || (Date.now() % 2147483647));
const REPORT_SECONDS = Number(process.env.KESTRIN_SOAK_REPORT_SECONDS || 30);
const STALL_LIMIT_MS = Number(process.env.KESTRIN_SOAK_STALL_LIMIT_MS || 250);
const STALL_GOAL_MS = 20;
// Past this a call counts as never settling (the longest documented one,
// an update against a slow box with its reconnections, takes well under it).
const UNSETTLED_MS = 180000;
// From an abort (or the time running out) to the call's rejection: its
// clean-up, a stop of up to 3.3 s against a box that answers, 7.3 s
// against one that does not, and an exchange under way.
const ABORT_SETTLE_MS = 20000;
// A call counts as left alone when nothing was done to its box this long
// before it began (a late answer owed, a counted fault's last use).
const QUIET_BEFORE_MS = 6000;
const DRAIN_MS = 300000;
// What the addon keeps of a live script's output between two polls.
const KEPT_BETWEEN_POLLS = 16 * 1024 * 1024;

const CONNECT_CODES = ['ENOSERIAL', 'EOPEN', 'ENOTFOUND', 'ENOKEY'];
const CANCEL_CODES = ['ABORT_ERR', 'ETIMEDOUT'];
const CODES = {
  run: [...CANCEL_CODES, 'EBUSY', 'ECLOSED', 'EUPLOAD', 'ECANCELED', 'EIO', 'ECOLLISION', 'EOVERFLOW', ...CONNECT_CODES],
  live: [...CANCEL_CODES, 'EBUSY', 'ECLOSED', 'EUPLOAD', 'ECANCELED', 'EIO', 'EOVERFLOW', ...CONNECT_CODES],
  update: [...CANCEL_CODES, 'EBUSY', 'ECLOSED', 'EIMAGE', 'EUPDATE', 'ENOTCONN', 'EVERSION', 'ESIZE', ...CONNECT_CODES],
  state: CANCEL_CODES,
  versions: [...CANCEL_CODES, 'EBUSY'],
  stop: CANCEL_CODES,
  close: CANCEL_CODES,
  list: CANCEL_CODES,
  connect: [...CANCEL_CODES, ...CONNECT_CODES],
  second: [...CANCEL_CODES, ...CONNECT_CODES],
  watch: ['EIO'],
};
const STATES = new Set(Object.keys(kestrin.states).map(Number));
const IDLE_IN_FIRMWARE = 200;
const PHASES = new Set(['switching', 'writing', 'restarting', 'reconnecting', 'abort-refused']);

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

// ---- What went wrong, and the figures ----

const failures = [];
function fail(what, details = {}) {
  failures.push({ what, ...details });
  process.stdout.write(`FAIL ${what} ${JSON.stringify(details)}\n`);
}

const excerpt = (text) => (text.length <= 160 ? text : `${text.slice(0, 80)}…${text.slice(-60)} (${text.length} chars)`);
const mb = (bytes) => Math.round(bytes / 104857.6) / 10;
const fds = () => fs.readdirSync('/proc/self/fd').length;
const elapsed = (from) => Math.round(nowMs() - from);
function line(kind, figures) {
  process.stdout.write(`${JSON.stringify({ soak: kind, ...figures })}\n`);
}

// Outcomes by method: resolved, and rejections by code.
const outcomes = {};
function count(method, outcome) {
  const row = outcomes[method] || (outcomes[method] = {});
  row[outcome] = (row[outcome] || 0) + 1;
}
const checked = { exact: 0, prefix: 0, endless: 0, quiet: 0 };
const figures = { abortSettleMaxMs: 0, abortRefused: 0, throwsAtRefusal: 0, watchEvents: 0, watchErrors: 0 };

// ---- Stalls, and what explains them ----

// The soak's own synchronous calls on the virtual box (unplug, fault, the
// request log...) and the collector's pauses, each [from, to], kept a while.
const explained = { own: [], gc: [] };
function own(name, fn) {
  const from = nowMs();
  try {
    return fn();
  } finally {
    const to = nowMs();
    if (to - from > 2) explained.own.push({ name, from, to });
  }
}
// The collector's pauses, in performance.now()'s time.
new PerformanceObserver((list) => {
  for (const entry of list.getEntries()) {
    if (entry.duration > 2) explained.gc.push({ from: entry.startTime, to: entry.startTime + entry.duration });
  }
}).observe({ entryTypes: ['gc'] });

const stalls = [];      // { ms, from, to, pending } over the goal
let stallsOver = 0;
// performance.now() and nowMs() count from different origins.
const perfOffset = () => nowMs() - performance.now();
const pendingCalls = new Map();
const meter = stallMeter({
  overMs: STALL_GOAL_MS,
  onStall(gap, end) {
    stallsOver += 1;
    if (stalls.length < 20000) {
      stalls.push({ ms: gap, from: end - gap, to: end, pending: [...new Set([...pendingCalls.values()].map((c) => c.method))] });
    }
  },
});

// A stall the soak's own call or the collector covers at least half of.
function explanation(stall) {
  const covered = (list, offset) => list.some((e) =>
    Math.min(stall.to, e.to + offset) - Math.max(stall.from, e.from + offset) >= stall.ms / 2);
  if (covered(explained.gc, perfOffset())) return 'collector';
  if (covered(explained.own, 0)) return 'soak';
  return null;
}

let longestUnexplained = { ms: 0 };
let longestStall = 0;
function weighStalls() {
  for (const stall of stalls.splice(0)) {
    longestStall = Math.max(longestStall, stall.ms);
    const why = explanation(stall);
    stall.why = why;
    if (why === null && stall.ms > longestUnexplained.ms) longestUnexplained = stall;
    if (why === null && stall.ms > STALL_LIMIT_MS) {
      fail('event loop stalled', { ms: Math.round(stall.ms), pending: stall.pending });
    }
  }
  const keepFrom = nowMs() - 120000;
  explained.own = explained.own.filter((e) => e.to > keepFrom);
  explained.gc = explained.gc.filter((e) => e.to + perfOffset() > keepFrom);
}

// ---- Calls ----

let callIds = 0;
// A call with neither signal nor time-out.
const alone = () => ({ signal: null, timeoutMs: undefined, abortedAt: null, timer: null });

// A call's signal and time-out, at random: none, the long-lived signal,
// its own (aborted after a while), a time-out, or the signal shared by the
// calls of every box for a few seconds (aborted at its end, or not).
const forever = new AbortController();
setMaxListeners(1000, forever.signal);
let shared = null;
function newShared() {
  shared = new AbortController();
  setMaxListeners(1000, shared.signal);
  return shared;
}

function callOptions(r) {
  const roll = r.rand();
  const meta = alone();
  const options = {};
  if (roll < 0.5) return { options, meta };
  if (roll < 0.62) {
    options.signal = forever.signal;
    meta.kind = 'long-lived';
  } else if (roll < 0.74) {
    const own = new AbortController();
    options.signal = own.signal;
    meta.kind = 'own';
    meta.timer = setTimeout(() => own.abort(new Error('soak: own abort')), r.int(0, 3000));
  } else if (roll < 0.86) {
    options.timeoutMs = r.int(1, 4000);
  } else {
    options.signal = (shared || newShared()).signal;
    meta.kind = 'shared';
    if (r.chance(0.3)) options.timeoutMs = r.int(1, 4000);
  }
  if (options.signal !== undefined) meta.signal = options.signal;
  meta.timeoutMs = options.timeoutMs;
  return { options, meta };
}

// Runs one call of `method` to its end and checks how it settled:
// { ok, value } or { ok: false, error }.
async function track(slot, method, meta, start) {
  const id = (callIds += 1);
  const started = nowMs();
  const call = { id, method, box: slot === null ? null : slot.index, started, reported: false };
  pendingCalls.set(id, call);
  const onAbort = () => { meta.abortedAt = nowMs(); };
  if (meta.signal) {
    if (meta.signal.aborted) meta.abortedAt = started;
    else meta.signal.addEventListener('abort', onAbort, { once: true });
  }
  let out;
  try {
    out = { ok: true, value: await start() };
  } catch (error) {
    out = { ok: false, error };
  }
  const ended = nowMs();
  pendingCalls.delete(id);
  if (meta.timer) clearTimeout(meta.timer);
  if (meta.signal) meta.signal.removeEventListener('abort', onAbort);
  out.ms = ended - started;
  if (slot !== null) {
    // The box's last calls, for the FAIL line of a later one.
    slot.history.push({ call: id, method, at: Math.round(started), ms: Math.round(out.ms),
      outcome: out.ok ? 'resolved' : (out.error && out.error.code) || String(out.error),
      signal: meta.signal === null ? undefined : meta.kind, timeoutMs: meta.timeoutMs,
      aborted: meta.abortedAt === null ? undefined : Math.round(meta.abortedAt - started) });
    if (slot.history.length > 8) slot.history.shift();
  }
  const where = { call: id, method, box: call.box };
  if (slot !== null) slot.lastCode = out.ok ? null : out.error && out.error.code;
  if (out.ok) {
    count(method, 'resolved');
  } else {
    const { error } = out;
    const code = error && error.code;
    count(method, code || 'no code');
    if (!(error instanceof kestrin.KestrinError)) {
      fail('rejection that is no KestrinError', { ...where, error: String(error && (error.stack || error)) });
    } else if (!CODES[method].includes(code)) {
      fail('rejection with a code not documented for the call', { ...where, code, message: error.message });
    } else if (code === 'ABORT_ERR' && (meta.abortedAt === null || !(error instanceof kestrin.KestrinAbortError))) {
      fail('ABORT_ERR without an abort', { ...where, message: error.message });
    } else if (code === 'ETIMEDOUT' && meta.timeoutMs === undefined) {
      fail('ETIMEDOUT without a time-out', { ...where, message: error.message });
    }
  }
  // From the abort, or the time running out, to the settling.
  let cancelledAt = meta.abortedAt;
  if (meta.timeoutMs !== undefined && (cancelledAt === null || started + meta.timeoutMs < cancelledAt)) {
    if (ended > started + meta.timeoutMs) cancelledAt = started + meta.timeoutMs;
  }
  if (cancelledAt !== null && !meta.refused) {
    const late = ended - cancelledAt;
    figures.abortSettleMaxMs = Math.max(figures.abortSettleMaxMs, Math.round(late));
    if (late > ABORT_SETTLE_MS) fail('settled long after its abort or time-out', { ...where, ms: Math.round(late) });
  }
  return out;
}

// ---- One box ----

function chaosIn(slot, from, to) {
  return slot.chaos.filter((e) => e.to >= from && e.from <= to);
}

// Nothing done to the box, and nothing asked of the call, that could make
// it fail.
function leftAlone(slot, meta, from, to, inFirmware) {
  return inFirmware && meta.signal === null && meta.timeoutMs === undefined &&
    chaosIn(slot, from - QUIET_BEFORE_MS, to).length === 0;
}

// What was done to the box during a call (for a FAIL line).
// Times relative to the call's start; `calls`: the box's last calls (this one last).
function doneTo(slot, from, to, before = QUIET_BEFORE_MS) {
  return {
    chaos: chaosIn(slot, from - before, to).map((e) => ({ kind: e.kind, names: e.names,
      fromMs: Math.round(e.from - from), toMs: e.to === Infinity ? null : Math.round(e.to - from) })),
    calls: slot.history.map((c) => ({ ...c, at: c.at - Math.round(from) })),
  };
}

function metEndless(slot, from, to) {
  return chaosIn(slot, from, to).some((e) => e.names.includes('endlessOutput'));
}

function inFirmware(slot) {
  const state = own('state', () => slot.sim.state());
  return state.present && state.program === 'firmware';
}

async function doRun(slot, r) {
  const tag = slot.nextTag();
  const script = pickScript(r.rand, tag);
  const envelope = sim.seal(slot.sim.key, script.source);
  const { options, meta } = callOptions(r);
  const firmware = inFirmware(slot);
  const from = nowMs();
  const out = await track(slot, 'run', meta, () => slot.b.run(envelope, options));
  const to = nowMs();
  const endless = metEndless(slot, from, to);
  const want = script.expected.toString('latin1');
  if (out.ok) {
    const got = own('open', () => sim.open(slot.sim.key, out.value).toString('latin1'));
    if (own('compare', () => compare(got, want, endless)) !== 'exact') {
      fail('run resolved with other bytes than its script printed', { box: slot.index, tag, kind: script.kind, endless,
        ms: Math.round(out.ms), expected: excerpt(want), got: excerpt(got), doneTo: doneTo(slot, from, to) });
    } else {
      checked[endless ? 'endless' : 'exact'] += 1;
    }
  } else if (out.error.code === 'EOVERFLOW' && typeof out.error.details === 'string') {
    const got = own('open', () => sim.open(slot.sim.key, out.error.details).toString('latin1'));
    if (own('compare', () => compare(got, want, true)) === null) {
      fail('EOVERFLOW with other bytes than its script printed', { box: slot.index, tag, got: excerpt(got),
        doneTo: doneTo(slot, from, to) });
    }
  }
  if (!out.ok && leftAlone(slot, meta, from, to, firmware)) {
    fail('run on a box left alone failed', { box: slot.index, tag, kind: script.kind, code: out.error.code,
      message: out.error.message, doneBefore: doneTo(slot, from, to, 60000) });
  } else if (out.ok && leftAlone(slot, meta, from, to, firmware)) {
    checked.quiet += 1;
  }
}

async function doLive(slot, r) {
  const tag = slot.nextTag();
  const script = pickScript(r.rand, tag);
  const envelope = sim.seal(slot.sim.key, script.source);
  const { options, meta } = callOptions(r);
  options.delayMs = r.pick([0, 1, 10, 50, 100]);
  const breakAfter = r.chance(0.15) ? r.int(1, 5) : Infinity;
  const firmware = inFirmware(slot);
  let text = '';
  let pieces = 0;
  let broke = false;
  const from = nowMs();
  const out = await track(slot, 'live', meta, async () => {
    for await (const piece of slot.b.live(envelope, options)) {
      if (typeof piece !== 'string' || piece === '') fail('live yielded no text', { box: slot.index, tag, piece: String(piece) });
      text += piece;
      pieces += 1;
      if (pieces >= breakAfter) {
        broke = true;
        break;
      }
    }
  });
  const to = nowMs();
  const endless = metEndless(slot, from, to);
  const want = script.expected.toString('utf8');
  // A close from elsewhere ends the iteration as the script's end does.
  const closed = chaosIn(slot, from, to).some((e) => e.kind === 'close');
  const whole = out.ok && !broke && !closed;
  // The soak's own work: taking 16 MiB of o's out takes a while.
  const fault = endless ? 'text' : false;
  const verdict = own('compare', () => (whole ? compare(text, want, fault) : compareCut(text, want, fault)));
  if (whole && verdict !== 'exact' && text.length >= KEPT_BETWEEN_POLLS) {
    fail('live script ended as if finished after the output the addon keeps between polls ran over', { box: slot.index,
      tag, kind: script.kind, endless, chars: text.length, expected: excerpt(want), got: excerpt(text) });
  } else if (whole && verdict !== 'exact') {
    fail('live script ended with other text than its script printed', { box: slot.index, tag, kind: script.kind, endless,
      delayMs: options.delayMs, ms: Math.round(out.ms), expected: excerpt(want), got: excerpt(text), doneTo: doneTo(slot, from, to) });
  } else if (verdict === null) {
    fail(`live script ${broke ? 'broken off' : 'that failed'} yielded text its script did not print`, { box: slot.index, tag,
      kind: script.kind, code: out.ok ? null : out.error.code, endless, expected: excerpt(want), got: excerpt(text),
      doneTo: doneTo(slot, from, to) });
  } else {
    checked[verdict === 'exact' ? (endless ? 'endless' : 'exact') : 'prefix'] += 1;
  }
  if (!broke && leftAlone(slot, meta, from, to, firmware)) {
    if (!out.ok) {
      fail('live script on a box left alone failed', { box: slot.index, tag, kind: script.kind, code: out.error.code,
        message: out.error.message, doneBefore: doneTo(slot, from, to, 60000) });
    } else {
      checked.quiet += 1;
    }
  }
}

async function doUpdate(slot, r, { must = false } = {}) {
  const state = own('state', () => slot.sim.state());
  // A box left in its bootloader (a firmware step that failed) gets firmware.
  const step = state.program === 'bootloader' || must ? 'firmware' : r.pick(['firmware', 'firmware', 'firmware', 'bootLoader', 'both']);
  const images = {};
  const want = {};
  for (const which of step === 'both' ? ['bootLoader', 'firmware'] : [step]) {
    const version = r.int(1, 250);
    const image = own('image', () => sim.image({ version, size: r.int(16, 60000) }));
    images[which] = sim.seal(slot.sim.key, image);
    images[`${which}Size`] = image.length;
    // Now and then an expected version the image does not have.
    images[`${which}Version`] = !must && r.chance(0.05) ? (version % 250) + 1 : version;
    want[which] = version;
  }
  const { options, meta } = must ? { options: {}, meta: alone() } : callOptions(r);
  const throwAtRefusal = r.chance(0.3);
  let settled = false;
  options.onProgress = (report) => {
    if (settled) fail('update progress after it settled', { box: slot.index, report });
    if (!PHASES.has(report.phase)) fail('update progress with an unknown phase', { box: slot.index, report });
    if (report.phase === 'abort-refused') {
      meta.refused = true;
      figures.abortRefused += 1;
      if (throwAtRefusal) {
        figures.throwsAtRefusal += 1;
        const error = new Error('soak: onProgress throws at its abort-refused report');
        error.soakThrown = true;
        throw error;
      }
    }
  };
  const out = await track(slot, 'update', meta, () => slot.b.update(images, options));
  settled = true;
  if (meta.refused && !out.ok && CANCEL_CODES.includes(out.error.code)) {
    fail('update that refused its abort rejected as aborted', { box: slot.index, code: out.error.code });
  }
  const after = own('state', () => slot.sim.state());
  const mismatch = Object.keys(want).some((which) => images[`${which}Version`] !== want[which]);
  if (out.ok && mismatch) fail('update resolved though the versions did not match', { box: slot.index, images: want });
  if (out.ok) {
    const versions = { firmware: after.firmwareVersion, bootLoader: after.bootLoaderVersion };
    for (const which of Object.keys(want)) {
      if (versions[which] !== want[which]) {
        fail('update resolved, the box has another version', { box: slot.index, which, want: want[which], has: versions[which] });
      }
    }
  }
  return out;
}

async function doQuery(slot, r, method) {
  const { options, meta } = callOptions(r);
  const out = await track(slot, method, meta, () => slot.b[method](options));
  if (!out.ok) return;
  if (method === 'state' && !STATES.has(out.value)) fail('state() answered an unknown state', { box: slot.index, value: out.value });
  if (method === 'versions' && !(Number.isInteger(out.value.firmware) && Number.isInteger(out.value.bootLoader))) {
    fail('versions() answered no numbers', { box: slot.index, value: out.value });
  }
}

async function doList(r, serials) {
  const { options, meta } = callOptions(r);
  const out = await track(null, 'list', meta, () => kestrin.list(options));
  if (!out.ok) return;
  for (const entry of out.value) {
    if (!serials.has(entry.serial) || typeof entry.inUse !== 'boolean' || entry.type !== 2) {
      fail('list() gave an entry for no box plugged', { entry });
    }
  }
}

async function connectSlot(slot, r) {
  const { options, meta } = callOptions(r);
  const out = await track(slot, 'connect', meta, () => kestrin.connect(slot.serial, options));
  if (out.ok) {
    if (slot.b !== null) fail('two Boxes connected for one slot', { box: slot.index });
    slot.b = out.value;
  } else {
    await sleep(r.int(20, 300));
  }
}

const OPS = [['run', 35], ['live', 30], ['update', 5], ['state', 10], ['versions', 6], ['list', 4], ['pause', 10]];
const OPS_TOTAL = OPS.reduce((sum, [, weight]) => sum + weight, 0);

async function worker(slot, deadline, serials) {
  const r = slot.r;
  while (nowMs() < deadline) {
    if (slot.b === null) {
      await connectSlot(slot, r);
      continue;
    }
    let roll = r.rand() * OPS_TOTAL;
    let op = OPS[0][0];
    for (const [name, weight] of OPS) {
      roll -= weight;
      if (roll < 0) {
        op = name;
        break;
      }
    }
    if (own('state', () => slot.sim.state()).program === 'bootloader' && r.chance(0.5)) op = 'update';
    if (op === 'run') await doRun(slot, r);
    else if (op === 'live') await doLive(slot, r);
    else if (op === 'update') await doUpdate(slot, r);
    else if (op === 'state' || op === 'versions') await doQuery(slot, r, op);
    else if (op === 'list') await doList(r, serials);
    else await sleep(r.int(0, 200));
    // The box away, in use, keeping its key or being closed: an application
    // waits a little before it tries again.
    if (slot.lastCode !== null && [...CONNECT_CODES, 'ECLOSED'].includes(slot.lastCode)) await sleep(r.int(20, 300));
    own('clearRequests', () => slot.sim.clearRequests());   // the log would grow with every exchange
  }
}

// ---- What is done to a box meanwhile ----

function plugEvent(slot, kind) {
  const present = slot.plugged;
  own(kind, () => (kind === 'unplug' ? slot.sim.unplug() : slot.sim.replug()));
  if (present) slot.events.push('detach');
  if (kind === 'replug') slot.events.push('attach');
  slot.plugged = kind === 'replug';
}

async function chaos(slot, deadline) {
  const r = slot.cr;
  while (nowMs() < deadline) {
    await sleep(r.int(200, 4000));
    if (nowMs() >= deadline) break;
    const event = pickEvent(r);
    const entry = { kind: event, names: [], from: nowMs(), to: Infinity };
    slot.chaos.push(entry);
    if (event === 'faults') {
      const { faults, names, ms } = pickFaults(r);
      entry.names = names;
      own('fault', () => slot.sim.fault(faults));
      await sleep(ms);
      own('clearFaults', () => slot.sim.clearFaults());
      // A restart the fault kept away: the box comes back with a power cycle.
      await sleep(400);
      if (!own('state', () => slot.sim.state()).present && slot.plugged) plugEvent(slot, 'replug');
    } else if (event === 'unplug') {
      plugEvent(slot, 'unplug');
      await sleep(r.int(0, 2000));
      plugEvent(slot, 'replug');
    } else if (event === 'replug') {
      plugEvent(slot, 'replug');
    } else if (event === 'unopenable' || event === 'inaccessible') {
      const set = event === 'unopenable' ? (v) => slot.sim.setOpenable(v) : (v) => slot.sim.setAccessible(v);
      own(event, () => set(false));
      await sleep(r.int(200, 3000));
      own(event, () => set(true));
    } else if (slot.b !== null && (event === 'stop' || event === 'close')) {
      const b = slot.b;
      const { options, meta } = callOptions(r);
      const out = await track(slot, event, meta, () => b[event](options));
      if (event === 'close' && out.ok && out.value === true && slot.b === b) slot.b = null;
    } else if (slot.b !== null && event === 'second') {
      // A second Box for a box this program holds is refused (unless the
      // first lost it to an unplug and has not connected again yet).
      const out = await track(slot, 'second', alone(), () => kestrin.connect(slot.serial));
      if (out.ok) await track(slot, 'close', alone(), () => out.value.close());
    }
    entry.to = nowMs();
    slot.chaos = slot.chaos.filter((e) => e.to > nowMs() - 120000);
  }
}

// A signal shared by the calls of every box, now and then aborted: every
// call on it must abort, whatever another one's onProgress does.
async function sharedAborts(r, deadline) {
  while (nowMs() < deadline) {
    await sleep(r.int(1000, 6000));
    const controller = shared;
    shared = null;
    if (controller !== null && r.chance(0.6)) controller.abort(new Error('soak: shared abort'));
  }
}

// Watchers that come and go while boxes are plugged and unplugged: each ends
// when its signal aborts, or when its loop breaks off after an event.
async function transientWatchers(r, deadline) {
  while (nowMs() < deadline) {
    await sleep(r.int(500, 8000));
    const breakEarly = r.chance(0.3);
    await track(null, 'watch', alone(), async () => {
      const watcher = kestrin.watch({ signal: AbortSignal.timeout(r.int(50, 5000)) });
      for await (const event of watcher) {
        if (event.type !== 'attach' && event.type !== 'detach') fail('watcher told of an unknown event', { event });
        if (breakEarly) break;
      }
    });
  }
}

// ---- The run ----

function memory() {
  const { heapUsed, rss } = process.memoryUsage();
  return { heapMB: mb(heapUsed), rssMB: mb(rss), fds: fds() };
}

function report(kind, begun) {
  weighStalls();
  const took = meter.take();
  longestStall = Math.max(longestStall, took);
  let oldest = 0;
  for (const call of pendingCalls.values()) {
    const age = nowMs() - call.started;
    oldest = Math.max(oldest, age);
    if (age > UNSETTLED_MS && !call.reported) {
      call.reported = true;
      fail('call not settled', { call: call.id, method: call.method, box: call.box, seconds: Math.round(age / 1000) });
    }
  }
  line(kind, {
    seconds: Math.round(elapsed(begun) / 1000), outcomes, checked, pending: pendingCalls.size,
    oldestPendingS: Math.round(oldest / 1000), longestStallMs: Math.round(took),
    stallsOver20ms: stallsOver, longestUnexplainedStallMs: Math.round(longestUnexplained.ms), ...memory(),
    failures: failures.length,
  });
}

// At the end each box, its faults gone, runs a script and a live script
// exactly, is idle in its firmware, closes, and can be connected afresh.
async function usableAtEnd(slot) {
  for (let i = 0; slot.b === null && i < 60; i += 1) {
    const out = await track(slot, 'connect', alone(), () => kestrin.connect(slot.serial));
    if (out.ok) slot.b = out.value;
    else await sleep(500);
  }
  if (slot.b === null) {
    fail('box could not be connected at the end', { box: slot.index });
    return;
  }
  const b = slot.b;
  if (own('state', () => slot.sim.state()).program !== 'firmware') {
    const out = await doUpdate(slot, dice(seededRandom(SEED + slot.index)), { must: true });
    if (!out.ok) fail('firmware update at the end failed', { box: slot.index, code: out.error.code });
  }
  const tag = `end${slot.index}`;
  const script = `for i = 1, 40 do print('${tag} ' .. i) end`;
  let want = '';
  for (let i = 1; i <= 40; i += 1) want += `${tag} ${i}\n`;
  const ran = await track(slot, 'run', alone(), () => b.run(sim.seal(slot.sim.key, script)));
  const got = ran.ok ? sim.open(slot.sim.key, ran.value).toString() : `(${ran.error.code} ${ran.error.message})`;
  if (got !== want) fail('run at the end', { box: slot.index, got: excerpt(got) });
  let text = '';
  const lived = await track(slot, 'live', alone(), async () => {
    for await (const piece of b.live(sim.seal(slot.sim.key, script), { delayMs: 10 })) text += piece;
  });
  if (!lived.ok || text !== want) {
    fail('live script at the end', { box: slot.index, code: lived.ok ? null : lived.error.code, got: excerpt(text) });
  }
  const state = await track(slot, 'state', alone(), () => b.state());
  if (!state.ok || state.value !== IDLE_IN_FIRMWARE) fail('state at the end', { box: slot.index, state: state.value });
  const closed = await track(slot, 'close', alone(), () => b.close());
  if (!closed.ok || closed.value !== true) fail('close at the end', { box: slot.index, closed: closed.value });
  slot.b = null;
  const simState = slot.sim.state();
  if (simState.scriptRunning || simState.busy) fail('box busy after close', { box: slot.index, state: simState });
  const again = await track(slot, 'connect', alone(), () => kestrin.connect(slot.serial));
  if (!again.ok) fail('connect after close at the end', { box: slot.index, code: again.error.code });
  else await again.value.close();
}

function checkEvents(slot, heard) {
  const got = heard.get(slot.serial) || [];
  if (got.join(',') !== slot.events.join(',')) {
    fail('the watcher heard other plug events than were made', { box: slot.index,
      made: slot.events.length, heard: got.length, firstDifference: got.findIndex((e, i) => e !== slot.events[i]) });
  }
}

async function main() {
  const missing = uncovered();
  if (missing.length > 0) throw new Error(`the soak has no maker for the faults ${missing.join(', ')} (test/soak_chaos.js)`);
  line('start', { seconds: SECONDS, boxes: BOXES, seed: SEED, reportSeconds: REPORT_SECONDS, stallLimitMs: STALL_LIMIT_MS,
    again: `make soak SOAK_SEED=${SEED} SOAK_SECONDS=${SECONDS} SOAK_BOXES=${BOXES}` });
  process.on('uncaughtException', (error) => {
    if (error && error.soakThrown) return;   // onProgress's own, as intended
    fail('uncaught exception', { error: String(error && (error.stack || error)) });
  });
  gc();
  const fdsBefore = fds();
  const begun = nowMs();
  const deadline = begun + SECONDS * 1000;

  // The plug events of every box as one watcher, made before the first plug, heard them.
  const heard = new Map();
  const watcher = kestrin.watch();
  watcher.on('attach', ({ serial }) => { heard.set(serial, [...(heard.get(serial) || []), 'attach']); figures.watchEvents += 1; });
  watcher.on('detach', ({ serial }) => { heard.set(serial, [...(heard.get(serial) || []), 'detach']); figures.watchEvents += 1; });
  watcher.on('error', (error) => { figures.watchErrors += 1; fail('watcher error', { code: error.code, message: error.message }); });

  const slots = [];
  for (let index = 0; index < BOXES; index += 1) {
    const serial = `KSOAKP${String(index).padStart(6, '0')}`;
    const rand = dice(seededRandom(SEED * 31 + index));
    const box = sim.plug({ serial, latencyMs: rand.int(0, 2), rebootMs: rand.int(20, 200) });
    let tags = 0;
    slots.push({
      index, serial, sim: box, b: null, r: rand, cr: dice(seededRandom(SEED * 37 + index)),
      chaos: [], history: [], plugged: true, lastCode: null, events: ['attach'], nextTag: () => `b${index}r${(tags += 1)}`,
    });
  }
  const serials = new Set(slots.map((s) => s.serial));
  const reporter = setInterval(() => report('interval', begun), REPORT_SECONDS * 1000);

  const load = [
    ...slots.map((slot) => worker(slot, deadline, serials)),
    ...slots.map((slot) => chaos(slot, deadline)),
    sharedAborts(dice(seededRandom(SEED * 41)), deadline),
    transientWatchers(dice(seededRandom(SEED * 43)), deadline),
  ];
  const drained = await Promise.race([Promise.all(load).then(() => true), sleep(SECONDS * 1000 + DRAIN_MS).then(() => false)]);
  if (!drained) {
    fail('the load did not end', { pending: [...pendingCalls.values()].map((c) => ({ method: c.method, box: c.box, s: elapsed(c.started) / 1000 })) });
  }
  if (shared !== null) shared.abort(new Error('soak: the end'));
  for (const slot of slots) {
    slot.sim.clearFaults();
    slot.sim.setOpenable(true);
    slot.sim.setAccessible(true);
    if (!slot.sim.state().present) plugEvent(slot, 'replug');
  }
  await sleep(1000);
  for (const slot of slots) await usableAtEnd(slot);

  // Events made up to here are told by now, or were lost.
  for (let i = 0; i < 50 && figures.watchEvents < slots.reduce((n, s) => n + s.events.length, 0); i += 1) await sleep(100);
  for (const slot of slots) checkEvents(slot, heard);
  clearInterval(reporter);
  watcher.close();
  sim.reset();
  report('end', begun);
  meter.stop();

  // Back to the descriptors held before the first box (the addon's threads
  // that ended and the watchers' feeds give theirs back).
  let fdsAfter = fds();
  for (let i = 0; i < 100 && fdsAfter > fdsBefore; i += 1) {
    await sleep(100);
    fdsAfter = fds();
  }
  gc();
  const { heapUsed, rss } = process.memoryUsage();
  line('figures', {
    ...figures, longestStallMs: Math.round(longestStall), stallGoalMs: STALL_GOAL_MS,
    longestUnexplainedStall: { ms: Math.round(longestUnexplained.ms), pending: longestUnexplained.pending || [] },
    stallGoalMet: longestUnexplained.ms < STALL_GOAL_MS, stallsOver20ms: stallsOver,
    heapAfterGcMB: mb(heapUsed), rssMB: mb(rss), fdsBefore, fdsAfter, seed: SEED,
  });
  if (fdsAfter !== fdsBefore) fail('descriptors not back to the start', { before: fdsBefore, after: fdsAfter });
  if (checked.exact === 0) fail('no run resolved', {});
  line('verdict', { failures: failures.length, seed: SEED,
    again: failures.length ? `make soak SOAK_SEED=${SEED} SOAK_SECONDS=${SECONDS} SOAK_BOXES=${BOXES}` : undefined });
  process.exit(failures.length === 0 ? 0 : 1);
}

main().catch((error) => {
  process.stdout.write(`FAIL soak stopped ${String(error && (error.stack || error))}\n`);
  process.exit(1);
});
