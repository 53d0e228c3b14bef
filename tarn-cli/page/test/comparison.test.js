// The comparison with a baseline: the change scale, the tooltip line, the
// pairing of flame boxes and of kernel-table rows with the baseline's, and
// profile-diff's rule that decides them (comparison_rule.js).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnModel = require('../model.js');
const TarnKernelTable = require('../kernel_table.js');
const TarnComparison = require('../comparison.js');
const Rule = require('../comparison_rule.js');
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
    [0, 10, TarnComparison.ADDED], // new work: added, as profile-diff says
    [0, 0, TarnComparison.UNCHANGED],
  ];
  for (const [base, value, colour] of cases) assert.equal(TarnComparison.changeColour(base, value), colour, `${base} -> ${value}`);
  assert.equal(TarnComparison.legendEntries().length, 10);
  assert.deepEqual(TarnComparison.legendEntries()[4], { colour: TarnComparison.UNCHANGED, text: 'within 2%' });
  assert.deepEqual(TarnComparison.legendEntries()[9], { colour: TarnComparison.ADDED, text: 'added: not in the baseline' });
  // The first shade starts at the threshold; steps it passes go.
  assert.equal(TarnComparison.changeColour(100, 110, 10), TarnComparison.UNCHANGED);
  assert.equal(TarnComparison.changeColour(100, 111, 10), TarnComparison.SLOWER[1]);
  assert.equal(TarnComparison.changeColour(100, 130, 20), TarnComparison.SLOWER[2]);
  assert.deepEqual(TarnComparison.legendEntries(20).map((e) => e.text), [
    'faster > 50%', 'faster > 25%', 'faster > 20%', 'within 20%', 'slower > 20%', 'slower > 25%', 'slower > 50%', 'added: not in the baseline',
  ]);
});

test("the rule is profile-diff's: per invocation where both sides carry them, the threshold either way", () => {
  const group = (work, invocations = undefined) => ({ work, invocations, carries: invocations !== undefined });
  const cases = [
    // base, current, options, status, percent, per invocation
    [group(100), group(102), {}, 'same', 2, null],
    [group(100), group(103), {}, 'slower', 3, null],
    [group(100), group(98), {}, 'same', -2, null],
    [group(100), group(97.5), {}, 'faster', -2.5, null],
    [group(4000), group(6000), { threshold: 49 }, 'slower', 50, null],
    [group(4000), group(6000), { threshold: 50 }, 'same', 50, null],
    [group(4000), group(6000), { threshold: 51 }, 'same', 50, null],
    // Twice the invocations for twice the work: the same per invocation.
    [group(23552, 128), group(47104, 256), {}, 'same', 100, 0],
    [group(23552, 128), group(47104, 256), { threshold: 0 }, 'same', 100, 0],
    // Only one side carries them: the work decides.
    [group(23552, 128), group(47104), {}, 'slower', 100, null],
    [group(100, 10), group(90, 5), {}, 'slower', -10, 80],
    // Different known clocks: time. 100 cycles at 1 GHz against 150 at 2 GHz.
    [group(100), group(150), { baseClockHz: 1e9, currentClockHz: 2e9 }, 'faster', -25, null],
    // One clock unknown: cycles.
    [group(100), group(150), { baseClockHz: 0, currentClockHz: 2e9 }, 'slower', 50, null],
    [null, group(5), {}, 'added', null, null],
    [group(5), null, {}, 'removed', -100, null],
  ];
  for (const [base, current, options, status, percent, perInvocation] of cases) {
    const decision = Rule.decide(base, current, options);
    const what = JSON.stringify([base, current, options]);
    assert.equal(decision.status, status, what);
    assert.equal(decision.percent, percent, what);
    assert.equal(decision.perInvocation, perInvocation, what);
  }
  // Invocations as the calibration database reads them.
  const metadata = (value) => ({ metadata: [{ name: 'other', value: '9' }, { name: 'invocations', value }] });
  for (const [value, invocations] of [['4', 4], ['+4', 4], ['0004', 4], ['0', 1], ['-3', 1], ['4x', 1], ['', 1], ['4294967295', 4294967295], ['4294967296', 1]]) {
    assert.equal(Rule.invocationsOf(metadata(value)), invocations, value);
  }
  assert.equal(Rule.invocationsOf({ metadata: [] }), 1);
  const step = (kind, kernel, entries) => ({ kind, kernel, metadata: entries.map(([name, value]) => ({ name, value })) });
  assert.equal(Rule.carriesInvocations(step('compute', 'k', [['invocations', '2']])), true);
  assert.equal(Rule.carriesInvocations(step('compute', '', [['invocations', '2']])), false);
  assert.equal(Rule.carriesInvocations(step('exchange', 'k', [['invocations', '2']])), false);
  assert.equal(Rule.carriesInvocations(step('compute', 'k', [['invocation', '2']])), false);
  assert.equal(Rule.carriesInvocations(step('idle', 'k', [['active', 'false'], ['invocations', '2']])), true, 'compute marked inactive');
});

test('text on every change colour has a contrast of at least 4.5:1', () => {
  const colours = [...Rule.SLOWER, ...Rule.FASTER, Rule.UNCHANGED, Rule.ADDED, Rule.REMOVED];
  for (const colour of colours) {
    const ratio = Rule.contrast(colour, Rule.textOn(colour));
    assert.ok(ratio >= 4.5, `${Rule.textOn(colour)} on ${colour}: ${ratio.toFixed(2)}:1`);
  }
  // The measure itself: black on white is 21:1, a colour on itself 1:1.
  assert.equal(Math.round(Rule.contrast('#000000', '#ffffff') * 100) / 100, 21);
  assert.equal(Rule.contrast('#cb181d', '#cb181d'), 1);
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
  // The status cell carries the colour, with text that reads on it.
  assert.match(html, /<td>\+20<\/td><td>\+50\.00%<\/td><td><\/td><td class="status" style="background:#cb181d;color:#ffffff">slower<\/td>/);
  assert.match(html, /<td>-5<\/td><td>-100\.00%<\/td><td><\/td><td class="status" style="background:#bdbdbd;color:#050505">removed<\/td>/);
  assert.doesNotMatch(html, /data-focus="[^"]*c/, 'a kernel that did not run cannot be focused');
});

// A kernel that doubles its invocations at the same cost, one 50 % slower,
// one unchanged. The baseline is condensed as profile-render writes it:
// each tile keeps its first sample (mm), and rel's samples are folded into
// one on tile 2 that stands for both (the page facts' counts).
const invocationsPair = (() => {
  const rel = (invocations, duration, offset) => ({ kernel: 'rel', metadata: [['invocations', String(invocations)]], offset, duration });
  const current = makeDocument([0, 1].map((t) => ({
    physicalTile: t,
    samples: [{ kernel: 'mm', offset: 0, duration: 75 }, rel(2, 200, 75), { kernel: 'sm', offset: 275, duration: 30 }],
  })));
  const condensed = makeDocument([
    { physicalTile: 0, samples: [{ kernel: 'mm', offset: 0, duration: 50 }] },
    { physicalTile: 1, samples: [{ kernel: 'mm', offset: 0, duration: 50 }] },
    { physicalTile: 2, samples: [rel(1, 200, 0), { kernel: 'sm', offset: 0, duration: 60 }] },
  ]);
  return { current, condensed, folded: { foldedTile: 2, foldedCounts: [2, 2] } };
})();

function decidedFlame(threshold, folded) {
  const current = TarnModel.decodeProfile(invocationsPair.current);
  const base = TarnModel.decodeProfile(invocationsPair.condensed);
  const root = TarnComparison.addInvocations(TarnModel.buildFlame(current, all), current, all, TarnComparison.entryWeights(current));
  const baseRoot = TarnComparison.addInvocations(TarnModel.buildFlame(base, all), base, all, TarnComparison.entryWeights(base, folded));
  TarnComparison.decideNodes(TarnComparison.markBaseline(root, baseRoot), { threshold });
  const compute = [...root.children.values()][0];
  const kernels = new Map([...compute.children.values()].map((node) => [node.name, node]));
  return { root, compute, kernels, current, base };
}

test('flame boxes are decided per invocation, counting the folded samples of the baseline', () => {
  const { compute, kernels } = decidedFlame(2, invocationsPair.folded);
  const rel = kernels.get('rel');
  assert.deepEqual([rel.baseValue, rel.value, rel.baseInvocations, rel.invocations], [200, 400, 2, 4]);
  assert.equal(rel.decision.status, 'same');
  assert.equal(rel.decision.percent, 100);
  assert.equal(rel.decision.perInvocation, 0);
  // Its deeper boxes carry the same decision.
  assert.equal([...rel.children.values()][0].decision.status, 'same');
  assert.equal(kernels.get('mm').decision.status, 'slower');
  assert.equal(kernels.get('mm').decision.perInvocation, null);
  assert.equal(kernels.get('sm').decision.status, 'same');
  // The compute box holds all three: 2 + 2 + 2 invocations in the baseline
  // (mm and sm count one a sample), 2 + 4 + 2 now; 360 against 610 cycles.
  assert.deepEqual([compute.baseValue, compute.value, compute.baseInvocations, compute.invocations], [360, 610, 6, 8]);
  assert.equal(compute.decision.perInvocation, ((610 * 6 - 360 * 8) * 100) / (360 * 8));
  // Around the 50 % of mm.
  for (const [threshold, status] of [[49, 'slower'], [50, 'same'], [51, 'same']]) {
    assert.equal(decidedFlame(threshold, invocationsPair.folded).kernels.get('mm').decision.status, status, threshold);
  }
  // Without the counts, the folded rel would be one invocation where there
  // were two, and twice as slow per invocation as it is.
  assert.equal(decidedFlame(2, null).kernels.get('rel').decision.status, 'faster');
  // The colours follow the decisions.
  const coloured = decidedFlame(2, invocationsPair.folded);
  TarnComparison.colourByChange(coloured.root, 2);
  assert.equal(coloured.kernels.get('rel').kind.colour, Rule.UNCHANGED);
  assert.equal(coloured.kernels.get('mm').kind.colour, Rule.SLOWER[2]);
  assert.equal(String(coloured.kernels.get('mm').kind), 'compute');
});

test('kernel rows are decided as the flame boxes are', () => {
  const { current, base } = decidedFlame(2, invocationsPair.folded);
  const decideRow = TarnComparison.rowDecider(current, base, all, 'kernel', { threshold: 2 }, invocationsPair.folded);
  const rows = TarnComparison.withBaseline(TarnKernelTable.tableRows(current, all, 'kernel'), TarnKernelTable.tableRows(base, all, 'kernel'), decideRow);
  const statuses = Object.fromEntries(rows.map((row) => [row.name, [row.decision.status, row.decision.perInvocation]]));
  assert.deepEqual(statuses, { mm: ['slower', null], rel: ['same', 0], sm: ['same', null] });
  const html = TarnComparison.tableHtml(rows, 'kernel', { column: 'name', ascending: true }, 1e9, (cycles) => `${cycles} c`);
  assert.match(html, /<td>rel<\/td><td>2<\/td><td>200<\/td><td>400<\/td><td>\+200<\/td><td>\+100\.00%<\/td><td>\u00b10\.00%<\/td><td class="status" style="background:#d9d9d9;color:#050505">same<\/td>/);
  assert.match(html, /data-sort="status">Status</);
});
