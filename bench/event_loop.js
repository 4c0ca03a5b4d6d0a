'use strict';
// Event-loop delay while the addon's asynchronous work runs: a live script
// being polled, a procedure's result being awaited, a firmware update. The
// box models USB full speed (1 ms per report each way), so the synchronous
// parts of the methods (their exchanges on the main thread) show as they
// would with a real box. An idle stretch first, as the floor of the figures:
// the monitor samples every millisecond and reports the whole interval, so
// an idle loop reads a little over 1 ms.

const { monitorEventLoopDelay } = require('node:perf_hooks');
const h = require('./lib/harness');

const LATENCY_MS = 1;
const IDLE_MS = 2000;
const LIVE_POLL_DELAY_MS = 100;
const SCRIPT = 'for i = 1, 30 do print("tick " .. i) sleep(100) end';
const UPDATE_SIZE = 64 * 1024;
const PHASE_LIMIT_MS = 30000;

function ms(ns) {
  return h.round(ns / 1e6, 2);
}

// Runs one phase under a fresh delay histogram. body(note) resolves when the
// work has ended; note(ms) records how long a synchronous call held the loop.
async function phase(body) {
  const hist = monitorEventLoopDelay({ resolution: 1 });
  const syncCalls = [];
  hist.enable();
  // The monitor's first tick only sets its reference point: let it pass, so
  // that a synchronous call at the start of the work is counted.
  await h.sleep(50);
  const start = h.nowMs();
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('phase did not end')), PHASE_LIMIT_MS);
  });
  try {
    const extra = await Promise.race([body((t) => syncCalls.push(t)), limit]);
    hist.disable();
    return {
      ms: h.round(h.nowMs() - start, 0),
      p50: ms(hist.percentile(50)),
      p99: ms(hist.percentile(99)),
      max: ms(hist.max),
      samples: hist.count,
      syncCallMsMax: syncCalls.length ? h.round(Math.max(...syncCalls), 2) : null,
      ...extra,
    };
  } finally {
    clearTimeout(timer);
    hist.disable();
  }
}

function timedCall(note, fn) {
  const t = h.nowMs();
  const result = fn();
  note(h.nowMs() - t);
  return result;
}

function livePhase(k, envelope) {
  return phase(
    (note) =>
      new Promise((resolve, reject) => {
        let polls = 0;
        let bytes = 0;
        const poll = () => {
          polls++;
          timedCall(note, () => k.getLiveLuaOutputAndState(onPoll, LIVE_POLL_DELAY_MS));
        };
        const onPoll = (collided, output, boxBusy) => {
          bytes += Buffer.byteLength(output);
          if (boxBusy || collided) poll();
          else resolve({ polls, liveBytes: bytes });
        };
        timedCall(note, () => h.uploadProcedure(k, envelope, true, poll, reject));
      }),
  );
}

function resultPhase(k, envelope) {
  return phase(
    (note) =>
      new Promise((resolve, reject) => {
        const fetch = () =>
          timedCall(note, () =>
            k.getLuaOutputAndState((output, state) => {
              if (state !== 0) reject(new Error(`result state ${state}`));
              else resolve({ resultChars: output.length });
            }),
          );
        timedCall(note, () => h.uploadProcedure(k, envelope, false, fetch, reject));
      }),
  );
}

function updatePhase(k, sim, key) {
  const image = sim.image({ version: 13, size: UPDATE_SIZE });
  const envelope = sim.seal(key, image);
  return phase(
    (note) =>
      new Promise((resolve, reject) => {
        const queued = timedCall(note, () =>
          k.updateBox(envelope, image.length, 13, null, 0, 0, (code) => resolve({ result: code, imageBytes: UPDATE_SIZE })),
        );
        if (!queued) reject(new Error('updateBox queued nothing'));
      }),
  );
}

h.run('event_loop', async () => {
  const sim = h.loadSim();
  const addon = h.loadAddon();
  sim.reset();
  const { key, serial } = h.plugBox(sim, { latencyMs: LATENCY_MS });
  const k = h.connect(addon, serial);
  const envelope = sim.seal(key, Buffer.from(SCRIPT));

  const idle = await phase(() => h.sleep(IDLE_MS).then(() => ({})));
  const liveScript = await livePhase(k, envelope);
  const result = await resultPhase(k, envelope);
  const update = await updatePhase(k, sim, key);
  k.close();

  return {
    unit: 'ms',
    latencyMsPerReport: LATENCY_MS,
    livePollDelayMs: LIVE_POLL_DELAY_MS,
    idle,
    liveScript,
    resultAwaited: result,
    update,
  };
});
