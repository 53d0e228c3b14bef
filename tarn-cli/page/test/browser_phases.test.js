// The Phases view in a real browser (harness in browser_harness.js): its
// figures against profile-phases on the same report, its rows and band
// colours, and what a click or Enter on a phase does to the other views.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, cli, browser, pages, run, useBrowser, open, assertQuiet, viewer, canvasPoint, pixel, rgbOf } = require('./browser_harness.js');
const { makeDocument } = require('./fixture.js');

useBrowser();

async function phases(page) {
  await page.waitForSelector('#phases-table[data-state="ready"]');
  return viewer(page, 'phases()');
}

async function rows(page) {
  await phases(page);
  return page.$$eval('#phases-table tbody tr', (list) => list.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

test('the figures are those of profile-phases --json for the same report, unfiltered and filtered', async () => {
  // The benchmark's layout on a small scale: 24 tiles whose counters start
  // just below the wrap and pass it, durations that jitter, so that means
  // are fractions and critical tiles differ from phase to phase.
  const report = path.join(browser.work, 'phases-bench.tprof');
  const html = path.join(browser.work, 'phases-bench.html');
  run(process.env.TARN_PROFILE_FIXTURES, ['--bench', report, '24000', '24']);
  run(cli, ['profile-render', report, '-o', html]);
  // The document, without the log line that follows it.
  const command = (...filters) => {
    const out = run(cli, ['profile-phases', report, '--json', '--limit', '0', ...filters]);
    return JSON.parse(out.slice(0, out.indexOf('\n}\n') + 2));
  };

  const { page, seen } = await open(html);
  const expected = command();
  assert.ok(expected.phases.length > 40 && expected.summary.balanceSavingCycles > 0);
  assert.ok(new Set(expected.phases.map((p) => p.criticalTile)).size > 5, 'critical tiles differ');
  const shown = await phases(page);
  assert.deepEqual(shown.phases, expected.phases, 'every phase, in saving order');
  assert.deepEqual(shown.summary, expected.summary);

  // The page's kind filter and search against the command's --kind and
  // --operation-contains (the report's operations are lower case, and it
  // has no inactive compute, where the two would differ): a kind keeps
  // every step of that kind, the search only some of a phase's compute.
  await page.selectOption('#kind', 'compute');
  const computeOnly = await phases(page);
  const expectedCompute = command('--kind', 'compute');
  assert.ok(expectedCompute.phases.length > 0 && expectedCompute.phases.length < expected.phases.length);
  assert.deepEqual(computeOnly.phases, expectedCompute.phases);
  assert.deepEqual(computeOnly.summary, expectedCompute.summary);
  await page.fill('#search', 'matmul');
  await page.locator('#search').blur();
  const filtered = await phases(page);
  const expectedFiltered = command('--kind', 'compute', '--operation-contains', 'matmul');
  assert.ok(expectedFiltered.phases.length > 0 && expectedFiltered.phases.length < expected.phases.length);
  assert.deepEqual(filtered.phases, expectedFiltered.phases);
  assert.deepEqual(filtered.summary, expectedFiltered.summary);
  assertQuiet(seen);
  await page.close();
});

// Eight tiles, phases whose imbalance is known by construction:
//   0/0 compute, balanced             [0, 1000)
//   1/0 exchange, no compute          [1000, 1300 + 10 t)
//   2/0 compute, tile 5 twice as long [1500, 2500 or 3500)
//   3/0 compute, tile 6 eight times   [3600, 4100 or 7600)
//   4/0 compute, tile 3 a fifth more  [7700, 8700 or 8900)
// Tile 0 starts 100 cycles late, so aligning first samples moves it.
function phasesPage() {
  const tiles = [];
  for (let t = 0; t < 8; t++) {
    const late = t === 0 ? 100 : 0;
    const at = (offset) => offset + late;
    tiles.push({
      physicalTile: t,
      samples: [
        { operation: 'l0/mm', kernel: 'mm', phase: 0, offset: at(0), duration: 1000 },
        { operation: 'l1/x', kind: 'exchange', phase: 1, offset: at(1000), duration: 300 + 10 * t },
        { operation: 'l2/mm', kernel: 'mm', phase: 2, offset: at(1500), duration: t === 5 ? 2000 : 1000 },
        { operation: 'l3/big', kernel: t === 6 ? 'big' : 'small', phase: 3, offset: at(3600), duration: t === 6 ? 4000 : 500 },
        { operation: 'l4/mild', kernel: 'mild', phase: 4, offset: at(7700), duration: t === 3 ? 1200 : 1000 },
      ],
    });
  }
  const html = fs.readFileSync(pages.basic, 'utf8');
  const opening = 'const DATA = ';
  const start = html.indexOf(opening) + opening.length;
  const end = html.indexOf(';\n</script>', start);
  const file = path.join(browser.work, 'phases.html');
  fs.writeFileSync(file, html.slice(0, start) + JSON.stringify(makeDocument(tiles)) + html.slice(end));
  return file;
}

test('rows by saving, bands coloured by imbalance; a click zooms to the phase, focuses it and marks its critical tile', async () => {
  const { page, seen } = await open(phasesPage());
  assert.deepEqual(await rows(page), [
    ['3/0', '2.67 \u00b5s', '6', '4.27', '2.04 \u00b5s', 'big'],
    ['2/0', '1.33 \u00b5s', '5', '1.78', '583 ns', 'mm'],
    ['4/0', '800 ns', '3', '1.17', '117 ns', 'mild'],
    ['0/0', '733 ns', '0', '1.00', '0 ns', 'mm'],
    ['1/0', '267 ns', '0', 'n/a', '0 ns', ''],
  ]);
  assert.equal(
    await page.textContent('#phases-summary'),
    '5 phases; balancing their compute would save about 2.74 \u00b5s (46.21% of the run), half of it in 1 phase',
  );

  // Each band in its class's colour: the more imbalance, the darker.
  const { bands } = await phases(page);
  const colourOf = async (key) => {
    const band = bands.find((b) => `${b.phase}/${b.epoch}` === key);
    return pixel(page, 'phases-strip', band.x + Math.floor(band.w / 2), band.y + Math.floor(band.h / 2));
  };
  const byImbalance = ['1/0', '0/0', '4/0', '2/0', '3/0'];
  const expected = ['#ffffff', '#dadaeb', '#bcbddc', '#756bb1', '#54278f'];
  const seenColours = [];
  for (const [k, key] of byImbalance.entries()) {
    seenColours.push(await colourOf(key));
    assert.deepEqual(seenColours[k], await rgbOf(page, expected[k]), key);
  }
  const lightness = seenColours.map(([r, g, b]) => r + g + b);
  assert.deepEqual(lightness, [...lightness].sort((a, b) => b - a), 'darker with more imbalance');

  // A click on a row: the view is the phase's range (one step of the zoom
  // history), the flame graph shows its samples, the gutter marks tile 5.
  await page.click('#phases-table tbody tr[data-phase="2"]');
  assert.deepEqual(await viewer(page, 'view()'), { start: 1500, end: 3500, history: 1 });
  assert.deepEqual(await viewer(page, 'focus()'), { phase: 2, epoch: 0 });
  assert.equal((await viewer(page, 'flameNodes()'))[0].name, 'phase 2 epoch 0');
  const { mark } = await phases(page);
  assert.deepEqual([mark.row, mark.tile, mark.visible], [5, 5, true]);
  assert.deepEqual(await pixel(page, 'gutter', 2, mark.y + Math.floor(mark.height / 2)), await rgbOf(page, '#54278f'));
  assert.equal(await page.getAttribute('#phases-table tbody tr.chosen', 'data-phase'), '2');
  // Undone as any zoom.
  const timeline = await canvasPoint(page, 'timeline', 30, 2);
  await page.mouse.click(timeline.x, timeline.y, { button: 'right' });
  assert.deepEqual(await viewer(page, 'view()'), { start: 0, end: 8900, history: 0 });

  // A click on a band does the same for its phase; its tooltip says what it is.
  const band = (await phases(page)).bands.find((b) => b.phase === 3);
  const point = await canvasPoint(page, 'phases-strip', band.x + band.w / 2, band.y + band.h / 2);
  await page.mouse.move(point.x, point.y);
  assert.deepEqual(await page.locator('#tooltip div').allTextContents(), [
    'phase 3/0',
    'span 2.67 \u00b5s',
    '8 tiles, critical tile 6',
    'imbalance 4.27',
    'saving 2.04 \u00b5s',
    'top kernel big',
  ]);
  await page.mouse.click(point.x, point.y);
  assert.deepEqual(await viewer(page, 'view()'), { start: 3600, end: 7600, history: 1 });
  assert.deepEqual(await viewer(page, 'focus()'), { phase: 3, epoch: 0 });
  assert.equal((await phases(page)).mark.tile, 6);

  // Enter on a focused row acts as a click; reset lets the phase go.
  await page.focus('#phases-table tbody tr[data-phase="4"]');
  await page.keyboard.press('Enter');
  assert.deepEqual(await viewer(page, 'view()'), { start: 7700, end: 8900, history: 2 });
  assert.equal((await phases(page)).mark.tile, 3);
  await page.keyboard.press('Escape');
  assert.equal(await viewer(page, 'focus()'), null);
  assert.equal((await phases(page)).mark, null);
  assert.equal(await page.$('#phases-table tbody tr.chosen'), null);
  assertQuiet(seen);
  await page.close();
});

test('the view follows the kind filter and the tile origins', async () => {
  const { page, seen } = await open(phasesPage());
  const phase = async (key) => (await phases(page)).phases.find((p) => `${p.phase}/${p.epoch}` === key);
  assert.deepEqual([(await phase('0/0')).endCycle, (await phase('0/0')).computeCycles], [1100, 8000]);
  await page.selectOption('#origins', 'aligned');
  assert.deepEqual([(await phase('0/0')).endCycle, (await phase('0/0')).computeCycles], [1000, 8000], 'tile 0 moved back');
  await page.selectOption('#kind', 'exchange');
  assert.deepEqual((await rows(page)).map((row) => row[0]), ['1/0']);
  await page.selectOption('#kind', 'idle');
  assert.deepEqual(await rows(page), [['No samples match']]);
  assertQuiet(seen);
  await page.close();
});
