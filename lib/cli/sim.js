'use strict';
// `kestrin sim start [--boxes N] | stop | list | plug [SERIAL] | unplug SERIAL [--json]`:
// virtual boxes kept by a background process of this user (sim_server.js),
// which commands given --virtual=sim reach (sim_client.js).

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { parseCommand, wholeNumber } = require('./args.js');
const { EXIT, cliError, usageError } = require('./failures.js');
const { simFolder, socketOf, ownFolder, ask } = require('./sim_client.js');

const OPERANDS = { start: [0, 0], stop: [0, 0], list: [0, 0], plug: [0, 1], unplug: [1, 1] };

const running = (env) => ask(env, { op: 'ping' }).catch((error) => {
  if (error.code === 'ENOSIM') return null;
  throw error;
});

// The process started, detached, once it listens; its failure to start,
// said. What it writes to standard error goes to sim.log in its folder.
function startServer(folder, boxes) {
  const log = path.join(folder, 'sim.log');
  const fd = fs.openSync(log, 'w', 0o600);
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, 'sim_server.js'), folder, String(boxes)],
      { detached: true, stdio: ['ignore', 'ignore', fd, 'ipc'] });
    fs.closeSync(fd);
    // Failing to start it, or its channel reset once it is on its own (ignored then).
    child.on('error', (error) => reject(cliError('ENOSIM', `the virtual boxes could not be started: ${error.message}`)));
    child.once('message', (message) => {
      child.removeAllListeners('exit');
      child.unref();
      child.disconnect?.();
      if (message.ready) resolve(message);
      else reject(cliError('ENOSIM', message.error));
    });
    child.once('exit', (code) => {
      const errors = fs.readFileSync(log, 'utf8').split('\n');
      const line = errors.find((l) => /Error|kestrin\/sim/.test(l)) ?? `it ended with ${code} (${log})`;
      reject(cliError('ENOSIM', `the virtual boxes could not be started: ${line.replace(/^.*?kestrin\/sim: /, '')}`));
    });
  });
}

const show = (ctx, json, boxes) => {
  if (json) for (const box of boxes) ctx.json(box);
  else for (const box of boxes) ctx.out(`${box.serial}  ${box.plugged ? 'plugged' : 'unplugged'}`);
};

async function run(ctx, args) {
  const parsed = parseCommand(ctx, args, { options: { boxes: { type: 'string' }, json: { type: 'boolean' } },
    min: 1, max: 2, names: 'start, stop, list, plug [SERIAL] or unplug SERIAL' });
  if (parsed === null) return EXIT.ok;
  const { values, positionals: [what, serial] } = parsed;
  if (!Object.hasOwn(OPERANDS, what)) {
    throw usageError(`sim takes start, stop, list, plug or unplug, not ${JSON.stringify(what)} (kestrin help sim)`);
  }
  const given = parsed.positionals.length - 1;
  if (given < OPERANDS[what][0] || given > OPERANDS[what][1]) {
    throw usageError(`sim ${what} takes ${what === 'unplug' ? 'a SERIAL' : what === 'plug' ? 'one SERIAL at most' : 'nothing more'}` +
      ' (kestrin help sim)');
  }
  if (values.boxes !== undefined && what !== 'start') throw usageError('--boxes goes with sim start');
  const { env } = ctx;
  if (what === 'start') {
    const boxes = values.boxes === undefined ? 1 : wholeNumber(values.boxes, '--boxes', 1, 64);
    const folder = ownFolder(simFolder(env));
    const already = await running(env);
    if (already !== null) {
      ctx.note(`kestrin: the virtual boxes are kept already (process ${already.pid}); \`kestrin sim stop\` ends them`);
      show(ctx, values.json, already.boxes);
      return EXIT.ok;
    }
    // A socket whose process has gone (it was killed) is in the way.
    fs.rmSync(socketOf(folder), { force: true });
    const started = await startServer(folder, boxes);
    ctx.note(`kestrin: virtual boxes kept by process ${started.ready}: give commands --virtual=sim ` +
      '(or KESTRIN_VIRTUAL=sim); `kestrin sim stop` ends them');
    show(ctx, values.json, started.boxes);
    return EXIT.ok;
  }
  if (what === 'stop') {
    const answer = await ask(env, { op: 'stop' });
    if (values.json) ctx.json({ stopped: answer.stopped });
    else ctx.note(`kestrin: the virtual boxes are gone (process ${answer.stopped} ended)`);
    return EXIT.ok;
  }
  if (what === 'list') {
    show(ctx, values.json, (await ask(env, { op: 'list' })).boxes);
    return EXIT.ok;
  }
  const answer = await ask(env, { op: what, serial });
  if (values.json) ctx.json({ serial: answer.serial, plugged: what === 'plug' });
  else ctx.out(`${answer.serial}  ${what === 'plug' ? 'plugged' : 'unplugged'}`);
  return EXIT.ok;
}

module.exports = { run };
