'use strict';
// Output of the tour: section headings, indented lines, elapsed times.

const started = Date.now();

function seconds(ms) {
  return `${(ms / 1000).toFixed(1)} s`;
}

function heading(title) {
  console.log(`\n== ${title}`);
}

function line(text) {
  console.log(`   ${text}`);
}

// Lines of script output, each marked so it stands apart from the tour's own.
function output(text, mark = '|') {
  for (const row of text.replace(/\n$/, '').split('\n')) console.log(`   ${mark} ${row}`);
}

function elapsed() {
  return seconds(Date.now() - started);
}

module.exports = { heading, line, output, seconds, elapsed };
