'use strict';
// The module's face as every build must show it (test/module.test.js here,
// test/windows/addon.test.js for the Windows file under Wine): the method
// table in its order, the fixed answers of an instance without a box (the
// listing aside, which depends on the boxes there), the argument lists they
// must hold for, and isBusy's callback forms.
const METHODS = [
  'connectBox', 'getSerialNumber', 'terminateLua', 'getState', 'processProcedure',
  'getLuaOutputAndState', 'getLiveLuaOutputAndState', 'getBoxList', 'close', 'getVersion',
  'getKestrinType', 'getFirmwareVersion', 'isBoxInBootloader', 'updateBox', 'decrypt',
  'encrypt', 'isBusy', 'isLocked',
];

const FALLBACKS = [
  ['getState', 204],
  ['isBoxInBootloader', 0],
  ['getFirmwareVersion', 'bl:-1;fw:-1;'],
  ['getKestrinType', '0'],
  ['getSerialNumber', 'No Box'],
  ['getVersion', '2.4.0'],
  ['isLocked', false],
  ['isBusy', false],
  ['encrypt', ''],
  ['decrypt', ''],
  ['close', true],
];

const ARGUMENT_LISTS = [[], ['x'], ['KSTR00000001'], [1, 'y', {}], [null], [Buffer.from('x')]];

module.exports = { METHODS, FALLBACKS, ARGUMENT_LISTS };
