// Decoding the embedded document into the model, and what is derived from
// the samples' offsets: the tile origins, the exchange phase bounds, the
// display segments of exchange samples and the per-tile index that finds
// the samples in a time range.
//
// Part of TarnModel (model.js): loaded into the page after it as a classic
// script, and into node's test runner by model.js itself, before the views'
// parts, which use its segments and index. The positions of the fields in
// the document's arrays come from TarnLayout (document_layout.js).
'use strict';

((TarnModel, TarnLayout) => {
  const { KIND, KIND_NAMES, clamp } = TarnModel;
  const { STEP, SAMPLE, ACTIVITY, METADATA_SET, STEP_KINDS, ACTIVITY_KINDS } = TarnLayout;

  // ---------------------------------------------------------------- decoding

  class DocumentError extends Error {}

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  function index(value, length, what) {
    if (!Number.isInteger(value) || value < 0 || value >= length) {
      throw new DocumentError(`profile document refers to ${what} ${value}, which does not exist`);
    }
    return value;
  }

  function number(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value : 0;
  }

  // Decodes the embedded document. Throws a DocumentError when it refers to
  // a table entry that does not exist, and lets allocation failures of a
  // profile too large for the browser propagate as the RangeError they are.
  function decodeProfile(doc, scanned = null) {
    if (doc === null || typeof doc !== 'object') throw new DocumentError('profile document is missing');
    const strings = list(doc.strings).map(String);
    const text = (i) => strings[index(i, strings.length, 'string')];
    const flat = list(doc.metadata);

    const metadataSets = list(doc.metadataSets).map((set) => {
      const start = number(set[METADATA_SET.start]);
      const count = number(set[METADATA_SET.count]);
      const entries = [];
      for (let k = 0; k < count; k++) {
        const at = start + 2 * k;
        index(at + 1, flat.length, 'metadata position');
        entries.push({ name: text(flat[at]), value: text(flat[at + 1]) });
      }
      return entries;
    });

    const activitySets = list(doc.activitySets).map((set) =>
      list(set).map((a) => ({
        kind: a[ACTIVITY.kind] === 0 ? ACTIVITY_KINDS[0] : ACTIVITY_KINDS[1],
        start: number(a[ACTIVITY.start]),
        end: number(a[ACTIVITY.end]),
      })),
    );

    const steps = list(doc.steps).map((s) => {
      const metadata = metadataSets[index(s[STEP.metadata], metadataSets.length, 'metadata set')];
      let kind = STEP_KINDS[s[STEP.kind]] ?? 'exchange';
      if (kind === 'compute' && metadata.some((e) => e.name === 'active' && e.value === 'false')) kind = 'idle';
      const operation = text(s[STEP.operation]);
      const phase = number(s[STEP.phase]);
      const epoch = number(s[STEP.epoch]);
      return {
        phase,
        epoch,
        operation,
        kernel: text(s[STEP.kernel]),
        metadata,
        kind,
        exchangeEventCycles: number(s[STEP.exchangeEventCycles]),
        // Derived once per step for the hot loops.
        kindCode: KIND[kind],
        operationLower: operation.toLowerCase(),
        metadataEntries: metadata.map((e) => `${e.name}: ${e.value}`),
        phaseKey: `${epoch}:${phase}`,
      };
    });

    const tilesIn = list(doc.tiles);
    if (scanned) return decodeScanned(doc, steps, activitySets, scanned);
    let total = 0;
    for (const tile of tilesIn) total += list(tile.samples).length;
    const order = tilesIn.map((_, i) => i);
    order.sort((a, b) => number(tilesIn[a].physicalTile) - number(tilesIn[b].physicalTile) || a - b);

    const model = newModel(doc, steps, activitySets, total);
    let k = 0;
    for (const t of order) {
      const samples = list(tilesIn[t].samples);
      const first = k;
      for (const s of samples) {
        model.step[k] = index(s[SAMPLE.step], steps.length, 'step');
        model.rawOffset[k] = number(s[SAMPLE.offset]);
        model.duration[k] = number(s[SAMPLE.duration]);
        model.activities[k] = index(s[SAMPLE.activities], activitySets.length, 'activity set');
        k++;
      }
      model.tiles.push({ physicalTile: number(tilesIn[t].physicalTile), first, count: samples.length });
    }
    model.offset = model.rawOffset;
    derive(model);
    return model;
  }

  // The per-sample arrays are allocated unless `arrays` holds them. The
  // offsets in use are the stored ones (the same array) until the tile
  // origins are aligned.
  function newModel(doc, steps, activitySets, total, arrays = null) {
    return {
      clockHz: number(doc.clockHz),
      tileCount: number(doc.tileCount),
      sampleCount: number(doc.sampleCount),
      steps,
      activitySets,
      tiles: [],
      size: total,
      step: arrays ? arrays.step : new Uint32Array(total),
      rawOffset: arrays ? arrays.offset : new Float64Array(total),
      offset: null,
      duration: arrays ? arrays.duration : new Float64Array(total),
      activities: arrays ? arrays.activities : new Uint32Array(total),
      aligned: false,
    };
  }

  // The samples as the page's scanner read them (typed arrays in document
  // order, see load.js), checked and put in display order.
  function decodeScanned(doc, steps, activitySets, scanned) {
    const limits = scanned.checked;
    const checked = limits !== null && limits !== undefined && limits.steps <= steps.length && limits.activitySets <= activitySets.length;
    const order = scanned.tiles.map((_, i) => i);
    order.sort((a, b) => scanned.tiles[a].physicalTile - scanned.tiles[b].physicalTile || a - b);
    // Tiles the document holds in display order keep the scanner's arrays.
    const inOrder = order.every((t, i) => t === i);
    const model = newModel(doc, steps, activitySets, scanned.size, inOrder ? scanned : null);
    let k = 0;
    for (const t of order) {
      const tile = scanned.tiles[t];
      const from = tile.first;
      const to = from + tile.count;
      // A scanner given the table sizes has checked the indices already.
      for (let i = from; i < to && !checked; i++) {
        if (scanned.step[i] >= steps.length) index(scanned.step[i], steps.length, 'step');
        if (scanned.activities[i] >= activitySets.length) index(scanned.activities[i], activitySets.length, 'activity set');
      }
      if (!inOrder) {
        model.step.set(scanned.step.subarray(from, to), k);
        model.rawOffset.set(scanned.offset.subarray(from, to), k);
        model.duration.set(scanned.duration.subarray(from, to), k);
        model.activities.set(scanned.activities.subarray(from, to), k);
      }
      model.tiles.push({ physicalTile: tile.physicalTile, first: k, count: tile.count });
      k += tile.count;
    }
    model.offset = model.rawOffset;
    derive(model);
    return model;
  }

  // ------------------------------------------------------------ tile origins

  // Switches between the shared clock (offset = stored offset) and aligned
  // first samples (each tile's first sample at 0), then recomputes
  // everything that depends on offsets.
  function setAlignment(model, aligned) {
    if (aligned) {
      if (model.offset === model.rawOffset) model.offset = new Float64Array(model.size);
      const { offset, rawOffset } = model;
      for (const tile of model.tiles) {
        const base = tile.count > 0 ? rawOffset[tile.first] : 0;
        const end = tile.first + tile.count;
        for (let i = tile.first; i < end; i++) offset[i] = rawOffset[i] - base;
      }
    } else {
      model.offset = model.rawOffset;
    }
    model.aligned = aligned;
    if (!model.exchangeSamples) model.exchangeSamples = exchangeSamples(model);
    derive(model);
  }

  function derive(model) {
    model.bounds = exchangeBounds(model);
    model.stepBounds = model.steps.map((s) => (s.kind === 'exchange' ? model.bounds.get(s.phaseKey) ?? null : null));
    buildSegments(model);
    buildTileIndex(model);
    model.totals = null;
  }

  // The numbers of the samples of exchange steps, ascending: only they have
  // bounds, segments and pieces of their own, and a tenth of the samples of
  // a rich profile is all that a change of the tile origins has to cut
  // again. Which samples they are does not depend on the origins. Listed at
  // the first change (loading walks every sample once anyway); until then
  // model.exchangeSamples is undefined and the walks below take every
  // sample.
  function exchangeSamples(model) {
    const exchange = Uint8Array.from(model.steps, (step) => (step.kind === 'exchange' ? 1 : 0));
    const { step, size } = model;
    let count = 0;
    for (let i = 0; i < size; i++) count += exchange[step[i]];
    const samples = new Uint32Array(count);
    for (let i = 0, k = 0; k < count; i++) if (exchange[step[i]] === 1) samples[k++] = i;
    return samples;
  }

  // Per (epoch, phase), over exchange samples with positive event cycles:
  // the latest start, the latest end, the largest event cycles, and the
  // event start = end - event cycles.
  function exchangeBounds(model) {
    // Per step, the number of its (epoch, phase) key when its samples count,
    // else -1; the bounds are kept per key number in typed arrays, so the
    // walk over the samples looks nothing up by text.
    const numbers = new Map();
    const keyOfStep = new Int32Array(model.steps.length).fill(-1);
    model.steps.forEach((step, s) => {
      const cycles = step.exchangeEventCycles;
      if (!(step.kind === 'exchange' && cycles > 0 && Number.isFinite(cycles))) return;
      if (!numbers.has(step.phaseKey)) numbers.set(step.phaseKey, numbers.size);
      keyOfStep[s] = numbers.get(step.phaseKey);
    });
    const cyclesOfStep = Float64Array.from(model.steps, (step) => step.exchangeEventCycles);
    const count = numbers.size;
    const latestStart = new Float64Array(count);
    const latestEnd = new Float64Array(count);
    const eventCycles = new Float64Array(count);
    const firstSeen = [];  // key numbers in the order their first sample comes
    const seen = new Uint8Array(count);
    const { step, offset, duration } = model;
    const listed = model.exchangeSamples;
    const walked = listed ? listed.length : model.size;
    for (let x = 0; x < walked; x++) {
      const i = listed ? listed[x] : x;
      const k = keyOfStep[step[i]];
      if (k < 0) continue;
      const cycles = cyclesOfStep[step[i]];
      const start = offset[i];
      const end = start + duration[i];
      if (seen[k] === 0) {
        seen[k] = 1;
        firstSeen.push(k);
        latestStart[k] = start;
        latestEnd[k] = end;
        eventCycles[k] = cycles;
      } else {
        latestStart[k] = Math.max(latestStart[k], start);
        latestEnd[k] = Math.max(latestEnd[k], end);
        eventCycles[k] = Math.max(eventCycles[k], cycles);
      }
    }
    const keys = [...numbers.keys()];
    const bounds = new Map();
    for (const k of firstSeen) {
      bounds.set(keys[k], { start: latestStart[k], end: latestEnd[k], eventCycles: eventCycles[k], eventStart: latestEnd[k] - eventCycles[k] });
    }
    return bounds;
  }

  // --------------------------------------------------------- display segments

  // Display segments of sample i as { kind, start, end } objects.
  function computeSegments(model, i) {
    const step = model.steps[model.step[i]];
    const start = model.offset[i];
    const end = start + model.duration[i];
    const activities = model.activitySets[model.activities[i]];
    if (step.kind !== 'exchange' || activities.length === 0) return [{ kind: step.kind, start, end }];
    if (!(step.exchangeEventCycles > 0)) return [{ kind: 'exchange', start, end }];
    const b = model.stepBounds[model.step[i]];
    // The exchange part of the sample, kept inside the sample even when the
    // sample lies wholly before or after its phase's bounds.
    const exchangeStart = clamp(b ? Math.max(start, b.start) : start, start, end);
    const exchangeEnd = clamp(b ? Math.min(end, b.end) : end, exchangeStart, end);
    const base = b ? b.eventStart : start;
    const segments = [];
    if (exchangeStart > start) segments.push({ kind: 'synchronization', start, end: exchangeStart });
    const placed = [];
    for (const a of activities) {
      const s = clamp(base + a.start, exchangeStart, exchangeEnd);
      const e = clamp(base + a.end, exchangeStart, exchangeEnd);
      if (e > s) placed.push({ kind: a.kind, start: s, end: e });
    }
    placed.sort((x, y) => x.start - y.start || x.end - y.end);
    let cursor = exchangeStart;
    for (const p of placed) {
      if (p.start > cursor) segments.push({ kind: 'exchangeIdle', start: cursor, end: p.start });
      segments.push(p);
      cursor = Math.max(cursor, p.end);
    }
    if (exchangeEnd > cursor) segments.push({ kind: 'exchangeIdle', start: cursor, end: exchangeEnd });
    if (end > exchangeEnd) segments.push({ kind: 'synchronization', start: exchangeEnd, end });
    return segments;
  }

  // Flattens the segments of the samples that have more than their own
  // single segment into typed arrays: sample i owns segment numbers
  // segFirst[i] .. segFirst[i + 1] - 1, none when it is one plain segment.
  // The same rules as computeSegments, written without a single allocation
  // per sample: millions of exchange samples pass through here on loading.
  //
  // Every segment these rules give is non-empty, and only a sample of no
  // length gets none at all: such a sample owns one empty segment, which
  // says that it has none (owning no segment would make it one plain
  // segment, drawn as a mark). Readers of the arrays skip empty segments.
  //
  // Built again at each change of the tile origins, into the arrays of the
  // last time (model.segRoom; the segments are views of their start):
  // nothing reads them meanwhile, and a rich profile's segments take a
  // hundred megabytes that need not be allocated and collected again.
  function buildSegments(model) {
    const size = model.size;
    const segFirst = model.segFirst && model.segFirst.length === size + 1 ? model.segFirst : new Uint32Array(size + 1);
    // Per step: whether its samples can have more than one segment; per
    // activity set: its activities as kind codes and offsets.
    const segmented = model.steps.map((step) => step.kind === 'exchange' && step.exchangeEventCycles > 0);
    const sets = model.activitySets.map((set) => ({
      kind: Uint8Array.from(set, (a) => KIND[a.kind]),
      start: Float64Array.from(set, (a) => a.start),
      end: Float64Array.from(set, (a) => a.end),
    }));
    const { offset, duration, step: stepOf, activities: setOf } = model;
    const listed = model.exchangeSamples;
    const walked = listed ? listed.length : size;
    // The last time's arrays; the first time, room for one segment per
    // sample that can have any, which most such samples have.
    const reused = model.segRoom !== undefined;
    let capacity = 0;
    let kinds;
    let starts;
    let ends;
    if (reused) {
      ({ kinds, starts, ends } = model.segRoom);
      capacity = kinds.length;
    } else {
      for (let i = 0; i < size; i++) if (segmented[stepOf[i]] && sets[setOf[i]].kind.length > 0) capacity++;
      capacity = Math.max(1024, capacity + (capacity >> 4));
      kinds = new Uint8Array(capacity);
      starts = new Float64Array(capacity);
      ends = new Float64Array(capacity);
    }
    let n = 0;
    // Growing is kept out of `emit`, so that the engine inlines the small
    // function that remains into the loop below. Arrays of the last time
    // grow by an eighth: the count of segments changes little.
    const grow = () => {
      capacity = reused ? capacity + Math.max(1024, capacity >> 3) : capacity * 2;
      const k2 = new Uint8Array(capacity);
      k2.set(kinds);
      kinds = k2;
      const s2 = new Float64Array(capacity);
      s2.set(starts);
      starts = s2;
      const e2 = new Float64Array(capacity);
      e2.set(ends);
      ends = e2;
    };
    const emit = (kind, start, end) => {
      if (n === capacity) grow();
      kinds[n] = kind;
      starts[n] = start;
      ends[n] = end;
      n++;
    };
    let scratch = { kind: new Uint8Array(16), start: new Float64Array(16), end: new Float64Array(16) };
    // Samples of other steps have no segments: they take the count so far,
    // written up to each exchange sample (a loop, not fill: the runs are
    // short, as often as not a sample or two).
    let unset = 0;
    for (let x = 0; x < walked; x++) {
      const i = listed ? listed[x] : x;
      for (let j = unset; j <= i; j++) segFirst[j] = n;
      unset = i + 1;
      const stepIndex = stepOf[i];
      if (!segmented[stepIndex]) continue;
      const set = sets[setOf[i]];
      const count = set.kind.length;
      if (count === 0) continue;
      const start = offset[i];
      const end = start + duration[i];
      const b = model.stepBounds[stepIndex];
      // clamp() written out: this loop runs for every exchange sample.
      let exchangeStart = b ? Math.max(start, b.start) : start;
      if (exchangeStart > end) exchangeStart = end;
      let exchangeEnd = b ? Math.min(end, b.end) : end;
      if (exchangeEnd < exchangeStart) exchangeEnd = exchangeStart;
      const base = b ? b.eventStart : start;
      const emitted = n;
      if (exchangeStart > start) emit(KIND.synchronization, start, exchangeStart);
      if (scratch.kind.length < count) {
        scratch = { kind: new Uint8Array(count), start: new Float64Array(count), end: new Float64Array(count) };
      }
      // Placed activities, kept sorted by start then end (stable) by
      // insertion: a sample has a handful of activities.
      let placed = 0;
      for (let a = 0; a < count; a++) {
        let s = base + set.start[a];
        s = s < exchangeStart ? exchangeStart : s > exchangeEnd ? exchangeEnd : s;
        let e = base + set.end[a];
        e = e < exchangeStart ? exchangeStart : e > exchangeEnd ? exchangeEnd : e;
        if (!(e > s)) continue;
        let at = placed;
        while (at > 0 && (scratch.start[at - 1] > s || (scratch.start[at - 1] === s && scratch.end[at - 1] > e))) {
          scratch.kind[at] = scratch.kind[at - 1];
          scratch.start[at] = scratch.start[at - 1];
          scratch.end[at] = scratch.end[at - 1];
          at--;
        }
        scratch.kind[at] = set.kind[a];
        scratch.start[at] = s;
        scratch.end[at] = e;
        placed++;
      }
      let cursor = exchangeStart;
      for (let p = 0; p < placed; p++) {
        if (scratch.start[p] > cursor) emit(KIND.exchangeIdle, cursor, scratch.start[p]);
        emit(scratch.kind[p], scratch.start[p], scratch.end[p]);
        cursor = Math.max(cursor, scratch.end[p]);
      }
      if (exchangeEnd > cursor) emit(KIND.exchangeIdle, cursor, exchangeEnd);
      if (end > exchangeEnd) emit(KIND.synchronization, exchangeEnd, end);
      if (n === emitted) emit(KIND.exchange, start, start);
    }
    for (let j = unset; j <= size; j++) segFirst[j] = n;
    model.segFirst = segFirst;
    // The first time the arrays are cut to the count; later ones keep their
    // room, at most an eighth more than they held.
    if (!reused) {
      kinds = kinds.slice(0, Math.max(1024, n));
      starts = starts.slice(0, Math.max(1024, n));
      ends = ends.slice(0, Math.max(1024, n));
    }
    model.segRoom = { kinds, starts, ends };
    model.segKind = kinds.subarray(0, n);
    model.segStart = starts.subarray(0, n);
    model.segEnd = ends.subarray(0, n);
  }

  // Calls visit(kindCode, start, end) for each display segment of sample i.
  function forEachSegment(model, i, visit) {
    const first = model.segFirst[i];
    const last = model.segFirst[i + 1];
    if (first === last) {
      const start = model.offset[i];
      visit(model.steps[model.step[i]].kindCode, start, start + model.duration[i]);
      return;
    }
    for (let s = first; s < last; s++) if (model.segEnd[s] > model.segStart[s]) visit(model.segKind[s], model.segStart[s], model.segEnd[s]);
  }

  // Whether sample i has no display segment at all (see buildSegments).
  function hasNoSegments(model, i) {
    const first = model.segFirst[i];
    return model.segFirst[i + 1] === first + 1 && !(model.segEnd[first] > model.segStart[first]);
  }

  function displaySegments(model, i) {
    const segments = [];
    forEachSegment(model, i, (code, start, end) => segments.push({ kind: KIND_NAMES[code], start, end }));
    return segments;
  }

  // The kind of sample i at time t: that of its first display segment
  // covering t, else the sample's kind.
  function kindAt(model, i, t) {
    for (let s = model.segFirst[i]; s < model.segFirst[i + 1]; s++) {
      if (model.segStart[s] <= t && t < model.segEnd[s]) return KIND_NAMES[model.segKind[s]];
    }
    return model.steps[model.step[i]].kind;
  }

  // Per tile, the running largest end of its samples (so the first sample
  // that can reach into a view is found by binary search), and whether the
  // tile's offsets never decrease (so a walk can stop past the view's end)
  // and whether its samples never overlap (so the timeline can skip samples
  // hidden under later ones); and the full end: the largest sample end, at least 1.
  function buildTileIndex(model) {
    const runningEnd = model.runningEnd && model.runningEnd.length === model.size ? model.runningEnd : new Float64Array(model.size);
    let fullEnd = 1;
    const { offset, duration } = model;
    // One tile in its own function, which the engine optimises after a few
    // tiles (see scanTiles in load.js); the arrays are its arguments, so
    // the loop reads no property of the model.
    const indexTile = (tile, offset, duration, runningEnd) => {
      const first = tile.first;
      const end = first + tile.count;
      let largest = -Infinity;
      let sorted = true;
      let disjoint = true;
      let previous = -Infinity;
      for (let i = first; i < end; i++) {
        const start = offset[i];
        if (start < previous) sorted = false;
        if (start < largest) disjoint = false;
        const sampleEnd = start + duration[i];
        if (sampleEnd > largest) largest = sampleEnd;
        runningEnd[i] = largest;
        previous = start;
      }
      tile.sorted = sorted;
      // Each sample starts at or after the end of every earlier one.
      tile.disjoint = sorted && disjoint;
      return largest;
    };
    for (const tile of model.tiles) fullEnd = Math.max(fullEnd, indexTile(tile, offset, duration, runningEnd));
    model.runningEnd = runningEnd;
    model.fullEnd = fullEnd;
  }

  // Sample numbers of `tile` that may have a segment touching [from, to].
  function samplesInView(model, tile, from, to) {
    let lo = tile.first;
    let hi = tile.first + tile.count;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (model.runningEnd[mid] < from) lo = mid + 1;
      else hi = mid;
    }
    let end = tile.first + tile.count;
    if (tile.sorted) {
      let a = lo;
      let b = end;
      while (a < b) {
        const mid = (a + b) >>> 1;
        if (model.offset[mid] <= to) a = mid + 1;
        else b = mid;
      }
      end = a;
    }
    return [lo, end];
  }

  Object.assign(TarnModel, {
    DocumentError,
    decodeProfile,
    setAlignment,
    computeSegments,
    displaySegments,
    forEachSegment,
    hasNoSegments,
    kindAt,
    samplesInView,
  });
})(
  typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'),
  typeof TarnLayout !== 'undefined' ? TarnLayout : require('./document_layout.js'),
);
