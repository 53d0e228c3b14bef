// The viewer page in a real browser (harness in browser_harness.js): what
// sits beside the views: time units, the tile gutter, the kernel table, the
// match count, the view in the address, the keyboard, and the comparison
// with a baseline.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { test, cli, browser, pages, run, useBrowser, open, assertQuiet, viewer, canvasPoint, pixel, rgbOf, kernelTint, timelineX, detailItems } =
  require('./browser_harness.js');

useBrowser();

// The basic page with its clock taken away, as a report without one gives.
function withoutClock() {
  const html = fs.readFileSync(pages.basic, 'utf8').replace('"clockHz":1500000000', '"clockHz":0');
  const file = path.join(browser.work, 'basic-no-clock.html');
  fs.writeFileSync(file, html);
  return file;
}

test('the time axis, the view text, tooltips and details carry time units', async () => {
  const { page, seen } = await open(pages.basic);
  const labels = (ticks) => ticks.map((t) => t.label);
  assert.deepEqual(labels(await viewer(page, 'axisTicks')).slice(0, 3), ['0 µs', '1 µs', '2 µs']);
  assert.equal(await page.textContent('#view-range'), '0.00 – 6.67 µs (span 6.67 µs)');
  // The axis sits between the overview and the rows, with a tick at 1 µs.
  const tick = (await viewer(page, 'axisTicks'))[1];
  assert.deepEqual(await pixel(page, 'axis', Math.round(tick.x), 18), [0x77, 0x77, 0x77]);
  const [overview, axis, timeline] = await Promise.all(['overview', 'axis', 'timeline'].map((id) => page.locator(`#${id}`).boundingBox()));
  assert.ok(overview.y + overview.height <= axis.y && axis.y + axis.height <= timeline.y + 0.5);
  // Zoomed in far enough, the unit becomes nanoseconds.
  for (let i = 0; i < 12; i++) await page.keyboard.press('+');
  assert.match((await viewer(page, 'axisTicks'))[0].label, / ns$/);
  assert.match(await page.textContent('#view-range'), / ns \(span \d+(\.\d+)? ns\)$/);
  await page.keyboard.press('0');

  // An extra tooltip line and an extra details item; the specified ones stay.
  const matmul = (await viewer(page, 'flameNodes()')).find((n) => n.name === 'matmul');
  const point = await canvasPoint(page, 'flame', matmul.x + matmul.width / 2, 18 + matmul.depth * 24 + 10);
  await page.mouse.move(point.x, point.y);
  assert.deepEqual(await page.locator('#tooltip div').allTextContents(), ['matmul', '16 000 total', '41.45% shown', 'compute']);
  assert.equal(await page.textContent('#tooltip p.extra'), '10.7 µs total');
  const row = await canvasPoint(page, 'timeline', await timelineX(page, 2000), 0);
  await page.mouse.move(row.x, row.y);
  assert.equal(await page.textContent('#tooltip p.extra'), 'duration 2.67 µs');
  assert.equal(await page.textContent('#details .time-item .value'), '25.7 µs');
  assert.equal((await detailItems(page)).length, 5);
  assertQuiet(seen);
  await page.close();

  const unclocked = await open(withoutClock());
  assert.deepEqual(labels(await viewer(unclocked.page, 'axisTicks')).slice(0, 3), ['0 cycles', '1 000 cycles', '2 000 cycles']);
  assert.equal(await unclocked.page.textContent('#view-range'), '0 – 10 000 cycles (span 10 000)');
  assert.equal(await unclocked.page.textContent('#details .time-item .value'), '38 600 cycles');
  await unclocked.page.close();
});

test('the gutter numbers rows of 8 px and more and marks the row under the pointer', async () => {
  const { page, seen } = await open(pages.basic);
  assert.deepEqual(await viewer(page, 'gutterLabels'), [], 'compact rows carry no numbers');
  await page.selectOption('#row-height', '8');
  const labels = await viewer(page, 'gutterLabels');
  assert.deepEqual(labels.map((l) => [l.row, l.label]), [[0, '0'], [1, '1'], [2, '2'], [3, '3']]);
  // The gutter is a canvas of its own beside the timeline, with ink in row 2.
  const [gutter, timeline] = await Promise.all(['gutter', 'timeline'].map((id) => page.locator(`#${id}`).boundingBox()));
  assert.ok(gutter.x + gutter.width <= timeline.x);
  const ink = await page.evaluate(() => {
    const c = document.getElementById('gutter');
    const data = c.getContext('2d').getImageData(0, 22 + 16, c.width, 8).data;
    let dark = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] < 128) dark++;
    return dark;
  });
  assert.ok(ink > 0, 'the number 2 is drawn in its row');
  const point = await canvasPoint(page, 'timeline', 20, 2 * 8 + 4);
  await page.mouse.move(point.x, point.y);
  assert.deepEqual(await pixel(page, 'gutter', 2, 22 + 2 * 8 + 1), [0x00, 0x57, 0xff]);
  assert.deepEqual(await pixel(page, 'gutter', 2, 22 + 1 * 8 + 1), [0xff, 0xff, 0xff]);
  await page.mouse.move(1, 1);
  assert.deepEqual(await pixel(page, 'gutter', 2, 22 + 2 * 8 + 1), [0xff, 0xff, 0xff]);
  assertQuiet(seen);
  await page.close();
});

async function tableRows(page) {
  await page.waitForSelector('#kernel-table[data-state="ready"]');
  await page.evaluate(() => window.tarnViewer.flush());
  return page.$$eval('#kernel-table tbody tr', (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

test('the kernel table sorts by any column and focuses the flame graph on a row', async () => {
  const { page, seen } = await open(pages.basic);
  const rows = await tableRows(page);
  assert.deepEqual(rows[0], ['matmul', '4', '16 000', '10.7 µs', '41.45%', '4 000', '4 000', '4 000', '4 000']);
  assert.deepEqual(rows.map((r) => r[0]), ['matmul', '(no kernel)', 'relu', 'softmax']);
  assert.deepEqual(rows[1].slice(1, 3), ['8', '14 600']);
  await page.click('#kernel-table button[data-sort="samples"]');
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['(no kernel)', 'matmul', 'relu', 'softmax']);
  await page.click('#kernel-table button[data-sort="name"]');
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['(no kernel)', 'matmul', 'relu', 'softmax']);
  await page.click('#kernel-table button[data-sort="name"]');
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['softmax', 'relu', 'matmul', '(no kernel)']);
  assert.equal(await page.getAttribute('#kernel-table th[aria-sort]', 'aria-sort'), 'descending');

  await page.click('#kernel-table tbody tr >> text=relu');
  assert.deepEqual(await viewer(page, 'focus()'), { kernel: 'relu' });
  assert.deepEqual((await viewer(page, 'flameNodes()')).slice(0, 1).map((n) => [n.name, n.value]), [['relu', 4000]]);
  // The table follows the focus.
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['relu']);

  await page.selectOption('#table-rows', 'operation');
  await page.keyboard.press('Escape');
  const operations = (await tableRows(page)).map((r) => r[0]);
  assert.equal(operations.length, 5);
  assert.ok(operations.includes('layer0/exchange'));
  // Enter on a focused row focuses too.
  await page.focus('#kernel-table tbody tr[data-focus]');
  await page.keyboard.press('Enter');
  assert.notEqual(await viewer(page, 'focus()'), null);
  assertQuiet(seen);
  await page.close();
});

// The basic page with its first tile started `cycles` later, so that
// aligning the tiles' first samples moves that tile and with it the
// exchange phase bounds.
function withLateTile(cycles) {
  const html = fs.readFileSync(pages.basic, 'utf8');
  const opening = 'const DATA = ';
  const start = html.indexOf(opening) + opening.length;
  const end = html.indexOf(';\n</script>', start);
  const doc = JSON.parse(html.slice(start, end));
  for (const sample of doc.tiles[0].samples) sample[1] += cycles;
  const file = path.join(browser.work, 'basic-late-tile.html');
  fs.writeFileSync(file, html.slice(0, start) + JSON.stringify(doc) + html.slice(end));
  return file;
}

test('the kernel table follows a change of tile origins, as a page opened with them shows it', async () => {
  const { page, seen } = await open(withLateTile(300));
  // Exchange pieces alone: their share of each sample moves with the phase
  // bounds, which the origins move.
  await page.selectOption('#kind', 'exchange');
  await page.selectOption('#table-rows', 'operation');
  const shared = await tableRows(page);
  await page.selectOption('#origins', 'aligned');
  const aligned = await tableRows(page);
  assert.notDeepEqual(aligned, shared, 'aligning moves the exchange phase bounds');

  const copy = await browser.context.newPage();
  await copy.goto(page.url());
  await copy.waitForSelector('body[data-state="ready"]');
  assert.equal(await copy.inputValue('#origins'), 'aligned');
  assert.equal(await copy.inputValue('#kind'), 'exchange');
  await copy.selectOption('#table-rows', 'operation');
  assert.deepEqual(await tableRows(copy), aligned);
  await copy.close();

  await page.selectOption('#origins', 'shared');
  assert.deepEqual(await tableRows(page), shared);

  // Changed there and back before the table's deferred drawing: it shows
  // the rows of the origins it is at, and says it is ready.
  const states = await page.evaluate(async () => {
    const origins = document.getElementById('origins');
    const table = document.getElementById('kernel-table');
    for (const value of ['aligned', 'shared']) {
      origins.value = value;
      origins.dispatchEvent(new Event('change', { bubbles: true }));
    }
    const during = table.dataset.state;
    // After the table's task, which came first.
    await new Promise((resolve) => setTimeout(resolve, 0));
    return [during, table.dataset.state];
  });
  assert.deepEqual(states, ['updating', 'ready']);
  assert.deepEqual(await tableRows(page), shared);
  assertQuiet(seen);
  await page.close();
});

test('the search field shows how many samples match', async () => {
  const { page, seen } = await open(pages.basic);
  assert.equal(await page.textContent('#match-count'), '');
  await page.fill('#search', 'MAT');
  await page.waitForFunction(() => document.getElementById('match-count').textContent !== '');
  assert.equal(await page.textContent('#match-count'), '4 samples match');
  await page.fill('#search', 'layer');
  await page.waitForFunction(() => document.getElementById('match-count').textContent.startsWith('16'));
  assert.equal(await page.textContent('#match-count'), '16 samples match');
  await page.fill('#search', 'nothing like it');
  await page.waitForFunction(() => document.getElementById('match-count').textContent.startsWith('0'));
  assert.equal(await page.textContent('#match-count'), '0 samples match');
  assertQuiet(seen);
  await page.close();
});

test('the view lives in the address and comes back from a copied one', async () => {
  const { page, seen } = await open(pages.basic);
  await page.keyboard.press('+');
  await page.selectOption('#row-height', '8');
  await page.selectOption('#kind', 'compute');
  await page.fill('#search', 'layer');
  await page.locator('#search').blur();
  await page.click('#kernel-table tbody tr >> text=matmul');
  const expected = {
    view: await viewer(page, 'view()'),
    focus: await viewer(page, 'focus()'),
    flame: (await viewer(page, 'flameNodes()')).map((n) => n.name),
  };
  assert.deepEqual(expected.focus, { kernel: 'matmul' });
  const address = page.url();
  assert.match(address, /#view=1296-8704&/);
  assert.equal(new URL(address).pathname, new URL(pathToFileURL(pages.basic).href).pathname);

  const copy = await browser.context.newPage();
  await copy.goto(address);
  await copy.waitForSelector('body[data-state="ready"]');
  assert.deepEqual(await viewer(copy, 'view()'), { ...expected.view, history: 0 });
  assert.deepEqual(await viewer(copy, 'focus()'), expected.focus);
  assert.deepEqual((await viewer(copy, 'flameNodes()')).map((n) => n.name), expected.flame);
  assert.equal(await copy.inputValue('#search'), 'layer');
  assert.equal(await copy.inputValue('#kind'), 'compute');
  assert.equal(await copy.inputValue('#row-height'), '8');
  assert.equal(copy.url(), address);
  await copy.close();

  // Aligned tile origins come back too, and reset clears the address.
  await page.selectOption('#origins', 'aligned');
  await page.keyboard.press('Escape');
  await viewer(page, 'view()');
  assert.match(page.url(), /#rows=8&origins=aligned$/);
  assertQuiet(seen);
  await page.close();
});

test('arrow keys pan by a tenth of the view; canvases take focus and have labels', async () => {
  const { page, seen } = await open(pages.basic);
  await page.keyboard.press('+');
  assert.deepEqual(await viewer(page, 'view()'), { start: 1296, end: 8704, history: 1 });
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await viewer(page, 'view()'), { start: 2037, end: 9445, history: 2 });
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await viewer(page, 'view()'), { start: 2592, end: 10000, history: 3 }, 'stops at the end');
  for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft');
  assert.deepEqual((await viewer(page, 'view()')).start, 0);
  for (const id of ['flame', 'overview', 'timeline']) {
    const { tabIndex, label } = await page.evaluate((id) => {
      const canvas = document.getElementById(id);
      return { tabIndex: canvas.tabIndex, label: canvas.getAttribute('aria-label') };
    }, id);
    assert.equal(tabIndex, 0, id);
    assert.ok(label.length > 0, id);
  }
  // Tab from the reset button reaches the flame graph; keys work on a
  // focused canvas; table headers and rows are reachable too.
  await page.focus('#reset');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'flame');
  await page.focus('#timeline');
  const before = await viewer(page, 'view()');
  await page.keyboard.press('+');
  assert.ok((await viewer(page, 'view()')).end - (await viewer(page, 'view()')).start < before.end - before.start);
  await page.focus('#table-rows');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.sort), 'name');
  assertQuiet(seen);
  await page.close();
});

test('with a baseline, boxes and kernel rows show the change; the switch brings the usual colours back', async () => {
  const html = path.join(browser.work, 'comparison.html');
  run(cli, ['profile-render', path.join(browser.work, 'basic.tprof'), '-o', html, '--baseline', path.join(browser.work, 'basic-baseline.tprof')]);
  const { page, seen } = await open(html);
  await page.waitForSelector('body[data-comparison="ready"]');
  const nodes = await viewer(page, 'flameNodes()');
  const box = (name) => nodes.find((node) => node.name === name);
  // A point inside a box, clear of its border and label.
  const inside = (node) => [Math.round(node.x + node.width - 4), 18 + node.depth * 24 + 3];
  const colourOf = (name) => pixel(page, 'flame', ...inside(box(name)));
  // From the baseline, matmul went from 12 000 to 16 000 cycles (+33%) and
  // relu from 8 000 to 4 000 (-50%); softmax stayed.
  assert.deepEqual(await colourOf('matmul'), await rgbOf(page, '#cb181d'), 'slower: a red');
  assert.deepEqual(await colourOf('relu'), await rgbOf(page, '#2171b5'), 'faster: a blue');
  assert.deepEqual(await colourOf('softmax'), await rgbOf(page, '#d9d9d9'), 'unchanged: grey');
  assert.equal(await page.isVisible('#comparison-legend'), true);
  assert.match(await page.textContent('#comparison-legend'), /slower > 25%/);

  const [x, y] = inside(box('matmul'));
  const point = await canvasPoint(page, 'flame', x, y);
  await page.mouse.move(point.x, point.y);
  assert.match(await page.textContent('#tooltip'), /change: \+33\.33% against 12 000 in the baseline/);

  const rows = await tableRows(page);
  assert.deepEqual(rows.find((row) => row[0] === 'matmul').slice(0, 6), ['matmul', '4', '12 000', '16 000', '+4 000', '+33.33%']);
  assert.deepEqual(rows.find((row) => row[0] === 'relu').slice(0, 6), ['relu', '4', '8 000', '4 000', '-4 000', '-50.00%']);

  await page.click('#comparison-colours');
  assert.deepEqual(await colourOf('matmul'), await rgbOf(page, kernelTint('matmul')), 'the usual kernel tint');
  assert.equal(await page.isVisible('#comparison-legend'), false);
  await page.click('#comparison-colours');
  assert.deepEqual(await colourOf('matmul'), await rgbOf(page, '#cb181d'));
  assertQuiet(seen);
  await page.close();
});
