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

// The selection rules, written out for one piece.
function selects(piece, filter) {
  if (filter.kind !== 'all' && filter.kind !== piece.kind) return false;
  if (filter.search && !piece.operation.toLowerCase().includes(filter.search)) return false;
  const focus = filter.focus;
  if (!focus) return true;
  if (focus.kind !== undefined && piece.kind !== focus.kind) return false;
  if (focus.kernel !== undefined && piece.kernel !== focus.kernel) return false;
  if (focus.phase !== undefined && (piece.phase !== focus.phase || piece.epoch !== focus.epoch)) return false;
  if (focus.operation !== undefined && piece.operation !== focus.operation) return false;
  if (focus.metadata !== undefined && !piece.metadataEntries.includes(focus.metadata)) return false;
  return true;
}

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
