// Builds small profile documents in the shape render_profile_html writes, so
// the model tests can state their samples plainly. The positional arrays are
// laid out by the page's own TarnLayout.
'use strict';

const { STEP_FIELDS, SAMPLE_FIELDS, ACTIVITY_FIELDS, STEP_KINDS, ACTIVITY_KINDS } = require('../document_layout.js');

// The fields of `values` as an array in the order of `fields`.
const positional = (fields, values) => fields.map((name) => values[name]);

// tiles: [{ physicalTile, samples: [{ operation, kernel, kind, phase, epoch,
// metadata: [[name, value]], activities: [['send'|'receive', start, end]],
// eventCycles, offset, duration }] }]
function makeDocument(tiles, clockHz = 1500000000) {
  const strings = [];
  const stringIndex = new Map();
  const intern = (table, map, value, key = JSON.stringify(value)) => {
    if (!map.has(key)) {
      map.set(key, table.length);
      table.push(value);
    }
    return map.get(key);
  };
  const text = (value) => intern(strings, stringIndex, value, value);
  const metadataSets = [];
  const metadataIndex = new Map();
  const activitySets = [];
  const activityIndex = new Map();
  const steps = [];
  const stepIndex = new Map();
  let sampleCount = 0;
  const outTiles = tiles.map((tile) => ({
    physicalTile: tile.physicalTile,
    samples: tile.samples.map((s) => {
      sampleCount++;
      const pairs = (s.metadata ?? []).map(([name, value]) => [text(name), text(value)]);
      const metadata = intern(metadataSets, metadataIndex, pairs);
      const step = positional(STEP_FIELDS, {
        phase: s.phase ?? 0,
        epoch: s.epoch ?? 0,
        operation: text(s.operation ?? 'op'),
        kernel: text(s.kernel ?? ''),
        metadata,
        kind: STEP_KINDS.indexOf(s.kind ?? 'compute'),
        exchangeEventCycles: s.eventCycles ?? 0,
      });
      const triples = (s.activities ?? []).map(([kind, start, end]) =>
        positional(ACTIVITY_FIELDS, { kind: ACTIVITY_KINDS.indexOf(kind), start, end }),
      );
      return positional(SAMPLE_FIELDS, {
        step: intern(steps, stepIndex, step),
        offset: s.offset ?? 0,
        duration: s.duration ?? 0,
        activities: intern(activitySets, activityIndex, triples),
      });
    }),
  }));
  const flat = [];
  const sets = metadataSets.map((pairs) => {
    const start = flat.length;
    for (const [n, v] of pairs) flat.push(n, v);
    return [start, pairs.length];
  });
  return {
    activitySets,
    clockHz,
    metadata: flat,
    metadataSets: sets,
    sampleCount,
    steps,
    strings,
    tileCount: tiles.length,
    tiles: outTiles,
  };
}

// Tiles whose first samples start at different times, tile 0 late, with an
// exchange phase: aligning the first samples moves that tile, the phase's
// bounds and with them how the exchange samples are cut into pieces.
function lateTileTiles() {
  const xfer = { kind: 'exchange', operation: 'x', phase: 1, epoch: 0, eventCycles: 6, activities: [['send', 0, 3]] };
  return [
    { physicalTile: 0, samples: [{ offset: 500, duration: 40 }, { ...xfer, offset: 540, duration: 30 }, { offset: 570, duration: 10 }] },
    { physicalTile: 1, samples: [{ offset: 0, duration: 20 }, { ...xfer, offset: 20, duration: 60 }, { offset: 80, duration: 40 }] },
    { physicalTile: 2, samples: [{ offset: 10, duration: 40 }, { ...xfer, offset: 50, duration: 15 }] },
  ];
}

module.exports = { makeDocument, lateTileTiles };
