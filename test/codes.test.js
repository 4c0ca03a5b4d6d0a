'use strict';
// kestrin/codes: each family's names give the values the addon and the
// promise layer really answer with, and the promise layer's word tables are
// the very ones kestrin/codes holds.
const test = require('node:test');
const assert = require('node:assert/strict');
const codes = require('kestrin/codes');
const kestrin = require('kestrin/promises');
const { sim, addon, connected, seal, upload, fetchResult, startUpdate } = require('./helpers');

test.afterEach(() => sim.reset());

test('names and meanings come from one table per family', () => {
  for (const [names, meanings] of [
    [codes.connectResult, codes.connectResults], [codes.state, codes.states],
    [codes.resultState, codes.resultStates], [codes.updateResult, codes.updateResults],
    [codes.version, codes.versions], [codes.errorCode, codes.errorCodes],
  ]) {
    assert.ok(Object.isFrozen(names) && Object.isFrozen(meanings));
    assert.deepEqual(Object.values(names).map(String).sort(), Object.keys(meanings).sort());
    for (const meaning of Object.values(meanings)) assert.match(meaning, /^[^\n]{8,}$/);
  }
  for (const table of ['connectResults', 'states', 'updateResults', 'errorCodes']) {
    assert.equal(kestrin[table], codes[table], table);
  }
});

test('the values are the addon\'s answers', { timeout: 60000 }, async () => {
  const fresh = addon.newInstance();
  assert.equal(fresh.getState(), codes.state.noBoxObject);
  assert.equal(fresh.connectBox('ab'), codes.connectResult.noUsableSerial);
  assert.equal(fresh.connectBox('KNOSUCH00001'), codes.connectResult.notFound);
  assert.equal(fresh.getState(), codes.state.notConnected);

  const { box, kestrin: native } = connected({ firmwareVersion: 12 });
  assert.equal(native.getState(), codes.state.idleInFirmware);
  await upload(box, native, 'sleep(300)', true);
  assert.equal(native.getState(), codes.state.locked);
  assert.deepEqual(await fetchResult(native).done, ['', codes.resultState.failed]);
  assert.equal(native.terminateLua(), true);
  await upload(box, native, "print('x')");
  const [output, state] = await fetchResult(native).done;
  assert.equal(state, codes.resultState.done);
  assert.equal(sim.open(box.key, output).toString(), 'x\n');

  const image = sim.image({ version: 13, size: 4096 });
  for (const [args, result] of [
    [[seal(box, image), image.length + 100, 13, null, 0, -1], codes.updateResult.firmwareSizeWrong],
    [['%%%', 100, 13, null, 0, -1], codes.updateResult.firmwareImageUnopened],
    [['', 0, 99, null, 0, codes.version.notCompared], codes.updateResult.firmwareVersionMismatch],
    [[seal(box, image), image.length, 13, null, 0, codes.version.notCompared], codes.updateResult.ok],
  ]) {
    assert.equal(await startUpdate(native, ...args).done, result, JSON.stringify(args.slice(1)));
  }
  native.close();
});

test('the promise layer rejects with the codes named there', async () => {
  await assert.rejects(kestrin.connect('KNOSUCH00002'),
    { code: codes.errorCode.ENOTFOUND, result: codes.connectResult.notFound });
});
