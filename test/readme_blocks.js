'use strict';
// The JavaScript examples of a Markdown file (README.md, docs/api.md), as the
// README tests and the package test run them. A line `<!-- readme-test: fixture NAME -->` right before a
// block names what it needs around it (see readme.test.js); one reading
// `<!-- readme-test: file PATH -->` makes it a file of the worked example
// application.
const fs = require('node:fs');

function readmeBlocks(readmePath) {
  const lines = fs.readFileSync(readmePath, 'utf8').split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i += 1) {
    if (lines[i] !== '```js') continue;
    const marker = /^<!-- readme-test: (fixture|file) (\S+) -->$/.exec(lines[i - 1] || '');
    const start = i + 1;
    let end = start;
    while (end < lines.length && lines[end] !== '```') end += 1;
    blocks.push({
      line: start,
      code: lines.slice(start, end).join('\n') + '\n',
      fixture: marker && marker[1] === 'fixture' ? marker[2] : (marker ? null : 'none'),
      file: marker && marker[1] === 'file' ? marker[2] : null,
      esm: /^import\s/m.test(lines.slice(start, end).join('\n')),
    });
    i = end;
  }
  return blocks;
}

module.exports = { readmeBlocks };
