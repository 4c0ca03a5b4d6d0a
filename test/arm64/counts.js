'use strict';
// The arm64 guest's line of counts (make test-arm64), from what it left in
// its results share: GoogleTest's JSON, the TAP of the JavaScript suite and
// of the package test, the guest's time and the node it ran; and the TAP of
// this machine's side (HOST_TAP, before the guest booted).
//   node test/arm64/counts.js OUT_DIR RESULT_JSON HOST_TAP
const fs = require('node:fs');
const path = require('node:path');

const [out, result, host] = process.argv.slice(2);
const read = (name) => {
  try {
    return fs.readFileSync(path.resolve(out, name), 'utf8');
  } catch {
    return null;
  }
};
// [passed, total] of a TAP report, or of GoogleTest's JSON.
function tap(name) {
  const text = read(name);
  const last = (key) => Number(([...(text || '').matchAll(new RegExp(`^# ${key} (\\d+)$`, 'gm'))].pop() || [0, 0])[1]);
  // Skipped and to-do tests: neither passed nor failed.
  return [last('pass'), last('tests'), last('skipped') + last('todo')];
}
function native() {
  const text = read('native.json');
  if (text === null) return [0, 0];
  const report = JSON.parse(text);
  return [report.tests - report.failures - (report.errors || 0) - (report.disabled || 0), report.tests];
}
const version = (/node (v[\d.]+)/.exec(read('guest.log') || '') || [null, '?'])[1];
const counts = { version, native: native(), js: tap('js.tap'), package: tap('package.tap'), host: tap(host),
  seconds: Number(read('seconds') || 0) };
fs.writeFileSync(result, `${JSON.stringify(counts)}\n`);
const show = ([passed, total, aside = 0]) => `${passed}/${total}${aside ? ` (${aside} skipped or to do)` : ''}`;
console.log(`arm64 node ${version} (emulated, ${counts.seconds} s): native ${show(counts.native)}, ` +
  `JavaScript ${show(counts.js)}, package ${show(counts.package)}, host ${show(counts.host)}`);
const whole = [counts.native, counts.js, counts.package, counts.host].every(([passed, total, aside = 0]) => total > 0 && passed + aside === total);
process.exitCode = whole ? 0 : 1;
