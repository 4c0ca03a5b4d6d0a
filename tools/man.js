#!/usr/bin/env node
'use strict';
// Writes man/kestrin.1 from the command's own help text (lib/cli/help.js), so
// that the page and `kestrin help` never say different things.
//   node tools/man.js          writes the page
//   node tools/man.js --check  fails (status 1) when the page is not current
const fs = require('node:fs');
const path = require('node:path');
const help = require('../lib/cli/help.js');
const { version } = require('../package.json');

const PAGE = path.join(__dirname, '..', 'man', 'kestrin.1');

// Text as roff shows it verbatim: backslashes escaped, no line read as a request.
const roff = (text) => text.replace(/\\/g, '\\e').split('\n')
  .map((line) => (/^[.']/.test(line) ? `\\&${line}` : line)).join('\n');
const verbatim = (text) => `.nf\n${roff(text)}\n.fi`;
// A help block without its heading line ("Options:"), left-aligned.
const body = (text) => text.split('\n').slice(1).map((line) => line.replace(/^ {2}/, '')).join('\n');

function page() {
  const commands = Object.entries(help.COMMANDS).map(([name, text]) => `.SS ${name}\n${verbatim(text)}`);
  return `.\\" Made by tools/man.js from lib/cli/help.js; do not edit.
.TH KESTRIN 1 "" "kestrin ${version}" "User Commands"
.SH NAME
kestrin \\- list, run procedures on, update and watch Kestrin boxes
.SH SYNOPSIS
.B kestrin
[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]
.SH DESCRIPTION
Results go to standard output, diagnostics and progress to standard error;
\\-\\-json prints one JSON object per line.
A failure is one line: kestrin: what happened (CODE).
SERIAL may be left out when exactly one box is plugged in; the PATH that
.B kestrin list
shows stands for it too.
.SH COMMANDS
${commands.join('\n')}
.SH OPTIONS
${verbatim(body(help.OPTIONS_TEXT))}
.SH ENVIRONMENT
${verbatim(body(help.ENVIRONMENT))}
.SH EXIT STATUS
${verbatim(body(help.STATUSES))}
.SH SEE ALSO
docs/cli.md in the package; \\fBkestrin completion\\fR for bash, zsh and fish.
`;
}

if (require.main === module) {
  if (process.argv[2] === '--check') {
    const current = fs.existsSync(PAGE) && fs.readFileSync(PAGE, 'utf8') === page();
    if (!current) {
      process.stderr.write('man/kestrin.1 is not current with lib/cli/help.js: run node tools/man.js\n');
      process.exitCode = 1;
    }
  } else {
    fs.writeFileSync(PAGE, page());
  }
}

module.exports = { page, PAGE };
