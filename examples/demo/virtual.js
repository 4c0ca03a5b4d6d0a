'use strict';
// The tour on a virtual box: every capability of the addon, through the
// promise layer, with the virtual box standing in for the box and for the
// server that seals procedures and images under the box's key. The box is
// in this process by default; `make demo-usb` hands in one served over a
// real USB stack instead (examples/demo-usb.js).

const kestrin = require('../../lib/promises');
const { updateResult, updateResults } = require('../../lib/codes');
const { newInstance } = require('../..');
const say = require('./say');

const SERIAL = 'KSTRDEMO0001';

const PROCEDURE = `
local total = 0
for i = 1, 3 do
  local reading = i * 7
  total = total + reading
  print(string.format("reading %d: %d", i, reading))
  sleep(150)
end
print("total: " .. total)
`;

const LIVE_SCRIPT = `
for step = 1, 5 do
  print("step " .. step .. " of 5")
  sleep(300)
end
print("live script done")
`;

const ENDLESS_LIVE_SCRIPT = `
local n = 0
while true do
  n = n + 1
  print("tick " .. n)
  sleep(250)
end
`;

const ENDLESS_PROCEDURE = 'while true do sleep(100) end';

function describe(error) {
  return `${error.code}: ${error.message}`;
}

async function listing() {
  say.heading('Boxes present');
  const boxes = await kestrin.list();
  for (const { serial, type, inUse } of boxes) {
    say.line(`${serial}  type ${type}  ${inUse ? 'in use by another program' : 'free'}`);
  }
}

async function identity(box) {
  say.heading(`Connected to ${box.serial}`);
  say.line(`addon version ${newInstance().getVersion()}, box type ${box.type}`);
  const state = await box.state();
  say.line(`state ${state}: ${kestrin.states[state]}`);
  const { bootLoader, firmware } = await box.versions();
  say.line(`bootloader version ${bootLoader}, firmware version ${firmware}`);
}

let server;  // the server's side (seal, open, image) for the box of this tour

async function procedure(box, key) {
  say.heading('An ordinary procedure');
  say.line('the procedure, sealed under the box key by the server:');
  const envelope = server.seal(key, PROCEDURE);
  say.line(`  ${envelope.slice(0, 48)}... (${envelope.length} characters)`);
  const started = Date.now();
  const result = await box.run(envelope);
  say.line(`finished after ${say.seconds(Date.now() - started)}; its result, sealed again:`);
  say.line(`  ${result.slice(0, 48)}... (${result.length} characters)`);
  say.line('the result as the server opens it:');
  say.output(server.open(key, result).toString('utf8'));
}

async function liveScript(box, key) {
  say.heading('A live script, its output shown as it prints');
  const started = Date.now();
  for await (const text of box.live(server.seal(key, LIVE_SCRIPT), { delayMs: 100 })) {
    say.output(text, `${say.seconds(Date.now() - started).padStart(6)} |`);
  }
  say.line(`ended by itself; state ${await box.state()}`);
}

async function stops(box, key) {
  say.heading('Stopping a script that never ends');
  let lines = 0;
  try {
    for await (const text of box.live(server.seal(key, ENDLESS_LIVE_SCRIPT), { delayMs: 100 })) {
      say.output(text);
      lines += text.split('\n').length - 1;
      if (lines >= 4) {
        say.line(`stop: ${await box.stop()}`);
      }
    }
    say.line('the live iteration ended by itself (unexpected)');
  } catch (error) {
    if (error.code !== 'ECANCELED') throw error;
    say.line(`after the stop the live iteration was rejected with ${describe(error)}; state ${await box.state()}`);
  }

  const run = box.run(server.seal(key, ENDLESS_PROCEDURE));
  await new Promise((resolve) => setTimeout(resolve, 500));
  say.line(`an endless ordinary procedure, stopped after 0.5 s: stop: ${await box.stop()}`);
  await run.then(
    () => say.line('it resolved (unexpected)'),
    (error) => say.line(`its result was rejected with ${describe(error)}`));
}

async function phase(name, update) {
  say.line(`${name}: started at ${say.elapsed()}`);
  const started = Date.now();
  try {
    await update();
    say.line(`${name}: finished after ${say.seconds(Date.now() - started)}, ` +
      `result ${updateResult.ok} (${updateResults[updateResult.ok]})`);
  } catch (error) {
    say.line(`${name}: ended after ${say.seconds(Date.now() - started)}, ` +
      `result ${error.code} (${updateResults[error.result] || error.message})`);
  }
}

async function update(box, key) {
  say.heading('Updating the bootloader and the firmware');
  say.line('(the addon reports no progress: each phase is timed from here)');
  const bootLoader = server.image({ version: 4, size: 8 * 1024 });
  const firmware = server.image({ version: 13, size: 24 * 1024 });

  await phase('bootloader to version 4', () => box.update({
    bootLoader: server.seal(key, bootLoader), bootLoaderSize: bootLoader.length, bootLoaderVersion: 4,
  }));
  const state = await box.state();
  say.line(`state ${state}: ${kestrin.states[state]}`);

  await phase('firmware to version 13', () => box.update({
    firmware: server.seal(key, firmware), firmwareSize: firmware.length, firmwareVersion: 13,
  }));
  const { bootLoader: bl, firmware: fw } = await box.versions();
  say.line(`the box now reports bootloader ${bl}, firmware ${fw}; state ${await box.state()}`);

  await phase('firmware from a damaged image', () => box.update({
    firmware: 'this is no envelope', firmwareSize: firmware.length, firmwareVersion: 13,
  }));
}

// The virtual box in this process, and the server's side made with it.
function inProcess() {
  const virtual = require('../../sim');
  virtual.reset();
  const plugged = virtual.plug({ serial: SERIAL, firmwareVersion: 12, bootLoaderVersion: 3 });
  return { server: virtual, key: plugged.key, end: () => virtual.reset() };
}

// world: { server: { seal, open, image }, key, end() } for a box of serial SERIAL.
async function tour(world = inProcess()) {
  server = world.server;
  // Stands for the server's copy of the key: the addon never hands it out.
  const key = world.key;

  await listing();
  const box = await kestrin.connect(SERIAL);
  await identity(box);
  await procedure(box, key);
  await liveScript(box, key);
  await stops(box, key);
  await update(box, key);

  say.heading('Closing');
  say.line(`close: ${await box.close()}; state afterwards ${await box.state()}`);
  await world.end();
}

module.exports = { tour, SERIAL };
