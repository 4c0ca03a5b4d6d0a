'use strict';
// Shared plumbing of the benchmarks: loading the addon and the virtual box,
// promise wrappers around the callback methods, the request log, and the one
// JSON line each benchmark prints.
//
// A benchmark reports figures; it never fails a build. Whatever goes wrong is
// printed as an "error" member of the same line and the process exits 0.

const path = require('node:path');
const crypto = require('node:crypto');

const root = path.resolve(__dirname, '..', '..');

// KESTRIN_BENCH_ADDON: another kestrin.node to measure (an older build, to
// compare with), loaded as it is.
function loadAddon() {
  return require(process.env.KESTRIN_BENCH_ADDON || path.join(root, 'lib', 'index.js'));
}

function loadSim() {
  return require(path.join(root, 'sim'));
}

// Command codes as the box sees them in byte 1 of a request.
const CMD = {
  flashFirmwareArea: 19,
  bootFirmware: 22,
  version: 24,
  piece: 26,
  status: 27,
  bootMode: 28,
  setBootMode: 30,
  reboot: 31,
  key: 35,
  flashBootLoaderArea: 36,
  fetch: 37,
  runLua: 38,
  terminate: 39,
};

function round(value, digits = 3) {
  if (!Number.isFinite(value)) return value;
  const f = 10 ** digits;
  return Math.round(value * f) / f;
}

function nowMs() {
  return Number(process.hrtime.bigint()) / 1e6;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Prints the one line of figures. Called once per process.
let emitted = false;
function emit(name, figures) {
  if (emitted) return;
  emitted = true;
  process.stdout.write(JSON.stringify({ bench: name, ...figures }) + '\n');
}

// Runs a benchmark body and prints its figures, or the error that stopped it.
function run(name, body) {
  const started = nowMs();
  Promise.resolve()
    .then(body)
    .then((figures) => emit(name, { ...figures, wallMs: round(nowMs() - started, 0) }))
    .catch((err) => emit(name, { error: String((err && err.message) || err), wallMs: round(nowMs() - started, 0) }))
    .finally(() => {
      process.exitCode = 0;
      // Anything a failed run left queued must not keep the process alive.
      setTimeout(() => process.exit(0), 200).unref();
    });
}

// A box with a known key, so that envelopes can be made for it.
function plugBox(sim, options = {}) {
  const key = options.key || crypto.randomBytes(16);
  const serial = options.serial || 'BENCH' + crypto.randomBytes(4).toString('hex').toUpperCase().slice(0, 7);
  const box = sim.plug({ ...options, serial, key });
  return { box, key, serial };
}

function connect(addon, serial) {
  const k = new addon.newInstance();
  const result = k.connectBox(serial);
  if (result !== 0) throw new Error(`connectBox(${serial}) gave ${result}`);
  return k;
}

function requestsOf(box) {
  return box.requests().map((r) => ({ at: r.at, command: r.report[1], report: r.report }));
}

// Uploads a procedure and calls `next` once the box runs it; a failed upload,
// or a call that queued nothing, goes to `fail` with an Error.
function uploadProcedure(k, envelope, live, next, fail) {
  const queued = k.processProcedure(envelope, (uploaded, collided) => {
    if (collided) return; // early notice; the worker calls again
    if (!uploaded) return fail(new Error(`${live ? 'live ' : ''}procedure upload failed`));
    next();
  }, live);
  if (!queued) fail(new Error('processProcedure queued nothing'));
  return queued;
}

// Runs one ordinary procedure to its result: upload, then the sealed output.
function runProcedure(k, envelope) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const done = (fn, value) => {
      if (!settled) {
        settled = true;
        fn(value);
      }
    };
    uploadProcedure(k, envelope, false, () => {
      const fetching = k.getLuaOutputAndState((output, state) => {
        if (state !== 0) return done(reject, new Error(`result state ${state}: ${output}`));
        done(resolve, output);
      });
      if (!fetching) done(reject, new Error('getLuaOutputAndState queued nothing'));
    }, (err) => done(reject, err));
  });
}

function updateBox(k, args) {
  return new Promise((resolve, reject) => {
    const queued = k.updateBox(...args, (code) => resolve(code));
    if (!queued) reject(new Error('updateBox queued nothing'));
  });
}

// Idle stretches of the request log longer than minMs: where the host waits.
function gaps(requests, minMs) {
  const found = [];
  for (let i = 1; i < requests.length; i++) {
    const d = requests[i].at - requests[i - 1].at;
    if (d >= minMs) found.push(d);
  }
  return found;
}

function procStatus(field) {
  try {
    const text = require('node:fs').readFileSync('/proc/self/status', 'utf8');
    const m = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

// Gaps between ticks of a 1 ms interval: the event loop's stalls. `take()`
// gives the longest since the meter began or since the last take; `onStall`
// (optional) hears every gap longer than `overMs`, with the time it ended.
function stallMeter({ overMs = Infinity, onStall } = {}) {
  let last = nowMs();
  let longest = 0;
  const tick = setInterval(() => {
    const now = nowMs();
    const gap = now - last;
    last = now;
    longest = Math.max(longest, gap);
    if (onStall !== undefined && gap > overMs) onStall(gap, now);
  }, 1);
  const take = () => {
    const value = Math.max(longest, nowMs() - last);
    longest = 0;
    return value;
  };
  return {
    take,
    stop() {
      clearInterval(tick);
      return take();
    },
  };
}

// The longest gap between ticks of a 1 ms interval while `work` runs, its
// wall time, and how it ended ('resolved' or the rejection's code).
async function longestStall(work) {
  const meter = stallMeter();
  const t = nowMs();
  let outcome;
  try {
    await work();
    outcome = 'resolved';
  } catch (error) {
    outcome = error.code || String(error);
  }
  const longest = meter.stop();
  return { longestStallMs: round(longest, 1), ms: round(nowMs() - t, 0), outcome };
}

module.exports = {
  root,
  CMD,
  loadAddon,
  loadSim,
  round,
  nowMs,
  sleep,
  emit,
  run,
  plugBox,
  connect,
  requestsOf,
  uploadProcedure,
  runProcedure,
  updateBox,
  gaps,
  procStatus,
  stallMeter,
  longestStall,
};
