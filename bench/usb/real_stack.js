'use strict';
// Figures on the real USB stack (inside the guest of `make bench-usb`): the
// box model served by kestrin-gadget over dummy_hcd, reached through the
// ordinary kestrin.node, the system's hidapi, libusb and the kernel.
//
// - one exchange: getState and getSerialNumber in a loop, exchanges counted
//   from the box's request log;
// - a 256 KiB firmware update and a 256 KiB bootloader update: the transfer
//   (first piece to last commit, on the box's clock) against the bound USB full
//   speed sets for it (one 64-byte report per 1 ms frame each way, so 2 ms per
//   exchange), and the whole update.
// The plain emulation of the guest's CPU slows everything on the host side;
// the figures are an upper bound for a machine with a real controller.

const h = require('../lib/harness');
const { Gadget, waitFor } = require('../../test/usb/gadget');
const { seal, image } = require('../../test/usb/envelopes');

const SERIAL = 'BENCHUSB0001';
const CALLS = 2000;
const IMAGE_SIZE = 256 * 1024;
const FULL_SPEED_MS_PER_EXCHANGE = 2;

async function perExchange(box, fn, calls) {
  for (let i = 0; i < 100; i++) fn();
  await box.requests(true);
  const start = h.nowMs();
  for (let i = 0; i < calls; i++) fn();
  const ms = h.nowMs() - start;
  const exchanges = (await box.requests()).total;
  return {
    calls,
    exchangesPerCall: h.round(exchanges / calls, 3),
    msPerCall: h.round(ms / calls, 4),
    msPerExchange: h.round(ms / exchanges, 4),
  };
}

async function timedUpdate(box, k, args, pieceCmd, commitCmd) {
  await box.requests(true);
  const start = h.nowMs();
  const result = await h.updateBox(k, args);
  const updateMs = h.nowMs() - start;
  const log = await box.requests();
  const transferMs = log.lastAt[commitCmd] - log.firstAt[pieceCmd];
  // The exchanges of the transfer: pieces, commits and status requests (the
  // busy polls after each commit, and the few dozen of the mode switches and
  // reconnections, which makes the bound slightly generous).
  const pieces = log.byCommand[pieceCmd] || 0;
  const commits = log.byCommand[commitCmd] || 0;
  const exchanges = Math.round(transferMs >= 0 ? pieces + commits + (log.byCommand[h.CMD.status] || 0) : 0);
  const boundMs = exchanges * FULL_SPEED_MS_PER_EXCHANGE;
  return {
    result,
    updateMs: h.round(updateMs, 0),
    transferMs: h.round(transferMs, 0),
    exchanges,
    pieces,
    commits,
    fullSpeedWireBoundMs: boundMs,
    ratioToFullSpeedBound: h.round(transferMs / boundMs, 3),
    msPerTransferExchange: h.round(transferMs / exchanges, 3),
  };
}

h.run('usb_real_stack', async () => {
  const addon = h.loadAddon();
  const box = await Gadget.start({ udc: 0, serial: SERIAL, firmware: 12, bootloader: 3 });
  try {
    const k = new addon.newInstance();
    await waitFor(() => k.getBoxList().includes(SERIAL), 20000, 'the box listed');
    if (k.connectBox(SERIAL) !== 0) throw new Error('connectBox failed');
    const getState = await perExchange(box, () => k.getState(), CALLS);
    const getSerialNumber = await perExchange(box, () => k.getSerialNumber(), CALLS);

    const fw = image(13, IMAGE_SIZE);
    const firmware = await timedUpdate(box, k, [seal(box.key, fw), fw.length, 13, null, 0, 0],
      h.CMD.piece, h.CMD.flashFirmwareArea);
    const bl = image(4, IMAGE_SIZE);
    const bootLoader = await timedUpdate(box, k, ['', 0, -1, seal(box.key, bl), bl.length, 4],
      h.CMD.piece, h.CMD.flashBootLoaderArea);
    k.close();
    return {
      unit: 'milliseconds',
      exchange: { getState, getSerialNumber },
      imageBytes: IMAGE_SIZE,
      firmware,
      bootLoader,
    };
  } finally {
    await box.stop();
  }
});
