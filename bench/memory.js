'use strict';
// Peak resident size during a firmware update of the largest image the
// transfer accepts (256 blocks: 524287 bytes), next to the same measure for
// a small update, so that the part that grows with the image stands apart.
//
// The kernel's high-water mark (VmHWM) is reset to the current resident size
// just before each update (writing 5 to /proc/self/clear_refs), so each peak
// is that update's own. The box has zero latency and no flash delay: memory
// does not depend on timing, and the run stays short. The box's request log
// lives in this process too, so it is emptied while the update runs.

const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const v8 = require('node:v8');
const vm = require('node:vm');
const h = require('./lib/harness');

const LARGE = 524287;
const SMALL = 2048;

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

function resetPeak() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
    return true;
  } catch {
    return false;
  }
}

async function measuredUpdate(k, box, sim, key, size, version) {
  const image = sim.image({ version, size });
  const envelope = sim.seal(key, image);
  gc();
  const peakWasReset = resetPeak();
  const rssBefore = h.procStatus('VmRSS');
  let sampledPeak = rssBefore;
  // Reading /proc makes garbage of its own, so it is sampled only when the
  // kernel's mark could not be reset.
  const sampler = setInterval(() => {
    if (!peakWasReset) sampledPeak = Math.max(sampledPeak, h.procStatus('VmRSS'));
    box.clearRequests();
  }, 20);
  const code = await h.updateBox(k, [envelope, image.length, version, null, 0, 0]);
  clearInterval(sampler);
  box.clearRequests();
  const hwm = h.procStatus('VmHWM');
  const peak = peakWasReset ? hwm : sampledPeak;
  return {
    result: code,
    versionAfter: box.state().firmwareVersion,
    imageBytes: size,
    envelopeChars: envelope.length,
    rssBeforeKiB: rssBefore,
    peakKiB: peak,
    peakSource: peakWasReset ? 'VmHWM' : 'sampled VmRSS',
    peakAboveBeforeKiB: peak - rssBefore,
  };
}

async function measureAll() {
  const sim = h.loadSim();
  const addon = h.loadAddon();
  sim.reset();
  const { box, key, serial } = h.plugBox(sim, { latencyMs: 0, flashMs: 0 });
  const k = h.connect(addon, serial);

  // Not measured: starts the pool threads and touches every code path once.
  await measuredUpdate(k, box, sim, key, SMALL, 20);
  const small = await measuredUpdate(k, box, sim, key, SMALL, 21);
  const large = await measuredUpdate(k, box, sim, key, LARGE, 22);
  k.close();
  return { small, large };
}

// The same run in a child whose allocator hands every large block back to
// the system when it is freed (glibc otherwise raises its mmap threshold
// after the first large free and keeps later large blocks in the heap).
function measureWithFixedMmapThreshold() {
  const env = { ...process.env, MALLOC_MMAP_THRESHOLD_: '131072' };
  const out = spawnSync(process.execPath, [__filename, '--child'], { env, encoding: 'utf8', timeout: 120000 });
  try {
    return JSON.parse((out.stdout || '').trim().split('\n').pop());
  } catch {
    return { error: (out.stderr || 'no figures').trim().slice(-400) };
  }
}

if (process.argv.includes('--child')) {
  measureAll()
    .then((figures) => process.stdout.write(JSON.stringify(figures) + '\n'))
    .catch((err) => process.stderr.write(String((err && err.stack) || err) + '\n'))
    .finally(() => process.exit(0));
} else {
  h.run('memory', async () => {
    const { small, large } = await measureAll();
    const maxRSSLifetimeKiB = process.resourceUsage().maxRSS;
    const fixed = measureWithFixedMmapThreshold();

    // What the update holds at once for an image, by its parts: the envelope
    // text (the worker's copy), the plaintext buffer, and either the decoded
    // envelope (while decrypting) or the transfer buffer (image plus one block).
    const plainCapacity = Math.ceil(large.envelopeChars / 4) * 3;
    const heldBytes = large.envelopeChars + plainCapacity + Math.max(plainCapacity, LARGE + 2048);
    return {
      unit: 'KiB',
      small,
      large,
      imageDependentKiB: large.peakAboveBeforeKiB - small.peakAboveBeforeKiB,
      buffersHeldAtOnceKiB: Math.round(heldBytes / 1024),
      maxRSSLifetimeKiB,
      fixedMmapThreshold: fixed.error
        ? fixed
        : {
            smallPeakAboveBeforeKiB: fixed.small.peakAboveBeforeKiB,
            largePeakAboveBeforeKiB: fixed.large.peakAboveBeforeKiB,
            largeResult: fixed.large.result,
          },
    };
  });
}
