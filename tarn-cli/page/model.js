// The profile viewer's model: everything the page computes that does not
// touch the DOM, as pure functions over plain data.
//
// The embedded document (written by render_profile_html) is decoded once
// into compact structures: the distinct steps, metadata sets and activity
// sets stay small arrays of objects, while every per-sample value lives in a
// typed array indexed by sample number, so a profile of a million samples
// costs a few bytes per sample instead of one object each. Samples are
// stored tile by tile in display order (tiles sorted by physical tile), and
// each tile records the range of sample numbers it owns.
//
// On top of that the model derives, per tile-origin setting, the exchange
// phase bounds, the display segments of exchange samples (flattened into
// typed arrays) and the accounting pieces (computed on the fly, at most three
// per sample). The views aggregate per (step, piece type) wherever they can:
// all fields a filter or a flame path looks at belong to the step, so a
// million samples reduce to a few thousand distinct pieces before any string
// is touched.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnModel = (() => {
  const STEP_KINDS = ['exchange', 'compute', 'synchronization', 'idle'];

  // Kind codes of the compact arrays: the four step kinds, then the kinds of
  // the exchange display segments.
  const KIND = { exchange: 0, compute: 1, synchronization: 2, idle: 3, send: 4, receive: 5, exchangeIdle: 6 };
  const KIND_NAMES = ['exchange', 'compute', 'synchronization', 'idle', 'send', 'receive', 'exchangeIdle'];

  // Stacking order of the overview and listing order of "Active kinds".
  const DISPLAY_ORDER = ['compute', 'send', 'receive', 'exchangeIdle', 'exchange', 'synchronization', 'idle'];

  const KIND_COLOURS = {
    exchange: '#17854c',
    send: '#17854c',
    receive: '#287db2',
    exchangeIdle: '#8ebeb4',
    compute: '#cf3f4a',
    synchronization: '#c58b24',
    idle: '#ffffff',
  };
  const NO_KIND_COLOUR = '#73808f';
  const UNSELECTED_COLOUR = '#9b9b9b';

  // Accounting piece types: the sample itself, or one of the three cuts of
  // an exchange sample by its phase bounds.
  const PIECE_WHOLE = 0;
  const PIECE_WAIT = 1;
  const PIECE_EXCHANGE = 2;
  const PIECE_SAMPLING = 3;
  const PIECE_TYPES = 4;
  const BOUNDARY_WAIT = 'exchange boundary wait';
  const BOUNDARY_SAMPLING = 'exchange boundary sampling';

  // Browsers draw nothing on a canvas larger than this in either dimension.
  const MAX_CANVAS_SIZE = 32767;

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
  function decodeProfile(doc) {
    if (doc === null || typeof doc !== 'object') throw new DocumentError('profile document is missing');
    const strings = list(doc.strings).map(String);
    const text = (i) => strings[index(i, strings.length, 'string')];
    const flat = list(doc.metadata);

    const metadataSets = list(doc.metadataSets).map((set) => {
      const start = number(set[0]);
      const count = number(set[1]);
      const entries = [];
      for (let k = 0; k < count; k++) {
        const at = start + 2 * k;
        index(at + 1, flat.length, 'metadata position');
        entries.push({ name: text(flat[at]), value: text(flat[at + 1]) });
      }
      return entries;
    });

    const activitySets = list(doc.activitySets).map((set) =>
      list(set).map((a) => ({ kind: a[0] === 0 ? 'send' : 'receive', start: number(a[1]), end: number(a[2]) })),
    );

    const steps = list(doc.steps).map((s) => {
      const metadata = metadataSets[index(s[4], metadataSets.length, 'metadata set')];
      let kind = STEP_KINDS[s[5]] ?? 'exchange';
      if (kind === 'compute' && metadata.some((e) => e.name === 'active' && e.value === 'false')) kind = 'idle';
      const operation = text(s[2]);
      return {
        phase: number(s[0]),
        epoch: number(s[1]),
        operation,
        kernel: text(s[3]),
        metadata,
        kind,
        exchangeEventCycles: number(s[6]),
        // Derived once per step for the hot loops.
        kindCode: KIND[kind],
        operationLower: operation.toLowerCase(),
        metadataEntries: metadata.map((e) => `${e.name}: ${e.value}`),
        phaseKey: `${number(s[1])}:${number(s[0])}`,
      };
    });

    const tilesIn = list(doc.tiles);
    let total = 0;
    for (const tile of tilesIn) total += list(tile.samples).length;
    const order = tilesIn.map((_, i) => i);
    order.sort((a, b) => number(tilesIn[a].physicalTile) - number(tilesIn[b].physicalTile) || a - b);

    const model = {
      clockHz: number(doc.clockHz),
      tileCount: number(doc.tileCount),
      sampleCount: number(doc.sampleCount),
      steps,
      activitySets,
      tiles: [],
      size: total,
      step: new Uint32Array(total),
      rawOffset: new Float64Array(total),
      offset: new Float64Array(total),
      duration: new Float64Array(total),
      activities: new Uint32Array(total),
      aligned: false,
    };
    let k = 0;
    for (const t of order) {
      const samples = list(tilesIn[t].samples);
      const first = k;
      for (const s of samples) {
        model.step[k] = index(s[0], steps.length, 'step');
        model.rawOffset[k] = number(s[1]);
        model.offset[k] = number(s[1]);
        model.duration[k] = number(s[2]);
        model.activities[k] = index(s[3], activitySets.length, 'activity set');
        k++;
      }
      model.tiles.push({ physicalTile: number(tilesIn[t].physicalTile), first, count: samples.length });
    }
    derive(model);
    return model;
  }

  // ------------------------------------------------------------ tile origins

  // Switches between the shared clock (offset = stored offset) and aligned
  // first samples (each tile's first sample at 0), then recomputes
  // everything that depends on offsets.
  function setAlignment(model, aligned) {
    for (const tile of model.tiles) {
      const base = aligned && tile.count > 0 ? model.rawOffset[tile.first] : 0;
      for (let i = tile.first; i < tile.first + tile.count; i++) model.offset[i] = model.rawOffset[i] - base;
    }
    model.aligned = aligned;
    derive(model);
  }

  function derive(model) {
    model.bounds = exchangeBounds(model);
    model.stepBounds = model.steps.map((s) => (s.kind === 'exchange' ? model.bounds.get(s.phaseKey) ?? null : null));
    let fullEnd = 1;
    for (let i = 0; i < model.size; i++) fullEnd = Math.max(fullEnd, model.offset[i] + model.duration[i]);
    model.fullEnd = fullEnd;
    buildSegments(model);
    buildTileIndex(model);
    model.totals = null;
  }

  // Per (epoch, phase), over exchange samples with positive event cycles:
  // the latest start, the latest end, the largest event cycles, and the
  // event start = end - event cycles.
  function exchangeBounds(model) {
    const bounds = new Map();
    for (let i = 0; i < model.size; i++) {
      const step = model.steps[model.step[i]];
      const cycles = step.exchangeEventCycles;
      if (step.kind !== 'exchange' || !(cycles > 0 && Number.isFinite(cycles))) continue;
      const start = model.offset[i];
      const end = start + model.duration[i];
      const b = bounds.get(step.phaseKey);
      if (b === undefined) {
        bounds.set(step.phaseKey, { start, end, eventCycles: cycles, eventStart: 0 });
      } else {
        b.start = Math.max(b.start, start);
        b.end = Math.max(b.end, end);
        b.eventCycles = Math.max(b.eventCycles, cycles);
      }
    }
    for (const b of bounds.values()) b.eventStart = b.end - b.eventCycles;
    return bounds;
  }

  // ------------------------------------------------------- accounting pieces

  // Calls visit(type, start, end) for each accounting piece of sample i.
  function forEachPiece(model, i, visit) {
    const start = model.offset[i];
    const end = start + model.duration[i];
    const b = model.stepBounds[model.step[i]];
    if (b === null) {
      visit(PIECE_WHOLE, start, end);
      return;
    }
    let any = false;
    const waitEnd = Math.min(end, b.start);
    if (waitEnd > start) {
      visit(PIECE_WAIT, start, waitEnd);
      any = true;
    }
    const exchangeStart = Math.max(start, b.start);
    const exchangeEnd = Math.min(end, b.end);
    if (exchangeEnd > exchangeStart) {
      visit(PIECE_EXCHANGE, exchangeStart, exchangeEnd);
      any = true;
    }
    const samplingStart = Math.max(start, b.end);
    if (end > samplingStart) {
      visit(PIECE_SAMPLING, samplingStart, end);
      any = true;
    }
    if (!any) visit(PIECE_WHOLE, start, end);
  }

  // The fields of a piece of the given type cut from a sample of `step`.
  function pieceInfo(step, type) {
    if (type === PIECE_WAIT || type === PIECE_SAMPLING) {
      return {
        ...step,
        kind: 'synchronization',
        kindCode: KIND.synchronization,
        kernel: type === PIECE_WAIT ? BOUNDARY_WAIT : BOUNDARY_SAMPLING,
        boundary: true,
      };
    }
    return { ...step, boundary: false };
  }

  // pieceInfo for every (step, type), indexed step * PIECE_TYPES + type.
  function pieceInfos(model) {
    if (!model.pieceInfoCache) {
      const infos = [];
      for (const step of model.steps) for (let type = 0; type < PIECE_TYPES; type++) infos.push(pieceInfo(step, type));
      model.pieceInfoCache = infos;
    }
    return model.pieceInfoCache;
  }

  // Per (step, piece type), over every sample: how many such pieces there
  // are, their summed duration, and the longest of them (the first of equal
  // longest ones, by sample number and then piece order). Filters and the
  // focus select whole (step, piece type) entries, so every total the views
  // show is a sum over selected entries of these, and changing a filter
  // never walks the samples again. Computed once per tile-origin setting.
  function pieceTotals(model) {
    if (!model.totals) {
      const entries = model.steps.length * PIECE_TYPES;
      const count = new Float64Array(entries);
      const sum = new Float64Array(entries);
      const longest = new Float64Array(entries).fill(-1);
      const longestSample = new Int32Array(entries).fill(-1);
      const longestStart = new Float64Array(entries);
      let base = 0;
      let sample = 0;
      const visit = (type, start, end) => {
        const p = base + type;
        const d = end - start;
        count[p]++;
        sum[p] += d;
        if (d > longest[p]) {
          longest[p] = d;
          longestSample[p] = sample;
          longestStart[p] = start;
        }
      };
      for (sample = 0; sample < model.size; sample++) {
        base = model.step[sample] * PIECE_TYPES;
        forEachPiece(model, sample, visit);
      }
      model.totals = { count, sum, longest, longestSample, longestStart };
    }
    return model.totals;
  }

  // The display row (index into model.tiles) that owns sample i.
  function tileOfSample(model, i) {
    let lo = 0;
    let hi = model.tiles.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >>> 1;
      if (model.tiles[mid].first <= i) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  // The pieces of sample i as objects (for tests, tooltips and details).
  function accountingPieces(model, i) {
    const step = model.steps[model.step[i]];
    const activities = model.activitySets[model.activities[i]];
    const pieces = [];
    forEachPiece(model, i, (type, start, end) => {
      const info = pieceInfo(step, type);
      pieces.push({
        type,
        kind: info.kind,
        kernel: info.kernel,
        operation: info.operation,
        phase: info.phase,
        epoch: info.epoch,
        metadata: info.metadata,
        start,
        end,
        duration: end - start,
        exchangeActivities: info.boundary ? [] : activities,
      });
    });
    return pieces;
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
  function buildSegments(model) {
    const segFirst = new Uint32Array(model.size + 1);
    const kinds = [];
    const starts = [];
    const ends = [];
    for (let i = 0; i < model.size; i++) {
      segFirst[i] = kinds.length;
      const step = model.steps[model.step[i]];
      if (step.kind !== 'exchange' || !(step.exchangeEventCycles > 0)) continue;
      if (model.activitySets[model.activities[i]].length === 0) continue;
      for (const s of computeSegments(model, i)) {
        kinds.push(KIND[s.kind]);
        starts.push(s.start);
        ends.push(s.end);
      }
    }
    segFirst[model.size] = kinds.length;
    model.segFirst = segFirst;
    model.segKind = Uint8Array.from(kinds);
    model.segStart = Float64Array.from(starts);
    model.segEnd = Float64Array.from(ends);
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
    for (let s = first; s < last; s++) visit(model.segKind[s], model.segStart[s], model.segEnd[s]);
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
  // tile's offsets never decrease (so a walk can stop past the view's end).
  function buildTileIndex(model) {
    const runningEnd = new Float64Array(model.size);
    for (const tile of model.tiles) {
      let largest = -Infinity;
      let sorted = true;
      for (let i = tile.first; i < tile.first + tile.count; i++) {
        largest = Math.max(largest, model.offset[i] + model.duration[i]);
        runningEnd[i] = largest;
        if (i > tile.first && model.offset[i] < model.offset[i - 1]) sorted = false;
      }
      tile.sorted = sorted;
    }
    model.runningEnd = runningEnd;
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

  // ------------------------------------------------------------------ colours

  // 32-bit FNV-1a over the UTF-16 code units of `text`, unsigned.
  function stableHash(text) {
    let h = 2166136261;
    for (let i = 0; i < text.length; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return h >>> 0;
  }

  function kernelTint(kernel) {
    const h = stableHash(kernel);
    const hue = (350 + (h % 41) - 20) % 360;
    const lightness = 43 + ((h >>> 8) % 11) - 5;
    return `hsl(${hue} 76% ${lightness}%)`;
  }

  // The colour of a sample (or segment) of `kind` whose step has `kernel`.
  function colourFor(kind, kernel) {
    if (kind === 'compute' && kernel) return kernelTint(kernel);
    return KIND_COLOURS[kind] ?? KIND_COLOURS.exchange;
  }

  function labelColour(kind) {
    return kind === 'idle' ? '#050505' : '#ffffff';
  }

  // -------------------------------------------------------------- formatting

  function formatCount(value) {
    const rounded = Math.round(value);
    const digits = String(Math.abs(rounded));
    const groups = [];
    for (let end = digits.length; end > 0; end -= 3) groups.unshift(digits.slice(Math.max(0, end - 3), end));
    return (rounded < 0 ? '-' : '') + groups.join(' ');
  }

  function formatRange(start, end) {
    return `${formatCount(start)} / ${formatCount(end)}`;
  }

  function formatClock(hz) {
    if (!hz) return 'clock unknown';
    if (hz >= 1e9) return `${(hz / 1e9).toFixed(2)} GHz`;
    if (hz >= 1e6) return `${(hz / 1e6).toFixed(1)} MHz`;
    return `${hz} Hz`;
  }

  function metadataText(metadata) {
    return metadata
      .filter((e) => e.name !== '' || e.value !== '')
      .map((e) => `${e.name}: ${e.value}`)
      .join(', ');
  }

  function titleOf(item) {
    return item.kernel || item.operation;
  }

  function statisticsLine(model) {
    return `${model.tileCount} tiles, ${model.sampleCount} samples, ${formatRange(0, model.fullEnd)} range, ${formatClock(model.clockHz)}`;
  }

  const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
  }

  // ---------------------------------------------------------------- matching

  // A focus is null or an object with any of kind, kernel, phase + epoch,
  // operation and metadata ("name: value").
  function matchesFocus(item, focus) {
    if (!focus) return true;
    if (focus.kind !== undefined && item.kind !== focus.kind) return false;
    if (focus.kernel !== undefined && item.kernel !== focus.kernel) return false;
    if (focus.phase !== undefined && (item.phase !== focus.phase || item.epoch !== focus.epoch)) return false;
    if (focus.operation !== undefined && item.operation !== focus.operation) return false;
    if (focus.metadata !== undefined && !item.metadataEntries.includes(focus.metadata)) return false;
    return true;
  }

  // filter: { kind: 'all' or a kind name, search: trimmed lower-case text, focus }
  function isSelected(item, filter) {
    if (filter.kind !== 'all' && filter.kind !== item.kind) return false;
    if (filter.search && !item.operationLower.includes(filter.search)) return false;
    return matchesFocus(item, filter.focus);
  }

  // For every (step, piece type): 1 when such a piece is selected.
  function pieceSelection(model, filter) {
    return Uint8Array.from(pieceInfos(model), (info) => (isSelected(info, filter) ? 1 : 0));
  }

  // For every step: 1 when a whole sample of it is selected.
  function sampleSelection(model, filter) {
    return Uint8Array.from(model.steps, (step) => (isSelected(step, filter) ? 1 : 0));
  }

  // -------------------------------------------------------------------- focus

  const CRITERIA = ['kind', 'kernel', 'phase', 'epoch', 'operation', 'metadata'];

  function criteriaKey(criteria) {
    return JSON.stringify(CRITERIA.map((name) => (criteria && criteria[name] !== undefined ? criteria[name] : null)));
  }

  function isEmptyCriteria(criteria) {
    return !criteria || CRITERIA.every((name) => criteria[name] === undefined);
  }

  function focusLabel(criteria) {
    if (isEmptyCriteria(criteria)) return 'profile';
    if (criteria.metadata !== undefined) return criteria.metadata;
    if (criteria.operation !== undefined) return criteria.operation;
    if (criteria.phase !== undefined) return `phase ${criteria.phase} epoch ${criteria.epoch}`;
    if (criteria.kernel !== undefined) return criteria.kernel;
    return criteria.kind ?? 'profile';
  }

  // One level up: drop the metadata, else the operation, else phase and
  // epoch, else the kernel; null when nothing is left or nothing was dropped.
  function moveFocusUp(focus) {
    if (isEmptyCriteria(focus)) return null;
    const next = { ...focus };
    if (next.metadata !== undefined) delete next.metadata;
    else if (next.operation !== undefined) delete next.operation;
    else if (next.phase !== undefined) {
      delete next.phase;
      delete next.epoch;
    } else if (next.kernel !== undefined) delete next.kernel;
    else return null;
    return isEmptyCriteria(next) ? null : next;
  }

  function sameFocus(a, b) {
    return criteriaKey(isEmptyCriteria(a) ? null : a) === criteriaKey(isEmptyCriteria(b) ? null : b);
  }

  // -------------------------------------------------------------- flame graph

  // The levels of a piece's full path, each a set of criteria.
  function pathLevels(item, focus) {
    const levels = [{ kind: item.kind }];
    if (item.kernel) levels.push({ kind: item.kind, kernel: item.kernel });
    const phase = item.kernel
      ? { kind: item.kind, kernel: item.kernel, phase: item.phase, epoch: item.epoch }
      : { kind: item.kind, phase: item.phase, epoch: item.epoch };
    levels.push(phase);
    const operation = { ...phase, operation: item.operation };
    levels.push(operation);
    if (focus && focus.operation !== undefined) {
      for (const entry of item.metadata) {
        if (entry.name === '' && entry.value === '') continue;
        levels.push({ ...operation, metadata: `${entry.name}: ${entry.value}` });
      }
    }
    return levels;
  }

  function containsCriteria(level, focus) {
    return CRITERIA.every((name) => focus[name] === undefined || level[name] === focus[name]);
  }

  // The path of a piece below the current focus (Part of the flame rules:
  // start just below the level identical to the focus, else below the first
  // level containing it, else the whole path); empty when it does not match.
  function flamePath(item, focus) {
    if (isEmptyCriteria(focus)) return pathLevels(item, null);
    if (!matchesFocus(item, focus)) return [];
    const levels = pathLevels(item, focus);
    const key = criteriaKey(focus);
    let at = levels.findIndex((level) => criteriaKey(level) === key);
    if (at < 0) at = levels.findIndex((level) => containsCriteria(level, focus));
    return at < 0 ? levels : levels.slice(at + 1);
  }

  function newNode(criteria) {
    return { name: focusLabel(criteria), value: 0, focus: criteria, kind: criteria ? criteria.kind : undefined, children: new Map() };
  }

  // The flame tree of every selected piece.
  function buildFlame(model, filter) {
    const selected = pieceSelection(model, filter);
    const all = pieceTotals(model).sum;
    const sums = all.map((sum, p) => (selected[p] ? sum : 0));
    const focus = isEmptyCriteria(filter.focus) ? null : filter.focus;
    const root = newNode(focus);
    const infos = pieceInfos(model);
    for (let p = 0; p < sums.length; p++) {
      if (!(sums[p] > 0)) continue;
      root.value += sums[p];
      let node = root;
      for (const level of flamePath(infos[p], focus)) {
        const key = criteriaKey(level);
        let child = node.children.get(key);
        if (child === undefined) {
          child = newNode(level);
          node.children.set(key, child);
        }
        child.value += sums[p];
        node = child;
      }
    }
    return root;
  }

  const collator = new Intl.Collator();

  // Lays the tree out across `width`; returns the drawn nodes in drawing
  // order (each with x, width, depth) and the deepest drawn depth.
  function layoutFlame(root, width) {
    const drawn = [];
    let deepest = 0;
    if (!(root.value > 0)) return { drawn, deepest };
    const place = (node, x, w, depth) => {
      node.x = x;
      node.width = w;
      node.depth = depth;
      drawn.push(node);
      deepest = Math.max(deepest, depth);
      const children = [...node.children.values()].sort((a, b) => b.value - a.value || collator.compare(a.name, b.name));
      let sum = 0;
      for (const child of children) sum += child.value;
      let cx = x;
      for (const child of children) {
        const cw = sum > 0 ? (w * child.value) / sum : 0;
        if (cw >= 0.75) place(child, cx, cw, depth + 1);
        cx += cw;
      }
    };
    place(root, 0, width, 0);
    return { drawn, deepest };
  }

  // The last drawn node whose rectangle holds (x, y).
  function flameHit(drawn, x, y) {
    for (let k = drawn.length - 1; k >= 0; k--) {
      const node = drawn[k];
      const top = FLAME_TOP + node.depth * FLAME_ROW;
      if (x >= node.x && x < node.x + node.width && y >= top && y < top + FLAME_ROW - 3) return node;
    }
    return null;
  }

  const FLAME_TOP = 18;
  const FLAME_ROW = 24;

  function flameLabel(name, width) {
    if (name.length <= width / 7) return name;
    return `${name.slice(0, Math.max(3, Math.floor(width / 7) - 1))}...`;
  }

  function flameTooltipLines(node, rootValue) {
    const lines = [node.name, `${formatCount(node.value)} total`];
    if (rootValue > 0) lines.push(`${((100 * node.value) / rootValue).toFixed(2)}% shown`);
    lines.push(node.kind ?? '');
    return lines.filter((line) => line !== '');
  }

  // ----------------------------------------------------------------- overview

  // Per kind code, the coverage of each of `width` columns by display
  // segments over [0, full end].
  function overviewCoverage(model, width) {
    const diff = KIND_NAMES.map(() => new Float64Array(width + 1));
    const cover = KIND_NAMES.map(() => new Float64Array(width));
    const scale = width / model.fullEnd;
    const add = (code, start, end) => {
      const s = clamp(start * scale, 0, width);
      const e = clamp(end * scale, s, width);
      if (!(e > s)) return;
      const first = Math.min(width - 1, Math.floor(s));
      const last = Math.min(width - 1, Math.ceil(e) - 1);
      if (first === last) {
        cover[code][first] += e - s;
      } else {
        cover[code][first] += first + 1 - s;
        cover[code][last] += e - last;
        if (last > first + 1) {
          diff[code][first + 1] += 1;
          diff[code][last] -= 1;
        }
      }
    };
    for (let i = 0; i < model.size; i++) forEachSegment(model, i, add);
    for (let code = 0; code < KIND_NAMES.length; code++) {
      let running = 0;
      for (let x = 0; x < width; x++) {
        running += diff[code][x];
        cover[code][x] += running;
      }
    }
    return cover;
  }

  // The view rectangle of the overview strip.
  function overviewWindow(view, fullEnd, width) {
    const start = clamp(view.start, 0, fullEnd);
    const end = Math.max(start + 1, Math.min(view.end, fullEnd));
    const x = Math.round((width * start) / fullEnd);
    const w = Math.max(1, Math.round((width * (end - start)) / fullEnd));
    return { x, w };
  }

  // ----------------------------------------------------------------- timeline

  // Rows of the timeline that lie in a window of `viewportHeight` pixels
  // scrolled down by `scrollTop`.
  function visibleRows(tileCount, rowHeight, scrollTop, viewportHeight) {
    const first = Math.max(0, Math.floor(scrollTop / rowHeight));
    const last = Math.min(tileCount, Math.ceil((scrollTop + viewportHeight) / rowHeight));
    return { first, last: Math.max(first, last) };
  }

  // Height of the timeline's content and of the canvas that shows it: one
  // row per tile, but never a canvas beyond what browsers can draw.
  function timelineSize(tileCount, rowHeight, viewportHeight) {
    const content = Math.max(1, tileCount) * rowHeight;
    return { content, canvas: Math.max(1, Math.min(content, viewportHeight, MAX_CANVAS_SIZE)) };
  }

  // Draws the timeline rows in view into `pixels` (a Uint32Array of width x
  // height RGBA words). opts: { width, height, rowHeight, scrollTop, view,
  // selectedSteps (per step, 1 when selected), colour(kindCode, step) and
  // grey, white, grid: colour words (never 0) }. The colour of each (step,
  // kind) is asked for once and kept in model.colourWords. Returns the
  // number of segments drawn.
  function drawTimelinePixels(model, pixels, opts) {
    const { width, height, rowHeight, scrollTop, view } = opts;
    pixels.fill(opts.white);
    for (let i = 0; i <= 10; i++) {
      const x = Math.floor((width * i) / 10);
      if (x >= width) continue;
      for (let y = 0; y < height; y++) pixels[y * width + x] = opts.grid;
    }
    const span = view.end - view.start;
    const scale = width / span;
    const rows = visibleRows(model.tiles.length, rowHeight, scrollTop, height);
    const { offset, duration, step, segFirst, segKind, segStart, segEnd, steps } = model;
    if (!model.colourWords || model.colourWords.length !== steps.length * 8) model.colourWords = new Uint32Array(steps.length * 8);
    const words = model.colourWords;
    const colourOf = (code, stepIndex) => {
      const at = stepIndex * 8 + code;
      if (words[at] === 0) words[at] = opts.colour(code, stepIndex);
      return words[at];
    };
    let drawnSegments = 0;
    // One segment: clipped to the view, at least one pixel wide, over the
    // row's pixels.
    const paint = (colour, start, end, rowTop, rowBottom) => {
      if (end < view.start || start > view.end) return;
      const x0 = (Math.max(start, view.start) - view.start) * scale;
      const x1 = (Math.min(end, view.end) - view.start) * scale;
      let left = Math.floor(x0);
      if (left >= width) left = width - 1;
      const right = Math.min(width, Math.max(left + 1, Math.ceil(x1)));
      for (let y = rowTop; y < rowBottom; y++) pixels.fill(colour, y * width + left, y * width + right);
      drawnSegments++;
    };
    for (let r = rows.first; r < rows.last; r++) {
      const tile = model.tiles[r];
      const rowTop = Math.max(0, r * rowHeight - scrollTop);
      const rowBottom = Math.min(height, r * rowHeight - scrollTop + rowHeight);
      if (rowBottom <= rowTop) continue;
      const [from, to] = samplesInView(model, tile, view.start, view.end);
      for (let i = from; i < to; i++) {
        const stepIndex = step[i];
        const selected = opts.selectedSteps[stepIndex] === 1;
        const first = segFirst[i];
        const last = segFirst[i + 1];
        if (first === last) {
          const start = offset[i];
          paint(selected ? colourOf(steps[stepIndex].kindCode, stepIndex) : opts.grey, start, start + duration[i], rowTop, rowBottom);
          continue;
        }
        for (let k = first; k < last; k++) {
          paint(selected ? colourOf(segKind[k], stepIndex) : opts.grey, segStart[k], segEnd[k], rowTop, rowBottom);
        }
      }
    }
    return drawnSegments;
  }

  // The first accounting piece of tile row `row` active at time t, with the
  // sample it belongs to; null when none.
  function pieceAt(model, row, t) {
    const tile = model.tiles[row];
    if (!tile) return null;
    for (let i = tile.first; i < tile.first + tile.count; i++) {
      if (!(model.offset[i] <= t && t < model.offset[i] + model.duration[i])) continue;
      for (const piece of accountingPieces(model, i)) {
        if (piece.start <= t && t < piece.end) return { sample: i, piece };
      }
    }
    return null;
  }

  // The kind of a piece at time t: boundary pieces are synchronization,
  // other pieces take the kind of their sample's display segment.
  function pieceKindAt(model, sample, piece, t) {
    return piece.type === PIECE_WAIT || piece.type === PIECE_SAMPLING ? piece.kind : kindAt(model, sample, t);
  }

  function timelineTooltipLines(model, row, t) {
    const hit = pieceAt(model, row, t);
    if (!hit) return null;
    const { sample, piece } = hit;
    return [
      `tile ${model.tiles[row].physicalTile}`,
      titleOf(piece),
      `${pieceKindAt(model, sample, piece, t)} phase ${piece.phase} epoch ${piece.epoch}`,
      `range ${formatRange(piece.start, piece.end)}`,
      metadataText(piece.metadata),
    ];
  }

  // ------------------------------------------------------------------ details

  // Totals over the selected accounting pieces.
  function selectionSummary(model, filter) {
    const selected = pieceSelection(model, filter);
    const totals = pieceTotals(model);
    const infos = pieceInfos(model);
    const operations = new Set();
    let count = 0;
    let total = 0;
    let best = -1;
    for (let p = 0; p < selected.length; p++) {
      if (!selected[p] || totals.count[p] === 0) continue;
      count += totals.count[p];
      total += totals.sum[p];
      operations.add(infos[p].operation);
      if (best < 0) {
        best = p;
        continue;
      }
      const d = totals.longest[p];
      const bestD = totals.longest[best];
      // Equal longest pieces: the first in sample order, then piece order.
      const earlier = totals.longestSample[p] < totals.longestSample[best] ||
        (totals.longestSample[p] === totals.longestSample[best] && p % PIECE_TYPES < best % PIECE_TYPES);
      if (d > bestD || (d === bestD && earlier)) best = p;
    }
    let longest = null;
    if (best >= 0) {
      const start = totals.longestStart[best];
      const tile = model.tiles[tileOfSample(model, totals.longestSample[best])];
      longest = { start, end: start + totals.longest[best], physicalTile: tile.physicalTile, operation: infos[best].operation };
    }
    return { count, total, operations: operations.size, longest };
  }

  function topEntries(counts, limit) {
    return [...counts.entries()]
      .sort((a, b) => b[1] - a[1] || collator.compare(a[0], b[0]))
      .slice(0, limit);
  }

  // What is active at time t, over every piece regardless of filters.
  function activeAt(model, t) {
    const kinds = new Map(DISPLAY_ORDER.map((kind) => [kind, 0]));
    const operations = new Map();
    const kernels = new Map();
    const metadata = new Map();
    let count = 0;
    const bump = (map, key) => map.set(key, (map.get(key) ?? 0) + 1);
    // Per tile, only the samples that can reach t (a binary search on the
    // tile's running end), in sample order.
    for (const tile of model.tiles) {
      const [from, to] = samplesInView(model, tile, t, t);
      for (let i = from; i < to; i++) {
        const start = model.offset[i];
        if (!(start <= t && t < start + model.duration[i])) continue;
        for (const piece of accountingPieces(model, i)) {
          if (!(piece.start <= t && t < piece.end)) continue;
          count++;
          const kind = pieceKindAt(model, i, piece, t);
          if (kinds.has(kind)) bump(kinds, kind);
          bump(operations, piece.operation);
          if (piece.kernel) bump(kernels, piece.kernel);
          for (const e of piece.metadata) if (e.name !== '' || e.value !== '') bump(metadata, `${e.name}: ${e.value}`);
        }
      }
    }
    return {
      count,
      kinds: DISPLAY_ORDER.map((kind) => [kind, kinds.get(kind)]),
      operations: topEntries(operations, 4),
      kernels: topEntries(kernels, 4),
      metadata: topEntries(metadata, 4),
    };
  }

  // The details panel as items { label, text } or { label, links: [{ text,
  // focus }] }.
  function detailsItems(model, filter, selectedTime) {
    const items = [];
    if (selectedTime !== null && selectedTime !== undefined) {
      const active = activeAt(model, selectedTime);
      const links = (entries, criterion) =>
        entries.length === 0
          ? { text: 'none' }
          : { links: entries.map(([name, n]) => ({ text: `${name} (${n})`, focus: { [criterion]: name } })) };
      items.push({ label: 'Offset', text: formatCount(selectedTime) });
      items.push({ label: 'Active tiles', text: String(active.count) });
      items.push({ label: 'Active kinds', text: active.kinds.map(([kind, n]) => `${kind} ${n}`).join(', ') });
      items.push({ label: 'Top active ops', ...links(active.operations, 'operation') });
      items.push({ label: 'Top kernels', ...links(active.kernels, 'kernel') });
      items.push({
        label: 'Top metadata',
        text: active.metadata.length === 0 ? 'none' : active.metadata.map(([text, n]) => `${text} (${n})`).join(', '),
      });
    }
    const summary = selectionSummary(model, filter);
    items.push({ label: 'Selected samples', text: String(summary.count) });
    items.push({ label: 'Selected total', text: formatCount(summary.total) });
    items.push({ label: 'Operations', text: String(summary.operations) });
    items.push({ label: 'Longest range', text: summary.longest ? formatRange(summary.longest.start, summary.longest.end) : 'none' });
    items.push({
      label: 'Longest owner',
      text: summary.longest ? `tile ${summary.longest.physicalTile} ${summary.longest.operation}` : 'none',
    });
    return items;
  }

  // The details panel's markup; every text is escaped, link criteria travel
  // as escaped JSON in a data attribute.
  function detailsHtml(items) {
    return items
      .map((item) => {
        const value = item.links
          ? item.links
              .map((link) => `<button type="button" class="link" data-focus="${escapeHtml(JSON.stringify(link.focus))}">${escapeHtml(link.text)}</button>`)
              .join(', ')
          : escapeHtml(item.text);
        return `<div class="item"><div class="label">${escapeHtml(item.label)}</div><div class="value">${value}</div></div>`;
      })
      .join('');
  }

  function tooltipHtml(lines) {
    return lines.map((line) => `<div>${escapeHtml(line)}</div>`).join('');
  }

  // ------------------------------------------------------------ views, zoom

  function clamp(value, lo, hi) {
    return Math.min(Math.max(value, lo), hi);
  }

  function createView(fullEnd) {
    return { start: 0, end: fullEnd, history: [] };
  }

  // The view clamped into [0, full end] and at least one cycle wide.
  function clampView(start, end, fullEnd) {
    const s = clamp(start, 0, fullEnd);
    return { start: s, end: Math.max(s + 1, Math.min(end, fullEnd)) };
  }

  // Shows [start, end], recording the previous view unless `record` is false
  // or the history's top already equals it.
  function applyView(view, start, end, fullEnd, record = true) {
    const next = clampView(start, end, fullEnd);
    if (record) {
      const top = view.history[view.history.length - 1];
      if (!top || top.start !== view.start || top.end !== view.end) view.history.push({ start: view.start, end: view.end });
    }
    view.start = Math.round(next.start);
    view.end = Math.max(view.start + 1, Math.round(next.end));
    return view;
  }

  // The view after zooming by `factor` around `centre` (null: the middle).
  function zoomTarget(view, fullEnd, factor, centre) {
    const current = clampView(view.start, view.end, fullEnd);
    const span = current.end - current.start;
    const newSpan = Math.max(1, Math.min(fullEnd, span / factor));
    const anchor = centre === null || centre === undefined ? (current.start + current.end) / 2 : clamp(centre, current.start, current.end);
    const fraction = (anchor - current.start) / span;
    let start = anchor - fraction * newSpan;
    let end = start + newSpan;
    if (start < 0) {
      start = 0;
      end = newSpan;
    }
    if (end > fullEnd) {
      end = fullEnd;
      start = Math.max(0, fullEnd - newSpan);
    }
    return { start, end };
  }

  function rangeTarget(a, b, fullEnd) {
    const start = Math.max(0, Math.min(a, b, fullEnd));
    return { start, end: Math.max(start + 1, Math.min(Math.max(a, b), fullEnd)) };
  }

  // Pops the last recorded view and shows it; false when there is none.
  function undoView(view, fullEnd) {
    const previous = view.history.pop();
    if (!previous) return false;
    applyView(view, previous.start, previous.end, fullEnd, false);
    return true;
  }

  // Time under canvas x on the timeline, or null outside the plot.
  function timelineTimeAt(x, y, geometry) {
    if (!(x >= 0 && x <= geometry.width && y >= 0 && y <= geometry.height)) return null;
    return Math.round(geometry.view.start + (x * (geometry.view.end - geometry.view.start)) / geometry.width);
  }

  function overviewTimeAt(x, y, width, height, fullEnd) {
    if (!(x >= 0 && x <= width && y >= 0 && y <= height)) return null;
    return Math.round((x * fullEnd) / width);
  }

  // The selection after a click at `clicked` (null: outside the plot).
  function clickSelection(current, clicked, tolerance) {
    if (clicked === null) return null;
    if (current !== null && Math.abs(current - clicked) <= tolerance) return null;
    return clicked;
  }

  function selectionTolerance(fullEnd, width) {
    return Math.ceil((fullEnd / Math.max(1, width)) * 2);
  }

  return {
    KIND,
    KIND_NAMES,
    KIND_COLOURS,
    DISPLAY_ORDER,
    NO_KIND_COLOUR,
    UNSELECTED_COLOUR,
    MAX_CANVAS_SIZE,
    FLAME_TOP,
    FLAME_ROW,
    PIECE_WHOLE,
    PIECE_WAIT,
    PIECE_EXCHANGE,
    PIECE_SAMPLING,
    DocumentError,
    decodeProfile,
    setAlignment,
    forEachPiece,
    accountingPieces,
    displaySegments,
    computeSegments,
    forEachSegment,
    kindAt,
    samplesInView,
    stableHash,
    kernelTint,
    colourFor,
    labelColour,
    formatCount,
    formatRange,
    formatClock,
    metadataText,
    titleOf,
    statisticsLine,
    escapeHtml,
    matchesFocus,
    isSelected,
    sampleSelection,
    criteriaKey,
    isEmptyCriteria,
    focusLabel,
    moveFocusUp,
    sameFocus,
    pathLevels,
    flamePath,
    buildFlame,
    layoutFlame,
    flameHit,
    flameLabel,
    flameTooltipLines,
    overviewCoverage,
    overviewWindow,
    visibleRows,
    timelineSize,
    drawTimelinePixels,
    pieceAt,
    timelineTooltipLines,
    PIECE_TYPES,
    pieceInfos,
    pieceSelection,
    pieceTotals,
    tileOfSample,
    selectionSummary,
    activeAt,
    detailsItems,
    detailsHtml,
    tooltipHtml,
    clampView,
    createView,
    applyView,
    zoomTarget,
    rangeTarget,
    undoView,
    timelineTimeAt,
    overviewTimeAt,
    clickSelection,
    selectionTolerance,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = TarnModel;
