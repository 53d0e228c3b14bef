// The views' aggregated computations (per entry, cached, with shortcuts)
// against the same results computed piece by piece from the rules, on
// random models: the flame tree, the details' totals, the kernel table's
// rows and what the tile origins change.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnModel = require('../model.js');
const TarnKernelTable = require('../kernel_table.js');
const { makeDocument } = require('./fixture.js');

// A small linear congruential generator, so every run sees the same models.
function generator(seed) {
  let state = seed >>> 0;
  const next = (n) => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return (state >>> 8) % n;
  };
  const pick = (list) => list[next(list.length)];
  return { next, pick };
}

// Tiles of random samples: every kind, kernels and operations drawn from
// small sets (so steps repeat, differing in their metadata or phase),
// exchange samples with and without event cycles and activities, gaps,
// overlaps, equal durations and a tile out of order.
function randomTiles(seed) {
  const { next, pick } = generator(seed);
  const kernels = ['', 'Mm', 'mm', 'relu'];
  const operations = ['Layer0/MatMul', 'layer0/mat', 'layer1/relu', 'x/exchange', 'wait'];
  const metadataPool = [[], [['shape', '4x4']], [['shape', '8x8'], ['dtype', 'f16']], [['', ''], ['shape', '4x4']], [['active', 'false']]];
  const tiles = [];
  const tileCount = 2 + next(4);
  for (let t = 0; t < tileCount; t++) {
    const samples = [];
    let offset = next(300);
    const count = next(40);
    for (let i = 0; i < count; i++) {
      const kind = pick(['compute', 'compute', 'exchange', 'synchronization', 'idle']);
      const duration = pick([0, 10, 10, 25, 40, 100, 1 + next(200)]);
      const sample = { kind, operation: pick(operations), phase: next(3), epoch: next(2), metadata: pick(metadataPool), offset, duration };
      if (kind === 'compute') sample.kernel = pick(kernels);
      if (kind === 'exchange') {
        sample.eventCycles = pick([0, 30, 60]);
        sample.activities = pick([[], [['send', 0, 10]], [['send', 0, 20], ['receive', 15, 40]]]);
      }
      samples.push(sample);
      offset += pick([duration, duration, duration + next(30), Math.max(0, duration - 5)]);
    }
    if (t === 1) samples.reverse();
    tiles.push({ physicalTile: 10 + next(20) * 2 + t, samples });
  }
  return tiles;
}

const randomModel = (seed) => TarnModel.decodeProfile(makeDocument(randomTiles(seed)));

// Every accounting piece of every sample, in sample order, with what the
// filters and flame paths look at.
function allPieces(model) {
  const pieces = [];
  for (let i = 0; i < model.size; i++) {
    for (const piece of TarnModel.accountingPieces(model, i)) {
      pieces.push({ ...piece, sample: i, operationLower: piece.operation.toLowerCase(), metadataEntries: piece.metadata.map((e) => `${e.name}: ${e.value}`) });
    }
  }
  return pieces;
}

// The selection rule of one piece (tested on its own in model.test.js).
const selects = (piece, filter) => TarnModel.isSelected(piece, filter);

// The flame tree of `pieces` (allPieces) built piece by piece along flamePath.
function flameByPieces(pieces, filter) {
  const focus = TarnModel.isEmptyCriteria(filter.focus) ? null : filter.focus;
  const root = { name: TarnModel.focusLabel(focus), value: 0, focus, kind: focus ? focus.kind : undefined, children: new Map() };
  for (const piece of pieces) {
    if (!selects(piece, filter) || !(piece.duration > 0)) continue;
    root.value += piece.duration;
    let node = root;
    for (const level of TarnModel.flamePath(piece, filter.focus)) {
      const key = TarnModel.criteriaKey(level);
      if (!node.children.has(key)) node.children.set(key, { name: TarnModel.focusLabel(level), value: 0, focus: level, kind: level.kind, children: new Map() });
      node = node.children.get(key);
      node.value += piece.duration;
    }
  }
  return root;
}

// A tree as nested [name, value, kind, focus, children by key].
function flameShape(node) {
  const children = [...node.children.entries()].sort((a, b) => (a[0] < b[0] ? -1 : 1));
  return [node.name, node.value, node.kind, node.focus ?? null, children.map(([key, child]) => [key, flameShape(child)])];
}

// Filters worth trying on a model: the plain ones, and a focus on every
// node of the unfocused tree and of the trees under operation foci (which
// have metadata levels), plus foci no level equals.
function filtersOf(model) {
  const plain = [
    { kind: 'all', search: '', focus: null },
    { kind: 'compute', search: '', focus: null },
    { kind: 'synchronization', search: '', focus: null },
    { kind: 'idle', search: '', focus: null },
    { kind: 'all', search: 'mat', focus: null },
    { kind: 'all', search: 'layer0/', focus: null },
    { kind: 'all', search: 'nothing', focus: null },
  ];
  const foci = [{ kernel: 'mm' }, { operation: 'wait' }, { metadata: 'shape: 4x4' }, { kind: 'compute', kernel: 'absent' }, { phase: 1, epoch: 0 }];
  const collect = (root) => {
    const visit = (node) => {
      for (const child of node.children.values()) {
        foci.push(child.focus);
        visit(child);
      }
    };
    visit(root);
  };
  collect(TarnModel.buildFlame(model, plain[0]));
  for (const focus of [...foci]) if (focus.operation !== undefined) collect(TarnModel.buildFlame(model, { ...plain[0], focus }));
  return [...plain, ...foci.map((focus) => ({ kind: 'all', search: '', focus })), ...foci.slice(0, 12).map((focus) => ({ kind: 'compute', search: 'l', focus }))];
}

const SEEDS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12];

test('the flame tree equals the one built piece by piece, under every filter and focus', () => {
  for (const seed of SEEDS) {
    const model = randomModel(seed);
    for (const aligned of [false, true, false]) {
      TarnModel.setAlignment(model, aligned);
      const pieces = allPieces(model);
      for (const filter of filtersOf(model)) {
        const expected = flameShape(flameByPieces(pieces, filter));
        // Twice: the second drawing reuses what the first made.
        for (let round = 0; round < 2; round++) {
          assert.deepEqual(flameShape(TarnModel.buildFlame(model, filter)), expected, `seed ${seed} aligned ${aligned} ${JSON.stringify(filter)}`);
        }
      }
    }
  }
});

test('the selection of pieces is the rules applied to each piece', () => {
  for (const seed of SEEDS) {
    const model = randomModel(seed);
    const infos = TarnModel.pieceInfos(model);
    for (const filter of filtersOf(model)) {
      const selected = TarnModel.pieceSelection(model, filter);
      infos.forEach((info, p) => assert.equal(selected[p], selects(info, filter) ? 1 : 0, `seed ${seed} entry ${p} ${JSON.stringify(filter)}`));
    }
  }
});

test('the details totals equal those counted piece by piece', () => {
  for (const seed of SEEDS) {
    const model = randomModel(seed);
    for (const aligned of [false, true]) {
      TarnModel.setAlignment(model, aligned);
      const pieces = allPieces(model);
      for (const filter of filtersOf(model)) {
        const chosen = pieces.filter((piece) => selects(piece, filter));
        let longest = null;
        for (const piece of chosen) if (longest === null || piece.duration > longest.duration) longest = piece;
        const expected = {
          count: chosen.length,
          total: chosen.reduce((sum, piece) => sum + piece.duration, 0),
          operations: new Set(chosen.map((piece) => piece.operation)).size,
          longest: longest && {
            start: longest.start,
            end: longest.end,
            physicalTile: model.tiles[TarnModel.tileOfSample(model, longest.sample)].physicalTile,
            operation: longest.operation,
          },
        };
        for (let round = 0; round < 2; round++) {
          assert.deepEqual(TarnModel.selectionSummary(model, filter), expected, `seed ${seed} aligned ${aligned} ${JSON.stringify(filter)}`);
        }
      }
    }
  }
});

test('the kernel table equals its rows computed from the sorted durations', () => {
  const at = (sorted, percentage) => sorted[Math.floor((percentage * (sorted.length - 1)) / 100)];
  for (const seed of SEEDS) {
    const model = randomModel(seed);
    for (const aligned of [false, true, false]) {
      TarnModel.setAlignment(model, aligned);
      const pieces = allPieces(model);
      // Each entry's run of the durations is its pieces' durations, sorted.
      const durations = TarnKernelTable.pieceDurations(model);
      const runs = new Map();
      for (const piece of pieces) {
        const p = model.step[piece.sample] * TarnModel.PIECE_TYPES + piece.type;
        if (!runs.has(p)) runs.set(p, []);
        runs.get(p).push(piece.duration);
      }
      for (let p = 0; p < TarnModel.pieceInfos(model).length; p++) {
        const run = [...durations.values.subarray(durations.first[p], durations.first[p + 1])];
        assert.deepEqual(run, (runs.get(p) ?? []).sort((x, y) => x - y), `seed ${seed} aligned ${aligned} entry ${p}`);
      }
      for (const by of ['kernel', 'operation']) {
        for (const filter of filtersOf(model)) {
          const chosen = pieces.filter((piece) => selects(piece, filter));
          const groups = new Map();
          for (const piece of chosen) {
            if (!groups.has(piece[by])) groups.set(piece[by], []);
            groups.get(piece[by]).push(piece.duration);
          }
          const selectedTotal = chosen.reduce((sum, piece) => sum + piece.duration, 0);
          const expected = [...groups.entries()].map(([name, durations]) => {
            const sorted = [...durations].sort((a, b) => a - b);
            const total = durations.reduce((sum, d) => sum + d, 0);
            return { name, samples: sorted.length, total, share: selectedTotal > 0 ? (100 * total) / selectedTotal : 0, mean: total / sorted.length, p50: at(sorted, 50), p95: at(sorted, 95), maximum: sorted[sorted.length - 1] };
          });
          const byName = (rows) => [...rows].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
          for (let round = 0; round < 2; round++) {
            const rows = TarnKernelTable.tableRows(model, filter, by);
            assert.deepEqual(byName(rows), byName(expected), `seed ${seed} aligned ${aligned} ${by} ${JSON.stringify(filter)}`);
          }
        }
      }
    }
  }
});

// What the tile origins change, computed from the rules for the current
// offsets: the exchange phase bounds, the running ends of each tile and
// whether it is sorted and disjoint, and the full end.
function derivedByRules(model) {
  const bounds = new Map();
  for (let i = 0; i < model.size; i++) {
    const step = model.steps[model.step[i]];
    if (step.kind !== 'exchange' || !(step.exchangeEventCycles > 0)) continue;
    const start = model.offset[i];
    const end = start + model.duration[i];
    const b = bounds.get(step.phaseKey);
    if (!b) bounds.set(step.phaseKey, { start, end, eventCycles: step.exchangeEventCycles });
    else bounds.set(step.phaseKey, { start: Math.max(b.start, start), end: Math.max(b.end, end), eventCycles: Math.max(b.eventCycles, step.exchangeEventCycles) });
  }
  for (const b of bounds.values()) b.eventStart = b.end - b.eventCycles;
  const runningEnd = [];
  const tiles = model.tiles.map((tile) => {
    let largest = -Infinity;
    let sorted = true;
    let disjoint = true;
    for (let i = tile.first; i < tile.first + tile.count; i++) {
      if (i > tile.first && model.offset[i] < model.offset[i - 1]) sorted = false;
      if (model.offset[i] < largest) disjoint = false;
      largest = Math.max(largest, model.offset[i] + model.duration[i]);
      runningEnd.push(largest);
    }
    return { sorted, disjoint: sorted && disjoint, largest };
  });
  const fullEnd = Math.max(1, ...tiles.map((t) => t.largest));
  return { bounds, runningEnd, tiles: tiles.map(({ sorted, disjoint }) => ({ sorted, disjoint })), fullEnd };
}

// The overview's coverage added segment by segment, as the strip's rules say.
function coverageByRules(model, width) {
  const cover = TarnModel.KIND_NAMES.map(() => new Float64Array(width));
  const scale = width / model.fullEnd;
  for (let i = 0; i < model.size; i++) {
    for (const segment of TarnModel.computeSegments(model, i)) {
      const s = Math.min(Math.max(segment.start * scale, 0), width);
      const e = Math.min(Math.max(segment.end * scale, s), width);
      if (!(e > s)) continue;
      const column = cover[TarnModel.KIND[segment.kind]];
      const first = Math.min(width - 1, Math.floor(s));
      const last = Math.min(width - 1, Math.ceil(e) - 1);
      if (first === last) {
        column[first] += e - s;
        continue;
      }
      column[first] += first + 1 - s;
      column[last] += e - last;
      for (let x = first + 1; x < last; x++) column[x] += 1;
    }
  }
  return cover;
}

test('changing the tile origins back and forth derives what the rules give for the offsets', () => {
  let withoutSegments = 0;
  for (const seed of SEEDS) {
    const model = randomModel(seed);
    for (const aligned of [true, false, true, true, false]) {
      TarnModel.setAlignment(model, aligned);
      const what = `seed ${seed} aligned ${aligned}`;
      const expected = derivedByRules(model);
      assert.deepEqual(new Map([...model.bounds.entries()]), expected.bounds, what);
      assert.deepEqual([...model.runningEnd], expected.runningEnd, what);
      assert.deepEqual(model.tiles.map(({ sorted, disjoint }) => ({ sorted, disjoint })), expected.tiles, what);
      assert.equal(model.fullEnd, expected.fullEnd, what);
      // Exchange samples of no length with activities and event cycles
      // have no segments by the rules, and none flattened.
      for (let i = 0; i < model.size; i++) {
        const segments = TarnModel.computeSegments(model, i);
        if (segments.length === 0) withoutSegments++;
        assert.deepEqual(TarnModel.displaySegments(model, i), segments, `${what} sample ${i}`);
        assert.equal(TarnModel.hasNoSegments(model, i), segments.length === 0, `${what} sample ${i}`);
      }
      for (const width of [7, 64]) {
        // Sums in another order: equal to within rounding.
        const cover = TarnModel.overviewCoverage(model, width);
        coverageByRules(model, width).forEach((column, code) => column.forEach((c, x) => assert.ok(Math.abs(cover[code][x] - c) < 1e-9, `${what} width ${width} kind ${code} column ${x}`)));
      }
    }
  }
  assert.ok(withoutSegments > 0, 'the random models hold samples without segments');
});

// The timeline's owner pixels painted from the rules: every segment of
// every sample, in order, clipped to the view and at least a pixel wide.
function ownersByRules(model, width, view) {
  const owners = new Uint32Array(width * model.tiles.length);
  const scale = width / (view.end - view.start);
  model.tiles.forEach((tile, row) => {
    for (let i = tile.first; i < tile.first + tile.count; i++) {
      for (const segment of TarnModel.computeSegments(model, i)) {
        if (segment.end < view.start || segment.start > view.end) continue;
        const left = Math.min(width - 1, Math.floor((Math.max(segment.start, view.start) - view.start) * scale));
        const right = Math.min(width, Math.max(left + 1, Math.ceil((Math.min(segment.end, view.end) - view.start) * scale)));
        owners.fill(model.step[i] * 8 + TarnModel.KIND[segment.kind] + 1, row * width + left, row * width + right);
      }
    }
  });
  return owners;
}

test('the timeline paints what the rules give, and nothing for a sample without segments', () => {
  // Narrow enough that the painter skips samples hidden in a column.
  for (const seed of SEEDS) {
    const model = randomModel(seed);
    for (const aligned of [false, true]) {
      TarnModel.setAlignment(model, aligned);
      for (const width of [5, 48]) {
        for (const view of [{ start: 0, end: model.fullEnd }, { start: Math.floor(model.fullEnd / 3), end: Math.floor(model.fullEnd / 2) }]) {
          const owners = new Uint32Array(width * model.tiles.length);
          TarnModel.paintTimelineOwners(model, owners, { width, height: model.tiles.length, rowHeight: 1, scrollTop: 0, view });
          assert.deepEqual(owners, ownersByRules(model, width, view), `seed ${seed} aligned ${aligned} width ${width} ${JSON.stringify(view)}`);
        }
      }
    }
  }
  // One tile: a compute sample, then an exchange sample of no length whose
  // phase schedules event cycles, alone in its column.
  const exchange = { kind: 'exchange', operation: 'x', phase: 1, eventCycles: 40, activities: [['send', 0, 10]] };
  const model = TarnModel.decodeProfile(makeDocument([{ physicalTile: 0, samples: [{ kind: 'compute', offset: 0, duration: 100 }, { ...exchange, offset: 150, duration: 0 }, { kind: 'compute', offset: 190, duration: 10 }] }]));
  const owners = new Uint32Array(20);
  TarnModel.paintTimelineOwners(model, owners, { width: 20, height: 1, rowHeight: 1, scrollTop: 0, view: { start: 0, end: 200 } });
  assert.deepEqual([...owners.subarray(10, 19)], new Array(9).fill(0), 'no mark between the compute samples');

  // Ten compute samples in the first of four columns, the last sample
  // starting there one without segments: the compute still shows.
  const crowded = Array.from({ length: 10 }, (_, k) => ({ kind: 'compute', offset: 9 * k, duration: 9 }));
  crowded.push({ ...exchange, offset: 95, duration: 0 }, { kind: 'compute', offset: 100, duration: 300 });
  const dense = TarnModel.decodeProfile(makeDocument([{ physicalTile: 0, samples: crowded }]));
  const columns = new Uint32Array(4);
  TarnModel.paintTimelineOwners(dense, columns, { width: 4, height: 1, rowHeight: 1, scrollTop: 0, view: { start: 0, end: 400 } });
  assert.deepEqual(columns, ownersByRules(dense, 4, { start: 0, end: 400 }));
  assert.notEqual(columns[0], 0);
});
