'use strict';
// updateBox's progress function and Box.update's onProgress: one report after
// each block and at each restart and reconnection, in step order, on the
// main thread; block reports coalesced when the loop is slow, phases never.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sim, CMD, blockFor, connected, seal, layerOver, standIn } = require('./helpers');
const promises = require('kestrin/promises');

test.after(() => sim.reset());

// updateBox with a progress function; resolves with the result text and
// every report, as { step, phase, block, blocks, percent }.
function updateWithProgress(kestrin, args, onReport = () => {}) {
  const reports = [];
  let resolveDone;
  const done = new Promise((resolve) => { resolveDone = resolve; });
  const queued = kestrin.updateBox(...args, (result) => resolveDone({ result, reports }),
    (step, phase, block, blocks, percent) => {
      const report = { step, phase, block, blocks, percent };
      reports.push(report);
      onReport(report);
    });
  return { queued, done };
}

// 'step:phase' per report, a run of block reports as one 'step:writing'.
function phases(reports) {
  const seen = [];
  for (const r of reports) {
    const name = `${r.step}:${r.phase}`;
    if (r.phase !== 'writing' || seen.at(-1) !== name) seen.push(name);
  }
  return seen;
}

function assertBlockReports(reports, step, blocks) {
  const writing = reports.filter((r) => r.step === step && r.phase === 'writing');
  assert.ok(writing.length >= 1, `${step}: block reports`);
  for (const [i, r] of writing.entries()) {
    assert.equal(r.blocks, blocks, `${step}: blocks`);
    assert.equal(r.percent, Math.floor((100 * r.block) / r.blocks), `${step}: percent of ${r.block}`);
    if (i > 0) assert.ok(r.block > writing[i - 1].block, `${step}: blocks rise`);
  }
  assert.deepEqual(writing.at(-1), { step, phase: 'writing', block: blocks, blocks, percent: 100 });
  // The phases after the last block carry its figures.
  const after = reports.slice(reports.indexOf(writing.at(-1)) + 1).filter((r) => r.step === step);
  for (const r of after) assert.deepEqual([r.block, r.blocks, r.percent], [blocks, blocks, 100]);
}

test.describe('the phases of each kind of update', { concurrency: true }, () => {
  const firmware = sim.image({ version: 20, size: 5000 });     // 3 blocks
  const bootLoader = sim.image({ version: 6, size: 2500 });    // 2 blocks
  const cases = [
    {
      name: 'firmware, box in its firmware', program: 'firmware', images: ['firmware'],
      phases: ['firmware:switching', 'firmware:reconnecting', 'firmware:writing',
        'firmware:restarting', 'firmware:reconnecting'],
    },
    {
      name: 'firmware, box in its bootloader', program: 'bootloader', images: ['firmware'],
      phases: ['firmware:writing', 'firmware:restarting', 'firmware:reconnecting'],
    },
    {
      name: 'bootloader, box in its firmware', program: 'firmware', images: ['bootLoader'],
      phases: ['bootloader:writing', 'bootloader:restarting', 'bootloader:reconnecting'],
    },
    {
      name: 'bootloader, box in its bootloader', program: 'bootloader', images: ['bootLoader'],
      phases: ['bootloader:restarting', 'bootloader:reconnecting', 'bootloader:writing',
        'bootloader:restarting', 'bootloader:reconnecting'],
    },
    {
      name: 'both images', program: 'firmware', images: ['bootLoader', 'firmware'],
      phases: ['bootloader:writing', 'bootloader:restarting', 'bootloader:reconnecting',
        'firmware:writing', 'firmware:restarting', 'firmware:reconnecting'],
    },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 60000 }, async () => {
      const { box, kestrin } = connected({
        firmwareVersion: 12, bootLoaderVersion: 3, program: c.program,
        bootMode: c.program === 'bootloader',
      });
      const fw = c.images.includes('firmware');
      const bl = c.images.includes('bootLoader');
      const args = [fw ? seal(box, firmware) : '', fw ? firmware.length : 0, fw ? 20 : -1,
        bl ? seal(box, bootLoader) : null, bl ? bootLoader.length : 0, bl ? 6 : -1];
      const run = updateWithProgress(kestrin, args);
      assert.equal(run.queued, true);
      const { result, reports } = await run.done;
      assert.equal(result, '0');
      assert.deepEqual(phases(reports), c.phases);
      if (fw) assertBlockReports(reports, 'firmware', 3);
      if (bl) assertBlockReports(reports, 'bootloader', 2);
      // Before the first block of a step its phases carry zeros.
      const first = reports[0];
      if (first.phase !== 'writing') assert.deepEqual([first.block, first.blocks, first.percent], [0, 0, 0]);
    });
  }
});

test('a loop that is held up gets the last block and every phase, block reports coalesced, in one turn', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ firmwareVersion: 12, program: 'bootloader', bootMode: true });
  const image = sim.image({ version: 20, size: 5 * 2048 });   // 6 blocks
  const turns = [];
  let turn = 0;
  const tick = setInterval(() => { turn += 1; }, 1);
  const run = updateWithProgress(kestrin, [seal(box, image), image.length, 20, null, 0, 0],
    (report) => turns.push({ turn, report }));
  assert.equal(run.queued, true);
  // The loop is held until the box was told to start its firmware: every
  // block is written and the restart reported by then.
  while (!box.requests().some((request) => request.report[1] === CMD.bootFirmware)) blockFor(2);
  const heldReports = turns.length;
  const { result, reports } = await run.done;
  clearInterval(tick);
  assert.equal(result, '0');
  assert.equal(heldReports, 0, 'nothing was called while the loop was held');
  const firstTurn = turns.filter((t) => t.turn === turns[0].turn).map((t) => t.report);
  // The reconnection may have begun too by the time the loop turns.
  assert.deepEqual(firstTurn.slice(0, 2), [
    { step: 'firmware', phase: 'writing', block: 6, blocks: 6, percent: 100 },
    { step: 'firmware', phase: 'restarting', block: 6, blocks: 6, percent: 100 },
  ]);
  assert.ok(firstTurn.length <= 3, JSON.stringify(firstTurn));
  assert.deepEqual(phases(reports), ['firmware:writing', 'firmware:restarting', 'firmware:reconnecting']);
});

test('updates of several boxes at once each report their own blocks', { timeout: 60000 }, async () => {
  const sizes = [1000, 9000, 20000];   // 1, 5 and 10 blocks
  const runs = sizes.map((size) => {
    const { box, kestrin } = connected({ firmwareVersion: 12, program: 'bootloader', bootMode: true });
    const image = sim.image({ version: 30, size });
    return updateWithProgress(kestrin, [seal(box, image), size, 30, null, 0, 0]);
  });
  const done = await Promise.all(runs.map((run) => run.done));
  for (const [i, { result, reports }] of done.entries()) {
    assert.equal(result, '0');
    assertBlockReports(reports, 'firmware', Math.floor(sizes[i] / 2048) + 1);
    assert.deepEqual(phases(reports), ['firmware:writing', 'firmware:restarting', 'firmware:reconnecting']);
  }
});

test('an undefined progress function is none: the update runs as without one', { timeout: 60000 }, async () => {
  const { box, kestrin } = connected({ firmwareVersion: 12, program: 'bootloader', bootMode: true });
  const image = sim.image({ version: 21, size: 3000 });
  const result = await new Promise((resolve) => {
    assert.equal(kestrin.updateBox(seal(box, image), image.length, 21, null, 0, 0, resolve, undefined), true);
  });
  assert.equal(result, '0');
});

test.describe('Box.update with onProgress', () => {
  test('reports { step, phase, block, blocks, percent } up to 100, then resolves', { timeout: 60000 }, async () => {
    const plugged = sim.plug({ serial: 'KSTRPROGRESS1', firmwareVersion: 12, program: 'bootloader', bootMode: true });
    const box = await promises.connect('KSTRPROGRESS1');
    const image = sim.image({ version: 22, size: 5000 });
    const reports = [];
    await box.update({ firmware: sim.seal(plugged.key, image), firmwareSize: image.length, firmwareVersion: 22 },
      { onProgress: (report) => reports.push(report) });
    assert.deepEqual(Object.keys(reports[0]), ['step', 'phase', 'block', 'blocks', 'percent']);
    assertBlockReports(reports, 'firmware', 3);
    assert.deepEqual(phases(reports), ['firmware:writing', 'firmware:restarting', 'firmware:reconnecting']);
    assert.equal(await box.close(), true);
  });

  test('a bad onProgress or options object is refused before anything runs', async () => {
    const calls = [];
    const layer = layerOver(standIn({
      updateBox: (...args) => {
        calls.push(args);
        setImmediate(() => args[6]('0'));
        return true;
      },
    }));
    const box = await layer.connect('KSTRSTANDIN01');
    const images = { firmware: 'AAAA', firmwareSize: 1 };
    for (const [name, options] of [
      ['a string', { onProgress: 'log' }], ['null', { onProgress: null }], ['an object', { onProgress: {} }],
      ['options a number', 5], ['options null', null], ['options a string', 'fast'],
    ]) {
      await assert.rejects(box.update(images, options),
        (error) => error instanceof TypeError && error.code === 'EINVAL', name);
    }
    assert.equal(calls.length, 0);
    // Absent, or undefined, the call is the one of seven arguments.
    await box.update(images, { onProgress: undefined });
    await box.update(images);
    assert.deepEqual(calls.map((args) => args.length), [7, 7]);
    // Given, the addon gets a function, whose reports reach onProgress as objects.
    const reports = [];
    await box.update(images, { onProgress: (report) => reports.push(report) });
    assert.equal(calls.at(-1).length, 8);
    calls.at(-1)[7]('firmware', 'writing', 1, 2, 50);
    assert.deepEqual(reports, [{ step: 'firmware', phase: 'writing', block: 1, blocks: 2, percent: 50 }]);
  });
});
