'use strict';
// A GoogleTest binary in SHARDS processes at once (GoogleTest's own sharding:
// GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX), since its tests mostly wait on
// the boxes' real-time timers: every test still runs, once, in one of them.
//   node mk/gtest-shards.js SHARDS REPORT.json BINARY [ARGUMENTS...]
// Each shard's output is printed when it ends if it failed (or if it was
// asked for more than --gtest_brief=1), then GoogleTest's two closing lines
// over all shards, which mk/node-line.sh counts; REPORT.json is GoogleTest's
// JSON report of the whole run, the shards' merged (mk/summary.js reads it).
// The status fails when a shard fails or leaves no report.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const [shardsArg, report, binary, ...args] = process.argv.slice(2);
const shards = Number(shardsArg);
const brief = args.includes('--gtest_brief=1');
const started = Date.now();

function runShard(index) {
  const output = `${report}.shard-${index}`;
  fs.rmSync(output, { force: true });
  const child = spawn(binary, [...args, `--gtest_output=json:${output}`], {
    env: { ...process.env, GTEST_TOTAL_SHARDS: String(shards), GTEST_SHARD_INDEX: String(index) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let text = '';
  child.stdout.on('data', (chunk) => { text += chunk; });
  child.stderr.on('data', (chunk) => { text += chunk; });
  return new Promise((resolve) => {
    child.on('error', (error) => resolve({ index, text: `${error.message}\n`, failed: true, json: null }));
    child.on('close', (code, signal) => {
      let json = null;
      try {
        json = JSON.parse(fs.readFileSync(output, 'utf8'));
      } catch { /* a shard that crashed leaves none */ }
      fs.rmSync(output, { force: true });
      const failed = code !== 0 || json === null;
      if (failed || !brief) {
        const end = signal ? `killed by ${signal}` : `status ${code}`;
        process.stdout.write(`--- shard ${index + 1} of ${shards} (${end}):\n${text}`);
      }
      resolve({ index, failed, json });
    });
  });
}

(async () => {
  fs.mkdirSync(path.dirname(report), { recursive: true });
  const results = await Promise.all(Array.from({ length: shards }, (_, i) => runShard(i)));
  const merged = { tests: 0, failures: 0, disabled: 0, errors: 0, testsuites: [] };
  for (const { json } of results.filter((r) => r.json)) {
    for (const key of ['tests', 'failures', 'disabled', 'errors']) merged[key] += json[key] || 0;
    // A test suite split over shards is one suite again.
    for (const suite of json.testsuites) {
      const known = merged.testsuites.find((s) => s.name === suite.name);
      if (!known) {
        merged.testsuites.push({ ...suite, testsuite: [...suite.testsuite] });
        continue;
      }
      for (const key of ['tests', 'failures', 'disabled', 'errors']) known[key] = (known[key] || 0) + (suite[key] || 0);
      known.testsuite.push(...suite.testsuite);
    }
  }
  merged.time = `${(Date.now() - started) / 1000}s`;
  fs.writeFileSync(report, `${JSON.stringify(merged, null, 2)}\n`);
  const suites = merged.testsuites.length;
  const failedTests = merged.failures + merged.errors;
  console.log(`[==========] ${merged.tests} tests from ${suites} test suites ran in ${shards} shards.` +
    ` (${Date.now() - started} ms total)`);
  console.log(`[  PASSED  ] ${merged.tests - failedTests - merged.disabled} tests.`);
  const lost = results.filter((r) => r.json === null).map((r) => r.index + 1);
  if (failedTests) console.log(`[  FAILED  ] ${failedTests} tests, listed above.`);
  if (lost.length) console.log(`[  FAILED  ] shard ${lost.join(', ')} of ${shards} left no report (see its output above).`);
  if (results.some((r) => r.failed)) process.exitCode = 1;
})();
