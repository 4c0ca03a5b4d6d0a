'use strict';
// The addon's table of numbers (source/kestrin/codes.def, exported under a
// symbol): each family's rows [name, value, meaning] in the table's order.
// kestrin/codes and the promise layer take their numbers from here, so that
// the addon and JavaScript cannot disagree. Not part of the public API.

const rows = require('./index.js')[Symbol.for('kestrin.codes')];

// A family's names and values: { name: value }.
function values(family) {
  return Object.fromEntries(rows[family].map(([name, value]) => [name, value]));
}

module.exports = { rows, values };
