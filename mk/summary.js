'use strict';
// The closing line of make test and make check: every suite's counts, from
// what each suite left in the folder given (build/results: GoogleTest's
// JSON, node's TAP, the other Node lines' and the fuzz runs' figures), and
// under it each suite's wall time (DIR/times, from mk/timed.sh) and the
// whole run's (from DIR/started, written when the run began).
//   node mk/summary.js LABEL DIR
const fs = require('node:fs');
const path = require('node:path');

const [label, dir] = process.argv.slice(2);

function read(name) {
  try {
    return fs.readFileSync(path.join(dir, name), 'utf8');
  } catch {
    return null;
  }
}

// passed/total, with what did not pass named.
function counts(total, failed, skipped = 0) {
  const notes = [failed && `${failed} failed`, skipped && `${skipped} skipped`].filter(Boolean);
  return `${total - failed - skipped}/${total}${notes.length ? ` (${notes.join(', ')})` : ''}`;
}

function native(name) {
  const text = read(`${name}.json`);
  if (text === null) return null;
  const report = JSON.parse(text);
  return counts(report.tests, report.failures + (report.errors || 0), report.disabled || 0);
}

// The TAP summary lines of the whole run (the last of each).
function tap(name) {
  const text = read(`${name}.tap`);
  if (text === null) return null;
  const last = (key) => {
    const found = [...text.matchAll(new RegExp(`^# ${key} (\\d+)$`, 'gm'))].pop();
    return found ? Number(found[1]) : 0;
  };
  return counts(last('tests'), last('fail') + last('cancelled'), last('skipped') + last('todo'));
}

const parts = [];
const add = (name, result) => result !== null && parts.push(`${name} ${result}`);

if (read('lint') !== null) parts.push('lint clean');
add('native', native('native'));
add('JavaScript', tap('js'));
// node-N.json for a major line, node-N.N.N.json for an exact release.
const lines = fs.readdirSync(dir).filter((f) => /^node-[\d.]+\.json$/.test(f))
  .map((f) => JSON.parse(read(f))).sort((a, b) => parseInt(a.version.slice(1)) - parseInt(b.version.slice(1)));
// js: passed, total and, third, those skipped or to do (neither passed nor
// failed), as the Windows and arm64 lines have it.
const js = ([passed, total, aside = 0]) => counts(total, total - passed - aside, aside);
for (const line of lines) {
  parts.push(`node ${line.version} native ${counts(line.native[1], line.native[1] - line.native[0])}` +
    ` JavaScript ${js(line.js)}`);
}
// The Windows file under Wine (mk/windows.sh test).
const windows = read('windows.json');
if (windows !== null) {
  const line = JSON.parse(windows);
  // js: passed, total and, third, those skipped or to do (none before it was kept).
  const skipped = line.js[2] || 0;
  parts.push(`win32 node ${line.version} native ${counts(line.native[1], line.native[1] - line.native[0])}` +
    ` JavaScript ${counts(line.js[1], line.js[1] - line.js[0] - skipped, skipped)}`);
}
add('package', tap('package'));
add('ASan native', native('native-asan'));
add('TSan native', native('native-tsan'));
add('ASan JavaScript', tap('js-asan'));
const seeds = fs.readdirSync(dir).filter((f) => /^fuzz-.+\.json$/.test(f)).sort()
  .map((f) => `${f.slice(5, -5)} ${JSON.parse(read(f)).seeds}`);
if (seeds.length) parts.push(`fuzz seeds ${seeds.join(', ')}`);
const api = read('script-api.json');
if (api !== null) {
  const figures = JSON.parse(api.trim().split('\n').pop());
  parts.push(`script-API fuzzer ${figures.calls + (figures.wrongReceiver || 0)} calls`);
}
add('USB', tap('usb'));
// The emulated arm64 guest (test/arm64/counts.js).
const arm64 = read('arm64.json');
if (arm64 !== null) {
  const a = JSON.parse(arm64);
  parts.push(`arm64 ${a.version} native ${js(a.native)} JavaScript ${js(a.js)} package ${js(a.package)}`);
}
console.log(`${label}: ${parts.join(' · ')}`);

// Where the minutes went: each suite's wall time in the order they ended (the
// slow ones are what to look at when the run outgrows its budget).
function seconds(ms) {
  const s = Math.round(ms / 1000);
  return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
}
const times = (read('times') || '').split('\n').filter(Boolean).map((row) => row.split(' '))
  .map(([name, ms]) => `${name} ${seconds(Number(ms))}`);
const started = Number(read('started'));
if (started) times.push(`in all ${seconds(Date.now() - started)}`);
if (times.length) console.log(`${label}, wall time: ${times.join(' · ')}`);
