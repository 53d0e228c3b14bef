// The kernel table's rows, percentiles and sorting.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnModel = require('../model.js');
const TarnKernelTable = require('../kernel_table.js');
const TarnKernelTableView = require('../kernel_table_view.js');
const { makeDocument, lateTileTiles } = require('./fixture.js');

const all = { kind: 'all', search: '', focus: null };

test('rows per kernel and per operation follow the filters, with profile-query percentiles', () => {
  // Kernel a: durations 10, 20, 30, 40 over two steps (different metadata);
  // kernel b: 5. Operations: a1 (10, 20), a2 (30, 40), b (5).
  const model = TarnModel.decodeProfile(
    makeDocument([
      { physicalTile: 1, samples: [
        { kernel: 'a', operation: 'a1', offset: 0, duration: 20 },
        { kernel: 'a', operation: 'a2', offset: 20, duration: 40, metadata: [['x', 'y']] },
        { kernel: 'b', operation: 'b', offset: 60, duration: 5 },
      ] },
      { physicalTile: 0, samples: [
        { kernel: 'a', operation: 'a1', offset: 0, duration: 10 },
        { kernel: 'a', operation: 'a2', offset: 10, duration: 30, metadata: [['x', 'y']] },
      ] },
    ]),
  );
  const rows = TarnKernelTable.sortRows(TarnKernelTable.tableRows(model, all, 'kernel'), 'total', false);
  assert.deepEqual(rows[0], { name: 'a', samples: 4, total: 100, share: (100 * 100) / 105, mean: 25, p50: 20, p95: 30, maximum: 40 });
  assert.deepEqual(rows[1], { name: 'b', samples: 1, total: 5, share: (100 * 5) / 105, mean: 5, p50: 5, p95: 5, maximum: 5 });
  const operations = TarnKernelTable.tableRows(model, { ...all, focus: { kernel: 'a' } }, 'operation');
  assert.deepEqual(TarnKernelTable.sortRows(operations, 'name', true).map((r) => [r.name, r.samples, r.p50, r.maximum, Math.round(r.share)]), [
    ['a1', 2, 10, 20, 30],
    ['a2', 2, 30, 40, 70],
  ]);
  assert.deepEqual(TarnKernelTable.tableRows(model, { ...all, search: 'zzz' }, 'kernel'), []);
});

test('percentiles over many entries equal those of the sorted durations', () => {
  const samples = [];
  let offset = 0;
  for (let i = 0; i < 300; i++) {
    const duration = 1 + ((i * 7919) % 997);
    samples.push({ kernel: 'k', operation: `op${i % 13}`, offset, duration });
    offset += duration;
  }
  const model = TarnModel.decodeProfile(makeDocument([{ physicalTile: 0, samples }]));
  const [row] = TarnKernelTable.tableRows(model, all, 'kernel');
  const sorted = samples.map((s) => s.duration).sort((a, b) => a - b);
  assert.equal(row.p50, sorted[Math.floor((50 * 299) / 100)]);
  assert.equal(row.p95, sorted[Math.floor((95 * 299) / 100)]);
  assert.equal(row.maximum, sorted[299]);
});

test('durations are sorted per entry whatever their range', () => {
  // Runs long enough for the radix sort, with ranges needing one, two and
  // three digits, and runs it must leave to the built-in sort.
  const cases = [
    ['narrow range', 1000, (i) => 7 + ((i * 7919) % 1500)],
    ['range of a million', 1000, (i) => (i * 104729) % 1000003],
    ['range of 2^32 - 1', 600, (i) => (i % 3 === 0 ? 2 ** 32 - 1 - i : (i * 2654435761) % 2 ** 32)],
    ['beyond 2^32 apart', 600, (i) => (i % 2 ? 2 ** 33 + i : i)],
    ['fractions', 600, (i) => ((i * 37) % 600) + (i % 4) / 4],
    ['short run', 40, (i) => 100 - i],
  ];
  for (const [name, count, durationOf] of cases) {
    const samples = [];
    let offset = 0;
    for (let i = 0; i < count; i++) {
      const duration = durationOf(i);
      samples.push({ kernel: 'k', operation: 'op', offset, duration });
      offset += duration;
    }
    const model = TarnModel.decodeProfile(makeDocument([{ physicalTile: 0, samples }]));
    const { first, values } = TarnKernelTable.pieceDurations(model);
    const runs = [];
    for (let p = 0; p + 1 < first.length; p++) if (first[p + 1] > first[p]) runs.push([...values.subarray(first[p], first[p + 1])]);
    assert.deepEqual(runs, [samples.map((s) => s.duration).sort((a, b) => a - b)], name);
  }
});

test('after a change of origins, piece totals and sorted durations are those of a model opened with them', () => {
  // Both keep what the origins do not change and recompute the rest.
  const derived = [
    ['piece totals', (model) => TarnModel.pieceTotals(model)],
    ['sorted durations', (model) => { const { first, values } = TarnKernelTable.pieceDurations(model); return { first, values }; }],
  ];
  const plain = (arrays) => Object.fromEntries(Object.entries(arrays).map(([key, array]) => [key, [...array]]));
  for (const [name, derive] of derived) {
    const toggled = TarnModel.decodeProfile(makeDocument(lateTileTiles()));
    const shared = plain(derive(toggled));
    TarnModel.setAlignment(toggled, true);
    const opened = TarnModel.decodeProfile(makeDocument(lateTileTiles()));
    TarnModel.setAlignment(opened, true);
    const aligned = plain(derive(opened));
    assert.notDeepEqual(aligned, shared, name);
    assert.deepEqual(plain(derive(toggled)), aligned, name);
    TarnModel.setAlignment(toggled, false);
    assert.deepEqual(plain(derive(toggled)), shared, name);
  }
});

test('sorting by any column, ties by name; the header turns the order round', () => {
  const rows = [
    { name: 'b', samples: 2, total: 10 },
    { name: 'a', samples: 2, total: 30 },
    { name: 'c', samples: 9, total: 20 },
  ];
  assert.deepEqual(TarnKernelTable.sortRows(rows, 'samples', false).map((r) => r.name), ['c', 'a', 'b']);
  assert.deepEqual(TarnKernelTable.sortRows(rows, 'total', true).map((r) => r.name), ['b', 'c', 'a']);
  assert.deepEqual(TarnKernelTable.sortRows(rows, 'name', false).map((r) => r.name), ['c', 'b', 'a']);
  assert.deepEqual(TarnKernelTableView.nextSort({ column: 'total', ascending: false }, 'total'), { column: 'total', ascending: true });
  assert.deepEqual(TarnKernelTableView.nextSort({ column: 'total', ascending: false }, 'name'), { column: 'name', ascending: true });
  assert.deepEqual(TarnKernelTableView.nextSort({ column: 'name', ascending: true }, 'p95'), { column: 'p95', ascending: false });
});

test('the table escapes names and offers no focus for an empty kernel', () => {
  const html = TarnKernelTableView.tableHtml(
    [
      { name: '<b>"x"</b>', samples: 1, total: 1500, share: 50, mean: 1500, p50: 1500, p95: 1500, maximum: 1500 },
      { name: '', samples: 1, total: 1500, share: 50, mean: 1500, p50: 1500, p95: 1500, maximum: 1500 },
    ],
    'kernel',
    { column: 'total', ascending: false },
    1.5e9,
  );
  assert.ok(!html.includes('<b>'));
  assert.ok(html.includes('&lt;b&gt;&quot;x&quot;&lt;/b&gt;'));
  assert.ok(html.includes('1.00 µs'));
  assert.equal((html.match(/data-focus=/g) ?? []).length, 1);
  assert.ok(html.includes('(no kernel)'));
});
