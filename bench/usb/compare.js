'use strict';
// Prints the real stack's figures beside the virtual box's:
//   node bench/usb/compare.js REAL.json VIRTUAL-EXCHANGE.json VIRTUAL-UPDATE.json
// (one JSON line each, as bench/usb/real_stack.js, bench/exchange.js and
// bench/update_throughput.js print them).
const fs = require('node:fs');

const [real, vex, vup] = process.argv.slice(2).map((f) => {
  try {
    return JSON.parse(fs.readFileSync(f, 'utf8').trim().split('\n').pop());
  } catch (e) {
    return { error: `${f}: ${e.message}` };
  }
});
const s = (ms) => (Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : '?');
const rows = [];
for (const x of [real, vex, vup]) if (x.error) rows.push(`(${x.bench || 'figures'}: ${x.error})`);
if (!real.error && !vex.error) {
  rows.push('one exchange (getState, per exchange):');
  rows.push(`  real USB stack (guest, plain emulation)  ${real.exchange.getState.msPerExchange} ms`);
  rows.push(`  virtual box, zero latency (host)         ${(vex.getState.usPerExchange / 1000).toFixed(5)} ms`);
}
if (!real.error && !vup.error) {
  for (const [name, r, v] of [['firmware', real.firmware, vup.firmware], ['bootloader', real.bootLoader, vup.bootLoader]]) {
    rows.push(`${name} update of ${real.imageBytes / 1024} KiB (transfer, and its full-speed wire bound of 2 ms per exchange):`);
    rows.push(`  real USB stack   result ${r.result}, transfer ${s(r.transferMs)} for ${r.exchanges} exchanges, bound ${s(r.fullSpeedWireBoundMs)}, ratio ${r.ratioToFullSpeedBound}; whole update ${s(r.updateMs)}`);
    rows.push(`  virtual box      result ${v.result}, transfer ${s(v.transfer.transferMs)} for ${v.transfer.exchanges} exchanges, bound ${s(v.transfer.wireBoundMs)}, ratio ${v.transfer.ratioToWireBound}; whole update ${s(v.update.updateMs)} (1 ms per report modelled)`);
  }
}
console.log(rows.join('\n'));
