'use strict';
// K virtual boxes driven at once from one process, each running short
// procedures back to back to their sealed results, with Node's default pool
// and with UV_THREADPOOL_SIZE=32. The pool size is fixed when a process
// first uses its pool, so each size runs in a child process of its own.
//
// A pending result fetch holds a pool thread for as long as the script runs
// (it sleeps 250 ms between polls on that thread), so the total throughput
// is expected to stop growing once K passes the pool size.

const { spawnSync } = require('node:child_process');
const h = require('./lib/harness');

const BOX_COUNTS = [1, 2, 4, 8, 16];
const POOLS = [null, 32]; // null: Node's default (4)
const MEASURE_MS = 3000;
const LATENCY_MS = 1;
const SCRIPT = 'for i = 1, 3 do print("line " .. i) sleep(10) end';
const EXPECTED = 'line 1\nline 2\nline 3\n';

async function driveBoxes(sim, addon, count) {
  sim.reset();
  const boxes = [];
  for (let i = 0; i < count; i++) {
    const { box, key, serial } = h.plugBox(sim, { latencyMs: LATENCY_MS });
    boxes.push({ box, key, serial, k: null, envelope: sim.seal(key, Buffer.from(SCRIPT)) });
  }
  for (const b of boxes) b.k = h.connect(addon, b.serial);

  // One procedure each first, and the output checked once: the figures below
  // count only procedures whose result came back in a sealed envelope.
  await Promise.all(
    boxes.map(async (b) => {
      const envelope = await h.runProcedure(b.k, b.envelope);
      const text = sim.open(b.key, envelope).toString();
      if (text !== EXPECTED) throw new Error(`unexpected procedure output ${JSON.stringify(text)}`);
    }),
  );

  const start = h.nowMs();
  const end = start + MEASURE_MS;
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
  for (const b of boxes) b.k.close();

  latencies.sort((a, b) => a - b);
  const total = perBox.reduce((a, b) => a + b, 0);
  return {
    boxes: count,
    procedures: total,
    failures,
    totalPerSecond: h.round(total / elapsedS, 2),
    perBoxPerSecond: h.round(total / count / elapsedS, 2),
    latencyMsP50: h.round(latencies[Math.floor(latencies.length / 2)] || NaN, 1),
    latencyMsMax: h.round(latencies[latencies.length - 1] || NaN, 1),
  };
}

async function child() {
  const sim = h.loadSim();
  const addon = h.loadAddon();
  const rows = [];
  for (const count of BOX_COUNTS) rows.push(await driveBoxes(sim, addon, count));
  process.stdout.write(JSON.stringify(rows) + '\n');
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
  const peak = Math.max(...rows.map((r) => r.totalPerSecond));
  return { efficiency, stopsScalingAtBoxes: stopsAt, peakTotalPerSecond: peak };
}

function parent() {
  h.run('many_boxes', async () => {
    const results = {};
    for (const pool of POOLS) {
      const env = { ...process.env };
      if (pool === null) delete env.UV_THREADPOOL_SIZE;
      else env.UV_THREADPOOL_SIZE = String(pool);
      const name = pool === null ? 'defaultPool' : `pool${pool}`;
      const out = spawnSync(process.execPath, [__filename, '--child'], { env, encoding: 'utf8', timeout: 120000 });
      const line = (out.stdout || '').trim().split('\n').pop();
      let rows;
      try {
        rows = JSON.parse(line);
      } catch {
        results[name] = { error: (out.stderr || out.error || 'no figures').toString().trim().slice(-400) };
        continue;
      }
      results[name] = { poolThreads: pool === null ? 4 : pool, rows, ...scaling(rows) };
    }
    return {
      latencyMsPerReport: LATENCY_MS,
      measureMsPerStep: MEASURE_MS,
      script: SCRIPT,
      resultPollMs: 250,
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
