'use strict';
// The child of trace.test.js: every method of the promise layer and of the
// callback API once, against a box with a known key, with payloads and
// outputs that are easy to find. Prints (on stdout) the key, the texts sent
// and the texts received, for the parent to look for in this process's stderr.

const sim = require('../sim');
const addon = require('../lib/index.js');
const kestrin = require('../lib/promises');

const KEY = Buffer.from('a1b2c3d4e5f60718293a4b5c6d7e8f90', 'hex');
const secrets = [];
// A sealed text, remembered with what it seals.
function seal(plain) {
  const envelope = sim.seal(KEY, Buffer.from(plain));
  secrets.push(plain, envelope);
  return envelope;
}
function received(text) {
  if (typeof text === 'string' && text.length > 0) secrets.push(text);
  return text;
}
const call = (fn) => new Promise((resolve) => {
  if (!fn(resolve)) resolve(undefined);
});

async function promiseLayer(serial) {
  await kestrin.list();
  await kestrin.connect('NO-SUCH-BOX-9').catch(() => {});
  const box = await kestrin.connect(serial);
  await box.state();
  await box.versions();
  const result = received(await box.run(seal('print("payload-of-the-run-7Hq")')));
  received(sim.open(KEY, result).toString());
  for await (const chunk of box.live(seal('print("payload-of-the-live-script-3Kz")'))) received(chunk);
  const endless = box.run(seal('print("payload-of-the-stopped-run-9Wd") while true do sleep(20) end'));
  await new Promise((resolve) => setTimeout(resolve, 300));
  await box.stop();
  await endless.catch(() => {});
  const image = sim.image({ version: 14, size: 4096 });
  secrets.push(image.toString('hex').slice(0, 64), image.toString('base64').slice(0, 64));
  const firmware = sim.seal(KEY, image);
  secrets.push(firmware);
  await box.update({ firmware, firmwareSize: image.length, firmwareVersion: 14 });
  await box.close();
}

async function callbackApi(serial) {
  const k = addon.newInstance();
  await call((done) => k.getBoxList(done));
  await call((done) => k.connectBox(serial, done));
  k.getSerialNumber();
  k.getState();
  await call((done) => k.getState(done));
  await call((done) => k.getFirmwareVersion(done));
  k.isBoxInBootloader();
  k.isBusy();
  k.isLocked();
  k.getKestrinType();
  k.getVersion();
  received(k.encrypt('payload-of-encrypt-5Rt'));
  received(k.decrypt(seal('payload-of-decrypt-2Lm')));
  await call((done) => k.processProcedure(seal('print("payload-of-a-procedure-8Pv")'), (ok, collided) => {
    if (!collided) done(ok);
  }));
  const [output] = await new Promise((resolve) => {
    k.getLuaOutputAndState((out, state) => resolve([out, state]));
  });
  received(output);
  if (output) received(sim.open(KEY, output).toString());
  await call((done) => k.processProcedure(seal('print("payload-of-a-live-procedure-4Nb")'), (ok, collided) => {
    if (!collided) done(ok);
  }, true));
  received(await new Promise((resolve) => k.getLiveLuaOutputAndState((collided, text) => resolve(text), 50)));
  await call((done) => k.terminateLua(done));
  const image = sim.image({ version: 15, size: 4096 });
  const firmware = sim.seal(KEY, image);
  secrets.push(firmware);
  await call((done) => k.updateBox(firmware, image.length, 15, null, 0, -1, done));
  await call((done) => k.close(done));
}

(async () => {
  sim.reset();
  const options = { key: KEY, rebootMs: 50, flashMs: 1 };
  sim.plug({ serial: 'TRACEPROMISE', ...options });
  sim.plug({ serial: 'TRACECALLBCK', ...options });
  await promiseLayer('TRACEPROMISE');
  await callbackApi('TRACECALLBCK');
  process.stdout.write(JSON.stringify({ key: KEY.toString('hex'), secrets }));
})().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error && error.stack) }));
  process.exitCode = 1;
});
