#!/usr/bin/env node
// Measures what the Phases view costs the viewer page and how soon it
// follows a filter change: a page rendered by another build (--before:
// without the view, or with an earlier one) against one rendered by this
// build (--after) from the same report, loaded alternately in one headless
// chromium (before, after, before, after, ...), as bench/render_bench.js
// loads a page against its floor.
//
//   node bench/phases_view_bench.js --before BEFORE.html --after AFTER.html [--pairs 7]
//
// Per pair:
// - the first draw (navigation start to the page's first drawing, the
//   page's own firstRenderMs) and the CPU time of all the browser's
//   processes until then, for both pages;
// - on a page with the view: how long after the first draw the view is
//   ready (its figures computed and drawn);
// - for both pages, a change of the Kind filter (all, compute, all,
//   exchange, ...): the time from the change event to the end of the first
//   frame after it (what the other views take), and on a page with the
//   view the time until the view has updated and its frame is out (and
//   the view's own share of that: computing and drawing);
// - the same for search keystrokes (the render_bench words, some of which
//   keep only some compute steps of a phase), timed from the end of the
//   search's debounce;
// - a key zoom on both pages, from the key to the end of the frame that
//   draws it (the view's strip follows the zoom);
// - JS heap plus array buffers once drawn.
// Prints the medians of the times and of the per-pair ratios; asserts
// nothing.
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
// view's update; the same for `count` search keystrokes; then `count` key
// zooms.
function interact(count) {
  const frameOut = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return (async () => {
    const viewer = window.tarnViewer;
    const kind = document.getElementById('kind');
    const search = document.getElementById('search');
    const table = document.getElementById('phases-table');
    const kinds = ['compute', 'all', 'exchange', 'all'];
    const words = ['l', 'la', 'lay', 'laye', 'layer', 'm', 'ma', 'mat', 'e', 'ex'];
    const result = { frame: [], view: [], compute: [], searchFrame: [], searchView: [], searchCompute: [], zoom: [] };
    // Once the frame after a change is out: until the view shows the
    // current filters, drawn in that frame or in a task after it (and then
    // until the frame after that is out).
    const viewShown = async (started, frameMs, into, own) => {
      if (!table) return;
      if (table.dataset.state === 'ready') {
        into.push(frameMs);
      } else {
        while (table.dataset.state !== 'ready') await new Promise((resolve) => setTimeout(resolve, 1));
        await frameOut();
        into.push(performance.now() - started);
      }
      own.push(viewer.phases().lastUpdateMs);
    };
    for (let i = 0; i < count; i++) {
      await frameOut();
      const started = performance.now();
      kind.value = kinds[i % kinds.length];
      kind.dispatchEvent(new Event('change', { bubbles: true }));
      await frameOut();
      result.frame.push(performance.now() - started);
      await viewShown(started, result.frame[i], result.view, result.compute);
    }
    kind.value = 'all';
    kind.dispatchEvent(new Event('change', { bubbles: true }));
    for (let i = 0; i < Math.max(count, words.length); i++) {
      await frameOut();
      const rendersBefore = viewer.renderCount;
      // The keystroke takes effect once the debounce has passed.
      const started = performance.now() + viewer.searchDelayMs;
      search.value = words[i % words.length];
      search.dispatchEvent(new Event('input', { bubbles: true }));
      while (viewer.renderCount === rendersBefore) await new Promise((resolve) => requestAnimationFrame(resolve));
      await frameOut();
      result.searchFrame.push(performance.now() - started);
      await viewShown(started, result.searchFrame[i], result.searchView, result.searchCompute);
    }
    search.value = '';
    search.dispatchEvent(new Event('input', { bubbles: true }));
    viewer.flush();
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
      process.stderr.write(`pair ${i + 1}/${pairs}: first draw ${draws}, view ready ${a.readyAfterDrawMs === null ? '-' : a.readyAfterDrawMs.toFixed(0)} ms later\n`);
    }
  } finally {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  // Per measure: the median over every sample of each side, the largest of
  // the page of this build, and the median of the per-pair ratios.
  const all = (side, name) => runs[side].flatMap((r) => r[name]).filter((v) => v !== null);
  const ms = (value) => (value === null ? '-' : `${value.toFixed(1)} ms`);
  const med = (side, name) => (all(side, name).length > 0 ? median(all(side, name)) : null);
  const ratio = (name) => {
    const ratios = runs.after.map((a, i) => [a[name], runs.before[i][name]].map((v) => (Array.isArray(v) ? (v.length > 0 ? median(v) : null) : v)));
    const paired = ratios.filter(([a, b]) => a !== null && b !== null).map(([a, b]) => a / b);
    return paired.length > 0 ? `${median(paired).toFixed(3)}x` : '-';
  };
  const largest = (name) => (all('after', name).length > 0 ? ms(Math.max(...all('after', name))) : '-');
  const row = (what, name) => [what, ms(med('before', name)), ms(med('after', name)), largest(name), ratio(name)];
  const mib = (side) => `${(Math.max(...all(side, 'memory')) / 1048576).toFixed(0)} MiB`;
  const rows = [
    row('first draw, wall', 'firstDrawMs'),
    ['first draw, browser CPU', '', '', '', ratio('cpuSeconds')],
    row('view ready after the first draw', 'readyAfterDrawMs'),
    row('Kind change, to the end of the next frame (the other views)', 'frame'),
    row('Kind change, until the view has updated and its frame is out', 'view'),
    row("Kind change, the view's own work (figures and drawing)", 'compute'),
    row('search keystroke after the debounce, to the end of its frame', 'searchFrame'),
    row('search keystroke after the debounce, until the view has updated and its frame is out', 'searchView'),
    row("search keystroke, the view's own work", 'searchCompute'),
    row('key zoom', 'zoom'),
    ['JS heap + array buffers, largest', mib('before'), mib('after'), '', ratio('memory')],
  ];
  console.log(`\n${pairs} interleaved pairs\n\n| measure | before (median) | after (median) | after (max) | after / before (median of pairs) |\n|---|---|---|---|---|`);
  for (const line of rows) console.log(`| ${line.join(' | ')} |`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
