'use strict';
// The background process of `kestrin sim start`: it keeps the virtual boxes
// and runs, in itself, the commands other shells forward to it (the boxes
// live in this process's stand-in for hidapi). Started as
//   node sim_server.js FOLDER BOXES
// with an IPC channel, on which it says `ready` (or why not) once it listens.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const { PassThrough } = require('node:stream');

const [folder, count] = process.argv.slice(2);
const socketPath = path.join(folder, 'sim.sock');

// The virtual box first: its control must be in the process before the addon.
const sim = require('../../sim/index.js');
const { main } = require('../cli.js');
const { VIRTUAL_KEY, virtualSerial } = require('./context.js');

const boxes = new Map();   // serial -> { box, plugged }
let made = 0;

function plug(serial) {
  if (serial !== undefined && boxes.has(serial)) {
    const kept = boxes.get(serial);
    if (kept.plugged) throw Object.assign(new Error(`${serial} is plugged in already`), { code: 'EUSAGE', status: 2 });
    kept.box.replug();
    kept.plugged = true;
    return serial;
  }
  let name = serial;
  while (name === undefined || boxes.has(name)) {
    made += 1;
    name = serial ?? virtualSerial(made);
  }
  boxes.set(name, { box: sim.plug({ serial: name, key: VIRTUAL_KEY, firmwareVersion: 12, bootLoaderVersion: 3 }),
    plugged: true });
  return name;
}

function unplug(serial) {
  const kept = boxes.get(serial);
  if (kept === undefined || !kept.plugged) {
    const plugged = [...boxes].filter(([, b]) => b.plugged).map(([s]) => s);
    throw Object.assign(new Error(`no virtual box ${JSON.stringify(serial)} is plugged in` +
      ` (plugged: ${plugged.join(', ') || 'none'})`), { code: 'ENOTFOUND', status: 3 });
  }
  kept.box.unplug();
  kept.plugged = false;
  return serial;
}

const list = () => [...boxes].map(([serial, kept]) => ({ serial, plugged: kept.plugged }));

// A forwarded command: its streams are lines back to the shell that sent it.
function runCommand(socket, request, lines) {
  const send = (object) => { if (!socket.destroyed) socket.write(`${JSON.stringify(object)}\n`); };
  const stream = (fd, isTTY) => ({ isTTY, columns: request.tty.columns,
    write(chunk) { send({ fd, data: Buffer.from(chunk).toString('base64') }); return true; } });
  const stdin = new PassThrough();
  const controller = new AbortController();
  lines.on('line', (line) => {
    if (line === '') return;
    const message = JSON.parse(line);
    if (message.abort) controller.abort();
    if (message.stdin !== undefined) stdin.write(Buffer.from(message.stdin, 'base64'));
    if (message.stdinEnd) stdin.end();
  });
  // A shell that went away is Ctrl-C.
  socket.once('close', () => controller.abort());
  main(request.argv, { stdout: stream(1, request.tty.out), stderr: stream(2, request.tty.err), stdin,
    env: request.env, cwd: request.cwd, signal: controller.signal, sim }).then((status) => {
    send({ status });
    socket.end();
  });
}

function answer(socket, request, lines) {
  const reply = (object) => socket.end(`${JSON.stringify(object)}\n`);
  try {
    switch (request.op) {
      case 'ping': return reply({ pid: process.pid, boxes: list() });
      case 'list': return reply({ boxes: list() });
      case 'plug': return reply({ serial: plug(request.serial) });
      case 'unplug': return reply({ serial: unplug(request.serial) });
      case 'stop':
        reply({ stopped: process.pid });
        server.close();
        fs.rmSync(socketPath, { force: true });
        return setImmediate(() => process.exit(0));
      case 'run': return runCommand(socket, request, lines);
      default: throw Object.assign(new Error(`no request ${JSON.stringify(request.op)}`), { code: 'EUSAGE', status: 2 });
    }
  } catch (error) {
    return reply({ error: { code: error.code ?? 'EFAIL', message: error.message, status: error.status ?? 1 } });
  }
}

const server = net.createServer((socket) => {
  socket.on('error', () => {});
  // readline passes the socket's errors on (a shell gone): the close says it.
  const lines = readline.createInterface({ input: socket, crlfDelay: Infinity }).on('error', () => {});
  lines.once('line', (line) => {
    let request;
    try {
      request = JSON.parse(line);
    } catch {
      socket.end(`${JSON.stringify({ error: { code: 'EUSAGE', message: 'a request is one JSON object', status: 2 } })}\n`);
      return;
    }
    answer(socket, request, lines);
  });
});

server.once('error', (error) => {
  process.send?.({ error: error.message });
  process.exit(1);
});
server.listen(socketPath, () => {
  for (let i = 0; i < Number(count); i += 1) plug(undefined);
  process.send?.({ ready: process.pid, boxes: list() });
  process.disconnect?.();
});
