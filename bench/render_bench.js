#!/usr/bin/env node
// Measures profile-render and the viewer page on large reports.
//
//   node bench/render_bench.js --cli BUILD/tarn-cli/tarn-cli \
//        --fixtures BUILD/tools/profile-fixtures/tarn_profile_fixtures \
//        [--samples 100000,1000000] [--tiles 1472] [--runs 3] [--json FILE]
//
// For each sample count: writes a report (tiles share one plan of compute,
// exchange and synchronisation steps), times `profile-render` and
// `profile-query` on it (best of --runs), reports the HTML size and what it
// carries beyond the template per sample, then opens the page in headless
// chromium and reports the time to the first complete render, the JS heap
// in use, and the time of one zoom render step (median of zooming in and
// out with the keys). Finally compares the render step across sizes.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const repo = path.resolve(__dirname, '..');
const { chromium } = require(path.join(repo, 'tarn-cli/page/node_modules/playwright-core'));

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const cli = option('cli');
const fixtures = option('fixtures');
const sampleCounts = option('samples', '100000,1000000').split(',').map(Number);
const tiles = Number(option('tiles', '1472'));
const runs = Number(option('runs', '3'));
const jsonOut = option('json');
if (!cli || !fixtures) {
  console.error('usage: render_bench.js --cli PATH --fixtures PATH [--samples N,M] [--tiles T] [--runs R] [--json FILE]');
  process.exit(2);
}

function timed(program, args) {
  let best = Infinity;
  let ok = true;
  for (let r = 0; r < runs; r++) {
    const started = process.hrtime.bigint();
    const result = childProcess.spawnSync(program, args, { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, NO_COLOR: '1' } });
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    if (result.status !== 0) {
      ok = false;
      break;
    }
    best = Math.min(best, seconds);
  }
  return ok ? best : null;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (seconds) => (seconds === null ? 'n/a' : `${(seconds * 1000).toFixed(1)} ms`);

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-render-bench-'));
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-render-chromium-'));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1600, height: 1000 },
  });
  const results = [];
  try {
    let templateSize = null;
    {
      const empty = path.join(work, 'empty.tprof');
      childProcess.execFileSync(fixtures, ['--bench', empty, '0', '1']);
      childProcess.execFileSync(cli, ['profile-render', empty, '-o', path.join(work, 'empty.html')], { env: { ...process.env, NO_COLOR: '1' } });
      templateSize = fs.statSync(path.join(work, 'empty.html')).size;
    }
    for (const samples of sampleCounts) {
      const report = path.join(work, `bench-${samples}.tprof`);
      const html = path.join(work, `bench-${samples}.html`);
      childProcess.execFileSync(fixtures, ['--bench', report, String(samples), String(tiles)]);
      const render = timed(cli, ['profile-render', report, '-o', html]);
      const query = timed(cli, ['profile-query', report]);
      const htmlSize = fs.statSync(html).size;

      const page = await context.newPage();
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable');
      await page.goto(pathToFileURL(html).href, { timeout: 600000 });
      await page.waitForSelector('body[data-state]', { timeout: 600000 });
      const state = await page.evaluate(() => document.body.dataset.state);
      if (state !== 'ready') throw new Error(`page for ${samples} samples did not load: ${await page.textContent('#notice')}`);
      const { firstRenderMs: firstRender, scriptStartMs, decodeMs } = await page.evaluate(() => window.tarnViewer);
      const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
      const steps = [];
      for (const key of ['+', '+', '+', '-', '-', '-', '+', '-']) {
        await page.keyboard.press(key);
        steps.push(await page.evaluate(() => window.tarnViewer.lastRenderMs));
      }
      await page.close();

      const result = {
        samples,
        tiles,
        htmlBytes: htmlSize,
        templateBytes: templateSize,
        documentBytesPerSample: (htmlSize - templateSize) / Math.max(1, samples),
        renderSeconds: render,
        querySeconds: query,
        renderToQuery: render !== null && query !== null ? render / query : null,
        firstRenderMs: firstRender,
        documentParsedMs: scriptStartMs,
        decodeMs,
        jsHeapUsedBytes: metrics.JSHeapUsedSize,
        zoomStepMs: median(steps),
      };
      results.push(result);
      console.log(
        `samples=${samples} tiles=${tiles} html=${(htmlSize / 1048576).toFixed(2)} MiB ` +
          `(${result.documentBytesPerSample.toFixed(1)} B/sample beyond the ${templateSize} B template) ` +
          `render=${ms(render)} query=${ms(query)} render/query=${result.renderToQuery === null ? 'n/a' : result.renderToQuery.toFixed(2)} ` +
          `firstRender=${firstRender.toFixed(0)} ms (document parsed ${scriptStartMs.toFixed(0)}, decoded in ${decodeMs.toFixed(0)}) heap=${(metrics.JSHeapUsedSize / 1048576).toFixed(1)} MiB ` +
          `zoomStep=${result.zoomStepMs.toFixed(1)} ms`,
      );
    }
    if (results.length >= 2) {
      const small = results[0];
      const large = results[results.length - 1];
      console.log(
        `zoom step ${large.samples}/${small.samples} samples: ${(large.zoomStepMs / small.zoomStepMs).toFixed(2)}x ` +
          `for ${(large.samples / small.samples).toFixed(0)}x the samples`,
      );
    }
    if (jsonOut) fs.writeFileSync(jsonOut, `${JSON.stringify(results, null, 2)}\n`);
  } finally {
    await context.close();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(profileDir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
