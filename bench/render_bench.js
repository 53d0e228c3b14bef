#!/usr/bin/env node
// Measures profile-render and the viewer page on large reports, each against
// its floor, interleaved (floor, page, floor, page, ...) so that the load of
// a shared machine hits both alike.
//
//   node bench/render_bench.js --cli BUILD/tarn-cli/tarn-cli \
//        --fixtures BUILD/tools/profile-fixtures/tarn_profile_fixtures \
//        [--samples 1000000,10000000] [--tiles 1472] [--pairs 7] \
//        [--layouts fixture,simple] [--baseline-cli OTHER/tarn-cli] [--heap MB] \
//        [--data /work/data] [--json FILE] [--skip-commands]
//
// For each layout and sample count (reports are written once into --data
// and reused): the fixture layout is the rich report of many distinct steps
// (tarn_profile_fixtures --bench), the simple one repeats 48 steps on every
// tile (--bench-simple). The browser runs with its default heap unless
// --heap gives the JS heap's size in MiB.
// - profile-render against profile-query on the same report, by wall time
//   and CPU time (user + sys), and the largest peak resident memory of
//   profile-render against the report's size (/usr/bin/time -v);
// - the page's first complete draw against the floor of loading the same
//   document: a page holding only the document text in non-executed blocks
//   as large as the page's, then JSON.parse of each (a document of several
//   blocks is cut where the page's is, each cut closed and reopened so that
//   every block parses on its own); by wall time (navigation start to
//   drawn, resp. parsed) and by the CPU time of all the browser's
//   processes;
// - interactions on the page, each the time from the input event to the end
//   of the frame that drew it (median of --pairs * 3): Shift+wheel zoom,
//   key zoom, a search keystroke after its debounce, a flame click, a time
//   selection and the tile-origins toggle (also until the kernel table,
//   which follows in a later task, is drawn again);
// - JS heap plus array buffers once the page is drawn.
// With --baseline-cli, the page rendered by that build is loaded in every
// pair too (floor, baseline page, page), and each measure of the page gets
// the median of its per-pair ratios to the baseline's.
// Prints one table per sample count; the benchmark asserts nothing.
// TARN_BENCH_TRACE=1 prints each page load and interaction kind as it starts.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const { launch, browserCpuSeconds, median } = require('./page_measures.js');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const cli = option('cli');
const fixtures = option('fixtures');
const sampleCounts = option('samples', '1000000,10000000').split(',').map(Number);
const layouts = option('layouts', 'fixture,simple').split(',');
const heapMiB = option('heap');
const tiles = Number(option('tiles', '1472'));
const pairs = Number(option('pairs', '7'));
const dataDir = option('data', '/work/data');
const jsonOut = option('json');
const baselineCli = option('baseline-cli');
const FIXTURE_MODES = { fixture: '--bench', simple: '--bench-simple' };
if (layouts.some((layout) => !FIXTURE_MODES[layout])) {
  console.error(`unknown layout in --layouts ${layouts.join(',')}: fixture and simple are known`);
  process.exit(2);
}
const skipCommands = process.argv.includes('--skip-commands');
if (!cli || !fixtures) {
  console.error('usage: render_bench.js --cli PATH --fixtures PATH [--samples N,M] [--tiles T] [--pairs P] [--layouts fixture,simple] [--baseline-cli PATH] [--heap MB] [--data DIR] [--json FILE] [--skip-commands]');
  process.exit(2);
}

const minimum = (values) => Math.min(...values);
const MiB = 1048576;

// ------------------------------------------------------------ the commands

// One run under /usr/bin/time -v: wall, user + sys seconds, peak RSS bytes.
function timedRun(args, program = cli) {
  const result = childProcess.spawnSync('/usr/bin/time', ['-v', program, ...args], {
    encoding: 'utf8',
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, NO_COLOR: '1' },
  });
  if (result.status !== 0) throw new Error(`tarn-cli ${args.join(' ')} failed:\n${result.stderr}`);
  const field = (name) => {
    const match = new RegExp(`${name}: (.*)`).exec(result.stderr);
    if (!match) throw new Error(`no "${name}" in the output of time -v`);
    return match[1].trim();
  };
  const wallParts = field('Elapsed \\(wall clock\\) time \\(h:mm:ss or m:ss\\)').split(':').map(Number);
  const wall = wallParts.reduce((total, part) => total * 60 + part, 0);
  return {
    wall,
    cpu: Number(field('User time \\(seconds\\)')) + Number(field('System time \\(seconds\\)')),
    peak: Number(field('Maximum resident set size \\(kbytes\\)')) * 1024,
  };
}

function measureCommands(report, html) {
  const wallRatios = [];
  const cpuRatios = [];
  const renders = [];
  const queries = [];
  for (let i = 0; i < pairs; i++) {
    const query = timedRun(['profile-query', report]);
    const render = timedRun(['profile-render', report, '-o', html]);
    queries.push(query);
    renders.push(render);
    wallRatios.push(render.wall / query.wall);
    cpuRatios.push(render.cpu / query.cpu);
  }
  const reportBytes = fs.statSync(report).size;
  const peak = Math.max(...renders.map((r) => r.peak));
  return {
    renderWallMedian: median(renders.map((r) => r.wall)),
    queryWallMedian: median(queries.map((r) => r.wall)),
    wallRatioMedian: median(wallRatios),
    wallRatioMinimum: minimum(wallRatios),
    cpuRatioMedian: median(cpuRatios),
    cpuRatioMinimum: minimum(cpuRatios),
    renderPeakBytes: peak,
    queryPeakBytes: Math.max(...queries.map((r) => r.peak)),
    reportBytes,
    peakToReport: peak / reportBytes,
  };
}

// ------------------------------------------------------------ the browser

// The byte ranges of the texts of the page's data blocks, in order.
function dataBlocks(bytes) {
  const blocks = [];
  let at = 0;
  for (let n = 1; ; n++) {
    const id = n === 1 ? 'profile-data' : `profile-data-${n}`;
    const open = bytes.indexOf(`<script type="application/x-tarn-profile" id="${id}">`, at, 'latin1');
    if (open < 0) break;
    const start = bytes.indexOf('>', open) + 1;
    const end = bytes.indexOf('</script>', start, 'latin1');
    blocks.push({ start, end });
    at = end;
  }
  return blocks;
}

// The containers ("{" or "[") open after bytes[from, to) of JSON text, given
// those open before it.
function openAfter(bytes, from, to, open) {
  const stack = [...open];
  let inString = false;
  let escaped = false;
  for (let i = from; i < to; i++) {
    const c = bytes[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c === 0x5c) escaped = true;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x7b || c === 0x5b) stack.push(c === 0x7b ? '{' : '[');
    else if (c === 0x7d || c === 0x5d) stack.pop();
  }
  return stack;
}

// The floor: the same document text in blocks the browser does not run,
// each parsed with JSON.parse once the page has loaded. A block of a page of
// several is made a JSON text of its own: the containers open at its start
// reopened before it (with a value before a leading comma), those open at
// its end closed after it. Written piece by piece: the page may be longer
// than a string can be.
function writeFloorPage(html, floor) {
  const bytes = fs.readFileSync(html);
  const blocks = dataBlocks(bytes);
  const out = fs.openSync(floor, 'w');
  const write = (piece) => fs.writeSync(out, typeof piece === 'string' ? Buffer.from(piece, 'latin1') : piece);
  write('<!doctype html><html><head><meta charset="utf-8"><title>floor</title></head><body>');
  const opening = Buffer.from('const DATA = ');
  let open = [];
  blocks.forEach(({ start, end }, k) => {
    const from = k === 0 ? bytes.indexOf(opening, start) + opening.length : start;
    const to = k === blocks.length - 1 ? bytes.lastIndexOf(';', end) : end;
    const reopen = open.map((c) => (c === '{' ? '{"k":' : '[')).join('') + (bytes[from] === 0x2c ? '0' : '');
    open = openAfter(bytes, from, to, open);
    const close = [...open].reverse().map((c) => (c === '{' ? '}' : ']')).join('');
    write(`<script type="application/json" class="data">${reopen}`);
    write(bytes.subarray(from, to));
    write(`${close}</script>`);
  });
  write(
    '<script>const docs = [...document.querySelectorAll("script.data")].map((block) => JSON.parse(block.textContent));' +
      'window.floorMs = performance.now(); window.floorSamples = docs[0].sampleCount; window.floorBlocks = docs.length;' +
      'document.body.dataset.state = "ready";</script></body></html>',
  );
  fs.closeSync(out);
  return blocks.length;
}

async function load(context, profileDir, file) {
  const page = await context.newPage();
  if (process.env.TARN_BENCH_TRACE) process.stderr.write(`  loading ${file}\n`);
  const cpuBefore = browserCpuSeconds(profileDir);
  await page.goto(pathToFileURL(file).href, { timeout: 0 });
  await page.waitForSelector('body[data-state]', { state: 'attached', timeout: 0 });
  const state = await page.evaluate(() => document.body.dataset.state);
  if (state !== 'ready') throw new Error(`${file} did not load: ${await page.textContent('#notice')}`);
  const wallMs = await page.evaluate(() => (window.tarnViewer ? window.tarnViewer.firstRenderMs : window.floorMs));
  return { page, wallMs, cpuSeconds: browserCpuSeconds(profileDir) - cpuBefore };
}

// Runs in the page: times `count` interactions of one kind, each from its
// input event to the end of the frame that drew it.
async function interactions(page, kind, count) {
  return page.evaluate(
    async ([kind, count]) => {
      const viewer = window.tarnViewer;
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const settle = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const timeline = document.getElementById('timeline');
      const flame = document.getElementById('flame');
      const search = document.getElementById('search');
      const origins = document.getElementById('origins');
      const table = document.getElementById('kernel-table');
      const times = [];
      const words = ['l', 'la', 'lay', 'laye', 'layer', 'm', 'ma', 'mat', 'e', 'ex'];
      for (let i = 0; i < count; i++) {
        await settle();
        while (table.dataset.state !== 'ready') await settle();
        const rect = timeline.getBoundingClientRect();
        const at = { clientX: rect.left + 100 + ((i * 97) % Math.max(1, rect.width - 200)), clientY: rect.top + 2, bubbles: true, cancelable: true };
        const started = performance.now();
        const rendersBefore = viewer.renderCount;
        if (kind === 'wheel') {
          timeline.dispatchEvent(new WheelEvent('wheel', { ...at, deltaY: i % 2 ? 100 : -100, shiftKey: true }));
          await frame();
        } else if (kind === 'key') {
          document.body.dispatchEvent(new KeyboardEvent('keydown', { key: i % 2 ? '-' : '+', bubbles: true, cancelable: true }));
          await frame();
        } else if (kind === 'search') {
          search.value = words[i % words.length];
          search.dispatchEvent(new Event('input', { bubbles: true }));
          while (viewer.renderCount === rendersBefore) await frame();
        } else if (kind === 'flame') {
          // Focus a node of the second row, then go back up with a right click.
          const nodes = viewer.flameNodes();
          const frect = flame.getBoundingClientRect();
          const node = i % 2 ? nodes[0] : nodes.find((n) => n.depth === 1);
          const point = { clientX: frect.left + node.x + node.width / 2, clientY: frect.top + 18 + node.depth * 24 + 10, bubbles: true, cancelable: true };
          flame.dispatchEvent(new MouseEvent(i % 2 ? 'contextmenu' : 'click', { ...point, button: i % 2 ? 2 : 0 }));
          await frame();
        } else if (kind === 'select') {
          timeline.dispatchEvent(new MouseEvent('click', { ...at, button: 0 }));
          await frame();
        } else if (kind === 'origins' || kind === 'originsTable') {
          origins.value = origins.value === 'aligned' ? 'shared' : 'aligned';
          origins.dispatchEvent(new Event('change', { bubbles: true }));
          await frame();
          while (kind === 'originsTable' && table.dataset.state !== 'ready') await frame();
        }
        let elapsed = performance.now() - started;
        if (kind === 'search') elapsed -= viewer.searchDelayMs;
        times.push(elapsed);
      }
      if (kind === 'search') {
        search.value = '';
        search.dispatchEvent(new Event('input', { bubbles: true }));
        viewer.flush();
      }
      // Back to the shared clock once the table has caught up, so that the
      // next kind starts from a settled page.
      while (table.dataset.state !== 'ready') await settle();
      if (origins.value !== 'shared') {
        origins.value = 'shared';
        origins.dispatchEvent(new Event('change', { bubbles: true }));
      }
      while (table.dataset.state !== 'ready') await settle();
      return times;
    },
    [kind, count],
  );
}

// JS heap in use plus the array buffers' backing stores, by the CDP.
async function memory(context, page) {
  const cdp = await context.newCDPSession(page);
  // Twice: the backing stores of buffers freed by the first collection are
  // released only later, and would count or not by chance.
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const usage = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return { heap: usage.usedSize, buffers: usage.backingStorageSize ?? 0, embedder: usage.embedderHeapUsedSize ?? 0 };
}

const KINDS = ['wheel', 'key', 'search', 'flame', 'select', 'origins', 'originsTable'];

// Loads one page of a pair, measures it (memory, then every interaction
// three times) and closes it; adds what it measured to `into`.
async function measureOnePair(context, profileDir, html, base, samples, into) {
  const drawn = await load(context, profileDir, html);
  into.draws.push(drawn);
  into.wallRatios.push(drawn.wallMs / base.wallMs);
  into.cpuRatios.push(drawn.cpuSeconds / base.cpuSeconds);
  // The kernel table fills in after the first draw; interactions wait
  // for it, as a person would not notice.
  await drawn.page.waitForSelector('#kernel-table[data-state="ready"]', { timeout: 0 });
  if (process.env.TARN_BENCH_TRACE) process.stderr.write(`  ${samples}: memory\n`);
  const mem = await memory(context, drawn.page);
  if (!into.memory || mem.heap + mem.buffers > into.memory.heap + into.memory.buffers) into.memory = mem;
  const pair = {};
  for (const kind of KINDS) {
    if (process.env.TARN_BENCH_TRACE) process.stderr.write(`  ${samples}: ${kind}\n`);
    const times = await interactions(drawn.page, kind, 3);
    into.times[kind].push(...times);
    pair[kind] = median(times);
  }
  into.pairs.push({ wallMs: drawn.wallMs, memory: mem.heap + mem.buffers, ...pair });
  await drawn.page.close();
  return drawn;
}

function pageSummary(into) {
  return {
    drawWallMedianMs: median(into.draws.map((d) => d.wallMs)),
    wallRatioMedian: median(into.wallRatios),
    wallRatioMinimum: minimum(into.wallRatios),
    cpuRatioMedian: median(into.cpuRatios),
    cpuRatioMinimum: minimum(into.cpuRatios),
    interactionMedianMs: Object.fromEntries(Object.entries(into.times).map(([kind, list]) => [kind, median(list)])),
    interactionMaximumMs: Object.fromEntries(Object.entries(into.times).map(([kind, list]) => [kind, Math.max(...list)])),
    memory: into.memory,
  };
}

// Per measure, the median over the pairs of the page's value divided by the
// baseline page's in the same pair.
function pairedRatios(page, baseline) {
  const measures = ['wallMs', 'memory', ...KINDS];
  return Object.fromEntries(measures.map((m) => [m, median(page.pairs.map((p, i) => p[m] / baseline.pairs[i][m]))]));
}

async function measurePage(html, floor, samples, baselineHtml = null) {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-render-chromium-'));
  const context = await launch(profileDir, heapMiB);
  const floors = [];
  const fresh = () => ({ draws: [], wallRatios: [], cpuRatios: [], pairs: [], memory: null, times: Object.fromEntries(KINDS.map((k) => [k, []])) });
  const measured = fresh();
  const baseline = baselineHtml ? fresh() : null;
  try {
    for (let i = 0; i < pairs; i++) {
      const base = await load(context, profileDir, floor);
      await base.page.close();
      floors.push(base);
      // The baseline first in every other pair, so neither side always
      // comes right after the floor.
      let before = null;
      if (baseline && i % 2 === 0) before = await measureOnePair(context, profileDir, baselineHtml, base, samples, baseline);
      const drawn = await measureOnePair(context, profileDir, html, base, samples, measured);
      if (baseline && i % 2 === 1) before = await measureOnePair(context, profileDir, baselineHtml, base, samples, baseline);
      process.stderr.write(`  ${samples}: pair ${i + 1}/${pairs} floor ${base.wallMs.toFixed(0)} ms` +
        `${before ? ` baseline ${before.wallMs.toFixed(0)} ms` : ''} page ${drawn.wallMs.toFixed(0)} ms\n`);
    }
  } finally {
    await context.close();
    fs.rmSync(profileDir, { recursive: true, force: true });
  }
  return {
    floorWallMedianMs: median(floors.map((f) => f.wallMs)),
    ...pageSummary(measured),
    baseline: baseline ? { ...pageSummary(baseline), ratios: pairedRatios(measured, baseline) } : null,
  };
}

// ------------------------------------------------------------------ table

function printTable(title, samples, htmlBytes, commands, page) {
  const rows = [];
  const baseline = page.baseline;
  // With a baseline: its value and the median of the per-pair ratios.
  const row = (what, value, target, before = '', ratio = null) =>
    rows.push(baseline ? `| ${what} | ${value} | ${before} | ${ratio === null ? '' : `${ratio.toFixed(2)}x`} | ${target} |` : `| ${what} | ${value} | ${target} |`);
  const ratio = (median, min) => `${median.toFixed(2)}x (min ${min.toFixed(2)}x)`;
  row('HTML size', `${(htmlBytes / MiB).toFixed(1)} MiB`, '');
  if (commands) {
    row('profile-render / profile-query, wall', `${ratio(commands.wallRatioMedian, commands.wallRatioMinimum)}; ${commands.renderWallMedian.toFixed(2)} s vs ${commands.queryWallMedian.toFixed(2)} s`, '<= 2x');
    row('profile-render / profile-query, CPU', ratio(commands.cpuRatioMedian, commands.cpuRatioMinimum), '');
    row('profile-render peak RSS / report size', `${commands.peakToReport.toFixed(2)}x (${(commands.renderPeakBytes / MiB).toFixed(0)} MiB for ${(commands.reportBytes / MiB).toFixed(0)} MiB; profile-query ${(commands.queryPeakBytes / MiB).toFixed(0)} MiB)`, '<= 0.5x');
  }
  const drawText = (p) => `${ratio(p.wallRatioMedian, p.wallRatioMinimum)}; ${(p.drawWallMedianMs / 1000).toFixed(2)} s vs ${(page.floorWallMedianMs / 1000).toFixed(2)} s`;
  row('first complete draw / floor, wall', drawText(page), '<= 1.3x', baseline ? drawText(baseline) : '', baseline ? baseline.ratios.wallMs : null);
  row('first complete draw / floor, browser CPU', ratio(page.cpuRatioMedian, page.cpuRatioMinimum), '', baseline ? ratio(baseline.cpuRatioMedian, baseline.cpuRatioMinimum) : '');
  const limit = samples >= 30000000 ? 300 : samples >= 10000000 ? 100 : 50;
  const names = {
    wheel: 'Shift+wheel zoom',
    key: 'key zoom',
    search: 'search keystroke after debounce',
    flame: 'flame click',
    select: 'time selection',
    origins: 'tile-origins toggle',
    originsTable: 'tile-origins toggle to the kernel table drawn',
  };
  const targets = { origins: samples >= 10000000 && samples < 30000000 ? '<= 500 ms' : '' , originsTable: '' };
  const timeText = (p, kind) => `${p.interactionMedianMs[kind].toFixed(1)} ms (${p.interactionMaximumMs[kind].toFixed(1)} ms)`;
  for (const [kind, name] of Object.entries(names)) {
    row(`${name}, median (max)`, timeText(page, kind), targets[kind] ?? `<= ${limit} ms`, baseline ? timeText(baseline, kind) : '', baseline ? baseline.ratios[kind] : null);
  }
  const memText = (mem) => `${((mem.heap + mem.buffers) / MiB).toFixed(0)} MiB (heap ${(mem.heap / MiB).toFixed(0)}, buffers ${(mem.buffers / MiB).toFixed(0)})`;
  row('JS heap + array buffers after drawing', memText(page.memory), samples >= 10000000 ? '<= 1.5 GB' : '', baseline ? memText(baseline.memory) : '', baseline ? baseline.ratios.memory : null);
  console.log(`\n${title}, ${tiles} tiles, ${pairs} interleaved pairs\n`);
  if (baseline) console.log('| measure | result | baseline | result / baseline, median of pairs | target |\n|---|---|---|---|---|');
  else console.log('| measure | result | target |\n|---|---|---|');
  console.log(rows.join('\n'));
}

async function main() {
  fs.mkdirSync(dataDir, { recursive: true });
  const results = [];
  for (const layout of layouts) {
    for (const samples of sampleCounts) {
      const name = `viewer-bench-${layout === 'fixture' ? '' : `${layout}-`}${samples}-${tiles}`;
      const report = path.join(dataDir, `${name}.tprof`);
      const html = path.join(dataDir, `${name}.html`);
      const floor = path.join(dataDir, `${name}-floor.html`);
      const baselineHtml = baselineCli ? path.join(dataDir, `${name}-baseline.html`) : null;
      if (!fs.existsSync(report)) childProcess.execFileSync(fixtures, [FIXTURE_MODES[layout], report, String(samples), String(tiles)]);
      const commands = skipCommands ? null : measureCommands(report, html);
      if (skipCommands) timedRun(['profile-render', report, '-o', html]);
      if (baselineHtml) timedRun(['profile-render', report, '-o', baselineHtml], baselineCli);
      const blocks = writeFloorPage(html, floor);
      const page = await measurePage(html, floor, samples, baselineHtml);
      const htmlBytes = fs.statSync(html).size;
      printTable(`${samples} samples, ${layout} layout, ${blocks} data ${blocks === 1 ? 'block' : 'blocks'}`, samples, htmlBytes, commands, page);
      results.push({ layout, samples, tiles, pairs, blocks, htmlBytes, commands, page });
      fs.rmSync(floor, { force: true });
      if (baselineHtml) fs.rmSync(baselineHtml, { force: true });
    }
  }
  if (jsonOut) fs.writeFileSync(jsonOut, `${JSON.stringify(results, null, 2)}\n`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
