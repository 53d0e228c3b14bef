// The viewer page in a real browser (harness in browser_harness.js): what
// profile-render's options and the page facts put on it: a document in
// several blocks, a filtered page, a comparison decided as profile-diff
// decides it, the panel of bindings, the units and counts of the details,
// and names that hold bidi and control characters.
'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { test, cli, browser, pages, useBrowser, open, assertQuiet, viewer, canvasPoint, pixel, rgbOf, timelineX, detailItems } =
  require('./browser_harness.js');

useBrowser();

const report = (name) => path.join(browser.work, `${name}.tprof`);

// Runs tarn-cli with `args` and the extra environment `env`; its result
// line and warnings.
function tarn(args, env = {}) {
  const result = childProcess.spawnSync(cli, args, { encoding: 'utf8', env: { ...process.env, NO_COLOR: '1', ...env } });
  assert.equal(result.status, 0, `tarn-cli ${args.join(' ')} failed:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

function render(name, args = [], env = {}) {
  const html = path.join(browser.work, `${name}.html`);
  tarn(['profile-render', ...args, '-o', html], env);
  return html;
}

async function tableRows(page) {
  await page.waitForSelector('#kernel-table[data-state="ready"]');
  await page.evaluate(() => window.tarnViewer.flush());
  return page.$$eval('#kernel-table tbody tr', (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

// What a page has drawn: the flame graph's boxes and canvas, the kernel
// table, the statistics and the timeline's pixels.
async function drawn(page) {
  return {
    stats: await page.textContent('#stats'),
    flame: await viewer(page, 'flameNodes()'),
    flamePixels: await page.evaluate(() => document.getElementById('flame').toDataURL()),
    timelinePixels: await page.evaluate(() => document.getElementById('timeline').toDataURL()),
    table: await tableRows(page),
  };
}

// The page of report `name` with its document cut into blocks of at most
// `blockBytes`, against the page of one block.
async function checkBlocks(name, blockBytes) {
  const whole = render(`${name}-one-block`, [report(name)]);
  const cut = render(`${name}-blocks`, [report(name)], { TARN_PAGE_BLOCK_BYTES: String(blockBytes) });
  const one = await open(whole);
  const several = await open(cut);
  const blocks = await several.page.evaluate(() => window.tarnViewer && document.querySelectorAll('script[id^="profile-data"]').length);
  assert.ok(blocks >= (name === 'basic' ? 2 : 20), `${name}: ${blocks} blocks`);
  assert.equal(await one.page.evaluate(() => document.querySelectorAll('script[id^="profile-data"]').length), 1);
  assert.deepEqual(await drawn(several.page), await drawn(one.page), name);
  // The blocks' texts were let go once drawn, as the one block's is.
  await several.page.waitForFunction(() => [...document.querySelectorAll('script[id^="profile-data"]')].every((b) => b.textContent === ''));
  assertQuiet(one.seen);
  assertQuiet(several.seen);
  await one.page.close();
  await several.page.close();
}

test('a document in several blocks draws what the one block draws: many tiles', () => checkBlocks('many-tiles', 2000));
test('a document in several blocks draws what the one block draws: the basic report in blocks of 400 bytes', () =>
  checkBlocks('basic', 400));

test('a filtered page counts what it holds and says what it left out', async () => {
  const html = render('basic-filtered', [report('basic'), '--tile', '0', '--tile', '1', '--kind', 'compute', '--to', '3us']);
  const { page, seen } = await open(html);
  // Tiles 0 and 1 kept their compute samples that start before 3 us (4500
  // cycles at 1.5 GHz): matmul only. Time still runs from the report's start.
  assert.equal(await page.textContent('#stats'), '2 tiles, 2 samples, 0 / 4 000 range, 1.50 GHz');
  assert.equal(
    await page.textContent('#page-filter'),
    "filtered: kind compute; tiles 0, 1 of 4; time before 4 500 cycles (3.00 \u00b5s) from the report's start; kept 2 of 20 samples",
  );
  assert.equal(await page.textContent('#page-source'), `report: ${report('basic')}`);
  assert.deepEqual((await tableRows(page)).map((row) => row.slice(0, 3)), [['matmul', '2', '8 000']]);
  // Lines below the statistics, in the header's first column.
  const [stats, filter, source] = await Promise.all(['#stats', '#page-filter', '#page-source'].map((id) => page.locator(id).boundingBox()));
  assert.ok(stats.y < filter.y && filter.y < source.y && Math.abs(stats.x - filter.x) < 1);
  assertQuiet(seen);
  await page.close();

  // An unfiltered page says nothing of filters.
  const plain = await open(pages.basic);
  assert.equal(await plain.page.isVisible('#page-filter'), false);
  assert.equal(await plain.page.textContent('#page-source'), `report: ${report('basic')}`);
  await plain.page.close();
});

// profile-diff's statuses and per cents of the kernel groups of the pair,
// at `threshold`.
function diffStatuses(threshold) {
  const out = tarn(['profile-diff', report('invocations-baseline'), report('invocations'), '--threshold', String(threshold), '--json', '--limit', '0'], {
    TARN_LOG: 'off',
  });
  return Object.fromEntries(JSON.parse(out).groups.map((group) => [group.name, group.status]));
}

// relu_f32 is called twice as often at the same cost per call, matmul_f32
// takes 50 % longer, softmax_f32 and the barrier stay: the page's statuses
// and colours at each of `thresholds`, against profile-diff's.
async function checkComparisonAt(thresholds) {
  const colours = { same: '#d9d9d9', slower: '#cb181d' };
  for (const threshold of thresholds) {
    const statuses = diffStatuses(threshold);
    assert.equal(statuses.relu_f32, 'same');
    assert.equal(statuses.matmul_f32, threshold < 50 ? 'slower' : 'same');
    const html = render(`invocations-${threshold}`, [report('invocations'), '--baseline', report('invocations-baseline'), '--threshold', String(threshold)]);
    const { page, seen } = await open(html);
    await page.waitForSelector('body[data-comparison="ready"]');
    const rows = await tableRows(page);
    const status = Object.fromEntries(rows.map((row) => [row[0] === '(no kernel)' ? '(no kernel)' : row[0], row[7]]));
    assert.deepEqual(status, statuses, `threshold ${threshold}`);
    const nodes = await viewer(page, 'flameNodes()');
    for (const kernel of ['relu_f32', 'matmul_f32', 'softmax_f32']) {
      const node = nodes.find((n) => n.name === kernel);
      const colour = await pixel(page, 'flame', Math.round(node.x + node.width - 4), 18 + node.depth * 24 + 3);
      assert.deepEqual(colour, await rgbOf(page, colours[statuses[kernel]]), `${kernel} at ${threshold}`);
      // The status cell has the colour of the box, with text that reads on it.
      const cell = await page.$eval(`#kernel-table tbody tr[data-focus*="${kernel}"] td.status`, (td) => [getComputedStyle(td).backgroundColor, getComputedStyle(td).color]);
      assert.deepEqual(cell[0], `rgb(${colour.join(', ')})`);
      assert.equal(cell[1], statuses[kernel] === 'slower' ? 'rgb(255, 255, 255)' : 'rgb(5, 5, 5)');
    }
    if (threshold === 2) {
      const relu = rows.find((row) => row[0] === 'relu_f32');
      assert.deepEqual(relu.slice(0, 8), ['relu_f32', '4', '1 600', '3 200', '+1 600', '+100.00%', '\u00b10.00%', 'same']);
      const node = nodes.find((n) => n.name === 'relu_f32');
      const point = await canvasPoint(page, 'flame', node.x + node.width / 2, 18 + node.depth * 24 + 10);
      await page.mouse.move(point.x, point.y);
      const lines = await page.locator('#tooltip div').allTextContents();
      assert.deepEqual(lines.slice(-3), [
        'change: +100.00% against 1 600 in the baseline',
        'per invocation: \u00b10.00% (8 \u2192 16 invocations)',
        'status: same (threshold 2%)',
      ]);
      assert.equal(await page.textContent('#page-source'), `report: ${report('invocations')}; baseline: ${report('invocations-baseline')}`);
    }
    assertQuiet(seen);
    await page.close();
  }
}

// Two tests of two thresholds each, so that each stays short.
test('the comparison decides each kernel as profile-diff does, below the change', () => checkComparisonAt([2, 49]));
test('the comparison decides each kernel as profile-diff does, at and above the change', () => checkComparisonAt([50, 51]));

test('the ? button and key show every binding; Esc closes the panel and only the panel', async () => {
  const { page, seen } = await open(pages.basic);
  assert.equal(await page.isVisible('#help-panel'), false);
  await page.click('#help');
  assert.equal(await page.isVisible('#help-panel'), true);
  assert.equal(await page.getAttribute('#help', 'aria-expanded'), 'true');
  const bindings = await page.$$eval('#help-panel th', (cells) => cells.map((cell) => cell.textContent));
  for (const binding of ['+ or =', 'Esc', 'Shift + wheel', 'Drag', 'Right click on the overview', 'Right click on the flame graph', 'Enter', '?']) {
    assert.ok(bindings.some((text) => text.includes(binding)), binding);
  }
  // Esc closes the panel without resetting the zoom.
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#help-panel'), false);
  await page.keyboard.press('+');
  const zoomed = await viewer(page, 'view()');
  await page.keyboard.press('?');
  assert.equal(await page.isVisible('#help-panel'), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#help-panel'), false);
  assert.deepEqual(await viewer(page, 'view()'), zoomed);
  // With the panel closed, Esc resets as before.
  await page.keyboard.press('Escape');
  assert.deepEqual((await viewer(page, 'view()')).start, 0);
  // A "?" typed into the search field is text.
  await page.fill('#search', '');
  await page.focus('#search');
  await page.keyboard.type('?');
  assert.equal(await page.isVisible('#help-panel'), false);
  assert.equal(await page.inputValue('#search'), '?');
  // The close button (once the search has applied, which moves the controls).
  await page.waitForFunction(() => document.getElementById('match-count').textContent !== '');
  await page.click('#help');
  assert.equal(await page.isVisible('#help-panel'), true);
  await page.click('#help-close');
  assert.equal(await page.isVisible('#help-panel'), false);
  assertQuiet(seen);
  await page.close();
});

// Label, value and unit of every item of the details panel.
async function detailUnits(page) {
  return page.$$eval('#details .item', (items) =>
    items.map((item) => [item.querySelector('.label').textContent, item.querySelector('.unit')?.textContent ?? null]),
  );
}

test('figures in the details carry their units; a kind says what it counts', async () => {
  const { page, seen } = await open(pages.basic);
  const row = await canvasPoint(page, 'timeline', await timelineX(page, 2000), 0);
  await page.mouse.click(row.x, row.y);
  // The values stay as they always were; the time is that of the offset.
  const offset = Number((await detailItems(page))[0][1].replace(/ /g, ''));
  assert.ok(Math.abs(offset - 2000) < 10, String(offset));
  assert.deepEqual(await detailUnits(page), [
    ['Offset', `cycles from the start \u00b7 ${((offset / 1.5e9) * 1e6).toFixed(2)} \u00b5s`],
    ['Active tiles', 'accounting pieces active at the offset'],
    ['Active kinds', 'accounting pieces of each kind'],
    ['Top active ops', 'accounting pieces in brackets'],
    ['Top kernels', 'accounting pieces in brackets'],
    ['Top metadata', 'accounting pieces in brackets'],
    ['Selected samples', "accounting pieces: exchange samples count in parts cut at their phase's bounds; 20 whole samples"],
    ['Selected total', 'cycles \u00b7 25.7 \u00b5s'],
    ['Operations', 'distinct operations'],
    ['Longest range', 'cycles from the start \u00b7 lasts 2.67 \u00b5s'],
    ['Longest owner', null],
  ]);

  // Kind = exchange selects the exchange pieces, fewer than the exchange
  // samples profile-query counts; the unit line gives both.
  await page.selectOption('#kind', 'exchange');
  const pieces = (await detailItems(page)).find(([label]) => label === 'Selected samples')[1];
  const query = tarn(['profile-query', report('basic'), '--kind', 'exchange'], { TARN_LOG: 'off' });
  const matched = /matched=(\d+)\//.exec(query)[1];
  const unit = (await detailUnits(page)).find(([label]) => label === 'Selected samples')[1];
  assert.ok(Number(pieces) <= Number(matched));
  assert.ok(unit.endsWith(`; ${matched} whole samples`), unit);
  assert.match(await page.getAttribute('#match-count', 'title'), /any letter case/);
  assertQuiet(seen);
  await page.close();

  // Without a clock the units are cycles alone.
  const html = require('node:fs').readFileSync(pages.basic, 'utf8').replace('"clockHz":1500000000', '"clockHz":0');
  const file = path.join(browser.work, 'basic-units-no-clock.html');
  require('node:fs').writeFileSync(file, html);
  const unclocked = await open(file);
  assert.equal((await detailUnits(unclocked.page)).find(([label]) => label === 'Selected total')[1], 'cycles');
  await unclocked.page.close();
});

test('a name with a right-to-left override or a C1 control shows them, applying neither', async () => {
  const html = render('bidi', [report('bidi')]);
  const page = await browser.context.newPage();
  // Record what is written on the canvases.
  await page.addInitScript(() => {
    window.canvasTexts = [];
    const fillText = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function record(text, ...rest) {
      window.canvasTexts.push(String(text));
      return fillText.call(this, text, ...rest);
    };
  });
  await page.goto(pathToFileURL(html).href);
  await page.waitForSelector('body[data-state="ready"]');
  const kernel = '\u00e9\u{1f600}\\u{202e}evil';
  const operation = 'op\\u{9b}/\\u{202e}evil';
  assert.ok((await page.evaluate(() => window.canvasTexts)).includes(kernel), 'the flame label');
  assert.ok((await page.evaluate(() => DATA.strings)).includes('\u00e9\u{1f600}\u202eevil'), 'the text itself arrives intact');
  assert.equal((await tableRows(page))[0][0], kernel);
  const row = await canvasPoint(page, 'timeline', await timelineX(page, 1000), 0);
  await page.mouse.move(row.x, row.y);
  const tooltip = await page.locator('#tooltip div').allTextContents();
  assert.equal(tooltip[1], kernel);
  await page.mouse.click(row.x, row.y);
  const items = await detailItems(page);
  assert.equal(items.find(([label]) => label === 'Top active ops')[1], `${operation} (1)`);
  assert.equal(items.find(([label]) => label === 'Longest owner')[1], `tile 0 ${operation}`);
  // Focusing through the table and the details still finds the real names.
  await page.click('#kernel-table tbody tr[data-focus]');
  assert.deepEqual(await viewer(page, 'focus()'), { kernel: '\u00e9\u{1f600}\u202eevil' });
  await page.click('#details button.link >> nth=0');
  assert.deepEqual(await viewer(page, 'focus()'), { operation: 'op\u009b/\u202eevil' });
  assert.equal((await viewer(page, 'flameNodes()'))[0].value, 4000);
  await page.close();
});
