'use strict';
// The scripts of the promise soak, each with the exact bytes it prints, and
// the checks of what a call handed over against them.
//
// Every line carries its run's tag, so output of another run is never taken
// for this one's. No script prints the letter o: the box's endless-output
// fault answers nothing but o's, so a call that met that fault is checked
// with them taken out (they are the box's lie, not another run's output).

const FILLERS = ['', 'x', 'é€', 'abcdefghijklmn', 'ü𝄞ß', '-'.repeat(47), 'tag\tand\ttabs'];

// Lua string literal of a text without quotes or backslashes.
const lua = (text) => `'${text}'`;

// One of the shapes below, at random: { kind, source, expected (Buffer), longMs }.
// `longMs` is how long it runs at least (its sleeps), for the time-outs.
function pickScript(rand, tag) {
  const pickOf = (list) => list[Math.floor(rand() * list.length)];
  const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
  const filler = pickOf(FILLERS);
  const roll = rand();
  let kind;
  let count;
  let sleepMs = 0;
  let error = false;
  if (roll < 0.4) {
    kind = 'lines';
    count = int(1, 60);
  } else if (roll < 0.6) {
    kind = 'slow';           // prints while aborts, stops and unplugs land
    count = int(1, 25);
    sleepMs = int(1, 120);
  } else if (roll < 0.75) {
    kind = 'large';          // more than the box holds: many fetches, print blocking
    count = int(200, 2500);
  } else if (roll < 0.9) {
    kind = 'error';          // ends with its error message in the output
    count = int(0, 30);
    error = true;
  } else {
    kind = 'silent';         // prints nothing at all
    count = 0;
    sleepMs = int(0, 300);
  }
  const line = (i) => `${tag} ${i} ${filler}`;
  let expected = '';
  for (let i = 1; i <= count; i += 1) expected += `${line(i)}\n`;
  let source;
  if (kind === 'silent') {
    source = `sleep(${sleepMs})`;
  } else {
    const body = [`print(${lua(`${tag} `)} .. i .. ${lua(` ${filler}`)})`];
    if (sleepMs > 0) body.push(`sleep(${sleepMs})`);
    source = `for i = 1, ${count} do ${body.join(' ')} end`;
  }
  if (error) {
    // Level 0: the message as it is, without the chunk's position.
    source += ` error(${lua(`${tag} ended`)}, 0)`;
    expected += `${tag} ended\n`;
  }
  return { kind, source, expected: Buffer.from(expected), longMs: count * sleepMs };
}

// The o's out (by runs: 16 MiB of them in 10 ms). In decoded text
// (`endless` 'text') the fault's bytes may also have cut a character in
// two, which then reads as U+FFFD: only printable ASCII (the tags), tabs and
// newlines are compared.
function withoutOs(text, endless) {
  const bare = text.replace(/o+/g, '');
  return endless === 'text' ? bare.replace(/[^\t\n -~]+/g, '') : bare;
}

// A call's text against its script's: 'exact', 'prefix' (a leading part of
// it) or null (anything else: bytes that are not this run's, or missing
// inside). `endless`: the call met the endless-output fault (true for bytes,
// 'text' for decoded text).
function compare(text, expected, endless) {
  const got = endless ? withoutOs(text, endless) : text;
  const want = endless ? withoutOs(expected, endless) : expected;
  if (got === want) return 'exact';
  if (want.startsWith(got)) return 'prefix';
  return null;
}

// A live iteration that ended early may end on U+FFFD: the bytes of a
// character cut off by the stop or the unplug, handed over as they were.
function compareCut(text, expected, endless) {
  return compare(text.replace(/\uFFFD+$/, ''), expected, endless);
}

module.exports = { pickScript, compare, compareCut };
