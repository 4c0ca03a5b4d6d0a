'use strict';
// The update operations against the virtual box's faults: the firmware and
// the bootloader transfer, and the re-connection after a restart. Each cell
// checks the result code, that the callback came once and the device is
// unlocked, and that the box then takes a whole firmware update. A firmware
// transfer cut by an unplug is in update_faults.test.js.
const assert = require('node:assert/strict');
const { sim, CMD, sleep, seal, startUpdate, requestSeen } = require('./helpers');
const { matrix, LOCKED } = require('./fault_matrix_helpers');

const REFUSED = 13;
const FIRMWARE = sim.image({ version: 21, size: 5000 });
const BOOTLOADER = sim.image({ version: 7, size: 3000 });

function firmwareUpdateOf(image, version) {
  return ({ box, kestrin }) => startUpdate(kestrin, seal(box, image), image.length, version, null, 0, 0);
}

const firmwareUpdate = firmwareUpdateOf(FIRMWARE, 21);

function bootLoaderUpdate({ box, kestrin }) {
  return startUpdate(kestrin, '', 0, -1, seal(box, BOOTLOADER), BOOTLOADER.length, 7);
}

// Starts the update, arms the fault once `when` (a command code) reached
// the box (at once without one), and resolves with what the callback got.
function updateCell(op, start, code) {
  return ({ fault, when, arm, expected = code, plug = {} }) => ({
    op,
    fault,
    plug: { latencyMs: 1, ...plug },
    act: async (ctx) => {
      if (when === undefined) arm(ctx);
      const run = start(ctx);
      assert.equal(run.queued, true);
      if (when !== undefined) {
        assert.ok(await requestSeen(ctx.box, when, 15000), `command ${when} never came`);
        arm(ctx);
      }
      const result = await run.done;
      await sleep(100);
      return { result, calls: run.calls.length, state: ctx.kestrin.getState() };
    },
    expect: ({ result, calls, state }) => {
      assert.equal(result, expected);
      assert.equal(calls, 1);
      assert.notEqual(state, LOCKED);
    },
  });
}

// Faults aimed at a transfer command are armed before the update; the
// others once the first piece is on its way (the boxes model USB frames,
// so a transfer lasts long enough to be cut).
const firmwareCells = [
  { fault: 'stall', arm: ({ box }) => box.fault({ stallCommand: CMD.piece, stallCount: 1 }) },
  { fault: 'refusal status', arm: ({ box }) => box.fault({ statusCommand: CMD.flashFirmware, status: REFUSED, statusCount: 1 }) },
  { fault: 'HID error', when: CMD.piece, arm: ({ box }) => box.fault({ hidErrorAfter: 10 }) },
  { fault: 'short transfer', when: CMD.piece, arm: ({ box }) => box.fault({ shortWriteCount: 1 }) },
  { fault: 'reboot that never returns', arm: ({ box }) => box.fault({ rebootNeverReturns: true }) },
].map(updateCell('firmware transfer', firmwareUpdate, '20'));

const bootLoaderCells = [
  { fault: 'unplug', when: CMD.piece, arm: ({ box }) => box.unplug() },
  { fault: 'stall', arm: ({ box }) => box.fault({ stallCommand: CMD.flashBootLoader, stallCount: 1 }) },
  { fault: 'refusal status', arm: ({ box }) => box.fault({ statusCommand: CMD.piece, status: REFUSED, statusCount: 1 }) },
  { fault: 'HID error', when: CMD.piece, arm: ({ box }) => box.fault({ hidErrorAfter: 0 }) },
  // Written, then the restart into the new bootloader never ends.
  { fault: 'reboot that never returns', arm: ({ box }) => box.fault({ rebootNeverReturns: true }) },
].map(updateCell('bootloader transfer', bootLoaderUpdate, '10'));

// The restart back into the firmware once the image is written: a box that
// does not come back, or comes back in its bootloader, is no success, and
// no status cached in the bootloader (which reports the new firmware's
// version) passes the version check.
const UNBOOTABLE = Buffer.alloc(5000, 0x5a);   // no image header: the box cannot start it
const returnCells = [
  // Already in its bootloader: the only restart is the one back.
  { fault: 'restart that never returns', plug: { program: 'bootloader' }, arm: ({ box }) => box.fault({ rebootNeverReturns: true }) },
  { fault: 'image the box cannot start', start: firmwareUpdateOf(UNBOOTABLE, -1), arm: () => {} },
].map((cell) => updateCell('return to the firmware', cell.start || firmwareUpdate, '20')(cell));

// Faults that meet the re-connection after the first restart of a firmware
// update; it waits them out and the update completes.
const reconnectCells = [
  { fault: 'refusal status', when: CMD.reboot, arm: ({ box }) => box.fault({ statusCommand: CMD.status, status: REFUSED, statusCount: 3 }) },
  { fault: 'stall', when: CMD.reboot, arm: ({ box }) => box.fault({ stallCommand: CMD.status, stallCount: 2 }) },
  { fault: 'HID error', when: CMD.reboot, arm: ({ box }) => setTimeout(() => box.fault({ hidErrorAfter: 0 }), 400) },
  { fault: 'box in use elsewhere', when: CMD.reboot, arm: ({ box }) => {
    box.setOpenable(false);
    setTimeout(() => box.setOpenable(true), 1500);
  } },
].map((cell) => updateCell('reconnection', firmwareUpdate, '0')(cell));

async function takesAFirmwareUpdate(ctx) {
  const result = await firmwareUpdate(ctx).done;
  assert.equal(result, '0', 'a whole update after the fault');
  assert.ok(ctx.box.state().firmwareArea.subarray(0, FIRMWARE.length).equals(FIRMWARE));
  assert.equal(ctx.kestrin.getState(), 200);
}

matrix('update fault matrix', [...firmwareCells, ...bootLoaderCells, ...returnCells, ...reconnectCells], {
  recover: takesAFirmwareUpdate,
  timeout: 120000,
});
