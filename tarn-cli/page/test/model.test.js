// The viewer model as pure functions: decoding, kinds, tile origins,
// exchange bounds, pieces, segments, colours, formatting, matching, flame
// paths, zoom arithmetic and the timeline's pixel drawing.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnModel = require('../model.js');
const { STEP, SAMPLE, METADATA_SET } = require('../document_layout.js');
const { makeDocument } = require('./fixture.js');

const model = (tiles, clockHz) => TarnModel.decodeProfile(makeDocument(tiles, clockHz));
const filter = (extra = {}) => ({ kind: 'all', search: '', focus: null, ...extra });

test('decoding turns the interned tables back into steps and samples', () => {
  const m = model([
    {
      physicalTile: 7,
      samples: [
        { operation: 'mm', kernel: 'k1', kind: 'compute', phase: 2, epoch: 1, metadata: [['shape', '4x4'], ['dtype', 'f16']], offset: 10, duration: 5 },
        { operation: 'xfer', kind: 'exchange', activities: [['send', 1, 3], ['receive', 2, 4]], eventCycles: 9, offset: 15, duration: 9 },
      ],
    },
    { physicalTile: 3, samples: [{ operation: 'mm', kernel: 'k1', kind: 'compute', phase: 2, epoch: 1, metadata: [['shape', '4x4'], ['dtype', 'f16']], offset: 0, duration: 4 }] },
    { physicalTile: 5, samples: [] },
  ]);
  // Display order is by physical tile; samples are stored in that order.
  assert.deepEqual(m.tiles.map((t) => [t.physicalTile, t.first, t.count]), [[3, 0, 1], [5, 1, 0], [7, 1, 2]]);
  const first = m.steps[m.step[0]];
  assert.equal(first.operation, 'mm');
  assert.equal(first.kernel, 'k1');
  assert.equal(first.kind, 'compute');
  assert.deepEqual(first.metadata, [{ name: 'shape', value: '4x4' }, { name: 'dtype', value: 'f16' }]);
  assert.equal(m.step[0], m.step[1], 'equal steps on two tiles share one step');
  const exchange = m.steps[m.step[2]];
  assert.equal(exchange.kind, 'exchange');
  assert.equal(exchange.exchangeEventCycles, 9);
  assert.deepEqual(m.activitySets[m.activities[2]], [{ kind: 'send', start: 1, end: 3 }, { kind: 'receive', start: 2, end: 4 }]);
  assert.deepEqual([...m.rawOffset], [0, 10, 15]);
  assert.deepEqual([...m.duration], [4, 5, 9]);
  assert.equal(m.fullEnd, 24);
  assert.equal(TarnModel.statisticsLine(m), '3 tiles, 3 samples, 0 / 24 range, 1.50 GHz');
});

test('a compute step marked active=false is idle; active=true stays compute', () => {
  const m = model([
    {
      physicalTile: 0,
      samples: [
        { kind: 'compute', kernel: 'k', metadata: [['active', 'false']], duration: 3 },
        { kind: 'compute', kernel: 'k', metadata: [['active', 'true']], offset: 3, duration: 3 },
        { kind: 'synchronization', metadata: [['active', 'false']], offset: 6, duration: 3 },
      ],
    },
  ]);
  assert.deepEqual([0, 1, 2].map((i) => m.steps[m.step[i]].kind), ['idle', 'compute', 'synchronization']);
  assert.deepEqual(TarnModel.displaySegments(m, 0), [{ kind: 'idle', start: 0, end: 3 }]);
  const idleOnly = TarnModel.buildFlame(m, filter({ kind: 'idle' }));
  assert.equal(idleOnly.value, 3);
  assert.equal(TarnModel.selectionSummary(m, filter({ kind: 'compute' })).count, 1);
});

test('an empty profile decodes to a full end of 1 and nothing to show', () => {
  for (const doc of [makeDocument([], 0), makeDocument([{ physicalTile: 4, samples: [] }], 0)]) {
    const m = TarnModel.decodeProfile(doc);
    assert.equal(m.fullEnd, 1);
    assert.equal(TarnModel.statisticsLine(m), `${doc.tileCount} tiles, 0 samples, 0 / 1 range, clock unknown`);
    assert.equal(TarnModel.buildFlame(m, filter()).value, 0);
    assert.deepEqual(TarnModel.layoutFlame(TarnModel.buildFlame(m, filter()), 960).drawn, []);
  }
});

test('a document that refers to missing table entries is rejected', () => {
  const broken = [
    (d) => { d.tiles[0].samples[0][SAMPLE.step] = 5; },
    (d) => { d.tiles[0].samples[0][SAMPLE.activities] = 2; },
    (d) => { d.steps[0][STEP.operation] = 99; },
    (d) => { d.metadataSets[0][METADATA_SET.count] = 3; },
  ];
  for (const breakIt of broken) {
    const doc = makeDocument([{ physicalTile: 0, samples: [{ metadata: [['a', 'b']], duration: 1 }] }]);
    breakIt(doc);
    assert.throws(() => TarnModel.decodeProfile(doc), TarnModel.DocumentError);
  }
  assert.throws(() => TarnModel.decodeProfile(undefined), TarnModel.DocumentError);
});

test('aligning tile origins moves each first sample to 0 and recomputes the bounds', () => {
  const xfer = { kind: 'exchange', operation: 'x', phase: 1, epoch: 0, eventCycles: 4 };
  const m = model([
    { physicalTile: 0, samples: [{ offset: 100, duration: 10 }, { ...xfer, offset: 110, duration: 20 }] },
    { physicalTile: 1, samples: [{ offset: 0, duration: 5 }, { ...xfer, offset: 5, duration: 10 }] },
    { physicalTile: 2, samples: [] },
  ]);
  assert.deepEqual(m.bounds.get('0:1'), { start: 110, end: 130, eventCycles: 4, eventStart: 126 });
  TarnModel.setAlignment(m, true);
  assert.deepEqual([...m.offset], [0, 10, 0, 5]);
  assert.deepEqual([...m.rawOffset], [100, 110, 0, 5]);
  assert.deepEqual(m.bounds.get('0:1'), { start: 10, end: 30, eventCycles: 4, eventStart: 26 });
  assert.equal(m.fullEnd, 30);
  TarnModel.setAlignment(m, false);
  assert.deepEqual([...m.offset], [100, 110, 0, 5]);
  assert.equal(m.fullEnd, 130);
});

test('exchange samples are cut into boundary wait, exchange and boundary sampling pieces', () => {
  // Bounds of phase 3: start = latest start (20), end = latest end (60), from
  // the samples with event cycles.
  const xfer = { kind: 'exchange', operation: 'x', kernel: 'xk', phase: 3, epoch: 1, eventCycles: 30, metadata: [['m', 'v']] };
  const m = model([
    // Same phase but no event cycles of its own: it gets the bounds without
    // widening them.
    { physicalTile: 0, samples: [{ ...xfer, eventCycles: 0, offset: 10, duration: 70 }] },
    { physicalTile: 1, samples: [{ ...xfer, offset: 20, duration: 40 }] },
    { physicalTile: 2, samples: [{ kind: 'compute', offset: 0, duration: 5 }, { ...xfer, phase: 4, eventCycles: 0, offset: 5, duration: 5 }] },
  ]);
  const brief = (p) => [p.kind, p.kernel, p.start, p.end];
  assert.deepEqual(TarnModel.accountingPieces(m, 0).map(brief), [
    ['synchronization', 'exchange boundary wait', 10, 20],
    ['exchange', 'xk', 20, 60],
    ['synchronization', 'exchange boundary sampling', 60, 80],
  ]);
  const wait = TarnModel.accountingPieces(m, 0)[0];
  assert.equal(wait.operation, 'x');
  assert.deepEqual(wait.metadata, [{ name: 'm', value: 'v' }]);
  assert.deepEqual(wait.exchangeActivities, []);
  assert.deepEqual(TarnModel.accountingPieces(m, 1).map(brief), [['exchange', 'xk', 20, 60]]);
  // No bounds for a phase without positive event cycles; compute is whole.
  assert.deepEqual(TarnModel.accountingPieces(m, 2).map(brief), [['compute', '', 0, 5]]);
  assert.deepEqual(TarnModel.accountingPieces(m, 3).map(brief), [['exchange', 'xk', 5, 10]]);

  // With the kind filter on synchronization the boundary pieces count.
  const sync = TarnModel.buildFlame(m, filter({ kind: 'synchronization' }));
  assert.equal(sync.value, 30);
  assert.deepEqual([...sync.children.values()].map((n) => n.name), ['synchronization']);
  assert.deepEqual(
    [...[...sync.children.values()][0].children.values()].map((n) => [n.name, n.value]),
    [['exchange boundary wait', 10], ['exchange boundary sampling', 20]],
  );
  // ...but in the timeline the whole exchange sample is not selected.
  const selected = TarnModel.sampleSelection(m, filter({ kind: 'synchronization' }));
  assert.equal(selected[m.step[0]], 0);
});

test('display segments of exchange samples', () => {
  const phase = { kind: 'exchange', operation: 'x', phase: 1, epoch: 0 };
  const m = model([
    {
      physicalTile: 0,
      samples: [
        // Bounds of phase 1: start 10, end 50, event cycles 30, event start 20.
        { ...phase, eventCycles: 30, offset: 0, duration: 50, activities: [['send', 2, 8], ['receive', 5, 12], ['send', 20, 25]] },
        // Activities but no event cycles: one plain exchange segment.
        { ...phase, phase: 2, eventCycles: 0, offset: 50, duration: 10, activities: [['send', 0, 5]] },
        // No activities: the sample's own kind over the whole sample.
        { ...phase, phase: 3, eventCycles: 4, offset: 60, duration: 10 },
      ],
    },
    { physicalTile: 1, samples: [{ ...phase, eventCycles: 30, offset: 10, duration: 40, activities: [['receive', 0, 100]] }] },
  ]);
  const brief = (s) => [s.kind, s.start, s.end];
  assert.deepEqual(TarnModel.displaySegments(m, 0).map(brief), [
    ['synchronization', 0, 10],
    ['exchangeIdle', 10, 22],
    ['send', 22, 28],
    // Overlapping activities are both drawn, with no idle gap between them.
    ['receive', 25, 32],
    ['exchangeIdle', 32, 40],
    ['send', 40, 45],
    ['exchangeIdle', 45, 50],
  ]);
  assert.deepEqual(TarnModel.displaySegments(m, 1).map(brief), [['exchange', 50, 60]]);
  assert.deepEqual(TarnModel.displaySegments(m, 2).map(brief), [['exchange', 60, 70]]);
  // An activity reaching past the exchange part is clamped into it.
  assert.deepEqual(TarnModel.displaySegments(m, 3).map(brief), [['exchangeIdle', 10, 20], ['receive', 20, 50]]);
  assert.equal(TarnModel.kindAt(m, 2, 65), 'exchange', 'outside every segment the sample kind applies');
  assert.equal(TarnModel.kindAt(m, 0, 26), 'send', 'the first segment covering the time wins');
  assert.equal(TarnModel.kindAt(m, 0, 5), 'synchronization');
});

test('a sample outside its phase bounds keeps its segments inside itself', () => {
  const phase = { kind: 'exchange', operation: 'x', phase: 1, epoch: 0, eventCycles: 5 };
  const m = model([
    { physicalTile: 0, samples: [{ ...phase, offset: 0, duration: 10, activities: [['send', 0, 2]] }] },
    { physicalTile: 1, samples: [{ ...phase, offset: 50, duration: 10 }] },
  ]);
  for (const s of TarnModel.displaySegments(m, 0)) {
    assert.ok(s.start >= 0 && s.end <= 10, `segment ${JSON.stringify(s)} leaves its sample`);
  }
  assert.deepEqual(TarnModel.accountingPieces(m, 0).map((p) => [p.kernel, p.start, p.end]), [['exchange boundary wait', 0, 10]]);
});

test('colours: stableHash, kernel tints and fixed kind colours', () => {
  assert.equal(TarnModel.stableHash(''), 2166136261);
  assert.equal(TarnModel.stableHash('a'), 0xe40c292c);
  assert.equal(TarnModel.stableHash('foobar'), 0xbf9cf968);
  // Code units, not code points: a surrogate pair hashes as two units.
  assert.notEqual(TarnModel.stableHash('\u{1F600}'), TarnModel.stableHash('\uFFFD'));
  const tints = new Set();
  for (const kernel of ['matmul', 'conv2d', 'softmax', 'relu', 'gelu', 'reduce_sum']) {
    const tint = TarnModel.colourFor('compute', kernel);
    const [, hue, light] = /^hsl\((\d+) 76% (\d+)%\)$/.exec(tint).map(Number);
    assert.ok((hue >= 330 && hue < 360) || hue <= 10, `hue ${hue}`);
    assert.ok(light >= 38 && light <= 48, `lightness ${light}`);
    assert.equal(TarnModel.colourFor('compute', kernel), tint, 'the same kernel always gets the same tint');
    tints.add(tint);
  }
  assert.ok(tints.size >= 4, 'different kernels usually get different tints');
  const h = TarnModel.stableHash('matmul');
  assert.equal(TarnModel.kernelTint('matmul'), `hsl(${(350 + (h % 41) - 20) % 360} 76% ${43 + ((h >>> 8) % 11) - 5}%)`);
  assert.equal(TarnModel.colourFor('compute', ''), '#cf3f4a');
  assert.deepEqual(
    ['exchange', 'send', 'receive', 'exchangeIdle', 'synchronization', 'idle', 'mystery'].map((k) => TarnModel.colourFor(k, 'k')),
    ['#17854c', '#17854c', '#287db2', '#8ebeb4', '#c58b24', '#ffffff', '#17854c'],
  );
  assert.equal(TarnModel.labelColour('idle'), '#050505');
  assert.equal(TarnModel.labelColour('compute'), '#ffffff');
});

test('number, range, clock and metadata formatting; HTML escaping', () => {
  const counts = [[0, '0'], [999, '999'], [1000, '1 000'], [1234567, '1 234 567'], [1234567.6, '1 234 568'], [-4500, '-4 500'], [4294967296, '4 294 967 296']];
  for (const [value, text] of counts) assert.equal(TarnModel.formatCount(value), text);
  assert.equal(TarnModel.formatRange(0, 250000), '0 / 250 000');
  const clocks = [[1500000000, '1.50 GHz'], [800000000, '800.0 MHz'], [1000000, '1.0 MHz'], [999999, '999999 Hz'], [0, 'clock unknown'], [undefined, 'clock unknown']];
  for (const [hz, text] of clocks) assert.equal(TarnModel.formatClock(hz), text);
  assert.equal(TarnModel.metadataText([{ name: 'a', value: '1' }, { name: '', value: '' }, { name: '', value: 'x' }]), 'a: 1, : x');
  assert.equal(TarnModel.titleOf({ kernel: '', operation: 'op' }), 'op');
  assert.equal(TarnModel.titleOf({ kernel: 'k', operation: 'op' }), 'k');
  assert.equal(TarnModel.escapeHtml(`</script><img src=x onerror=alert(1)> & "q" 'a'`), '&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot; &#39;a&#39;');
  assert.equal(
    TarnModel.tooltipHtml(['<b>', 'x']),
    '<div>&lt;b&gt;</div><div>x</div>',
  );
});

test('matching by kind filter, search text and focus', () => {
  const step = { kind: 'compute', kernel: 'K', phase: 1, epoch: 2, operation: 'Conv/Forward', operationLower: 'conv/forward', metadataEntries: ['shape: 4x4'] };
  const cases = [
    [filter(), true],
    [filter({ kind: 'compute' }), true],
    [filter({ kind: 'idle' }), false],
    [filter({ search: 'forw' }), true],
    [filter({ search: 'back' }), false],
    [filter({ focus: { kernel: 'K' } }), true],
    [filter({ focus: { kernel: 'k' } }), false],
    [filter({ focus: { phase: 1, epoch: 2 } }), true],
    [filter({ focus: { phase: 1, epoch: 3 } }), false],
    [filter({ focus: { operation: 'Conv/Forward', metadata: 'shape: 4x4' } }), true],
    [filter({ focus: { metadata: 'shape: 8x8' } }), false],
    [filter({ focus: {} }), true],
  ];
  for (const [f, expected] of cases) assert.equal(TarnModel.isSelected(step, f), expected, JSON.stringify(f));
});

test('focus labels and moving the focus up', () => {
  assert.equal(TarnModel.focusLabel(null), 'profile');
  assert.equal(TarnModel.focusLabel({ kind: 'compute' }), 'compute');
  assert.equal(TarnModel.focusLabel({ kind: 'compute', kernel: 'K' }), 'K');
  assert.equal(TarnModel.focusLabel({ kind: 'compute', kernel: 'K', phase: 1, epoch: 2 }), 'phase 1 epoch 2');
  assert.equal(TarnModel.focusLabel({ kind: 'compute', phase: 0, epoch: 0, operation: 'op' }), 'op');
  assert.equal(TarnModel.focusLabel({ operation: 'op', metadata: 'a: b' }), 'a: b');
  let focus = { kind: 'compute', kernel: 'K', phase: 1, epoch: 2, operation: 'op', metadata: 'a: b' };
  const chain = [];
  while (focus) {
    chain.push(TarnModel.focusLabel(focus));
    focus = TarnModel.moveFocusUp(focus);
  }
  assert.deepEqual(chain, ['a: b', 'op', 'phase 1 epoch 2', 'K', 'compute']);
  assert.equal(TarnModel.moveFocusUp({ operation: 'op' }), null, 'nothing left after the removal');
  assert.equal(TarnModel.moveFocusUp({ kind: 'idle' }), null, 'nothing to remove');
  assert.ok(TarnModel.sameFocus({ kernel: 'K' }, { kernel: 'K' }));
  assert.ok(TarnModel.sameFocus(null, {}));
  assert.ok(!TarnModel.sameFocus({ kernel: 'K' }, { kernel: 'K', kind: 'compute' }));
});

test('flame paths below the focus, with metadata levels under an operation focus', () => {
  const piece = {
    kind: 'compute', kernel: 'K', phase: 1, epoch: 0, operation: 'op',
    metadata: [{ name: 'a', value: '1' }, { name: '', value: '' }, { name: 'b', value: '2' }],
    metadataEntries: ['a: 1', ': ', 'b: 2'],
  };
  const labels = (path) => path.map(TarnModel.focusLabel);
  assert.deepEqual(labels(TarnModel.flamePath(piece, null)), ['compute', 'K', 'phase 1 epoch 0', 'op']);
  const opFocus = { kind: 'compute', kernel: 'K', phase: 1, epoch: 0, operation: 'op' };
  assert.deepEqual(labels(TarnModel.flamePath(piece, opFocus)), ['a: 1', 'b: 2']);
  assert.deepEqual(labels(TarnModel.flamePath(piece, { ...opFocus, metadata: 'a: 1' })), ['b: 2']);
  // A focus identical to no level: start below the first level containing it.
  assert.deepEqual(labels(TarnModel.flamePath(piece, { kernel: 'K' })), ['phase 1 epoch 0', 'op']);
  assert.deepEqual(labels(TarnModel.flamePath(piece, { operation: 'op' })), ['a: 1', 'b: 2']);
  assert.deepEqual(TarnModel.flamePath(piece, { kernel: 'other' }), [], 'a piece off the focus has no path');
  const noKernel = { ...piece, kernel: '' };
  assert.deepEqual(labels(TarnModel.flamePath(noKernel, null)), ['compute', 'phase 1 epoch 0', 'op']);
});

test('the flame tree sums durations along paths and lays out children by value', () => {
  const m = model([
    {
      physicalTile: 0,
      samples: [
        { kind: 'compute', kernel: 'big', operation: 'a', duration: 6000, metadata: [['shape', '1']] },
        { kind: 'compute', kernel: 'big', operation: 'a', offset: 6000, duration: 3000, metadata: [['shape', '2']] },
        { kind: 'compute', kernel: 'tiny', operation: 'b', offset: 9000, duration: 1 },
        { kind: 'idle', operation: 'wait', offset: 9001, duration: 999 },
      ],
    },
  ]);
  const root = TarnModel.buildFlame(m, filter());
  assert.equal(root.name, 'profile');
  assert.equal(root.value, 10000);
  const { drawn, deepest } = TarnModel.layoutFlame(root, 1000);
  assert.equal(deepest, 4);
  const compute = drawn.find((n) => n.name === 'compute');
  assert.equal(compute.value, 9001);
  assert.deepEqual([compute.x, compute.depth], [0, 1]);
  assert.ok(Math.abs(compute.width - 900.1) < 1e-9);
  const idle = drawn.find((n) => n.name === 'idle');
  assert.ok(Math.abs(idle.x - 900.1) < 1e-9, 'children are laid out by value descending');
  // 1 cycle of 10000 over 1000 px is 0.1 px: counted but neither drawn nor hit.
  assert.ok(!drawn.some((n) => n.name === 'tiny'));
  assert.ok(root.children.get(TarnModel.criteriaKey({ kind: 'compute' })).children.get(TarnModel.criteriaKey({ kind: 'compute', kernel: 'tiny' })));
  assert.equal(TarnModel.flameHit(drawn, 450, 18 + 2 * 24 + 5).name, 'big');
  assert.equal(TarnModel.flameHit(drawn, 950, 18 + 2 * 24 + 5).name, 'phase 0 epoch 0', 'idle has no kernel level');
  assert.equal(TarnModel.flameHit(drawn, 5, 18 + 5).name, 'profile');
  assert.equal(TarnModel.flameHit(drawn, 5, 3), null);

  // Focusing on the operation adds its metadata entries as levels.
  const opFocus = { kind: 'compute', kernel: 'big', phase: 0, epoch: 0, operation: 'a' };
  const focused = TarnModel.buildFlame(m, filter({ focus: opFocus }));
  assert.equal(focused.name, 'a');
  assert.equal(focused.value, 9000);
  assert.deepEqual([...focused.children.values()].map((n) => [n.name, n.value]), [['shape: 1', 6000], ['shape: 2', 3000]]);
  // The search text and kind filter apply too.
  assert.equal(TarnModel.buildFlame(m, filter({ search: 'wai' })).value, 999);
  assert.equal(TarnModel.buildFlame(m, filter({ kind: 'exchange' })).value, 0);

  assert.equal(TarnModel.flameLabel('short', 100), 'short');
  assert.equal(TarnModel.flameLabel('a-very-long-kernel-name', 70), 'a-very-lo...');
  assert.equal(TarnModel.flameLabel('abcdefghij', 20), 'abc...');
  assert.deepEqual(TarnModel.flameTooltipLines(compute, 10000), ['compute', '9 001 total', '90.01% shown', 'compute']);
  assert.deepEqual(TarnModel.flameTooltipLines({ name: 'profile', value: 0 }, 0), ['profile', '0 total']);
});

test('zoom arithmetic, history and time selection', () => {
  const full = 1000;
  // Zoom in without a centre keeps the middle in place.
  const view = TarnModel.createView(full);
  let target = TarnModel.zoomTarget(view, full, 2, null);
  assert.deepEqual(target, { start: 250, end: 750 });
  TarnModel.applyView(view, target.start, target.end, full);
  assert.deepEqual([view.start, view.end, view.history], [250, 750, [{ start: 0, end: 1000 }]]);
  // Around a selected time, that time keeps its place in the view.
  target = TarnModel.zoomTarget(view, full, 1.35, 400);
  const before = (400 - 250) / 500;
  assert.ok(Math.abs((400 - target.start) / (target.end - target.start) - before) < 1e-12);
  // A view pushed past the ends moves back inside.
  assert.deepEqual(TarnModel.zoomTarget({ start: 0, end: 100 }, full, 0.5, 0), { start: 0, end: 200 });
  assert.deepEqual(TarnModel.zoomTarget({ start: 900, end: 1000 }, full, 0.5, 1000), { start: 800, end: 1000 });
  assert.deepEqual(TarnModel.zoomTarget({ start: 0, end: 1000 }, full, 1 / 1.35, null), { start: 0, end: 1000 });
  assert.deepEqual(TarnModel.zoomTarget({ start: 10, end: 11 }, full, 4, null), { start: 10, end: 11 }, 'never below one cycle');

  // Zooming out from the full view changes nothing and records it once.
  const whole = TarnModel.createView(full);
  for (let k = 0; k < 3; k++) {
    const t = TarnModel.zoomTarget(whole, full, 1 / 1.35, null);
    TarnModel.applyView(whole, t.start, t.end, full);
  }
  assert.deepEqual([whole.start, whole.end, whole.history.length], [0, 1000, 1]);

  // Applying clamps and rounds; undo restores without recording.
  const v = TarnModel.createView(full);
  TarnModel.applyView(v, -50, 2000, full);
  assert.deepEqual([v.start, v.end], [0, 1000]);
  TarnModel.applyView(v, 100.4, 100.6, full);
  assert.deepEqual([v.start, v.end], [100, 101]);
  TarnModel.applyView(v, 300, 600, full);
  assert.ok(TarnModel.undoView(v, full));
  assert.deepEqual([v.start, v.end], [100, 101]);
  // The first narrowing found the full view already on top and did not record it again.
  assert.ok(TarnModel.undoView(v, full));
  assert.deepEqual([v.start, v.end, v.history.length], [0, 1000, 0]);
  assert.equal(TarnModel.undoView(v, full), false);

  assert.deepEqual(TarnModel.rangeTarget(700, 300, full), { start: 300, end: 700 });
  assert.deepEqual(TarnModel.rangeTarget(-20, 5000, full), { start: 0, end: 1000 });
  assert.deepEqual(TarnModel.rangeTarget(40, 40, full), { start: 40, end: 41 });

  const geometry = { width: 500, height: 100, view: { start: 200, end: 700 } };
  assert.equal(TarnModel.timelineTimeAt(250, 10, geometry), 450);
  assert.equal(TarnModel.timelineTimeAt(501, 10, geometry), null);
  assert.equal(TarnModel.timelineTimeAt(20, 101, geometry), null);
  assert.equal(TarnModel.overviewTimeAt(512, 50, 1024, 96, 2048), 1024);
  assert.equal(TarnModel.selectionTolerance(1000, 1024), 2);
  assert.equal(TarnModel.selectionTolerance(1000000, 1024), 1954);
  assert.equal(TarnModel.clickSelection(null, 450, 2), 450);
  assert.equal(TarnModel.clickSelection(450, 451, 2), null, 'clicking near the selection clears it');
  assert.equal(TarnModel.clickSelection(450, 460, 2), 460);
  assert.equal(TarnModel.clickSelection(450, null, 2), null);
});

test('overview coverage spreads each segment over the columns it touches', () => {
  const m = model([
    { physicalTile: 0, samples: [{ kind: 'compute', offset: 0, duration: 250 }, { kind: 'idle', offset: 250, duration: 750 }] },
    { physicalTile: 1, samples: [{ kind: 'compute', offset: 125, duration: 10 }] },
  ]);
  const cover = TarnModel.overviewCoverage(m, 8);
  const compute = [...cover[TarnModel.KIND.compute]];
  // 0..250 of 1000 over 8 columns is 0..2 columns; 125..135 is 1..1.08.
  assert.deepEqual(compute.map((c) => Math.round(c * 1000) / 1000), [1, 1.08, 0, 0, 0, 0, 0, 0]);
  const idle = [...cover[TarnModel.KIND.idle]];
  assert.deepEqual(idle, [0, 0, 1, 1, 1, 1, 1, 1]);
  assert.deepEqual(TarnModel.overviewWindow({ start: 0, end: 1000 }, 1000, 1024), { x: 0, w: 1024 });
  assert.deepEqual(TarnModel.overviewWindow({ start: 500, end: 400 }, 1000, 1000), { x: 500, w: 1 });
});

test('the timeline draws rows in view as pixels, selected in colour, others grey', () => {
  const tiles = [];
  for (let t = 0; t < 2048; t++) {
    tiles.push({ physicalTile: t, samples: [{ kind: 'compute', kernel: t % 2 ? 'odd' : 'even', offset: 0, duration: 100 }, { kind: 'idle', offset: 100, duration: 100 }] });
  }
  const m = model(tiles);
  // 2048 rows of 16 px would be a 32768 px canvas: the canvas stays the size
  // of the window onto the rows.
  assert.deepEqual(TarnModel.timelineSize(2048, 16, 600), { content: 32768, canvas: 600 });
  assert.deepEqual(TarnModel.timelineSize(10000, 1, 20000), { content: 10000, canvas: 10000 });
  assert.deepEqual(TarnModel.timelineSize(10000, 4, 40000), { content: 40000, canvas: TarnModel.MAX_CANVAS_SIZE });
  assert.deepEqual(TarnModel.visibleRows(2048, 16, 32168, 600), { first: 2010, last: 2048 });
  assert.deepEqual(TarnModel.visibleRows(2048, 16, 8, 600), { first: 0, last: 38 });

  const width = 200;
  const height = 64;
  const pixels = new Uint32Array(width * height);
  const colourOf = (code, step) => (code === TarnModel.KIND.compute ? 0x1000 + (m.steps[step].kernel === 'odd' ? 1 : 0) : 0x2000 + code);
  const selectedSteps = TarnModel.sampleSelection(m, filter({ focus: { kernel: 'odd' } }));
  const drawn = TarnModel.drawTimelinePixels(m, pixels, {
    width, height, rowHeight: 16, scrollTop: 16 * 1000 + 8, view: { start: 50, end: 150 },
    selectedSteps, colour: colourOf, grey: 0xeeee, white: 0xffff, grid: 0x7777,
  });
  // Rows 1000 (half visible) to 1004 (half visible): five rows of two segments.
  assert.equal(drawn, 10);
  const at = (x, y) => pixels[y * width + x];
  assert.equal(at(50, 0), 0xeeee, 'row 1000 (even kernel) is not selected');
  assert.equal(at(50, 8), 0x1001, 'row 1001 (odd kernel) draws its compute bar');
  assert.equal(at(0, 8), 0x1001, 'the part before the view is clipped away');
  assert.equal(at(150, 8), 0xeeee, 'the idle sample after it is off the focus');
  // Below the last row only the white background and the grid remain.
  TarnModel.drawTimelinePixels(m, pixels, {
    width, height, rowHeight: 16, scrollTop: 2048 * 16 - 32, view: { start: 0, end: 200 },
    selectedSteps, colour: colourOf, grey: 0xeeee, white: 0xffff, grid: 0x7777,
  });
  assert.equal(at(10, 20), 0x1001, 'the last row (tile 2047, odd) is drawn at the top');
  assert.deepEqual([at(20, 40), at(21, 40), at(0, 63), at(199, 63)], [0x7777, 0xffff, 0x7777, 0xffff]);

  // Recolouring the kept owners under another selection gives the pixels a
  // fresh drawing under that selection gives.
  const geometry = { width, height, rowHeight: 1, scrollTop: 3, view: { start: 20, end: 180 } };
  const owners = new Uint32Array(width * height);
  TarnModel.paintTimelineOwners(m, owners, geometry);
  for (const focus of [{ kernel: 'even' }, { kind: 'idle' }, null]) {
    const options = { ...geometry, selectedSteps: TarnModel.sampleSelection(m, filter({ focus })), colour: colourOf, grey: 0xeeee, white: 0xffff, grid: 0x7777 };
    const recoloured = new Uint32Array(width * height);
    TarnModel.colourTimeline(m, recoloured, owners, options);
    const fresh = new Uint32Array(width * height);
    TarnModel.drawTimelinePixels(m, fresh, options);
    assert.deepEqual(recoloured, fresh, JSON.stringify(focus));
  }
});

test('skipping samples hidden under later ones in a column leaves the timeline as it was', () => {
  // Dense tiles of back-to-back samples (many per pixel, some wider, some
  // exchange samples with segments); one tile overlaps, one is unsorted.
  const tiles = [];
  for (let t = 0; t < 6; t++) {
    const samples = [];
    let offset = 0;
    for (let i = 0; i < 12; i++) {
      const duration = 1 + ((i * 37 + t * 11) % (i % 50 === 0 ? 900 : 23));
      const exchange = i % 7 === 0;
      samples.push(exchange
        ? { kind: 'exchange', phase: 1, eventCycles: 30, activities: [['send', 0, 3], ['receive', 5, 9]], offset, duration }
        : { kind: 'compute', kernel: `k${i % 5}`, offset, duration });
      offset += duration + (i % 3 === 0 ? 0 : (i * 13) % 7);
    }
    if (t === 4) samples[10].duration += 500; // overlaps its successors
    if (t === 5) samples.reverse();
    tiles.push({ physicalTile: t, samples });
  }
  const m = model(tiles);
  assert.deepEqual(m.tiles.map((tile) => tile.disjoint), [true, true, true, true, false, false]);
  for (const view of [{ start: 0, end: m.fullEnd }, { start: 1234, end: 5678 }, { start: 5000, end: 5100 }]) {
    for (const [width, rowHeight] of [[97, 1], [150, 3]]) {
      const geometry = { width, height: 6 * rowHeight, rowHeight, scrollTop: 0, view };
      const skipped = new Uint32Array(width * geometry.height);
      TarnModel.paintTimelineOwners(m, skipped, geometry);
      const saved = m.tiles.map((tile) => tile.disjoint);
      for (const tile of m.tiles) tile.disjoint = false;
      const every = new Uint32Array(width * geometry.height);
      TarnModel.paintTimelineOwners(m, every, geometry);
      m.tiles.forEach((tile, k) => (tile.disjoint = saved[k]));
      assert.deepEqual(skipped, every, `${JSON.stringify(view)} ${width}x${rowHeight}`);
    }
  }
});

test('details: selection totals, and what is active at a selected time', () => {
  const m = model([
    { physicalTile: 9, samples: [{ kind: 'compute', kernel: 'k1', operation: '<b>op</b>', metadata: [['s', '1']], offset: 0, duration: 100 }] },
    { physicalTile: 2, samples: [{ kind: 'compute', kernel: 'k2', operation: 'op2', metadata: [['s', '1']], offset: 50, duration: 100 }] },
    { physicalTile: 4, samples: [{ kind: 'idle', operation: 'op2', offset: 0, duration: 40 }] },
  ]);
  const items = TarnModel.detailsItems(m, filter(), null);
  assert.deepEqual(items.map((i) => [i.label, i.text]), [
    ['Selected samples', '3'],
    ['Selected total', '240'],
    ['Operations', '2'],
    // Tile 2's sample comes first in display order, so it wins the tie.
    ['Longest range', '50 / 150'],
    ['Longest owner', 'tile 2 op2'],
  ]);
  const none = TarnModel.detailsItems(m, filter({ kind: 'exchange' }), null);
  assert.deepEqual(none.slice(3).map((i) => i.text), ['none', 'none']);

  const at = TarnModel.detailsItems(m, filter(), 60);
  assert.deepEqual(at.slice(0, 3).map((i) => [i.label, i.text]), [
    ['Offset', '60'],
    ['Active tiles', '2'],
    ['Active kinds', 'compute 2, send 0, receive 0, exchangeIdle 0, exchange 0, synchronization 0, idle 0'],
  ]);
  assert.deepEqual(at[3].links, [
    { text: '<b>op</b> (1)', focus: { operation: '<b>op</b>' } },
    { text: 'op2 (1)', focus: { operation: 'op2' } },
  ]);
  assert.deepEqual(at[4].links.map((l) => l.focus), [{ kernel: 'k1' }, { kernel: 'k2' }]);
  assert.equal(at[5].text, 's: 1 (2)');
  const html = TarnModel.detailsHtml(at);
  assert.ok(html.includes('&lt;b&gt;op&lt;/b&gt; (1)'));
  assert.ok(html.includes('data-focus="{&quot;operation&quot;:&quot;&lt;b&gt;op&lt;/b&gt;&quot;}"'));
  assert.ok(!html.includes('<b>'));
  assert.equal(TarnModel.detailsItems(m, filter(), 5000)[3].text, 'none');

  assert.deepEqual(TarnModel.timelineTooltipLines(m, 0, 60), ['tile 2', 'k2', 'compute phase 0 epoch 0', 'range 50 / 150', 's: 1']);
  assert.equal(TarnModel.timelineTooltipLines(m, 0, 10), null);
});

test('a large profile decodes into typed arrays and renders its views', () => {
  const tiles = [];
  for (let t = 0; t < 64; t++) {
    const samples = [];
    for (let s = 0; s < 200; s++) {
      samples.push(
        s % 3 === 0
          ? { kind: 'exchange', operation: `x${s % 7}`, phase: s, eventCycles: 20, activities: [['send', 0, 5], ['receive', 5, 12]], offset: s * 100 + t, duration: 40 }
          : { kind: 'compute', kernel: `k${s % 5}`, operation: `op${s % 11}`, offset: s * 100 + t, duration: 60 },
      );
    }
    tiles.push({ physicalTile: 1000 - t, samples });
  }
  const m = model(tiles);
  assert.equal(m.size, 12800);
  assert.ok(m.offset instanceof Float64Array);
  const root = TarnModel.buildFlame(m, filter());
  let pieces = 0;
  let total = 0;
  for (let i = 0; i < m.size; i++) for (const p of TarnModel.accountingPieces(m, i)) { pieces++; total += p.duration; }
  assert.equal(root.value, total);
  assert.equal(TarnModel.selectionSummary(m, filter()).count, pieces);
  const cover = TarnModel.overviewCoverage(m, 1024);
  let covered = 0;
  for (const kind of cover) for (const c of kind) covered += c;
  let segmentSpan = 0;
  for (let i = 0; i < m.size; i++) for (const s of TarnModel.displaySegments(m, i)) segmentSpan += s.end - s.start;
  assert.ok(Math.abs(covered - (segmentSpan * 1024) / m.fullEnd) < 1e-6);
});

test('the flattened display segments equal those computed sample by sample', () => {
  // Exchange samples before, across and after their phase bounds, with
  // overlapping, out-of-order, clamped and empty activities; enough of them
  // to outgrow the first segment arrays, and one with more activities than
  // the first scratch space holds.
  const activities = [['receive', 300, 900], ['send', 0, 400], ['send', 0, 200], ['receive', 950, 950], ['send', -50, 10]];
  const samples = [];
  for (let i = 0; i < 12; i++) {
    samples.push({ kind: 'exchange', operation: 'x', phase: i % 3, eventCycles: 700 + 100 * (i % 2), activities: activities.slice(0, 1 + (i % 5)), offset: 1000 * i + 37 * (i % 4), duration: 400 + 150 * (i % 5) });
  }
  for (let i = 0; i < 300; i++) {
    samples.push({ kind: 'exchange', operation: 'y', phase: 10 + i, eventCycles: 900, activities, offset: 20000 + 1000 * i, duration: 1000 });
  }
  const many = Array.from({ length: 20 }, (_, k) => [k % 2 ? 'send' : 'receive', 700 - 30 * k, 760 - 30 * k]);
  samples.push({ kind: 'exchange', operation: 'many', phase: 1, eventCycles: 800, activities: many, offset: 400000, duration: 900 });
  samples.push({ kind: 'exchange', operation: 'plain', activities: [['send', 0, 5]], eventCycles: 0, offset: 420000, duration: 50 });
  samples.push({ kind: 'compute', operation: 'c', offset: 420100, duration: 50 });
  const model = TarnModel.decodeProfile(makeDocument([{ physicalTile: 0, samples }]));
  for (let i = 0; i < model.size; i++) assert.deepEqual(TarnModel.displaySegments(model, i), TarnModel.computeSegments(model, i), `sample ${i}`);
});
