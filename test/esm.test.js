'use strict';
// The ES module faces: named and default exports are the very objects the
// CommonJS modules export, so both module systems share one class and one
// promise layer in a process.
const test = require('node:test');
const assert = require('node:assert/strict');

test('kestrin, kestrin/promises, kestrin/codes and kestrin/sim as ES modules', async () => {
  const sim = require('../sim');   // before the addon, as an application loads it
  for (const [name, cjs] of [['kestrin/sim', sim], ['kestrin', require('..')],
    ['kestrin/promises', require('../lib/promises')], ['kestrin/codes', require('../lib/codes')]]) {
    const esm = await import(name);
    assert.equal(esm.default, cjs, `${name} default`);
    const named = Object.keys(esm).filter((key) => key !== 'default').sort();
    assert.deepEqual(named, Object.keys(cjs).sort(), `${name} names`);
    for (const key of named) assert.equal(esm[key], cjs[key], `${name}.${key}`);
  }
  assert.equal(require('kestrin'), require('..'));
  assert.equal(require('kestrin/promises'), require('../lib/promises'));
  assert.equal(require('kestrin/codes'), require('../lib/codes'));
});
