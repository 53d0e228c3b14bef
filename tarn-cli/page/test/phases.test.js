// The Phases view's figures on small profiles whose answers are known by
// construction, a literal reading of the rules on random profiles, the
// orders, and the strip's colours and lanes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnModel = require('../model.js');
const TarnPhases = require('../phases_model.js');
const { STEP, SAMPLE } = require('../document_layout.js');
const { makeDocument } = require('./fixture.js');

const model = (tiles, clockHz) => TarnModel.decodeProfile(makeDocument(tiles, clockHz));
const all = { kind: 'all', search: '' };
const byKey = (analysis, phase, epoch = 0) => analysis.phases.find((p) => p.phase === phase && p.epoch === epoch);

// Four tiles (written out of order) run phase 1 (compute), phase 2 (an
// exchange, no compute) and phase 3 (compute); in phase 1 tile 2 computes
// twice as long as the others.
function stragglerTiles() {
  return [3, 0, 2, 1].map((tile) => {
    const compute = tile === 2 ? 2000 : 1000;
    return {
      physicalTile: tile,
      samples: [
        { operation: 'l1/mm', kernel: 'mm', phase: 1, offset: 0, duration: compute },
        { operation: 'l1/sync', kind: 'synchronization', phase: 1, offset: compute, duration: 2100 - compute },
        { operation: 'l2/x', kind: 'exchange', phase: 2, offset: 2100, duration: 300 + 10 * tile },
        { operation: 'l3/relu', kernel: 'relu', phase: 3, offset: 2500, duration: 500 },
      ],
    };
  });
}

test('a straggler holds its phase up; a phase without compute has nothing to balance', () => {
  const analysis = TarnPhases.analysePhases(model(stragglerTiles()), all);
  assert.deepEqual(analysis.phases.map((p) => [p.phase, p.epoch]), [[1, 0], [2, 0], [3, 0]], 'in time order');
  assert.deepEqual(byKey(analysis, 1), {
    phase: 1,
    epoch: 0,
    startCycle: 0,
    endCycle: 2100,
    spanCycles: 2100,
    tiles: 4,
    computeCycles: 5000,
    syncCycles: 3400,
    exchangeCycles: 0,
    idleCycles: 0,
    maxComputeCycles: 2000,
    criticalTile: 2,
    meanComputeCycles: 1250,
    imbalance: 1.6,
    balanceSavingCycles: 750,
    topKernels: [{ name: 'mm', cycles: 2000 }],
  });
  const exchange = byKey(analysis, 2);
  assert.deepEqual(
    [exchange.spanCycles, exchange.exchangeCycles, exchange.maxComputeCycles, exchange.criticalTile, exchange.meanComputeCycles],
    [330, 1260, 0, 0, 0],
    'without compute the lowest tile is critical',
  );
  assert.deepEqual([exchange.imbalance, exchange.balanceSavingCycles, exchange.topKernels], [null, 0, []]);
  assert.deepEqual([byKey(analysis, 3).imbalance, byKey(analysis, 3).balanceSavingCycles, byKey(analysis, 3).criticalTile], [1, 0, 0]);

  const { summary } = analysis;
  assert.deepEqual(summary, {
    clockHz: 1500000000,
    tileCount: 4,
    sampleCount: 16,
    matchedSampleCount: 16,
    profileSpanCycles: 3000,
    profileSpanMs: 0.002,
    phaseCount: 3,
    computeCycles: 7000,
    syncCycles: 3400,
    exchangeCycles: 1260,
    idleCycles: 0,
    balanceSavingCycles: 750,
    balanceSavingMs: 0.0005,
    savingPercent: 25,
    largestSaving: { phase: 1, epoch: 0 },
    phasesForHalfSaving: 1,
  });
});

test('the filters choose the samples: leaving the straggler out hands the phase to the next tile', () => {
  const tiles = stragglerTiles();
  // Tile 2's straggling compute is a kernel of its own, which the search
  // can leave out.
  tiles[2].samples[0] = { ...tiles[2].samples[0], operation: 'l1/slow', kernel: 'slow' };
  tiles[0].samples[0] = { ...tiles[0].samples[0], duration: 1200 };
  const m = model(tiles);
  assert.equal(byKey(TarnPhases.analysePhases(m, all), 1).criticalTile, 2);
  const withoutSlow = TarnPhases.analysePhases(m, { kind: 'all', search: 'l1/m' });
  assert.deepEqual(withoutSlow.phases.map((p) => p.phase), [1]);
  const phase = withoutSlow.phases[0];
  assert.deepEqual([phase.tiles, phase.criticalTile, phase.maxComputeCycles, phase.meanComputeCycles], [3, 3, 1200, 3200 / 3]);
  assert.equal(withoutSlow.summary.matchedSampleCount, 3);

  const exchangeOnly = TarnPhases.analysePhases(m, { kind: 'exchange', search: '' });
  assert.deepEqual(exchangeOnly.phases.map((p) => [p.phase, p.tiles, p.exchangeCycles]), [[2, 4, 1260]]);
  assert.equal(exchangeOnly.summary.phaseCount, 1);
});

test('a phase on a subset of tiles is averaged over its own tiles', () => {
  const m = model([
    { physicalTile: 0, samples: [{ kernel: 'a', phase: 0, duration: 100 }] },
    { physicalTile: 1, samples: [{ kernel: 'a', phase: 0, duration: 100 }, { kernel: 'b', phase: 5, offset: 100, duration: 300 }] },
    { physicalTile: 2, samples: [{ kernel: 'a', phase: 0, duration: 100 }] },
    { physicalTile: 3, samples: [{ kernel: 'a', phase: 0, duration: 100 }, { kernel: 'b', phase: 5, offset: 150, duration: 100 }] },
  ]);
  const phase = byKey(TarnPhases.analysePhases(m, all), 5);
  assert.deepEqual(
    [phase.tiles, phase.startCycle, phase.endCycle, phase.computeCycles, phase.meanComputeCycles, phase.imbalance, phase.balanceSavingCycles],
    [2, 100, 400, 400, 200, 1.5, 100],
  );
});

test('ties: the lowest tile is critical, a tile listed twice counts once, kernels tie by name as bytes', () => {
  const m = model([
    { physicalTile: 9, samples: [{ kernel: 'a', duration: 600 }] },
    { physicalTile: 7, samples: [{ kernel: 'x', duration: 900 }] },
    { physicalTile: 4, samples: [{ kernel: 'x', duration: 900 }] },
    // Tile 5 twice: 500 + 500 is the most compute of one tile.
    {
      physicalTile: 5,
      samples: [{ kernel: 'B', duration: 200 }, { kernel: 'a', offset: 200, duration: 200 }, { kernel: '', operation: 'plain', offset: 400, duration: 100 }],
    },
    { physicalTile: 5, samples: [{ kernel: 'c', duration: 200 }, { kernel: '\u{10000}', offset: 200, duration: 300 }] },
  ]);
  const [phase] = TarnPhases.analysePhases(m, all).phases;
  assert.deepEqual([phase.tiles, phase.criticalTile, phase.maxComputeCycles, phase.meanComputeCycles], [4, 5, 1000, 3400 / 4]);
  // Most cycles first; equal cycles by bytes, 'B' before 'a' before 'c'.
  assert.deepEqual(phase.topKernels, [
    { name: '\u{10000}', cycles: 300 },
    { name: 'B', cycles: 200 },
    { name: 'a', cycles: 200 },
  ]);

  const tied = model([
    { physicalTile: 8, samples: [{ kernel: 'k', duration: 50 }] },
    { physicalTile: 6, samples: [{ kernel: 'k', duration: 50 }] },
    { physicalTile: 7, samples: [{ kernel: '', duration: 10 }, { kernel: '', offset: 10, duration: 40 }] },
  ]);
  const [even] = TarnPhases.analysePhases(tied, all).phases;
  assert.deepEqual([even.criticalTile, even.imbalance, even.balanceSavingCycles], [6, 1, 0]);
  const onlySeven = model([{ physicalTile: 7, samples: [{ kernel: '', duration: 10 }, { kernel: '', operation: 'other', offset: 10, duration: 40 }] }]);
  assert.deepEqual(TarnPhases.analysePhases(onlySeven, all).phases[0].topKernels, [{ name: '(no kernel)', cycles: 50 }]);

  const bytes = ['a', 'B', '\uffff', '\u{10000}', '\ue000', 'ab', '', '\u00e9'];
  for (const a of bytes) {
    for (const b of bytes) {
      assert.equal(Math.sign(TarnPhases.byteOrder(a, b)), Buffer.compare(Buffer.from(a), Buffer.from(b)), `${JSON.stringify(a)} against ${JSON.stringify(b)}`);
    }
  }
});

test('inactive compute counts as idle, and the kind filter goes by the kind the page shows', () => {
  const inactive = { kernel: 'warm', metadata: [['active', 'false']] };
  const m = model([
    { physicalTile: 0, samples: [{ kernel: 'k', duration: 100 }, { ...inactive, offset: 100, duration: 400 }] },
    { physicalTile: 1, samples: [{ kernel: 'k', duration: 300 }] },
    { physicalTile: 2, samples: [{ ...inactive, duration: 50 }] },
  ]);
  const [phase] = TarnPhases.analysePhases(m, all).phases;
  assert.deepEqual(
    [phase.tiles, phase.computeCycles, phase.idleCycles, phase.criticalTile, phase.meanComputeCycles, phase.topKernels],
    [3, 400, 450, 1, 400 / 3, [{ name: 'k', cycles: 300 }]],
    'the inactive kernel is no compute of tile 0',
  );
  const compute = TarnPhases.analysePhases(m, { kind: 'compute', search: '' }).phases[0];
  assert.deepEqual([compute.tiles, compute.idleCycles, compute.meanComputeCycles], [2, 0, 200], 'tile 2 has no compute left');
  const idle = TarnPhases.analysePhases(m, { kind: 'idle', search: '' }).phases[0];
  assert.deepEqual([idle.tiles, idle.idleCycles, idle.computeCycles, idle.imbalance, idle.criticalTile], [2, 450, 0, null, 0]);
});

test('offsets past the 32-bit range stay exact, and aligned origins move the bounds but not the sums', () => {
  // The document's offsets are counted from the earliest first sample, so
  // a counter that wrapped gives offsets just past 2^32 and ends up to 2^33.
  const big = 2 ** 32;
  const m = model([
    { physicalTile: 0, samples: [{ kernel: 'k', offset: 0, duration: big - 16 }, { kernel: 'k', phase: 1, offset: big - 16, duration: 32 }] },
    { physicalTile: 1, samples: [{ kernel: 'k', offset: 5000, duration: 100 }, { kernel: 'k', phase: 1, offset: big - 8, duration: big - 1 }] },
  ]);
  const shared = TarnPhases.analysePhases(m, all);
  assert.deepEqual(
    shared.phases.map((p) => [p.phase, p.startCycle, p.endCycle, p.spanCycles, p.computeCycles]),
    [
      [0, 0, big - 16, big - 16, big - 16 + 100],
      [1, big - 16, 2 * big - 9, big + 7, big + 31],
    ],
  );
  assert.equal(shared.summary.profileSpanCycles, 2 * big - 9);

  // Tile 1 starts at 0 too, 5000 cycles earlier than on the shared clock.
  TarnModel.setAlignment(m, true);
  const aligned = TarnPhases.analysePhases(m, all);
  assert.deepEqual(aligned.phases.map((p) => [p.phase, p.startCycle, p.endCycle]), [[0, 0, big - 16], [1, big - 5008, 2 * big - 5009]]);
  assert.deepEqual(aligned.phases.map((p) => p.computeCycles), shared.phases.map((p) => p.computeCycles));
  assert.equal(aligned.summary.profileSpanCycles, 2 * big - 5009);
});

// The rules read literally: every selected sample looked at on its own,
// grouped by phase and physical tile in maps. `kind` is the page's kind
// filter (inactive compute is idle); with `aligned`, each tile of the
// document has its offsets counted from its first sample.
function literalAnalysis(doc, { kind: kindFilter, search }, aligned = false) {
  const kindOf = (step) => {
    const stored = ['exchange', 'compute', 'synchronization', 'idle'][step[STEP.kind]];
    const meta = doc.metadataSets[step[STEP.metadata]];
    let inactive = false;
    for (let k = 0; k < meta[1]; k++) {
      const at = meta[0] + 2 * k;
      if (doc.strings[doc.metadata[at]] === 'active' && doc.strings[doc.metadata[at + 1]] === 'false') inactive = true;
    }
    return stored === 'compute' && inactive ? 'idle' : stored;
  };
  const phases = new Map();
  for (const tile of doc.tiles) {
    const origin = aligned && tile.samples.length > 0 ? tile.samples[0][SAMPLE.offset] : 0;
    for (const sample of tile.samples) {
      const [offset, duration] = [sample[SAMPLE.offset] - origin, sample[SAMPLE.duration]];
      const step = doc.steps[sample[SAMPLE.step]];
      if (!doc.strings[step[STEP.operation]].toLowerCase().includes(search)) continue;
      if (kindFilter !== 'all' && kindFilter !== kindOf(step)) continue;
      const [phase, epoch] = [step[STEP.phase], step[STEP.epoch]];
      const key = `${epoch}/${phase}`;
      if (!phases.has(key)) phases.set(key, { phase, epoch, tiles: new Map() });
      const cells = phases.get(key).tiles;
      if (!cells.has(tile.physicalTile)) {
        cells.set(tile.physicalTile, { compute: 0, synchronization: 0, exchange: 0, idle: 0, start: Infinity, end: -Infinity, kernels: new Map() });
      }
      const cell = cells.get(tile.physicalTile);
      const kind = kindOf(step);
      cell[kind] += duration;
      cell.start = Math.min(cell.start, offset);
      cell.end = Math.max(cell.end, offset + duration);
      if (kind === 'compute') {
        const kernel = doc.strings[step[STEP.kernel]];
        cell.kernels.set(kernel, (cell.kernels.get(kernel) ?? 0) + duration);
      }
    }
  }
  return [...phases.values()].map(({ phase, epoch, tiles }) => {
    const cells = [...tiles.entries()].sort((a, b) => a[0] - b[0]);
    const sum = (name) => cells.reduce((total, [, c]) => total + c[name], 0);
    let [criticalTile, critical] = cells[0];
    for (const [tile, cell] of cells) if (cell.compute > critical.compute) [criticalTile, critical] = [tile, cell];
    const compute = sum('compute');
    const mean = compute / cells.length;
    return {
      phase,
      epoch,
      startCycle: Math.min(...cells.map(([, c]) => c.start)),
      endCycle: Math.max(...cells.map(([, c]) => c.end)),
      tiles: cells.length,
      computeCycles: compute,
      syncCycles: sum('synchronization'),
      exchangeCycles: sum('exchange'),
      idleCycles: sum('idle'),
      maxComputeCycles: critical.compute,
      criticalTile,
      imbalance: compute === 0 ? null : critical.compute / mean,
      topKernels: compute === 0 ? [] : [...critical.kernels].map(([name, cycles]) => ({ name: name || '(no kernel)', cycles })),
    };
  });
}

test('on random profiles the figures are those of a literal reading of the rules', () => {
  let seed = 12345;
  const random = (n) => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return (seed >>> 8) % n;
  };
  const kinds = ['compute', 'compute', 'compute', 'exchange', 'synchronization', 'idle'];
  for (let round = 0; round < 40; round++) {
    const tiles = [];
    const tileCount = 1 + random(9);
    for (let t = 0; t < tileCount; t++) {
      const samples = [];
      let offset = random(50);
      for (let k = random(25); k > 0; k--) {
        const duration = random(4) === 0 ? 0 : 1 + random(300);
        samples.push({
          kind: kinds[random(kinds.length)],
          kernel: ['', 'k1', 'k2', 'k3'][random(4)],
          operation: ['mm', 'MM/add', 'relu'][random(3)],
          phase: random(4),
          epoch: random(2),
          metadata: random(5) === 0 ? [['active', 'false']] : [],
          offset,
          duration,
        });
        offset += duration + random(3);
      }
      // Repeated physical tiles now and then.
      tiles.push({ physicalTile: random(6), samples });
    }
    const doc = makeDocument(tiles);
    const m = TarnModel.decodeProfile(doc);
    // Filters that keep every step of some kinds of a phase, and ones that
    // keep some of a kind's steps and not others ('mm', 'relu', 'add'); under
    // both tile origins, back and forth, the same model analysed again.
    const filters = [
      { kind: 'all', search: '' },
      { kind: 'compute', search: '' },
      { kind: 'idle', search: '' },
      { kind: 'synchronization', search: '' },
      { kind: 'all', search: 'mm' },
      { kind: 'all', search: 'relu' },
      { kind: 'compute', search: 'add' },
      { kind: 'exchange', search: 'm' },
    ];
    for (const aligned of [false, true, false]) {
      TarnModel.setAlignment(m, aligned);
      for (const filter of filters) {
        const { phases } = TarnPhases.analysePhases(m, filter);
        const expected = literalAnalysis(doc, filter, aligned);
        const comparable = (list) =>
          list
            .map((p) => ({ ...p, topKernels: [...p.topKernels].sort((a, b) => b.cycles - a.cycles || TarnPhases.byteOrder(a.name, b.name)).slice(0, 3) }))
            .map(({ spanCycles, meanComputeCycles, balanceSavingCycles, ...rest }) => rest)
            .sort((a, b) => a.epoch - b.epoch || a.phase - b.phase);
        assert.deepEqual(comparable(phases), comparable(expected), `round ${round}, aligned ${aligned}, ${JSON.stringify(filter)}`);
        for (const p of phases) assert.equal(p.spanCycles, p.endCycle - p.startCycle);
      }
    }
  }
});

test('phases sort by saving, span or time, ties in start order, then by epoch and phase', () => {
  const phase = (phase, epoch, startCycle, spanCycles, balanceSavingCycles) => ({ phase, epoch, startCycle, spanCycles, balanceSavingCycles });
  const phases = [phase(4, 0, 100, 50, 10), phase(2, 1, 0, 80, 10), phase(1, 1, 0, 50, 0), phase(3, 0, 0, 80, 30)];
  const keys = (list) => list.map((p) => `${p.phase}/${p.epoch}`);
  assert.deepEqual(keys(TarnPhases.sortPhases(phases, 'saving')), ['3/0', '2/1', '4/0', '1/1']);
  assert.deepEqual(keys(TarnPhases.sortPhases(phases, 'span')), ['3/0', '2/1', '1/1', '4/0']);
  assert.deepEqual(keys(TarnPhases.sortPhases(phases, 'time')), ['3/0', '1/1', '2/1', '4/0']);
});

test('the strip: a colour class per imbalance, overlapping phases in lanes of their own', () => {
  const cases = [
    [null, '#ffffff'],
    [1, '#dadaeb'],
    [1.0499, '#dadaeb'],
    [1.05, '#bcbddc'],
    [1.3, '#9e9ac8'],
    [1.6, '#756bb1'],
    [2, '#54278f'],
    [40, '#54278f'],
  ];
  for (const [imbalance, colour] of cases) assert.equal(TarnPhases.imbalanceColour(imbalance), colour, `imbalance ${imbalance}`);

  const span = (startCycle, endCycle) => ({ startCycle, endCycle });
  // [0, 10) and [5, 20) overlap; [10, 12) fits after the first; [20, 30)
  // touches the second.
  const { lane, lanes } = TarnPhases.stripLanes([span(0, 10), span(5, 20), span(10, 12), span(20, 30), span(21, 22)]);
  assert.deepEqual([lane, lanes], [[0, 1, 0, 0, 1], 2]);
  const crowded = TarnPhases.stripLanes([span(0, 100), span(1, 50), span(2, 60), span(3, 10)], 2);
  assert.deepEqual([crowded.lane, crowded.lanes], [[0, 1, 1, 1], 2], 'past the limit, the lane that frees first');
  assert.deepEqual(TarnPhases.stripLanes([]), { lane: [], lanes: 1 });
});
