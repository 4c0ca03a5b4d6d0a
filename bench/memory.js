'use strict';
// Peak resident size during a firmware update of the largest image the
// transfer accepts (256 blocks: 524287 bytes), next to the same measure for
// a small update, so that the part that grows with the image stands apart.
//
// The resident size is sampled every half millisecond from a thread of its
// own (lib/rss_sampler.js) while each update runs. The box has zero latency
// and no flash delay: memory does not depend on timing, and the run stays
// short. The box's request log lives in this process too, so it is emptied
// while the update runs.

const { spawnSync } = require('node:child_process');
const v8 = require('node:v8');
const vm = require('node:vm');
const h = require('./lib/harness');
const { startSampler } = require('./lib/rss_sampler');

const LARGE = 524287;
const SMALL = 2048;

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

async function measuredUpdate(k, box, sim, key, size, version) {
  const image = sim.image({ version, size });
  const envelope = sim.seal(key, image);
  gc();
  const sampler = await startSampler();
  const rssBefore = h.procStatus('VmRSS');
  const logCleaner = setInterval(() => box.clearRequests(), 20);
  const code = await h.updateBox(k, [envelope, image.length, version, null, 0, 0]);
  clearInterval(logCleaner);
  box.clearRequests();
  const { peak, samples } = await sampler.stop();
  const rssAfter = h.procStatus('VmRSS');
  return {
    result: code,
    versionAfter: box.state().firmwareVersion,
    imageBytes: size,
    envelopeChars: envelope.length,
    rssBeforeKiB: rssBefore,
    peakKiB: peak,
    peakAboveBeforeKiB: peak - rssBefore,
    // Freed blocks the allocator keeps for reuse instead of handing back.
    rssAfterAboveBeforeKiB: rssAfter - rssBefore,
    samples,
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
// the system when it is freed. glibc otherwise raises its mmap threshold
// after the first large free and serves later large blocks from its heaps,
// where freed memory stays resident for reuse.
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

    // What the update holds at once for an image while it decrypts: the
    // worker's copy of the envelope text, the plaintext buffer and the decode
    // buffer, both sized by the envelope operations' estimate (8/3 of the
    // text's length, where decoding yields at most 3/4 of it).
    const estimate = 4 * Math.floor((2 * large.envelopeChars) / 3);
    const heldBytes = large.envelopeChars + 2 * estimate;
    const heldBytesAtDecodeSize = large.envelopeChars + 2 * 3 * Math.ceil(large.envelopeChars / 4);
    return {
      unit: 'KiB',
      small,
      large,
      imageDependentKiB: large.peakAboveBeforeKiB - small.peakAboveBeforeKiB,
      buffersHeldWhileDecryptingKiB: Math.round(heldBytes / 1024),
      sameWithDecodeSizedBuffersKiB: Math.round(heldBytesAtDecodeSize / 1024),
      maxRSSLifetimeKiB,
      fixedMmapThreshold: fixed.error
        ? fixed
        : {
            smallPeakAboveBeforeKiB: fixed.small.peakAboveBeforeKiB,
            largePeakAboveBeforeKiB: fixed.large.peakAboveBeforeKiB,
            largeRssAfterAboveBeforeKiB: fixed.large.rssAfterAboveBeforeKiB,
            largeResult: fixed.large.result,
          },
    };
  });
}
