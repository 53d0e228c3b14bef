// The trace-json and folded exports imported by speedscope: its offline
// release page from npm, in Debian's chromium driven by playwright-core, is
// handed each file the way its own command-line launcher does it. The test
// then presses speedscope's Export button and reads back the profile as
// speedscope understood it: every frame's total weight, by frame name,
// must match the work cycles profile-query reports for that name.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { fixtureReports, exportReport, queryJson, missingPackages } = require('./common.js');

// Without the npm packages the tests are skipped, saying so.
const skip = missingPackages(['playwright-core', 'speedscope']);
const { chromium } = skip ? {} : require('playwright-core');
const speedscopePage = skip ? null : require.resolve('speedscope/dist/release/index.html');

let work;
let profileDir;
let context;

before(async () => {
  if (skip) return;
  work = fixtureReports();
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-chromium-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--allow-file-access-from-files'],
  });
});

after(async () => {
  if (context) await context.close();
  for (const dir of [work, profileDir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Opens `file` in speedscope and returns what its Export button saves,
// with the console lines speedscope logged while importing.
async function importInSpeedscope(file) {
  const name = path.basename(file);
  const loader = path.join(work, `${name}.load.js`);
  const base64 = fs.readFileSync(file).toString('base64');
  fs.writeFileSync(loader, `speedscope.loadFileFromBase64(${JSON.stringify(name)}, ${JSON.stringify(base64)})`);

  const page = await context.newPage();
  const messages = [];
  const errors = [];
  page.on('console', (message) => messages.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${pathToFileURL(speedscopePage)}#localProfilePath=${loader}`);
  await page.waitForFunction(() => document.title.endsWith(' - speedscope'), null, { timeout: 30000 });
  // The toolbar's Export tab: an emoji, then the word.
  const exportTab = page.locator('div').filter({ hasText: /^\S*Export$/ }).last();
  const [download] = await Promise.all([page.waitForEvent('download'), exportTab.click()]);
  const saved = path.join(work, `${name}.speedscope.json`);
  await download.saveAs(saved);
  await page.close();
  assert.deepEqual(errors, []);
  return { exported: JSON.parse(fs.readFileSync(saved, 'utf8')), messages };
}

// Total weight of each frame over every profile of a speedscope export
// (its profiles are open/close event lists), by the name `nameOf` gives
// the frame's name.
function weightsByName(exported, nameOf = (name) => name) {
  const weights = new Map();
  for (const profile of exported.profiles) {
    const open = [];
    for (const event of profile.events) {
      if (event.type === 'O') {
        open.push(event);
        continue;
      }
      const opened = open.pop();
      assert.equal(opened.frame, event.frame, 'frames close in the order they opened');
      const name = nameOf(exported.shared.frames[event.frame].name);
      weights.set(name, (weights.get(name) ?? 0) + (event.at - opened.at));
    }
    assert.equal(open.length, 0);
  }
  return weights;
}

function groupWork(report, options) {
  return new Map(queryJson(report, options).groups.map((g) => [g.name, g.workCycles]));
}

test('speedscope imports the trace-json export with the weights of profile-query', { skip }, async () => {
  const report = path.join(work, 'basic.tprof');
  const output = path.join(work, 'basic.trace.json');
  exportReport(report, 'trace-json', output);
  const { exported, messages } = await importInSpeedscope(output);
  assert.ok(messages.some((m) => m.includes('Importing as Trace Event Format')), messages.join('\n'));
  // No event ended while another was open: back-to-back samples did not nest.
  assert.deepEqual(messages.filter((m) => /Tried to end|still open/.test(m)), []);
  assert.equal(exported.profiles.length, 4);  // one per tile

  // Events are named after their kernel, or their operation without one.
  const expected = groupWork(report, ['--group-by', 'kernel']);
  expected.delete('(no kernel)');
  for (const [operation, cycles] of groupWork(report, ['--group-by', 'operation', '--kernel', '']))
    expected.set(operation, cycles);
  // speedscope names a frame after the event's name and arguments.
  const eventNames = new Map();
  for (const event of JSON.parse(fs.readFileSync(output, 'utf8')).traceEvents)
    if (event.ph === 'X') eventNames.set(`${event.name} ${JSON.stringify(event.args)}`, event.name);
  const frameNames = new Set(exported.shared.frames.map((frame) => frame.name));
  assert.equal(frameNames.size, 5);  // one frame per step of the plan, not per sample
  const clockHz = queryJson(report).clockHz;
  const weights = weightsByName(exported, (name) => eventNames.get(name));
  assert.deepEqual([...weights.keys()].sort(), [...expected.keys()].sort());
  for (const [name, cycles] of expected) {
    const microseconds = (cycles * 1e6) / clockHz;
    assert.ok(Math.abs(weights.get(name) - microseconds) < 1e-6 * Math.max(1, microseconds),
      `${name}: speedscope ${weights.get(name)} µs, profile-query ${microseconds} µs`);
  }
});

test('speedscope imports the folded export with the weights of profile-query', { skip }, async () => {
  const report = path.join(work, 'basic.tprof');
  const output = path.join(work, 'basic.folded');
  exportReport(report, 'folded', output);
  const { exported, messages } = await importInSpeedscope(output);
  assert.ok(messages.some((m) => m.includes('Importing as collapsed stack format')), messages.join('\n'));
  const weights = weightsByName(exported);
  // Kinds are the roots, kernels and operations below them.
  const expected = new Map([
    ...groupWork(report, ['--group-by', 'kind']),
    ...groupWork(report, ['--group-by', 'operation']),
    ...groupWork(report, ['--group-by', 'kernel']),
  ]);
  expected.delete('(no kernel)');
  assert.deepEqual([...weights.keys()].sort(), [...expected.keys()].sort());
  for (const [name, cycles] of expected) assert.equal(weights.get(name), cycles, name);
});
