// The viewer page in a real browser: Debian's chromium, headless, driven by
// playwright-core. Pages are rendered by the real tarn-cli from reports the
// fixture tool writes (see tools/profile-fixtures for their layout).
//
// Environment: TARN_CLI_BINARY and TARN_PROFILE_FIXTURES name the two
// programs; TARN_PAGE_ARTIFACTS the directory that receives screenshots.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { chromium } = require('playwright-core');

const cli = process.env.TARN_CLI_BINARY;
const fixtureTool = process.env.TARN_PROFILE_FIXTURES;
const artifacts = process.env.TARN_PAGE_ARTIFACTS || path.join(os.tmpdir(), 'tarn-page-artifacts');

let work;
let profileDir;
let context;
const pages = {};

function run(program, args) {
  const result = childProcess.spawnSync(program, args, { encoding: 'utf8', env: { ...process.env, NO_COLOR: '1' } });
  assert.equal(result.status, 0, `${program} ${args.join(' ')} failed:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

before(async () => {
  assert.ok(cli && fixtureTool, 'TARN_CLI_BINARY and TARN_PROFILE_FIXTURES must name the built programs');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-'));
  fs.mkdirSync(artifacts, { recursive: true });
  run(fixtureTool, [work]);
  for (const name of ['basic', 'hostile', 'empty', 'many-tiles']) {
    const report = path.join(work, `${name}.tprof`);
    const html = path.join(work, `${name}.html`);
    const out = run(cli, ['profile-render', report, '-o', html]);
    const tiles = { basic: 4, hostile: 1, empty: 0, 'many-tiles': 2048 }[name];
    assert.equal(out.split('\n')[0], `profile=${report} tiles=${tiles} output=${html}`);
    pages[name] = html;
  }
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-chromium-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 900 },
  });
});

after(async () => {
  if (context) await context.close();
  for (const dir of [work, profileDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Opens a rendered page and waits until it has drawn (or reported a
// failure). Records every request, dialog, console error and page error.
async function open(file, { expectState = 'ready' } = {}) {
  const page = await context.newPage();
  const seen = { requests: [], dialogs: [], errors: [] };
  page.on('request', (request) => seen.requests.push(request.url()));
  page.on('dialog', async (dialog) => {
    seen.dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  page.on('pageerror', (error) => seen.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') seen.errors.push(message.text());
  });
  const url = pathToFileURL(file).href;
  await page.goto(url);
  await page.waitForSelector(`body[data-state="${expectState}"]`, { timeout: 30000 });
  seen.url = url;
  return { page, seen };
}

// Nothing but the page itself was loaded, and nothing went wrong in it.
function assertQuiet(seen) {
  assert.deepEqual(seen.requests, [seen.url], 'the page loads nothing beyond itself');
  assert.deepEqual(seen.dialogs, [], 'no script from the report ran');
  assert.deepEqual(seen.errors, []);
}

const viewer = (page, expression) => page.evaluate(`window.tarnViewer.${expression}`);

// Page coordinates of a point given in canvas pixels.
async function canvasPoint(page, id, x, y) {
  await page.locator(`#${id}`).scrollIntoViewIfNeeded();
  const box = await page.locator(`#${id}`).boundingBox();
  return { x: box.x + x, y: box.y + y };
}

// RGB of a canvas pixel.
function pixel(page, id, x, y) {
  return page.evaluate(
    ([id, x, y]) => [...document.getElementById(id).getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)],
    [id, x, y],
  );
}

// RGB of a CSS colour as the browser itself converts it.
function rgbOf(page, css) {
  return page.evaluate((css) => {
    const c = document.createElement('canvas').getContext('2d');
    c.fillStyle = css;
    c.fillRect(0, 0, 1, 1);
    return [...c.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  }, css);
}

// The kernel tint, computed here independently of the page's script.
function kernelTint(kernel) {
  let h = 2166136261;
  for (let i = 0; i < kernel.length; i++) h = Math.imul(h ^ kernel.charCodeAt(i), 16777619) >>> 0;
  return `hsl(${(350 + (h % 41) - 20) % 360} 76% ${43 + ((h >>> 8) % 11) - 5}%)`;
}

async function timelineX(page, time) {
  const g = await viewer(page, 'timeline()');
  return Math.round((g.width * (time - g.view.start)) / (g.view.end - g.view.start));
}

async function detailItems(page) {
  return page.$$eval('#details .item', (items) =>
    items.map((item) => [item.querySelector('.label').textContent, item.querySelector('.value').textContent]),
  );
}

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
  assert.deepEqual(markup, { images: 0, bold: 0, scripts: 3 });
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
  const file = path.join(work, 'too-large.html');
  fs.writeFileSync(file, broken);
  const { page } = await open(file, { expectState: 'error' });
  const notice = await page.textContent('#notice');
  assert.match(notice, /too large for this browser/);
  assert.equal(await page.isVisible('#notice'), true);
  await page.close();

  // A document that refers to a step it does not hold is reported too.
  const malformed = html.replace('"samples":[[0,0,4000,0]', '"samples":[[99,0,4000,0]');
  assert.notEqual(malformed, html);
  const malformedFile = path.join(work, 'malformed.html');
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

// The basic page with its clock taken away, as a report without one gives.
function withoutClock() {
  const html = fs.readFileSync(pages.basic, 'utf8').replace('"clockHz":1500000000', '"clockHz":0');
  const file = path.join(work, 'basic-no-clock.html');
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

  const copy = await context.newPage();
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
  const html = path.join(work, 'comparison.html');
  run(cli, ['profile-render', path.join(work, 'basic.tprof'), '-o', html, '--baseline', path.join(work, 'basic-baseline.tprof')]);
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
