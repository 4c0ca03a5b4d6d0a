'use strict';
// What the promise soak does to a box besides driving it: faults of the
// virtual box at random (one to three at once, for a while), unplugs and
// replugs, the box in use elsewhere or not accessible. Every fault the box
// knows has a maker here; `uncovered()` names any that has none, so that a
// fault added to the box is not left out of the soak unnoticed.

const fs = require('node:fs');
const path = require('node:path');

const FAULTS_FILE = path.join(__dirname, '..', 'sim', 'src', 'faults.def');

// Command codes a fault may aim at (-1: any).
const COMMANDS = [-1, 19, 22, 24, 26, 27, 28, 30, 31, 35, 36, 37, 38, 39];
const REFUSALS = [11, 12, 13, 14];

// Each maker gives the fault's settings; `names` are the faults it sets.
// `maxMs` caps the window of the faults that hold the box whole while on.
const MAKERS = [
  { names: ['latencyMs'], make: (r) => ({ latencyMs: r.int(1, 40) }) },
  { names: ['delayCommand', 'delayMs'], make: (r) => ({ delayCommand: r.pick(COMMANDS.slice(1)), delayMs: r.int(10, 1800) }) },
  { names: ['writeDelayCommand', 'writeDelayMs'], make: (r) => ({ writeDelayCommand: r.pick(COMMANDS), writeDelayMs: r.int(10, 1200) }) },
  { names: ['statusCommand', 'status', 'statusCount'],
    make: (r) => ({ statusCommand: r.pick(COMMANDS), status: r.pick(REFUSALS), statusCount: r.int(1, 5) }) },
  { names: ['stallCommand', 'stallCount'], make: (r) => ({ stallCommand: r.pick(COMMANDS), stallCount: r.int(1, 3) }) },
  { names: ['hidErrorAfter'], make: (r) => ({ hidErrorAfter: r.int(0, 80) }) },
  { names: ['shortWriteCount'], make: (r) => ({ shortWriteCount: r.int(1, 3) }) },
  { names: ['shortReadCount'], make: (r) => ({ shortReadCount: r.int(1, 3) }) },
  { names: ['writeTimeoutCount'], make: (r) => ({ writeTimeoutCount: r.int(1, 2) }) },
  { names: ['lateReplyCommand', 'lateReplyCount', 'lateReplyMs'],
    make: (r) => ({ lateReplyCommand: r.pick(COMMANDS), lateReplyCount: r.int(1, 3), lateReplyMs: r.int(2100, 3500) }) },
  { names: ['forcedBusy'], maxMs: 3000, make: () => ({ forcedBusy: true }) },
  { names: ['busyCount'], make: (r) => ({ busyCount: r.int(1, 30) }) },
  { names: ['rebootNeverReturns'], make: () => ({ rebootNeverReturns: true }) },
  { names: ['endlessOutput'], maxMs: 1500, make: () => ({ endlessOutput: true }) },
];

// The box's faults as its table lists them.
function faultNames() {
  const text = fs.readFileSync(FAULTS_FILE, 'utf8');
  return [...text.matchAll(/^SIM_FAULT\(\s*[\w ]+,\s*(\w+)\s*,/gm)].map((m) => m[1]);
}

function uncovered() {
  const made = new Set(MAKERS.flatMap((m) => m.names));
  return faultNames().filter((name) => !made.has(name));
}

// Helpers over a seeded generator.
function dice(rand) {
  return {
    rand,
    int: (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1)),
    pick: (list) => list[Math.floor(rand() * list.length)],
    chance: (p) => rand() < p,
  };
}

// One to three faults at once: { faults, names, ms } (ms: how long they stay).
function pickFaults(r) {
  const chosen = new Set();
  const count = r.int(1, 3);
  while (chosen.size < count) chosen.add(r.pick(MAKERS));
  let faults = {};
  let ms = r.int(100, 4000);
  for (const maker of chosen) {
    faults = { ...faults, ...maker.make(r) };
    if (maker.maxMs !== undefined) ms = Math.min(ms, maker.maxMs);
  }
  return { faults, names: Object.keys(faults), ms };
}

// The next thing done to a box, by weight.
const EVENTS = [
  ['faults', 60], ['unplug', 13], ['replug', 4], ['stop', 10], ['unopenable', 4], ['inaccessible', 3],
  ['close', 3], ['second', 3],
];
const TOTAL = EVENTS.reduce((sum, [, weight]) => sum + weight, 0);

function pickEvent(r) {
  let roll = r.rand() * TOTAL;
  for (const [name, weight] of EVENTS) {
    roll -= weight;
    if (roll < 0) return name;
  }
  return EVENTS[0][0];
}

module.exports = { uncovered, dice, pickFaults, pickEvent, faultNames };
