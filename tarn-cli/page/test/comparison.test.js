// The comparison with a baseline: the change scale, the tooltip line, the
// pairing of flame boxes and of kernel-table rows with the baseline's.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnModel = require('../model.js');
const TarnKernelTable = require('../kernel_table.js');
const TarnComparison = require('../comparison.js');
const { makeDocument } = require('./fixture.js');

const all = { kind: 'all', search: '', focus: null };

test('the change scale: grey within 2 %, then four shades each way', () => {
  const cases = [
    [100, 100, TarnComparison.UNCHANGED],
    [100, 102, TarnComparison.UNCHANGED], // exactly 2 % is within it
    [100, 98, TarnComparison.UNCHANGED],
    [100, 103, TarnComparison.SLOWER[0]],
    [100, 110, TarnComparison.SLOWER[0]],
    [100, 111, TarnComparison.SLOWER[1]],
    [100, 126, TarnComparison.SLOWER[2]],
    [100, 151, TarnComparison.SLOWER[3]],
    [100, 97, TarnComparison.FASTER[0]],
    [100, 50, TarnComparison.FASTER[2]],
    [100, 40, TarnComparison.FASTER[3]],
    [0, 10, TarnComparison.SLOWER[3]], // new work: an infinite rise
    [0, 0, TarnComparison.UNCHANGED],
  ];
  for (const [base, value, colour] of cases) assert.equal(TarnComparison.changeColour(base, value), colour, `${base} -> ${value}`);
  assert.equal(TarnComparison.legendEntries().length, 9);
  assert.deepEqual(TarnComparison.legendEntries()[4], { colour: TarnComparison.UNCHANGED, text: 'within 2%' });
});

test('the tooltip line says the change and the baseline value', () => {
  assert.equal(TarnComparison.changeLine(12000, 16000), 'change: +33.33% against 12 000 in the baseline');
  assert.equal(TarnComparison.changeLine(8000, 4000), 'change: -50.00% against 8 000 in the baseline');
  assert.equal(TarnComparison.changeLine(5, 5), 'change: ±0.00% against 5 in the baseline');
  assert.equal(TarnComparison.changeLine(0, 7), 'change: new, not in the baseline');
  assert.equal(TarnComparison.changeLine(0, 0), 'change: none');
});

// Kernel a on two tiles, b on one; the baseline has a shorter, b longer,
// c only there.
const current = TarnModel.decodeProfile(
  makeDocument([
    { physicalTile: 0, samples: [{ kernel: 'a', offset: 0, duration: 30 }, { kernel: 'b', offset: 30, duration: 10 }] },
    { physicalTile: 1, samples: [{ kernel: 'a', offset: 0, duration: 30 }] },
  ]),
);
const baseline = TarnModel.decodeProfile(
  makeDocument([
    { physicalTile: 0, samples: [{ kernel: 'a', offset: 0, duration: 20 }, { kernel: 'b', offset: 20, duration: 20 }] },
    { physicalTile: 1, samples: [{ kernel: 'a', offset: 0, duration: 20 }, { kernel: 'c', offset: 20, duration: 5 }] },
  ]),
);

test('flame boxes take the baseline value at the same place', () => {
  const root = TarnComparison.markBaseline(TarnModel.buildFlame(current, all), TarnModel.buildFlame(baseline, all));
  assert.equal(root.value, 70);
  assert.equal(root.baseValue, 65);
  const compute = [...root.children.values()][0];
  const byName = new Map([...compute.children.values()].map((node) => [node.name, node]));
  assert.deepEqual([byName.get('a').value, byName.get('a').baseValue], [60, 40]);
  assert.deepEqual([byName.get('b').value, byName.get('b').baseValue], [10, 20]);
  assert.equal(byName.has('c'), false, 'only the new report is drawn');
  // Deeper levels are paired too.
  const aPhase = [...byName.get('a').children.values()][0];
  assert.deepEqual([aPhase.value, aPhase.baseValue], [60, 40]);

  // Under a focus both trees start at the focus.
  const focused = { ...all, focus: { kind: 'compute', kernel: 'b' } };
  const focusRoot = TarnComparison.markBaseline(TarnModel.buildFlame(current, focused), TarnModel.buildFlame(baseline, focused));
  assert.deepEqual([focusRoot.value, focusRoot.baseValue], [10, 20]);
});

test('kernel rows get base, change and the kernels that ran only in the baseline', () => {
  const rows = TarnComparison.withBaseline(TarnKernelTable.tableRows(current, all, 'kernel'), TarnKernelTable.tableRows(baseline, all, 'kernel'));
  const byName = new Map(rows.map((row) => [row.name, row]));
  assert.deepEqual(
    [...byName.values()].map((row) => [row.name, row.samples, row.base, row.total, row.change, row.changePercent]),
    [
      ['a', 2, 40, 60, 20, 50],
      ['b', 1, 20, 10, -10, -50],
      ['c', 0, 5, 0, -5, -100],
    ],
  );
  const html = TarnComparison.tableHtml(rows, 'kernel', { column: 'change', ascending: false }, 1e9, (cycles) => `${cycles} c`);
  const names = [...html.matchAll(/<tr[^>]*><td>([^<]*)<\/td>/g)].map((match) => match[1]);
  assert.deepEqual(names, ['a', 'c', 'b'], 'sorted by change, largest first');
  assert.match(html, /<td>\+20<\/td><td style="background:#cb181d">\+50\.00%<\/td>/);
  assert.doesNotMatch(html, /data-focus="[^"]*c/, 'a kernel that did not run cannot be focused');
});
