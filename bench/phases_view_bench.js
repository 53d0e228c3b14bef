#!/usr/bin/env node
// Measures what the Phases view costs the viewer page: a page rendered by a
// build without the view (--before) against one rendered by this build
// (--after) from the same report, loaded alternately in one headless
// chromium (before, after, before, after, ...), as bench/render_bench.js
// loads a page against its floor.
//
//   node bench/phases_view_bench.js --before BEFORE.html --after AFTER.html [--pairs 7]
//
// Per pair:
// - the first draw (navigation start to the page's first drawing, the
//   page's own firstRenderMs) and the CPU time of all the browser's
//   processes until then, for both pages;
// - on the page with the view: how long after the first draw the view is
//   ready (its figures computed and drawn), and how long that took;
// - for both pages, a change of the Kind filter (all, compute, all,
//   exchange, ...): the time from the change event to the end of the first
//   frame after it (what the other views take), and on the page with the
//   view the time until the view has updated and its frame is out;
//   (and the view's own share of that: computing and drawing);
// - a key zoom on both pages, from the key to the end of the frame that
//   draws it (the view's strip follows the zoom);
// - JS heap plus array buffers once drawn.
// Prints the medians of the per-pair ratios and the medians of the times;
// asserts nothing.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const { launch, browserCpuSeconds, median } = require('./page_measures.js');

const argument = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const before = argument('before');
const after = argument('after');
const pairs = Number(argument('pairs', '7'));
if (!before || !after) {
  console.error('usage: phases_view_bench.js --before BEFORE.html --after AFTER.html [--pairs N]');
  process.exit(2);
}

// In the page: `count` changes of the Kind filter, each timed to the end of
// the next frame and, with the view, to the end of the frame after the
// view's update; then `count` key zooms.
function interact(count) {
  const frameOut = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return (async () => {
    const kind = document.getElementById('kind');
    const table = document.getElementById('phases-table');
    const kinds = ['compute', 'all', 'exchange', 'all'];
    const result = { frame: [], view: [], compute: [], zoom: [] };
    for (let i = 0; i < count; i++) {
      await frameOut();
      const started = performance.now();
      kind.value = kinds[i % kinds.length];
      kind.dispatchEvent(new Event('change', { bubbles: true }));
      await frameOut();
      result.frame.push(performance.now() - started);
      if (table) {
        while (table.dataset.state !== 'ready') await new Promise((resolve) => setTimeout(resolve, 1));
        await frameOut();
        result.view.push(performance.now() - started);
        result.compute.push(window.tarnViewer.phases().lastUpdateMs);
      }
    }
    kind.value = 'all';
    kind.dispatchEvent(new Event('change', { bubbles: true }));
    for (let i = 0; i < count; i++) {
      await frameOut();
      const started = performance.now();
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: i % 2 ? '-' : '+', bubbles: true }));
      await new Promise((resolve) => requestAnimationFrame(resolve));
      result.zoom.push(performance.now() - started);
    }
    return result;
  })();
}

async function measure(context, dir, file) {
  const page = await context.newPage();
  const cpu = browserCpuSeconds(dir);
  await page.goto(pathToFileURL(file).href, { timeout: 0 });
  await page.waitForSelector('body[data-state="ready"]', { timeout: 0 });
  const cpuSeconds = browserCpuSeconds(dir) - cpu;
  const firstDrawMs = await page.evaluate(() => window.tarnViewer.firstRenderMs);
  await page.waitForSelector('#kernel-table[data-state="ready"]', { timeout: 0 });
  let ready = null;
  if (await page.$('#phases-table')) {
    await page.waitForSelector('#phases-table[data-state="ready"]', { timeout: 0 });
    ready = await page.evaluate(() => window.tarnViewer.phases());
  }
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  const times = await page.evaluate(interact, 3);
  await page.close();
  return {
    firstDrawMs,
    cpuSeconds,
    readyAfterDrawMs: ready ? ready.readyMs - firstDrawMs : null,
    memory: heap.usedSize + (heap.backingStorageSize ?? 0),
    ...times,
  };
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-phases-bench-'));
  const context = await launch(dir);
  const runs = { before: [], after: [] };
  try {
    for (let i = 0; i < pairs; i++) {
      runs.before.push(await measure(context, dir, before));
      runs.after.push(await measure(context, dir, after));
      const [b, a] = [runs.before[i], runs.after[i]];
      const draws = `${b.firstDrawMs.toFixed(0)} / ${a.firstDrawMs.toFixed(0)} ms`;
      process.stderr.write(`pair ${i + 1}/${pairs}: first draw ${draws}, view ready ${a.readyAfterDrawMs.toFixed(0)} ms later\n`);
    }
  } finally {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const ratio = (pick) => median(runs.after.map((a, i) => pick(a) / pick(runs.before[i])));
  const all = (side, name) => runs[side].flatMap((r) => r[name]);
  const ms = (value) => `${value.toFixed(1)} ms`;
  const both = (name) => `${ms(median(all('before', name)))} / ${ms(median(all('after', name)))}`;
  const largest = (name) => `max ${ms(Math.max(...all('after', name)))}`;
  const mib = (name) => (Math.max(...all(name, 'memory')) / 1048576).toFixed(0);
  const rows = [
    ['first draw, wall: after / before (median of pairs)', `${ratio((r) => r.firstDrawMs).toFixed(3)}x`, both('firstDrawMs')],
    ['first draw, browser CPU: after / before', `${ratio((r) => r.cpuSeconds).toFixed(3)}x`, ''],
    ['view ready after the first draw (median, max)', ms(median(all('after', 'readyAfterDrawMs'))), largest('readyAfterDrawMs')],
    ['Kind change, frame of the other views: after / before', `${ratio((r) => median(r.frame)).toFixed(3)}x`, both('frame')],
    ['Kind change, until the view has updated (median, max)', ms(median(all('after', 'view'))), largest('view')],
    ["Kind change, the view's own work (figures and drawing; median, max)", ms(median(all('after', 'compute'))), largest('compute')],
    ['key zoom: after / before', `${ratio((r) => median(r.zoom)).toFixed(3)}x`, both('zoom')],
    ['JS heap + array buffers, largest: before / after', '', `${mib('before')} / ${mib('after')} MiB`],
  ];
  console.log(`\n${pairs} interleaved pairs\n\n| measure | ratio or time | before / after |\n|---|---|---|`);
  for (const row of rows) console.log(`| ${row.join(' | ')} |`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
