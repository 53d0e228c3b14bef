// What the page says about itself: the line of what a filtered page left
// out, the line of its files, and the notices of a page too large.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnPageFacts = require('../page_facts.js');

const selection = (fields) => ({
  kind: null,
  kernel: null,
  operationContains: null,
  tiles: [],
  phases: [],
  window: null,
  reportTiles: 1472,
  reportSamples: 10000000,
  keptSamples: 12345,
  ...fields,
});

test('the filter line names every filter given and how many samples were kept', () => {
  const cases = [
    [selection({ tiles: [0, 1] }), 1.85e9, 'filtered: tiles 0, 1 of 1472; kept 12345 of 10000000 samples'],
    [selection({ tiles: [7] }), 1.85e9, 'filtered: tile 7 of 1472; kept 12345 of 10000000 samples'],
    [
      selection({ kind: 'compute', kernel: 'mm', operationContains: 'layer_0', phases: [3, 4] }),
      1.85e9,
      'filtered: kind compute; kernel "mm"; operation containing "layer_0"; phases 3, 4; kept 12345 of 10000000 samples',
    ],
    [
      selection({ window: { from: 1500, to: 3000 } }),
      1.5e9,
      "filtered: time 1 500 \u2013 3 000 cycles (1.00 \u00b5s \u2013 2.00 \u00b5s) from the report's start; kept 12345 of 10000000 samples",
    ],
    [selection({ window: { from: 1500, to: null } }), 1.5e9, "filtered: time from 1 500 cycles (1.00 \u00b5s) from the report's start; kept 12345 of 10000000 samples"],
    [selection({ window: { from: 0, to: 3000 } }), 0, "filtered: time before 3 000 cycles from the report's start; kept 12345 of 10000000 samples"],
    [selection({ window: { from: 10, to: 20 } }), 0, "filtered: time 10 \u2013 20 cycles from the report's start; kept 12345 of 10000000 samples"],
    // Long lists show their first ten.
    [
      selection({ tiles: [...Array(12).keys()] }),
      0,
      'filtered: tiles 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ... (12 in all) of 1472; kept 12345 of 10000000 samples',
    ],
    // Texts show their invisible characters.
    [selection({ kernel: 'k\u202eevil', keptSamples: 0 }), 0, 'filtered: kernel "k\\u{202e}evil"; kept 0 of 10000000 samples'],
  ];
  for (const [facts, clockHz, line] of cases) assert.equal(TarnPageFacts.filterLine(facts, clockHz), line);
  assert.equal(TarnPageFacts.filterLine(undefined, 1e9), '', 'a page of the whole report');
});

test('the source line names the report, and on a comparison page the baseline', () => {
  assert.equal(TarnPageFacts.sourceLine({ profile: 'runs/new.tprof' }), 'report: runs/new.tprof');
  assert.equal(
    TarnPageFacts.sourceLine({ profile: 'new.tprof', baseline: { profile: 'base <1>.tprof' } }),
    'report: new.tprof; baseline: base <1>.tprof',
  );
  assert.equal(TarnPageFacts.sourceLine({ profile: 'a\u202e.tprof' }), 'report: a\\u{202e}.tprof');
  assert.equal(TarnPageFacts.sourceLine({}), '');
});

test('facts that do not parse say nothing; a page of too many samples is told apart', () => {
  for (const text of [null, '', '{', '[1]', 'null', '7']) assert.deepEqual(TarnPageFacts.parse(text), {}, String(text));
  assert.deepEqual(TarnPageFacts.parse('{"profile":"p","mostSamples":5}'), { profile: 'p', mostSamples: 5 });
  assert.equal(TarnPageFacts.tooManySamples({ mostSamples: 5 }, 5), false);
  assert.equal(TarnPageFacts.tooManySamples({ mostSamples: 5 }, 6), true);
  assert.equal(TarnPageFacts.tooManySamples({}, 1e12), false, 'without facts nothing is refused');
  for (const notice of [
    TarnPageFacts.notices.tooManySamples(3000000000, 2147483647),
    TarnPageFacts.notices.textTooLong(),
    TarnPageFacts.notices.outOfMemory(30000000, 'Array buffer allocation failed'),
  ]) {
    // Each names the limit rightly and the options that make a smaller page.
    assert.match(notice, /^This profile is too large for this browser/);
    assert.match(notice, /--kind, --kernel, --operation-contains, --tile, --phase, --from and --to select\.$/);
  }
  assert.match(TarnPageFacts.notices.tooManySamples(3000000000, 2147483647), /holds 3 000 000 000 samples, and a page can show at most 2 147 483 647/);
  assert.match(TarnPageFacts.notices.textTooLong(), /longest text the browser can hold in one block \(536 870 888 characters\)/);
  assert.match(TarnPageFacts.notices.outOfMemory(30000000, 'Array buffer allocation failed'), /\(30 000 000 samples\): Array buffer allocation failed\. It needs more memory/);
});
