'use strict';
// The side of `kestrin sim` that every shell runs: where the process that
// keeps the virtual boxes listens (a Unix socket in a folder of this user
// alone), one JSON request per line to it, and a command forwarded to it
// whole. Nothing of the virtual box loads here.

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { cliError } = require('./failures.js');

// KESTRIN_SIM_DIR, else the user's runtime folder, else one in the temporary folder.
function simFolder(env) {
  if (env.KESTRIN_SIM_DIR) return env.KESTRIN_SIM_DIR;
  if (env.XDG_RUNTIME_DIR) return path.join(env.XDG_RUNTIME_DIR, 'kestrin');
  return path.join(os.tmpdir(), `kestrin-${process.getuid()}`);
}

const socketOf = (folder) => path.join(folder, 'sim.sock');

const notRunning = () => cliError('ENOSIM', 'no virtual boxes are kept for this user: `kestrin sim start` starts them');

// A folder only this user may enter, made when missing; one of another user,
// or open to others, is refused (in a shared temporary folder anyone could
// have made it first).
function ownFolder(folder) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const stat = fs.statSync(folder);
  if (stat.uid !== process.getuid() || (stat.mode & 0o077) !== 0) {
    throw cliError('ENOSIM', `${folder} is not this user's own (it must be mode 0700 and owned by this ` +
      'user): remove it, or set KESTRIN_SIM_DIR to another folder');
  }
  return folder;
}

// Opens the socket; `onLine` gets each answer, parsed. Resolves with the socket.
// Only a socket in this user's own folder is spoken to.
function connect(env, onLine) {
  const folder = simFolder(env);
  try {
    if (!fs.existsSync(folder)) return Promise.reject(notRunning());
    ownFolder(folder);
  } catch (error) {
    return Promise.reject(error);
  }
  return new Promise((resolve, reject) => {
    const socket = net.connect(socketOf(folder));
    socket.once('connect', () => {
      // readline passes the socket's errors on: the socket's own listener has them.
      readline.createInterface({ input: socket, crlfDelay: Infinity }).on('error', () => {}).on('line', (line) => {
        if (line !== '') onLine(JSON.parse(line));
      });
      resolve(socket);
    });
    // Before the connection, its failure; after it, a reset (the process
    // ended) shows as the close the caller waits on.
    socket.on('error', (error) => {
      // No socket, none listening, or one whose process is ending.
      reject(['ENOENT', 'ECONNREFUSED', 'ECONNRESET'].includes(error.code) ? notRunning() : error);
    });
  });
}

// One request, its one answer (an `error` in it is thrown).
async function ask(env, request) {
  let settle;
  const answered = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  const socket = await connect(env, (answer) => settle.resolve(answer));
  socket.once('close', () => settle.reject(cliError('ENOSIM', 'the process keeping the virtual boxes ended')));
  socket.write(`${JSON.stringify(request)}\n`);
  try {
    const answer = await answered;
    if (answer.error) throw cliError(answer.error.code, answer.error.message, answer.error.status);
    return answer;
  } finally {
    socket.end();
  }
}

// The command `argv` run by the process that keeps the boxes, its output
// here as it comes; Ctrl-C here is Ctrl-C there. Resolves with its status.
async function forward(ctx, argv) {
  let done;
  const ended = new Promise((resolve, reject) => { done = { resolve, reject }; });
  const socket = await connect(ctx.env, (message) => {
    if (message.fd === 1) ctx.stdout.write(Buffer.from(message.data, 'base64'));
    else if (message.fd === 2) ctx.stderr.write(Buffer.from(message.data, 'base64'));
    else if (message.status !== undefined) done.resolve(message.status);
  });
  socket.once('close', () => done.reject(cliError('ENOSIM', 'the process keeping the virtual boxes ended')));
  const send = (object) => { if (!socket.destroyed) socket.write(`${JSON.stringify(object)}\n`); };
  const onAbort = () => send({ abort: true });
  const env = { ...ctx.env };
  delete env.KESTRIN_VIRTUAL;
  const ends = argv.indexOf('--');
  const own = argv.filter((arg, i) => (ends !== -1 && i >= ends) || !(arg === '--virtual' || arg.startsWith('--virtual=')));
  send({ op: 'run', argv: own, cwd: ctx.cwd ?? process.cwd(), env,
    tty: { out: Boolean(ctx.stdout.isTTY), err: Boolean(ctx.stderr.isTTY), columns: ctx.stderr.columns } });
  // Standard input goes along only when the command reads it (`-`).
  if (own.includes('-') && ctx.stdin) {
    (async () => {
      try {
        for await (const chunk of ctx.stdin) send({ stdin: Buffer.from(chunk).toString('base64') });
      } catch {
        // the command there ends its read
      }
      send({ stdinEnd: true });
    })();
  }
  if (ctx.signal.aborted) onAbort();
  else ctx.signal.addEventListener('abort', onAbort, { once: true });
  try {
    return await ended;
  } finally {
    ctx.signal.removeEventListener('abort', onAbort);
    socket.end();
    if (own.includes('-') && ctx.stdin && typeof ctx.stdin.pause === 'function') ctx.stdin.pause();
  }
}

module.exports = { simFolder, socketOf, ownFolder, ask, forward, notRunning };
