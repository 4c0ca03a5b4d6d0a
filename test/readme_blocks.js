'use strict';
// The JavaScript examples of a Markdown file (README.md, docs/api.md), as the
// README tests and the package test run them. A line `<!-- readme-test: fixture NAME -->` right before a
// block names what it needs around it (see readme.test.js); one reading
// `<!-- readme-test: file PATH -->` makes it a file of the worked example
// application. Also the links of a Markdown file, which the README tests and
// the package test follow.
const fs = require('node:fs');
const path = require('node:path');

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

// The anchor GitHub gives a heading.
function slug(heading) {
  return heading.trim().toLowerCase().replace(/[^\p{L}\p{N} _-]/gu, '').replace(/ /g, '-');
}

const withoutCode = (text) => text.replace(/^```[\s\S]*?^```/gm, '');

// The anchors of a Markdown file's headings.
function anchorsOf(file) {
  return new Set([...withoutCode(fs.readFileSync(file, 'utf8')).matchAll(/^#+ (.*)$/gm)].map(([, heading]) => slug(heading)));
}

// Every link of a Markdown file to a file or a heading (not to a web
// address): { target, linked: the file it names, anchor or undefined }.
function documentLinks(file) {
  const links = [];
  for (const [, target] of withoutCode(fs.readFileSync(file, 'utf8')).matchAll(/\]\(([^)\s]+)\)/g)) {
    if (/^[a-z]+:/.test(target)) continue;
    const [name, anchor] = target.split('#');
    links.push({ target, linked: name ? path.resolve(path.dirname(file), name) : file, anchor });
  }
  return links;
}

module.exports = { readmeBlocks, documentLinks, anchorsOf };
