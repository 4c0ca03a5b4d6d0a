'use strict';
// Prints the real stack's figures beside the virtual box's:
//   node bench/usb/compare.js REAL.json VIRTUAL-EXCHANGE.json VIRTUAL-UPDATE.json [FLOOR.json]
// (one JSON line each, as bench/usb/real_stack.js, bench/exchange.js,
// bench/update_throughput.js and bench/usb/exchange_floor.js print them).
const fs = require('node:fs');

const [real, vex, vup, floor] = process.argv.slice(2).map((f) => {
  try {
    return JSON.parse(fs.readFileSync(f, 'utf8').trim().split('\n').pop());
  } catch (e) {
    return { error: `${f}: ${e.message}` };
  }
});
const s = (ms) => (Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : '?');
const rows = [];
for (const x of [real, vex, vup, floor]) if (x && x.error) rows.push(`(${x.bench || 'figures'}: ${x.error})`);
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
if (floor && !floor.error) {
  const m = floor.medians;
  const r = floor.ratios;
  const ms = (v) => (v === null ? '?' : `${v} ms`);
  rows.push(`the status exchange at its floor (real USB stack, ${floor.rounds} interleaved rounds of ${floor.exchangesPerRound}; medians of the per-round ratios; clock source ${floor.clocksource}):`);
  rows.push(`  plain C, hid_write + hid_read_timeout     ${ms(m.raw)}`);
  rows.push(`  kestrin.node getState, per exchange       ${ms(m.addon)}  ratio to plain C ${r.addonToRaw} (goal ${floor.goals.addonToRaw})`);
  rows.push(`  plain C with the zero-time-out drain read ${ms(m.rawWithDrainRead)}  ratio ${r.rawWithDrainReadToRaw}`);
  rows.push(`  plain C with drain and three clock reads  ${ms(m.rawWithDrainAndClock)}  ratio ${r.rawWithDrainAndClockToRaw}`);
  for (const name of Object.keys(m).filter((n) => n.startsWith('nodeHid'))) {
    rows.push(`  ${name.replace(/_/g, ' ').padEnd(41)} ${ms(m[name])}  ratio to plain C ${r[`${name}ToRaw`]}; kestrin.node to it ${r[`addonTo_${name}`]} (goal ${floor.goals.addonToNodeHid})`);
  }
  if (floor.costsNs) rows.push(`  priced alone (ns): ${JSON.stringify(floor.costsNs)}`);
  if (floor.errors) rows.push(`  errors: ${JSON.stringify(floor.errors)}`);
}
console.log(rows.join('\n'));
