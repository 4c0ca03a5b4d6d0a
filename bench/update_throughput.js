'use strict';
// Flash throughput against a box that models USB full speed: every 64-byte
// report takes one 1 ms frame each way, so an exchange cannot take less than
// 2 ms. A 256 KiB firmware update and then a 256 KiB bootloader update; for
// each, the transfer time (first piece to last commit, from the box's request
// log) as a ratio to the bound the exchanges alone impose, and the whole
// update's time beside the waits its sequence prescribes.

const h = require('./lib/harness');

const LATENCY_MS = 1;
const IMAGE_SIZE = 256 * 1024;
const PRESCRIBED_WAIT_MS = 500;

// The transfer inside one update: from the first piece to the last commit.
function transferFigures(log, commitCommand) {
  const first = log.findIndex((r) => r.command === h.CMD.piece);
  let last = -1;
  for (let i = log.length - 1; i >= 0; i--) {
    if (log[i].command === commitCommand) {
      last = i;
      break;
    }
  }
  if (first < 0 || last < first) throw new Error('no transfer in the request log');
  const window = log.slice(first, last + 1);
  const count = window.length;
  const by = (c) => window.filter((r) => r.command === c).length;
  // Arrival of the first request to arrival of the last, plus the first
  // request's way out and the last answer's way back.
  const transferMs = log[last].at - log[first].at + 2 * LATENCY_MS;
  const boundMs = count * 2 * LATENCY_MS;
  return {
    exchanges: count,
    pieces: by(h.CMD.piece),
    commits: by(commitCommand),
    busyPolls: by(h.CMD.status),
    transferMs: h.round(transferMs, 1),
    wireBoundMs: boundMs,
    ratioToWireBound: h.round(transferMs / boundMs, 3),
    msPerExchange: h.round(transferMs / count, 3),
    imageKiBPerSecond: h.round(IMAGE_SIZE / 1024 / (transferMs / 1000), 1),
  };
}

// Stretches where the host sent nothing for about a prescribed wait or more.
// Back-to-back waits (the sleep after a reboot, then the first wait of the
// reconnection) show as one stretch of about twice the length.
function waitFigures(log, updateMs, transferMs) {
  const idle = h.gaps(log, PRESCRIBED_WAIT_MS * 0.9);
  const idleMs = idle.reduce((a, b) => a + b, 0);
  const waits = idle.reduce((n, g) => n + Math.floor((g + 50) / PRESCRIBED_WAIT_MS), 0);
  return {
    updateMs: h.round(updateMs, 0),
    transferMs: h.round(transferMs, 0),
    prescribedWaits: waits,
    prescribedWaitsMs: waits * PRESCRIBED_WAIT_MS,
    idleMs: h.round(idleMs, 0),
    // What is neither transfer nor prescribed waiting: the exchanges of the
    // mode switches and reconnections, the box's restarts, the worker's start.
    otherMs: h.round(updateMs - transferMs - waits * PRESCRIBED_WAIT_MS, 0),
    requests: log.length,
  };
}

async function timedUpdate(box, k, args) {
  box.clearRequests();
  const start = h.nowMs();
  const code = await h.updateBox(k, args);
  const updateMs = h.nowMs() - start;
  return { code, updateMs, log: h.requestsOf(box) };
}

h.run('update_throughput', async () => {
  const sim = h.loadSim();
  const addon = h.loadAddon();
  sim.reset();
  const { box, key, serial } = h.plugBox(sim, {
    latencyMs: LATENCY_MS,
    program: 'firmware',
    firmwareVersion: 12,
    bootLoaderVersion: 3,
  });
  const k = h.connect(addon, serial);

  const firmware = sim.image({ version: 13, size: IMAGE_SIZE });
  const fw = await timedUpdate(box, k, [sim.seal(key, firmware), firmware.length, 13, null, 0, 0]);
  const fwState = box.state();
  const fwTransfer = transferFigures(fw.log, h.CMD.flashFirmwareArea);

  const bootLoader = sim.image({ version: 4, size: IMAGE_SIZE });
  const bl = await timedUpdate(box, k, ['', 0, -1, sim.seal(key, bootLoader), bootLoader.length, 4]);
  const blState = box.state();
  const blTransfer = transferFigures(bl.log, h.CMD.flashBootLoaderArea);
  k.close();

  // The same box through raw hidapi, without the addon: what one exchange
  // takes in the box model at this latency (its sleeps overshoot a little),
  // for a command it answers from a flag and for a status request, whose
  // reply carries the versions of both images.
  const hooks = require(h.root + '/build/Release/sim_control.node');
  const floor = (command, count) => {
    const res = hooks.rawExchanges(serial, count, command, false);
    return res && res.ok === count ? h.round(res.elapsedNs / 1e6 / count, 3) : null;
  };
  const boxAloneMsPerExchange = { trivialCommand: floor(h.CMD.bootMode, 300), statusRequest: floor(h.CMD.status, 300) };

  return {
    latencyMsPerReport: LATENCY_MS,
    boxAloneMsPerExchange,
    imageBytes: IMAGE_SIZE,
    firmware: {
      result: fw.code,
      versionAfter: fwState.firmwareVersion,
      transfer: fwTransfer,
      update: waitFigures(fw.log, fw.updateMs, fwTransfer.transferMs),
    },
    bootLoader: {
      result: bl.code,
      versionAfter: blState.bootLoaderVersion,
      transfer: blTransfer,
      update: waitFigures(bl.log, bl.updateMs, blTransfer.transferMs),
    },
  };
});
