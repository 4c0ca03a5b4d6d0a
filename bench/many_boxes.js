'use strict';
// K virtual boxes driven at once from one process, with Node's default pool
// and with UV_THREADPOOL_SIZE=32. The pool size is fixed when a process first
// uses its pool, so each size runs in a child process of its own. The workers
// now wait on the addon's own threads, so both sizes should give the same
// figures; the comments below tell how the pool was held before.
//
// Two kinds of work per box:
// - procedures run back to back to their sealed results. A pending result
//   fetch holds a pool thread while the script runs (it sleeps 250 ms between
//   polls on that thread);
// - a live script polled with getLiveLuaOutputAndState(cb, 100), whose worker
//   sleeps its delay on a pool thread before each poll; and the same with the
//   delay taken on the event loop instead (the worker asked for none).
// Meanwhile a trivial fs.stat every 50 ms measures how long any other user of
// the same pool waits for a thread.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const h = require('./lib/harness');

const BOX_COUNTS = [1, 2, 4, 8, 16];
const POOLS = [null, 32]; // null: Node's default (4)
const LATENCY_MS = 1;
const PROBE_MS = 50;
// Longer than the result worker's poll, so that the worker finds it running
// and sleeps on its pool thread, as it does for any real procedure.
const PROCEDURE = 'print("start") sleep(600) print("end")';
const EXPECTED = 'start\nend\n';
const PROCEDURE_MS = 3000;
const LIVE = 'for i = 1, 200 do print("tick") sleep(50) end';
const LIVE_DELAY_MS = 100;
const LIVE_MS = 1500;

const pick = (sorted, q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))] : NaN);

function startProbe() {
  const probes = [];
  const timer = setInterval(() => {
    const t = h.nowMs();
    fs.stat(__filename, () => probes.push(h.nowMs() - t));
  }, PROBE_MS);
  return () => {
    clearInterval(timer);
    probes.sort((a, b) => a - b);
    return { poolProbeMsP50: h.round(pick(probes, 0.5), 1), poolProbeMsMax: h.round(probes[probes.length - 1], 1) };
  };
}

function plugAndConnect(sim, addon, count, script) {
  sim.reset();
  const boxes = [];
  for (let i = 0; i < count; i++) {
    const { box, key, serial } = h.plugBox(sim, { latencyMs: LATENCY_MS });
    boxes.push({ box, key, serial, envelope: sim.seal(key, Buffer.from(script)) });
  }
  for (const b of boxes) b.k = h.connect(addon, b.serial);
  return boxes;
}

async function procedures(sim, addon, count) {
  const boxes = plugAndConnect(sim, addon, count, PROCEDURE);
  // One procedure each first, and the output checked once: the figures below
  // count only procedures whose result came back in a sealed envelope.
  await Promise.all(
    boxes.map(async (b) => {
      const text = sim.open(b.key, await h.runProcedure(b.k, b.envelope)).toString();
      if (text !== EXPECTED) throw new Error(`unexpected procedure output ${JSON.stringify(text)}`);
    }),
  );

  const stopProbe = startProbe();
  const start = h.nowMs();
  const end = start + PROCEDURE_MS;
  const latencies = [];
  let failures = 0;
  const perBox = await Promise.all(
    boxes.map(async (b) => {
      let done = 0;
      while (h.nowMs() < end) {
        const t = h.nowMs();
        try {
          await h.runProcedure(b.k, b.envelope);
          done++;
          latencies.push(h.nowMs() - t);
        } catch {
          failures++;
        }
      }
      return done;
    }),
  );
  const elapsedS = (h.nowMs() - start) / 1000;
  const probe = stopProbe();
  for (const b of boxes) b.k.close();

  latencies.sort((a, b) => a - b);
  const total = perBox.reduce((a, b) => a + b, 0);
  return {
    boxes: count,
    procedures: total,
    failures,
    totalPerSecond: h.round(total / elapsedS, 2),
    perBoxPerSecond: h.round(total / count / elapsedS, 2),
    latencyMsP50: h.round(pick(latencies, 0.5), 1),
    latencyMsMax: h.round(latencies[latencies.length - 1], 1),
    ...probe,
  };
}

// Polls one live script until `end`, then lets the poll in flight come back.
// With timerDelay the pause between polls is a timer on the event loop and
// the worker is asked for no delay of its own, so it holds a pool thread only
// for its exchanges: what the addon would do if it kept the delay off the pool.
function pollLive(b, end, timerDelay) {
  return new Promise((resolve, reject) => {
    let polls = 0;
    const poll = timerDelay
      ? () => setTimeout(() => b.k.getLiveLuaOutputAndState(onPoll, 0), LIVE_DELAY_MS)
      : () => b.k.getLiveLuaOutputAndState(onPoll, LIVE_DELAY_MS);
    const onPoll = (collided, output, boxBusy) => {
      polls++;
      if (!boxBusy && !collided) return reject(new Error('live script ended early'));
      if (h.nowMs() < end) poll();
      else resolve(polls);
    };
    h.uploadProcedure(b.k, b.envelope, true, poll, reject);
  });
}

async function livePolls(sim, addon, count, timerDelay = false) {
  const boxes = plugAndConnect(sim, addon, count, LIVE);
  const stopProbe = startProbe();
  const start = h.nowMs();
  const perBox = await Promise.all(boxes.map((b) => pollLive(b, start + LIVE_MS, timerDelay)));
  const elapsedS = (h.nowMs() - start) / 1000;
  const probe = stopProbe();
  for (const b of boxes) {
    b.k.terminateLua();
    b.k.close();
  }
  const total = perBox.reduce((a, b) => a + b, 0);
  return {
    boxes: count,
    polls: total,
    totalPerSecond: h.round(total / elapsedS, 2),
    perBoxPerSecond: h.round(total / count / elapsedS, 2),
    ...probe,
  };
}

async function child() {
  const sim = h.loadSim();
  const addon = h.loadAddon();
  const result = { procedures: [], livePolls: [], livePollsTimerDelay: [] };
  for (const count of BOX_COUNTS) result.procedures.push(await procedures(sim, addon, count));
  for (const count of BOX_COUNTS) result.livePolls.push(await livePolls(sim, addon, count));
  for (const count of BOX_COUNTS) result.livePollsTimerDelay.push(await livePolls(sim, addon, count, true));
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}

// Where the total stops growing in step with K: the first K whose total
// throughput is less than 80 % of K times the single box's.
function scaling(rows) {
  const one = rows.find((r) => r.boxes === 1);
  const efficiency = {};
  let stopsAt = null;
  for (const r of rows) {
    const e = one && one.totalPerSecond > 0 ? r.totalPerSecond / (r.boxes * one.totalPerSecond) : NaN;
    efficiency[r.boxes] = h.round(e, 2);
    if (stopsAt === null && e < 0.8) stopsAt = r.boxes;
  }
  return { efficiency, stopsScalingAtBoxes: stopsAt, peakTotalPerSecond: Math.max(...rows.map((r) => r.totalPerSecond)) };
}

function parent() {
  h.run('many_boxes', async () => {
    const results = {};
    for (const pool of POOLS) {
      const env = { ...process.env };
      if (pool === null) delete env.UV_THREADPOOL_SIZE;
      else env.UV_THREADPOOL_SIZE = String(pool);
      const name = pool === null ? 'defaultPool' : `pool${pool}`;
      const out = spawnSync(process.execPath, [__filename, '--child'], { env, encoding: 'utf8', timeout: 150000 });
      let rows;
      try {
        rows = JSON.parse((out.stdout || '').trim().split('\n').pop());
      } catch {
        results[name] = { error: String(out.stderr || out.error || 'no figures').trim().slice(-400) };
        continue;
      }
      results[name] = {
        poolThreads: pool === null ? 4 : pool,
        procedures: { rows: rows.procedures, ...scaling(rows.procedures) },
        livePolls: { rows: rows.livePolls, ...scaling(rows.livePolls) },
        livePollsTimerDelay: { rows: rows.livePollsTimerDelay, ...scaling(rows.livePollsTimerDelay) },
      };
    }
    return {
      latencyMsPerReport: LATENCY_MS,
      procedure: PROCEDURE,
      procedureMeasureMs: PROCEDURE_MS,
      resultPollMs: 250,
      liveScript: LIVE,
      liveDelayMs: LIVE_DELAY_MS,
      liveMeasureMs: LIVE_MS,
      ...results,
    };
  });
}

if (process.argv.includes('--child')) {
  child().catch((err) => {
    process.stderr.write(String((err && err.stack) || err) + '\n');
    process.exit(1);
  });
} else {
  parent();
}
