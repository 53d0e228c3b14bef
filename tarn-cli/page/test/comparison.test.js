// The comparison with a baseline: the change scale, the tooltip line, the
// pairing of flame boxes and of kernel-table rows with the baseline's.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../model.js');
const K = require('../kernel_table.js');
const C = require('../comparison.js');
const { makeDocument } = require('./fixture.js');

const all = { kind: 'all', search: '', focus: null };

test('the change scale: grey within 2 %, then four shades each way', () => {
  const cases = [
    [100, 100, C.UNCHANGED],
    [100, 102, C.UNCHANGED], // exactly 2 % is within it
    [100, 98, C.UNCHANGED],
    [100, 103, C.SLOWER[0]],
    [100, 110, C.SLOWER[0]],
    [100, 111, C.SLOWER[1]],
    [100, 126, C.SLOWER[2]],
    [100, 151, C.SLOWER[3]],
    [100, 97, C.FASTER[0]],
    [100, 50, C.FASTER[2]],
    [100, 40, C.FASTER[3]],
    [0, 10, C.SLOWER[3]], // new work: an infinite rise
    [0, 0, C.UNCHANGED],
  ];
  for (const [base, value, colour] of cases) assert.equal(C.changeColour(base, value), colour, `${base} -> ${value}`);
  assert.equal(C.legendEntries().length, 9);
  assert.deepEqual(C.legendEntries()[4], { colour: C.UNCHANGED, text: 'within 2%' });
});

test('the tooltip line says the change and the baseline value', () => {
  assert.equal(C.changeLine(12000, 16000), 'change: +33.33% against 12 000 in the baseline');
  assert.equal(C.changeLine(8000, 4000), 'change: -50.00% against 8 000 in the baseline');
  assert.equal(C.changeLine(5, 5), 'change: ±0.00% against 5 in the baseline');
  assert.equal(C.changeLine(0, 7), 'change: new, not in the baseline');
  assert.equal(C.changeLine(0, 0), 'change: none');
});

// Kernel a on two tiles, b on one; the baseline has a shorter, b longer,
// c only there.
const current = M.decodeProfile(
  makeDocument([
    { physicalTile: 0, samples: [{ kernel: 'a', offset: 0, duration: 30 }, { kernel: 'b', offset: 30, duration: 10 }] },
    { physicalTile: 1, samples: [{ kernel: 'a', offset: 0, duration: 30 }] },
  ]),
);
const baseline = M.decodeProfile(
  makeDocument([
    { physicalTile: 0, samples: [{ kernel: 'a', offset: 0, duration: 20 }, { kernel: 'b', offset: 20, duration: 20 }] },
    { physicalTile: 1, samples: [{ kernel: 'a', offset: 0, duration: 20 }, { kernel: 'c', offset: 20, duration: 5 }] },
  ]),
);

test('flame boxes take the baseline value at the same place', () => {
  const root = C.markBaseline(M.buildFlame(current, all), M.buildFlame(baseline, all));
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
  const focusRoot = C.markBaseline(M.buildFlame(current, focused), M.buildFlame(baseline, focused));
  assert.deepEqual([focusRoot.value, focusRoot.baseValue], [10, 20]);
});

test('kernel rows get base, change and the kernels that ran only in the baseline', () => {
  const rows = C.withBaseline(K.tableRows(current, all, 'kernel'), K.tableRows(baseline, all, 'kernel'));
  const byName = new Map(rows.map((row) => [row.name, row]));
  assert.deepEqual(
    [...byName.values()].map((row) => [row.name, row.samples, row.base, row.total, row.change, row.changePercent]),
    [
      ['a', 2, 40, 60, 20, 50],
      ['b', 1, 20, 10, -10, -50],
      ['c', 0, 5, 0, -5, -100],
    ],
  );
  const html = C.tableHtml(rows, 'kernel', { column: 'change', ascending: false }, 1e9, (cycles) => `${cycles} c`);
  const names = [...html.matchAll(/<tr[^>]*><td>([^<]*)<\/td>/g)].map((match) => match[1]);
  assert.deepEqual(names, ['a', 'c', 'b'], 'sorted by change, largest first');
  assert.match(html, /<td>\+20<\/td><td style="background:#cb181d">\+50\.00%<\/td>/);
  assert.doesNotMatch(html, /data-focus="[^"]*c/, 'a kernel that did not run cannot be focused');
});
