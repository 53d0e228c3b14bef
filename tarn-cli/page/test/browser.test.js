// The viewer page in a real browser (harness in browser_harness.js): its
// views, their colours and layout, pointer and key input, hostile and
// oversized reports, and how the document is loaded and drawn.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test, artifacts, browser, pages, useBrowser, open, assertQuiet, viewer, canvasPoint, pixel, rgbOf, kernelTint, timelineX, detailItems } =
  require('./browser_harness.js');

useBrowser();

test('the basic page shows its statistics, colours and layout', async () => {
  const { page, seen } = await open(pages.basic);
  assert.equal(await page.title(), 'TARN Profile');
  assert.equal(await page.textContent('#stats'), '4 tiles, 20 samples, 0 / 10 000 range, 1.50 GHz');
  assert.equal(await page.isVisible('#notice'), false);

  await page.selectOption('#row-height', '16');
  const g = await viewer(page, 'timeline()');
  assert.equal(g.rowHeight, 16);
  // Row 0 is tile 0 (tiles are shown by physical tile, not report order).
  const at = async (time, row = 0) => pixel(page, 'timeline', await timelineX(page, time), row * 16 + 8);
  assert.deepEqual(await at(2000), await rgbOf(page, kernelTint('matmul')), 'compute bar in its kernel tint');
  assert.deepEqual(await at(9500), await rgbOf(page, kernelTint('relu')));
  assert.notDeepEqual(kernelTint('matmul'), kernelTint('relu'));
  // Exchange phase 1: bounds 4000..6800, event start 4800; send 0..600 and
  // receive 800..1500 after it.
  assert.deepEqual(await at(5100), [0x17, 0x85, 0x4c], 'send segment');
  assert.deepEqual(await at(6000, 2), [0x28, 0x7d, 0xb2], 'receive segment');
  assert.deepEqual(await at(4400, 3), [0x8e, 0xbe, 0xb4], 'exchange idle before the first activity');
  assert.deepEqual(await at(7500, 1), [0xc5, 0x8b, 0x24], 'synchronization');
  assert.deepEqual(await at(8500), [0xff, 0xff, 0xff], 'compute marked active=false is idle');

  const overview = await page.locator('#overview').boundingBox();
  assert.ok(overview.width >= 1024);
  await page.screenshot({ path: path.join(artifacts, 'basic.png'), fullPage: true });
  assertQuiet(seen);
  await page.close();
});

test('clicking a flame node focuses it; right click moves the focus up', async () => {
  const { page, seen } = await open(pages.basic);
  const nodes = await viewer(page, 'flameNodes()');
  assert.equal(nodes[0].name, 'profile');
  // 4 tiles of 4000 + 1000 + 1000 + 1000 cycles, and exchanges of 2500..2800.
  assert.equal(nodes[0].value, 4 * 7000 + 2500 + 2600 + 2700 + 2800);
  const matmul = nodes.find((n) => n.name === 'matmul');
  const point = await canvasPoint(page, 'flame', matmul.x + matmul.width / 2, 18 + matmul.depth * 24 + 10);
  await page.mouse.move(point.x, point.y);
  const tip = await page.locator('#tooltip');
  assert.equal(await tip.isVisible(), true);
  assert.deepEqual(await tip.locator('div').allTextContents(), ['matmul', '16 000 total', '41.45% shown', 'compute']);
  await page.mouse.click(point.x, point.y);
  assert.deepEqual(await viewer(page, 'focus()'), { kind: 'compute', kernel: 'matmul' });
  const focused = await viewer(page, 'flameNodes()');
  assert.equal(focused[0].name, 'matmul');
  assert.equal(focused[0].value, 16000);

  // Everything off the focus is grey on the timeline.
  await page.selectOption('#row-height', '16');
  assert.deepEqual(await pixel(page, 'timeline', await timelineX(page, 9500), 8), [0x9b, 0x9b, 0x9b]);
  assert.deepEqual(await pixel(page, 'timeline', await timelineX(page, 2000), 8), await rgbOf(page, kernelTint('matmul')));

  await page.mouse.click(point.x, point.y, { button: 'right' });
  assert.deepEqual(await viewer(page, 'focus()'), { kind: 'compute' });
  await page.mouse.click(point.x, point.y, { button: 'right' });
  assert.equal(await viewer(page, 'focus()'), null);
  assertQuiet(seen);
  await page.close();
});

test('keys, buttons, wheel and drag zoom; right click undoes', async () => {
  const { page, seen } = await open(pages.basic);
  await page.keyboard.press('+');
  assert.deepEqual(await viewer(page, 'view()'), { start: 1296, end: 8704, history: 1 });
  await page.keyboard.press('-');
  assert.deepEqual(await viewer(page, 'view()'), { start: 0, end: 10000, history: 2 });
  await page.click('#zoom-in');
  await page.keyboard.press('Escape');
  assert.deepEqual(await viewer(page, 'view()'), { start: 0, end: 10000, history: 4 });
  // Keys typed into the search field are text, not zoom commands.
  await page.focus('#search');
  await page.keyboard.press('+');
  assert.deepEqual((await viewer(page, 'view()')).end, 10000);
  await page.fill('#search', '');
  await page.locator('#search').blur();

  // Drag across the timeline: the view becomes the dragged range.
  const from = await canvasPoint(page, 'timeline', 256, 2);
  const to = await canvasPoint(page, 'timeline', 768, 2);
  const g = await viewer(page, 'timeline()');
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 100, from.y, { steps: 4 });
  await page.mouse.move(to.x, to.y, { steps: 4 });
  await page.mouse.up();
  const dragged = await viewer(page, 'view()');
  assert.equal(dragged.start, Math.round((256 * 10000) / g.width));
  assert.equal(dragged.end, Math.round((768 * 10000) / g.width));
  assert.equal(await viewer(page, 'selected()'), null, 'a drag selects no time');

  // A drag of 6 px or less is a click: it selects a time.
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 5, from.y, { steps: 2 });
  await page.mouse.up();
  const view = await viewer(page, 'view()');
  assert.deepEqual([view.start, view.end], [dragged.start, dragged.end]);
  assert.notEqual(await viewer(page, 'selected()'), null);

  // Shift + wheel zooms around the time under the pointer.
  const before = await viewer(page, 'view()');
  const under = before.start + (512 * (before.end - before.start)) / g.width;
  let middle = await canvasPoint(page, 'timeline', 512, 2);
  await page.mouse.move(middle.x, middle.y);
  await page.mouse.wheel(0, -100);
  assert.deepEqual(await viewer(page, 'view()'), before, 'without Shift the wheel only scrolls');
  middle = await canvasPoint(page, 'timeline', 512, 2);
  await page.mouse.move(middle.x, middle.y);
  await page.keyboard.down('Shift');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Shift');
  await page.waitForFunction((start) => window.tarnViewer.view().start !== start, before.start);
  const zoomed = await viewer(page, 'view()');
  const span = before.end - before.start;
  assert.ok(Math.abs(zoomed.end - zoomed.start - span / 1.2) <= 1);
  assert.ok(Math.abs(zoomed.start + (512 * (zoomed.end - zoomed.start)) / g.width - under) <= 2);

  // Right click undoes the last zoom, then the drag.
  await page.mouse.click(middle.x, middle.y, { button: 'right' });
  assert.deepEqual([(await viewer(page, 'view()')).start, (await viewer(page, 'view()')).end], [before.start, before.end]);
  await page.mouse.click(middle.x, middle.y, { button: 'right' });
  assert.deepEqual([(await viewer(page, 'view()')).start, (await viewer(page, 'view()')).end], [0, 10000]);
  assertQuiet(seen);
  await page.close();
});

test('selecting a time fills the details; clicking again clears it; links focus', async () => {
  const { page, seen } = await open(pages.basic);
  assert.deepEqual(await detailItems(page), [
    ['Selected samples', '20'],
    ['Selected total', '38 600'],
    ['Operations', '5'],
    ['Longest range', '0 / 4 000'],
    ['Longest owner', 'tile 0 layer0/matmul'],
  ]);
  const x = await timelineX(page, 2000);
  const point = await canvasPoint(page, 'timeline', x, 1);
  await page.mouse.click(point.x, point.y);
  const selected = await viewer(page, 'selected()');
  assert.ok(Math.abs(selected - 2000) <= 10);
  const items = await detailItems(page);
  assert.deepEqual(items.slice(1, 6), [
    ['Active tiles', '4'],
    ['Active kinds', 'compute 4, send 0, receive 0, exchangeIdle 0, exchange 0, synchronization 0, idle 0'],
    ['Top active ops', 'layer0/matmul (4)'],
    ['Top kernels', 'matmul (4)'],
    ['Top metadata', 'dtype: f16 (4), shape: 64x64 (4)'],
  ]);
  assert.equal(items[0][0], 'Offset');
  // The time cursor is drawn in the selection colour.
  assert.deepEqual(await pixel(page, 'timeline', await timelineX(page, selected), 0), [0x00, 0x57, 0xff]);

  await page.click('#details button.link >> text=layer0/matmul (4)');
  assert.deepEqual(await viewer(page, 'focus()'), { operation: 'layer0/matmul' });
  assert.equal((await viewer(page, 'flameNodes()'))[0].name, 'layer0/matmul');

  // The flame graph changed height; find the same place again.
  const again = await canvasPoint(page, 'timeline', x, 1);
  await page.mouse.click(again.x, again.y);
  assert.equal(await viewer(page, 'selected()'), null);
  assert.equal((await detailItems(page))[0][0], 'Selected samples');
  assertQuiet(seen);
  await page.close();
});

test('search, kind filter, tile origins and the overview', async () => {
  const { page, seen } = await open(pages.basic);
  const root = async () => (await viewer(page, 'flameNodes()'))[0] ?? null;
  // Focus something first: typing and filtering clear the focus.
  const matmul = (await viewer(page, 'flameNodes()')).find((n) => n.name === 'matmul');
  const point = await canvasPoint(page, 'flame', matmul.x + 5, 18 + matmul.depth * 24 + 10);
  await page.mouse.click(point.x, point.y);
  assert.notEqual(await viewer(page, 'focus()'), null);
  await page.fill('#search', '  RELU ');
  assert.equal(await viewer(page, 'focus()'), null);
  assert.deepEqual([(await root()).name, (await root()).value], ['profile', 4000]);
  await page.fill('#search', 'no such operation');
  assert.equal(await root(), null);
  assert.equal((await detailItems(page))[0][1], '0');
  await page.fill('#search', '');
  await page.selectOption('#kind', 'idle');
  assert.equal((await root()).value, 4000, 'the active=false compute steps count as idle');
  await page.selectOption('#kind', 'all');

  // Selecting a time on the overview maps across the whole range.
  const overview = await page.locator('#overview').boundingBox();
  const width = await page.evaluate(() => document.getElementById('overview').width);
  const click = await canvasPoint(page, 'overview', width / 4, 48);
  await page.mouse.click(click.x, click.y);
  assert.ok(Math.abs((await viewer(page, 'selected()')) - 2500) <= 10);
  assert.ok(overview.height === 96);

  // Aligning first samples resets the view and the selection.
  await page.keyboard.press('+');
  await page.selectOption('#origins', 'aligned');
  assert.deepEqual(await viewer(page, 'view()'), { start: 0, end: 10000, history: 1 });
  assert.equal(await viewer(page, 'selected()'), null);
  assertQuiet(seen);
  await page.close();
});

test('the timeline tooltip names the piece under the pointer', async () => {
  const { page, seen } = await open(pages.basic);
  await page.selectOption('#row-height', '8');
  // Row 2 is tile 2; its exchange sample starts before its phase's bounds
  // end and is shown with its activities.
  const point = await canvasPoint(page, 'timeline', await timelineX(page, 2000), 2 * 8 + 4);
  await page.mouse.move(point.x, point.y);
  const lines = await page.locator('#tooltip div').allTextContents();
  assert.deepEqual(lines, ['tile 2', 'matmul', 'compute phase 0 epoch 0', 'range 0 / 4 000', 'shape: 64x64, dtype: f16']);
  const box = await page.locator('#tooltip').boundingBox();
  assert.ok(Math.abs(box.x - (point.x + 12)) <= 1 && Math.abs(box.y - (point.y + 12)) <= 1);
  const exchange = await canvasPoint(page, 'timeline', await timelineX(page, 5100), 4);
  await page.mouse.move(exchange.x, exchange.y);
  assert.deepEqual(await page.locator('#tooltip div').allTextContents(), [
    'tile 0', 'layer0/exchange', 'send phase 1 epoch 0', 'range 4 000 / 6 800', '',
  ]);
  await page.mouse.move(1, 1);
  assert.equal(await page.isVisible('#tooltip'), false);
  assertQuiet(seen);
  await page.close();
});

test('report texts are shown as text and run nothing', async () => {
  const { page, seen } = await open(pages.hostile);
  const evil = '</script><img src=x onerror=alert(1)>';
  assert.equal(await page.textContent('#stats'), '1 tiles, 2 samples, 0 / 8 000 range, 800.0 MHz');
  assert.ok((await page.evaluate(() => DATA.strings)).includes(evil), 'the text arrives intact');
  const point = await canvasPoint(page, 'timeline', await timelineX(page, 1000), 0);
  await page.mouse.move(point.x, point.y);
  assert.deepEqual(await page.locator('#tooltip div').allTextContents(), [
    'tile 5', '<b onmouseover=alert(2)>k</b>', 'compute phase 0 epoch 0', 'range 0 / 6 000', `note: "quoted" & 'single' <i>`,
  ]);
  await page.mouse.click(point.x, point.y);
  const items = await detailItems(page);
  assert.deepEqual(items.find(([label]) => label === 'Top active ops'), ['Top active ops', `${evil} (1)`]);
  await page.click('#details button.link >> nth=0');
  assert.deepEqual(await viewer(page, 'focus()'), { operation: evil });
  const markup = await page.evaluate(() => ({
    images: document.querySelectorAll('img').length,
    // The legend's swatches are the page's only <i> elements.
    bold: document.querySelectorAll('b, i:not(.legend i)').length,
    scripts: document.scripts.length,
  }));
  // The page's own: the document's block, the page facts' block and two scripts.
  assert.deepEqual(markup, { images: 0, bold: 0, scripts: 4 });
  await page.screenshot({ path: path.join(artifacts, 'hostile.png'), fullPage: true });
  assertQuiet(seen);
  await page.close();
});

test('an empty profile says so', async () => {
  const { page, seen } = await open(pages.empty);
  assert.equal(await page.textContent('#stats'), '0 tiles, 0 samples, 0 / 1 range, clock unknown');
  assert.deepEqual(await viewer(page, 'flameNodes()'), []);
  assert.deepEqual((await detailItems(page)).map(([, v]) => v), ['0', '0', '0', 'none', 'none']);
  assertQuiet(seen);
  await page.close();
});

test('thousands of tiles at 16 px a row stay drawable', async () => {
  const { page, seen } = await open(pages['many-tiles']);
  await page.selectOption('#row-height', '16');
  const sizes = await page.evaluate(() => ({
    canvas: document.getElementById('timeline').height,
    content: document.getElementById('timeline-content').getBoundingClientRect().height,
    window: document.getElementById('timeline-scroll').clientHeight,
  }));
  assert.equal(sizes.content, 2048 * 16);
  assert.ok(sizes.canvas <= sizes.window && sizes.canvas < 32767, JSON.stringify(sizes));
  // Scroll to the last rows: tile 2047 (kernel k7) is drawn at the bottom.
  await page.evaluate(() => {
    const box = document.getElementById('timeline-scroll');
    box.scrollTop = box.scrollHeight;
  });
  await page.waitForFunction(() => window.tarnViewer.timeline().scrollTop > 30000);
  const g = await viewer(page, 'timeline()');
  assert.equal(g.scrollTop, 2048 * 16 - sizes.canvas);
  assert.deepEqual(await pixel(page, 'timeline', 5, sizes.canvas - 8), await rgbOf(page, kernelTint('k7')));
  const point = await canvasPoint(page, 'timeline', 5, sizes.canvas - 8);
  await page.mouse.move(point.x, point.y);
  assert.equal(await page.locator('#tooltip div').first().textContent(), 'tile 2047');
  await page.screenshot({ path: path.join(artifacts, 'many-tiles.png') });

  await page.selectOption('#row-height', '1');
  assert.equal(await page.evaluate(() => document.getElementById('timeline-content').getBoundingClientRect().height), 2048);
  assertQuiet(seen);
  await page.close();
});

test('a profile too large for the browser says so on the page', async () => {
  // Stand in for a document the browser cannot hold: its script fails the
  // way an over-long string does, so DATA is never defined.
  const html = fs.readFileSync(pages.basic, 'utf8');
  const start = html.indexOf('const DATA = ');
  const end = html.indexOf('</script>', start);
  const broken = `${html.slice(0, start)}throw new RangeError("Invalid string length");\n${html.slice(end)}`;
  const file = path.join(browser.work, 'too-large.html');
  fs.writeFileSync(file, broken);
  const { page } = await open(file, { expectState: 'error' });
  const notice = await page.textContent('#notice');
  assert.match(notice, /too large for this browser/);
  assert.equal(await page.isVisible('#notice'), true);
  await page.close();

  // A document that refers to a step it does not hold is reported too.
  const malformed = html.replace('"samples":[[0,0,4000,0]', '"samples":[[99,0,4000,0]');
  assert.notEqual(malformed, html);
  const malformedFile = path.join(browser.work, 'malformed.html');
  fs.writeFileSync(malformedFile, malformed);
  const second = await open(malformedFile, { expectState: 'error' });
  assert.equal(
    await second.page.textContent('#notice'),
    'This profile could not be read: profile document refers to step 99, which does not exist.',
  );
  assert.deepEqual(second.seen.errors, []);
  await second.page.close();
});

test('the document is read from a block that is never run as script', async () => {
  const html = fs.readFileSync(pages.hostile, 'utf8');
  const opening = '<script type="application/x-tarn-profile" id="profile-data">\nconst DATA = ';
  const start = html.indexOf(opening);
  assert.ok(start > 0, 'the document block is not a script type');
  const text = html.slice(start + opening.length, html.indexOf(';\n</script>', start));
  // The bytes between the placeholder's neighbours are the document as
  // profile-render has always written it: compact, keys in order, escaped.
  assert.match(text, /^\{"activitySets":\[\[\]\],"clockHz":800000000,.*,"tileCount":1,"tiles":\[\{"physicalTile":5,"samples":\[\[/);
  assert.ok(text.includes('\\u003c/script\\u003e'));
  const { page, seen } = await open(pages.hostile);
  const { tiles, ...rest } = JSON.parse(text);
  assert.deepEqual(await page.evaluate(() => ({ ...DATA, tiles: undefined })), { ...rest, tiles: undefined });
  assert.equal(tiles.length, 1);
  // The notice that showed while loading named the sample count.
  assert.equal(await page.textContent('#notice'), 'Loading profile: 2 samples...');
  assert.equal(await page.isVisible('#notice'), false);
  assertQuiet(seen);
  await page.close();
});

test('twenty wheel events in one frame render once; typing renders once it pauses', async () => {
  const { page, seen } = await open(pages.basic);
  const counts = await page.evaluate(async () => {
    const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
    await nextFrame();
    const canvas = document.getElementById('timeline');
    const rect = canvas.getBoundingClientRect();
    const before = window.tarnViewer.renderCount;
    for (let i = 0; i < 20; i++) {
      const wheel = { deltaY: -100, shiftKey: true, clientX: rect.left + 100, clientY: rect.top + 1, bubbles: true, cancelable: true };
      canvas.dispatchEvent(new WheelEvent('wheel', wheel));
    }
    const during = window.tarnViewer.renderCount;
    await nextFrame();
    const afterWheel = window.tarnViewer.renderCount;
    const search = document.getElementById('search');
    for (const text of ['m', 'ma', 'mat']) {
      search.value = text;
      search.dispatchEvent(new Event('input', { bubbles: true }));
    }
    await nextFrame();
    const whileTyping = window.tarnViewer.renderCount;
    await new Promise((resolve) => setTimeout(resolve, window.tarnViewer.searchDelayMs + 50));
    await nextFrame();
    return { before, during, afterWheel, whileTyping, afterTyping: window.tarnViewer.renderCount };
  });
  assert.deepEqual(counts, {
    before: counts.before,
    during: counts.before,
    afterWheel: counts.before + 1,
    whileTyping: counts.before + 1,
    afterTyping: counts.before + 2,
  });
  // All twenty zooms were applied: 1.2^20 in on 10 000 cycles.
  const view = await viewer(page, 'view()');
  assert.ok(Math.abs(view.end - view.start - 10000 / 1.2 ** 20) <= 20, JSON.stringify(view));
  assert.equal((await viewer(page, 'flameNodes()'))[0].value, 16000, 'the search "mat" selects the matmul samples');
  assertQuiet(seen);
  await page.close();
});
