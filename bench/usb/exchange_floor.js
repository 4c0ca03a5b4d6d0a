'use strict';
// The status exchange at its floor, on the real USB stack (inside the guest
// of `make bench-usb`): the addon's getState beside a plain C loop of
// hid_write + hid_read_timeout on the same box (build/usb/raw-exchange) and
// beside node-hid's synchronous and asynchronous calls, over both of its
// Linux back ends, in interleaved rounds (each round in another order).
// Each contestant opens the box, makes its exchanges and closes it again,
// so only one holds the box at a time. Figures: per exchange, the median of
// each contestant's rounds, and the medians of the per-round ratios.
//
//   node bench/usb/exchange_floor.js
//   node bench/usb/exchange_floor.js --node-hid DRIVER sync|async SERIAL COUNT   (one contestant)

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROUNDS = 9;   // after one round of warm-up, not counted
const EXCHANGES = 1000;
const WARM_UP = 100;
const SERIAL = 'BENCHFLOOR01';
const RAW = path.join(__dirname, '..', '..', 'build', 'usb', 'raw-exchange');
const GOAL_TO_RAW = 1.05;

const nowNs = () => process.hrtime.bigint();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- one node-hid contestant, in a process of its own (a driver is chosen once per process) ----
async function nodeHidChild([driver, mode, serial, countText]) {
  const HID = require('node-hid');
  HID.setDriverType(driver);
  const count = Number(countText);
  let info;
  for (let i = 0; i < 200 && !info; i++) {
    info = HID.devices().find((d) => d.serialNumber === serial);
    if (!info) await sleep(50);
  }
  if (!info) throw new Error(`node-hid (${driver}) does not list the box`);
  const request = Buffer.alloc(64);
  request[0] = 1;
  request[1] = 27;
  let ok = 0;
  let start = 0n;
  if (mode === 'sync') {
    const dev = new HID.HID(info.path);
    for (let i = -WARM_UP; i < count; i++) {
      if (i === 0) start = nowNs();
      dev.write(request);
      if (dev.readTimeout(2000).length === 0) break;
      if (i >= 0) ok++;
    }
    const elapsedNs = Number(nowNs() - start);
    dev.close();
    return { ok, elapsedNs };
  }
  const dev = await HID.HIDAsync.open(info.path);
  for (let i = -WARM_UP; i < count; i++) {
    if (i === 0) start = nowNs();
    await dev.write(request);
    const reply = await dev.read(2000);
    if (!reply || reply.length === 0) break;
    if (i >= 0) ok++;
  }
  const elapsedNs = Number(nowNs() - start);
  await dev.close();
  return { ok, elapsedNs };
}

if (process.argv[2] === '--node-hid') {
  nodeHidChild(process.argv.slice(3)).then(
    (r) => process.stdout.write(JSON.stringify(r) + '\n'),
    (e) => { process.stdout.write(JSON.stringify({ ok: 0, error: e.message }) + '\n'); process.exitCode = 1; });
  return;
}

// ---- the rounds ----
const h = require('../lib/harness');
const { Gadget, waitFor } = require('../../test/usb/gadget');

function childFigures(file, args) {
  const child = spawnSync(file, args, { encoding: 'utf8', timeout: 120000 });
  let r;
  try {
    r = JSON.parse(child.stdout.trim().split('\n').pop());
  } catch {
    throw new Error(`${path.basename(args[1] || file)}: no figures (${(child.stderr || '').slice(0, 200)})`);
  }
  if (r.error || r.ok !== EXCHANGES) throw new Error(r.error || `${r.ok} of ${EXCHANGES} exchanges`);
  return r.elapsedNs / 1e6 / r.ok;
}

async function addonRound(addon, box) {
  const k = new addon.newInstance();
  try {
    await waitFor(() => k.getBoxList().includes(SERIAL), 20000, 'the box listed');
    if (k.connectBox(SERIAL) !== 0) throw new Error('connectBox failed');
    for (let i = 0; i < WARM_UP / 2; i++) k.getState();
    await box.requests(true);
    const calls = EXCHANGES / 2;   // getState makes two status exchanges
    const start = nowNs();
    for (let i = 0; i < calls; i++) k.getState();
    const ms = Number(nowNs() - start) / 1e6;
    const exchanges = (await box.requests()).total;
    return { msPerExchange: ms / exchanges, exchangesPerCall: exchanges / calls };
  } finally {
    k.close();
  }
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return null;
  }
}

h.run('usb_exchange_floor', async () => {
  const addon = h.loadAddon();
  const box = await Gadget.start({ udc: 1, serial: SERIAL, firmware: 12, bootloader: 3 });
  const contestants = {
    raw: () => childFigures(RAW, [SERIAL, String(EXCHANGES), 'plain']),
    rawWithDrainRead: () => childFigures(RAW, [SERIAL, String(EXCHANGES), 'drain']),
    rawWithDrainAndClock: () => childFigures(RAW, [SERIAL, String(EXCHANGES), 'clock']),
    addon: async () => {
      const r = await addonRound(addon, box);
      if (r.exchangesPerCall !== 2) throw new Error(`getState made ${r.exchangesPerCall} exchanges a call`);
      return r.msPerExchange;
    },
  };
  for (const driver of ['libusb', 'hidraw']) {
    for (const mode of ['sync', 'async']) {
      contestants[`nodeHid_${driver}_${mode}`] = () => childFigures(process.execPath,
        [__filename, '--node-hid', driver, mode, SERIAL, String(EXCHANGES)]);
    }
  }
  const names = Object.keys(contestants);
  const rounds = Object.fromEntries(names.map((n) => [n, []]));
  const errors = {};
  let costs = null;
  try {
    await waitFor(() => new addon.newInstance().getBoxList().includes(SERIAL), 20000, 'the box listed');
    for (let r = -1; r < ROUNDS; r++) {
      for (let i = 0; i < names.length; i++) {
        const name = names[(i + names.length + r) % names.length];
        try {
          const figure = await contestants[name]();
          if (r >= 0) rounds[name].push(figure);
        } catch (e) {
          if (r >= 0) rounds[name].push(NaN);
          errors[name] = e.message;
        }
      }
    }
    // What the addon's exchange does beyond the plain loop's, priced alone.
    const child = spawnSync(RAW, [SERIAL, String(EXCHANGES), 'costs'], { encoding: 'utf8', timeout: 120000 });
    try {
      costs = JSON.parse(child.stdout.trim());
      delete costs.ok;
      delete costs.mode;
    } catch {
      costs = { error: (child.stderr || '').slice(0, 200) };
    }
  } finally {
    await box.stop();
  }
  const median = (values) => {
    const v = values.filter(Number.isFinite).sort((a, b) => a - b);
    return v.length === 0 ? null : v[Math.floor(v.length / 2)];
  };
  const ratio = (a, b) => h.round(median(rounds[a].map((v, i) => v / rounds[b][i])), 3);
  const ratios = {};
  for (const name of names) if (name !== 'raw') ratios[`${name}ToRaw`] = ratio(name, 'raw');
  for (const name of names) if (name.startsWith('nodeHid')) ratios[`addonTo_${name}`] = ratio('addon', name);
  return {
    unit: 'milliseconds per status exchange',
    rounds: ROUNDS,
    exchangesPerRound: EXCHANGES,
    clocksource: readText('/sys/devices/system/clocksource/clocksource0/current_clocksource'),
    costsNs: costs,
    medians: Object.fromEntries(names.map((n) => [n, h.round(median(rounds[n]), 4)])),
    ratios,
    goals: { addonToRaw: `<= ${GOAL_TO_RAW}`, addonToNodeHid: '< 1 for each of its calls' },
    each: Object.fromEntries(names.map((n) => [n, rounds[n].map((v) => h.round(v, 4))])),
    ...(Object.keys(errors).length > 0 ? { errors } : {}),
  };
});
