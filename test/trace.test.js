'use strict';
// NODE_DEBUG=kestrin: the promise layer's steps and the addon's exchanges on
// stderr, and never the key, a payload, an output or an envelope. The child
// (trace_child.js) runs every method of both APIs against boxes with a known
// key and tells what it sent and received.

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

function runChild(nodeDebug) {
  const env = { ...process.env };
  if (nodeDebug === undefined) delete env.NODE_DEBUG;
  else env.NODE_DEBUG = nodeDebug;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, 'trace_child.js')], { env });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', reject);
    child.on('exit', (code) => {
      const stdout = Buffer.concat(out).toString();
      try {
        resolve({ code, report: JSON.parse(stdout), stderr: Buffer.concat(err) });
      } catch {
        reject(new Error(`the child printed no report (exit ${code}): ${Buffer.concat(err)}`));
      }
    });
  });
}

const traced = runChild('kestrin');
const untraced = runChild('net,kestrinx');

test('the trace tells each method, each native call and each exchange', async () => {
  const { code, report, stderr } = await traced;
  assert.equal(code, 0, report.error);
  const text = stderr.toString();
  const lines = text.split('\n').filter((line) => line !== '');
  for (const line of lines) assert.match(line, /^KESTRIN \d+: /, 'every line in debuglog form');
  for (const method of ['kestrin.list', 'kestrin.connect', 'box.state', 'box.versions', 'box.run',
    'box.live', 'box.stop', 'box.update', 'box.close']) {
    assert.match(text, new RegExp(`${method.replace('.', '\\.')} #\\d+ called`), method);
  }
  assert.match(text, /kestrin\.connect #\d+ rejected KestrinError ENOTFOUND result=3 after [\d.]+ ms/);
  assert.match(text, /box\.run #\d+ rejected KestrinError ECANCELED/, 'the stopped run');
  assert.match(text, /addon getState #\d+ called back \(200\) after [\d.]+ ms/);
  // Commands as numbers with their sequence, the status byte and the time.
  for (const command of [27, 35, 37, 38, 39, 26, 19, 31]) {
    assert.match(text, new RegExp(`exchange cmd=${command} seq=\\d+ ok status=10 [\\d.]+ ms`), `command ${command}`);
  }
  assert.match(text, /wait sleep 500 ms/, 'the waits of the update');
});

test('no key, payload, output or envelope reaches the trace', async () => {
  const { report, stderr } = await traced;
  const text = stderr.toString();
  const key = Buffer.from(report.key, 'hex');
  const forms = [key.toString('hex'), key.toString('hex').toUpperCase(), key.toString('base64'),
    key.toString('base64url'), key.toString('latin1')];
  for (const form of forms) assert.ok(!text.includes(form), `the key as ${form}`);
  assert.equal(stderr.indexOf(key), -1, 'the key as raw bytes');
  assert.ok(report.secrets.length >= 20, 'the child told what it sent and got');
  for (const secret of report.secrets) {
    assert.ok(!text.includes(secret.trim()), `a payload, output or envelope: ${secret.slice(0, 40)}`);
  }
  for (const word of ['payload-of', 'print(']) assert.ok(!text.includes(word), word);
});

test('without kestrin in NODE_DEBUG nothing is traced', async () => {
  const { code, report, stderr } = await untraced;
  assert.equal(code, 0, report.error);
  assert.doesNotMatch(stderr.toString(), /KESTRIN/);
});

test('a second close() gets the first one\'s promise, traced or not', () => {
  for (const nodeDebug of ['kestrin', '']) {
    const child = spawnSync(process.execPath, ['-e', `
      const sim = require(${JSON.stringify(path.join(__dirname, '..', 'sim'))});
      const kestrin = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'promises.js'))});
      (async () => {
        const plugged = sim.plug({ serial: 'KTRACECLOSE1' });
        const box = await kestrin.connect(plugged.serial);
        const first = box.close();
        const second = box.close();
        const closed = await Promise.all([first, second]);
        process.stdout.write(JSON.stringify({ same: first === second, closed }));
      })();
    `], { env: { ...process.env, NODE_DEBUG: nodeDebug }, encoding: 'utf8', timeout: 60000 });
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(JSON.parse(child.stdout), { same: true, closed: [true, true] }, `NODE_DEBUG=${nodeDebug}`);
    if (nodeDebug === 'kestrin') {
      const [, first] = /box\.close #(\d+) called/.exec(child.stderr);
      assert.match(child.stderr, new RegExp(`box\\.close #\\d+ returned the promise of #${first}\\n`));
      assert.equal(child.stderr.match(/box\.close #\d+ resolved/g).length, 1, 'one settlement traced');
    }
  }
});

// The child makes 4000 status exchanges while nothing reads its stderr (it
// fills), writes MARK, waits until the parent has read up to it, then makes
// one more exchange, or ends (the count is owed then). Node makes stderr
// non-blocking once script uses it; until then it blocks, and the
// exchanges must not wait for the reader.
const slowReaderChild = ({ stderrInUse, last }) => `
  ${stderrInUse ? 'process.stderr;' : ''}
  const sim = require(${JSON.stringify(path.join(__dirname, '..', 'sim'))});
  const { newInstance } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'index.js'))});
  const plugged = sim.plug({ serial: 'KTRACEPIPE01' });
  const k = newInstance();
  if (k.connectBox(plugged.serial) !== 0) process.exit(3);
  for (let i = 0; i < 4000; i += 1) k.getState();
  process.stderr.write('MARK\\n');
  process.stdout.write('filled\\n');
  process.stdin.once('data', () => {
    ${last === 'exchange' ? 'k.getState();' : ''}
    const statuses = plugged.requests().filter((r) => r.report[1] === 27).length;
    process.stdout.write(statuses + '\\n', () => process.exit(0));
  });
`;

const slowReaderCases = [
  { stderrInUse: true, last: 'exchange' },
  { stderrInUse: false, last: 'exchange' },
  { stderrInUse: true, last: 'exit' },
];
for (const c of slowReaderCases) {
  test(`a slow reader of stderr (${c.stderrInUse ? 'non-blocking' : 'blocking'}, then ${c.last}): every line is written or counted`, { timeout: 60000 }, async () => {
    const child = spawn(process.execPath, ['-e', slowReaderChild(c)],
      { env: { ...process.env, NODE_DEBUG: 'kestrin' } });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out !== 'filled\n') return;
      child.stderr.on('data', (chunk) => {
        const before = err.includes('MARK\n');
        err += chunk;
        if (!before && err.includes('MARK\n')) child.stdin.write('go\n');
      });
    });
    const code = await new Promise((resolve) => child.on('close', resolve));
    assert.equal(code, 0, err.slice(-500));
    const requests = Number(out.split('\n')[1]);
    const lines = err.split('\n').filter((line) => line !== '' && line !== 'MARK');
    const exchanges = lines.filter((line) => / exchange cmd=27 /.test(line)).length;
    const counts = lines.map((line) => /: trace: (\d+) lines? dropped \(stderr was full\)$/.exec(line)).filter(Boolean);
    const dropped = counts.reduce((sum, match) => sum + Number(match[1]), 0);
    assert.equal(exchanges + dropped, requests, `${exchanges} lines, ${dropped} counted, ${requests} status exchanges`);
    assert.ok(dropped > 0, 'stderr never filled: the case shows nothing');
    // The count goes out first once there is room: before the last
    // exchange's lines, or alone at exit.
    const after = err.slice(err.indexOf('MARK\n') + 5).split('\n').filter((line) => line !== '');
    assert.match(after[0], /: trace: \d+ lines? dropped/);
    const rest = after.slice(1);
    if (c.last === 'exit') assert.deepEqual(rest, []);
    else assert.ok(rest.length > 0 && rest.every((line) => / exchange cmd=27 /.test(line)), after.join('\n'));
  });
}
