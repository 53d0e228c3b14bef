// What the benchmarks of the viewer page share: the headless chromium they
// load pages in, the CPU time of its processes, and the median.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { chromium } = require(path.join(__dirname, '..', 'tarn-cli/page/node_modules/playwright-core'));

// Debian's chromium, headless, with its default heap (or a JS heap of
// `heapMiB`), its profile in `profileDir` (which also finds its processes).
function launch(profileDir, heapMiB = null) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...(heapMiB ? [`--js-flags=--max-old-space-size=${heapMiB}`] : [])],
    viewport: { width: 1600, height: 1000 },
  });
}

// CPU seconds (user + sys) of every process of the browser, found by its
// profile directory on the command line.
function browserCpuSeconds(profileDir) {
  const ticks = 100; // USER_HZ on Linux
  let total = 0;
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      if (!cmdline.includes(profileDir)) continue;
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += (Number(fields[11]) + Number(fields[12])) / ticks;
    } catch {
      // The process ended between listing and reading.
    }
  }
  return total;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

module.exports = { launch, browserCpuSeconds, median };
