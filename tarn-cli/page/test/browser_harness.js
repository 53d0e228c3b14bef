// The harness of the viewer's browser tests: Debian's chromium, headless,
// driven by playwright-core, on pages the real tarn-cli renders from
// reports the fixture tool writes (see tools/profile-fixtures for their
// layout), and the helpers the tests share to read the page back.
//
// Starting the browser costs about as much as a test, so ctest runs each
// test of a file as an entry of its own (TARN_PAGE_TEST): a file's tests
// are registered through `test` from here, which leaves out the others.
//
// playwright-core comes from npm through scripts/bootstrap. Without it,
// every test registered through `test` is reported skipped, with a message
// that says so, rather than failed.
//
// Environment: TARN_CLI_BINARY and TARN_PROFILE_FIXTURES name the two
// programs; TARN_PAGE_ARTIFACTS the directory that receives screenshots;
// TARN_PAGE_TEST, when set, the number of the one test of the file to run
// (from 1, in the file's order).
'use strict';

const nodeTest = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const MISSING = 'playwright-core is not installed: run scripts/bootstrap to install the browser tests\' npm packages';
const installed = (() => {
  try {
    require.resolve('playwright-core');
    return true;
  } catch {
    return false;
  }
})();
const chromium = installed ? require('playwright-core').chromium : null;

// node's test() for the test TARN_PAGE_TEST names (every test when it is
// not set), skipped saying why without playwright-core.
const only = process.env.TARN_PAGE_TEST ? Number(process.env.TARN_PAGE_TEST) : null;
let registered = 0;
let browserWanted = false;
let browserSetUp = false;
function test(name, body) {
  registered++;
  if (only !== null && registered !== only) return;
  if (!installed) {
    nodeTest.test(name, { skip: MISSING }, () => {});
    return;
  }
  // The browser is set up with the first test that runs, so that a run of
  // none starts none.
  if (browserWanted && !browserSetUp) {
    browserSetUp = true;
    setUpBrowser();
  }
  nodeTest.test(name, body);
}
// An entry for a test the file no longer has must not pass having run
// nothing.
process.on('exit', () => {
  if (only !== null && only > registered) {
    console.error(`TARN_PAGE_TEST=${only}, but the file has ${registered} tests`);
    process.exitCode = 1;
  }
});

const cli = process.env.TARN_CLI_BINARY;
const fixtureTool = process.env.TARN_PROFILE_FIXTURES;
const artifacts = process.env.TARN_PAGE_ARTIFACTS || path.join(os.tmpdir(), 'tarn-page-artifacts');

// What the set-up made: the rendered pages by fixture name, the working
// directory holding them and the reports, and the browser.
const browser = { work: null, context: null };
const pages = {};
let profileDir;

function run(program, args) {
  const result = childProcess.spawnSync(program, args, { encoding: 'utf8', env: { ...process.env, NO_COLOR: '1' } });
  assert.equal(result.status, 0, `${program} ${args.join(' ')} failed:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

// Asks for the browser for the tests of this file (see test()).
function useBrowser() {
  browserWanted = true;
}

// Registers the set-up and tear-down of one test file's run.
function setUpBrowser() {
  nodeTest.before(async () => {
    assert.ok(cli && fixtureTool, 'TARN_CLI_BINARY and TARN_PROFILE_FIXTURES must name the built programs');
    browser.work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-'));
    fs.mkdirSync(artifacts, { recursive: true });
    run(fixtureTool, [browser.work]);
    for (const name of ['basic', 'hostile', 'empty', 'many-tiles']) {
      const report = path.join(browser.work, `${name}.tprof`);
      const html = path.join(browser.work, `${name}.html`);
      const out = run(cli, ['profile-render', report, '-o', html]);
      const tiles = { basic: 4, hostile: 1, empty: 0, 'many-tiles': 2048 }[name];
      assert.equal(out.split('\n')[0], `profile=${report} tiles=${tiles} output=${html}`);
      pages[name] = html;
    }
    profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-chromium-'));
    browser.context = await chromium.launchPersistentContext(profileDir, {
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

  nodeTest.after(async () => {
    if (browser.context) await browser.context.close();
    for (const dir of [browser.work, profileDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });
}

// Opens a rendered page and waits until it has drawn (or reported a
// failure). Records every request, dialog, console error and page error.
async function open(file, { expectState = 'ready' } = {}) {
  const page = await browser.context.newPage();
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

module.exports = {
  // Set-up and what it made.
  test, cli, artifacts, browser, pages, run, useBrowser,
  // Reading the page back.
  open, assertQuiet, viewer, canvasPoint, pixel, rgbOf, kernelTint, timelineX, detailItems,
};
