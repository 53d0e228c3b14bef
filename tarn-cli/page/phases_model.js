// The phase analysis of the Phases view: for every (epoch, phase) of the
// selected samples, where its cycles go across the tiles, which tile holds
// it up and what balancing its compute would save; and the strip's layout of
// the phases over time, coloured by imbalance.
//
// The figures follow the rules of profile-phases (tarn-profile/phases.h),
// figure by figure, under the same names as its JSON, so that the page and
// the command agree exactly on a report shown with no filter and shared
// tile origins:
// - a phase's samples are those of its steps the filters select; a tile
//   counts in a phase when it has such a sample (a physical tile listed
//   twice counts once, its samples together);
// - startCycle / endCycle: the smallest offset / largest end among them;
// - per tile, the sums of durations by kind, inactive compute counted as
//   idle; the sums over the tiles; the tile with the most compute is the
//   critical one (the lowest physical tile on a tie); mean = compute /
//   tiles, imbalance = max / mean (null without compute), saving =
//   max - mean; the critical tile's compute per kernel, most first.
// What the page does differently, on purpose:
// - the filters are the page's: its kind filter goes by the kind the page
//   shows (inactive compute is idle, so "compute" leaves it out and "idle"
//   keeps it, where profile-phases --kind goes by the stored kind) and its
//   search by the lower-cased operation; the flame graph's focus is not
//   followed (a click on a phase focuses it);
// - offsets are those of the tile-origin setting: with aligned first
//   samples every tile's offsets shift, so starts, ends and spans change
//   while the cycle sums do not.
//
// Filters select whole steps, so what a filter change costs is a walk over
// the steps: per step its summed cycles and its span are kept, and per
// phase its cells (what each tile holds of it) with what they hold, found
// once per model. Samples are walked again only in the phases where a
// filter keeps some steps of a kind and not others (see analysePhases).
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnPhases = ((TarnModel) => {
  // The kinds a phase's cycles are counted in, by the page's step kinds,
  // and the masks of them (bit 1 << kind).
  const COMPUTE = 0;
  const SYNC = 1;
  const EXCHANGE = 2;
  const IDLE = 3;
  const KINDS = 4;
  const MASKS = 1 << KINDS;
  const KIND_OF = { compute: COMPUTE, synchronization: SYNC, exchange: EXCHANGE, idle: IDLE };
  const NO_KERNEL = '(no kernel)';
  const TOP_KERNELS = 3;

  // What the steps decide, computed once per model: each step's phase
  // number and kind, and for a compute step its (phase, kernel) entry; per
  // step its sample count and summed duration; per phase the steps that
  // have samples (phaseSteps[phaseStepFirst[p]] .. before
  // phaseStepFirst[p + 1]); and the phases' cells (phaseCells).
  function stepFacts(model) {
    if (model.phaseFacts && model.phaseFacts.steps === model.steps) return model.phaseFacts;
    const numbers = new Map();
    const keys = [];
    const phaseOf = new Int32Array(model.steps.length);
    const kindOf = new Uint8Array(model.steps.length);
    const entryOf = new Int32Array(model.steps.length).fill(-1);
    const entries = new Map();
    const entryKernel = [];
    const entriesOfPhase = [];
    model.steps.forEach((step, s) => {
      if (!numbers.has(step.phaseKey)) {
        numbers.set(step.phaseKey, keys.length);
        keys.push({ phase: step.phase, epoch: step.epoch });
        entriesOfPhase.push([]);
      }
      const p = numbers.get(step.phaseKey);
      phaseOf[s] = p;
      kindOf[s] = KIND_OF[step.kind] ?? EXCHANGE;
      if (kindOf[s] !== COMPUTE) return;
      const entry = `${p}\n${step.kernel}`;
      if (!entries.has(entry)) {
        entries.set(entry, entryKernel.length);
        entriesOfPhase[p].push(entryKernel.length);
        entryKernel.push(step.kernel);
      }
      entryOf[s] = entries.get(entry);
    });
    const stepSamples = new Float64Array(model.steps.length);
    const stepCycles = new Float64Array(model.steps.length);
    const cells = phaseCells(model, phaseOf, kindOf, keys.length, stepSamples, stepCycles);
    const phaseStepFirst = new Uint32Array(keys.length + 1);
    for (let s = 0; s < model.steps.length; s++) if (stepSamples[s] > 0) phaseStepFirst[phaseOf[s] + 1]++;
    for (let p = 0; p < keys.length; p++) phaseStepFirst[p + 1] += phaseStepFirst[p];
    const phaseSteps = new Uint32Array(phaseStepFirst[keys.length]);
    const nextStep = phaseStepFirst.slice(0, keys.length);
    for (let s = 0; s < model.steps.length; s++) if (stepSamples[s] > 0) phaseSteps[nextStep[phaseOf[s]]++] = s;
    model.phaseFacts = {
      steps: model.steps,
      keys,
      phaseOf,
      kindOf,
      entryOf,
      entryKernel,
      entriesOfPhase,
      stepSamples,
      stepCycles,
      phaseStepFirst,
      phaseSteps,
      cells,
      // Per tile-origin setting, the steps' spans (stepSpans).
      spans: { shared: null, aligned: null },
    };
    return model.phaseFacts;
  }

  // The samples of each phase, tile by tile, found once per model (none of
  // this depends on the tile origins). A cell is what one physical tile
  // holds of one phase: cell c holds the samples of phase cellPhase[c]
  // among cellStart[c] .. before cellEnd[c], and nothing else unless the
  // tile comes back to the phase after others or is listed twice
  // (cellMixed[c] is 1 then). Cells are numbered in the order of the
  // samples, tile by tile, so the cells of one phase come by ascending
  // physical tile; display row r makes cells tileCellFirst[r] .. before
  // tileCellFirst[r + 1] (of a physical tile listed twice, the second row
  // adds to the first row's cells, and makes cells only for phases the
  // first has none of).
  // Per phase p and mask m of kinds (at p * MASKS + m): how many of its
  // cells have samples of exactly the kinds m (maskCells) and the first of
  // them (maskFirst, -1 for none); per phase, the most compute of one of its
  // cells counting every compute sample (fullCompute) and the first cell
  // that has it (fullCritical, -1 when no cell has any).
  //
  // Two walks over the samples: one counts the cells (and adds up each
  // step's samples and cycles into stepSamples and stepCycles), the other
  // fills them in.
  function phaseCells(model, phaseOf, kindOf, phaseCount, stepSamples, stepCycles) {
    const { step, duration, tiles } = model;
    const lastTile = new Float64Array(phaseCount).fill(NaN);
    let count = 0;
    for (const tile of tiles) count = countCells(tile, step, duration, phaseOf, lastTile, count, stepSamples, stepCycles);
    const cells = {
      count,
      cellPhase: new Uint32Array(count),
      cellStart: new Uint32Array(count),
      cellEnd: new Uint32Array(count),
      cellMixed: new Uint8Array(count),
      tileCellFirst: new Uint32Array(tiles.length + 1),
      maskCells: new Uint32Array(phaseCount * MASKS),
      maskFirst: new Int32Array(phaseCount * MASKS).fill(-1),
      fullCompute: new Float64Array(phaseCount),
      fullCritical: new Int32Array(phaseCount).fill(-1),
    };
    // While filling: per phase its last cell, per cell its kinds and compute.
    const fill = { count: 0, lastTile: lastTile.fill(NaN), lastCell: new Int32Array(phaseCount), kinds: new Uint8Array(count), compute: new Float64Array(count) };
    tiles.forEach((tile, row) => {
      cells.tileCellFirst[row] = fill.count;
      fillCells(tile, step, duration, phaseOf, kindOf, cells, fill);
    });
    cells.tileCellFirst[tiles.length] = count;
    const { cellPhase, maskCells, maskFirst, fullCompute, fullCritical } = cells;
    for (let c = 0; c < count; c++) {
      const p = cellPhase[c];
      const at = p * MASKS + fill.kinds[c];
      if (maskCells[at]++ === 0) maskFirst[at] = c;
      if (fill.compute[c] > fullCompute[p]) {
        fullCompute[p] = fill.compute[c];
        fullCritical[p] = c;
      }
    }
    return cells;
  }

  // One tile of the first walk, in a function of its own so that the
  // engine optimises it after a few tiles: a stretch of samples of one
  // phase makes a new cell unless the phase's last cell is this tile's.
  function countCells(tile, step, duration, phaseOf, lastTile, count, stepSamples, stepCycles) {
    const physical = tile.physicalTile;
    let run = -1;
    for (let i = tile.first; i < tile.first + tile.count; i++) {
      const s = step[i];
      stepSamples[s]++;
      stepCycles[s] += duration[i];
      const p = phaseOf[s];
      if (p === run) continue;
      run = p;
      if (lastTile[p] !== physical) {
        lastTile[p] = physical;
        count++;
      }
    }
    return count;
  }

  // One tile of the second walk: each stretch of one phase goes into a new
  // cell or extends the phase's last one, adding its kinds and compute.
  function fillCells(tile, step, duration, phaseOf, kindOf, cells, fill) {
    const physical = tile.physicalTile;
    const { cellPhase, cellStart, cellEnd, cellMixed } = cells;
    const { lastTile, lastCell, kinds, compute } = fill;
    const end = tile.first + tile.count;
    let run = -1;
    let cell = 0;
    for (let i = tile.first; i < end; i++) {
      const s = step[i];
      const p = phaseOf[s];
      if (p !== run) {
        if (run >= 0) cellEnd[cell] = i;
        run = p;
        if (lastTile[p] !== physical) {
          lastTile[p] = physical;
          cell = fill.count++;
          lastCell[p] = cell;
          cellPhase[cell] = p;
          cellStart[cell] = i;
        } else {
          cell = lastCell[p];
          cellMixed[cell] = 1;
        }
      }
      const k = kindOf[s];
      kinds[cell] |= 1 << k;
      if (k === COMPUTE) compute[cell] += duration[i];
    }
    if (run >= 0) cellEnd[cell] = end;
  }

  // The physical tile of cell c: that of the last row whose cells start at
  // or before it.
  function cellTile(model, cells, c) {
    let lo = 0;
    let hi = model.tiles.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >>> 1;
      if (cells.tileCellFirst[mid] <= c) lo = mid;
      else hi = mid - 1;
    }
    return model.tiles[lo].physicalTile;
  }

  // Per step, the earliest offset and the latest end of its samples under
  // the current tile origins: { start, end }. Kept for both settings, as
  // the aligned offsets follow from the stored ones.
  function stepSpans(model, facts) {
    const setting = model.aligned ? 'aligned' : 'shared';
    if (facts.spans[setting]) return facts.spans[setting];
    const start = new Float64Array(model.steps.length).fill(Infinity);
    const end = new Float64Array(model.steps.length).fill(-Infinity);
    const { step, offset, duration } = model;
    for (let i = 0; i < model.size; i++) {
      const s = step[i];
      const o = offset[i];
      const e = o + duration[i];
      if (o < start[s]) start[s] = o;
      if (e > end[s]) end[s] = e;
    }
    facts.spans[setting] = { start, end };
    return facts.spans[setting];
  }

  // Names compared as profile-phases compares them: by their UTF-8 bytes,
  // which is the order of code points (UTF-16 units differ above U+E000).
  function byteOrder(a, b) {
    const n = Math.min(a.length, b.length);
    for (let i = 0; i < n; i++) {
      let x = a.charCodeAt(i);
      let y = b.charCodeAt(i);
      if (x === y) continue;
      if (x >= 0xd800) x += x <= 0xdfff ? 0x2000 : -0x800;
      if (y >= 0xd800) y += y <= 0xdfff ? 0x2000 : -0x800;
      return x - y;
    }
    return a.length - b.length;
  }

  // Per-step codes of a selection, for the walks over a phase's samples.
  const UNSELECTED = 0;
  const SELECTED = 1;
  const SELECTED_COMPUTE = 2;

  // Which tiles phase p counts and which of them holds it up, when every
  // kind of `kinds` has all its steps in the phase selected and the others
  // none: a cell counts when its kinds meet `kinds`, and with compute
  // selected the critical cell is the one with the most of all compute.
  // Without compute (or with none of any length) every counted tile has 0,
  // and the lowest counted tile is critical.
  function heldByCells(cells, p, kinds) {
    const { maskCells, maskFirst } = cells;
    let tiles = 0;
    let lowest = -1;
    for (let m = 1; m < MASKS; m++) {
      const at = p * MASKS + m;
      if ((m & kinds) === 0 || maskCells[at] === 0) continue;
      tiles += maskCells[at];
      if (lowest < 0 || maskFirst[at] < lowest) lowest = maskFirst[at];
    }
    if ((kinds & (1 << COMPUTE)) !== 0 && cells.fullCompute[p] > 0) return { tiles, maxCompute: cells.fullCompute[p], critical: cells.fullCritical[p] };
    return { tiles, maxCompute: 0, critical: lowest };
  }

  // The same for the phases marked in `walked` (those where a kind has only
  // some of its steps selected), into held.tiles, held.maxCompute and
  // held.critical (per phase): their cells are walked sample by sample, in
  // the order of the samples. A tile counts when it has a selected sample;
  // a later tile takes over only with more compute, so ties go to the
  // lowest.
  function heldByWalk(cells, walked, code, phaseOf, step, duration, held) {
    const { count, cellPhase, cellStart, cellEnd, cellMixed } = cells;
    for (let c = 0; c < count; c++) {
      const p = cellPhase[c];
      if (walked[p] === 0) continue;
      // Any selected sample makes the codes' bits non-zero.
      let present = 0;
      let compute = 0;
      if (cellMixed[c] === 0) {
        for (let i = cellStart[c]; i < cellEnd[c]; i++) {
          const selected = code[step[i]];
          present |= selected;
          if (selected === SELECTED_COMPUTE) compute += duration[i];
        }
      } else {
        for (let i = cellStart[c]; i < cellEnd[c]; i++) {
          if (phaseOf[step[i]] !== p) continue;
          const selected = code[step[i]];
          present |= selected;
          if (selected === SELECTED_COMPUTE) compute += duration[i];
        }
      }
      if (present === 0) continue;
      if (++held.tiles[p] === 1 || compute > held.maxCompute[p]) {
        held.maxCompute[p] = compute;
        held.critical[p] = c;
      }
    }
  }

  // The selected compute of cell c of phase p per kernel entry, as
  // [{ kernel, cycles }] in the order of the phase's entries. `cycles` and
  // `seen` (per entry) are left as they were found.
  function cellKernels(model, facts, p, c, code, cycles, seen) {
    const { cellStart, cellEnd } = facts.cells;
    const { step, duration } = model;
    for (let i = cellStart[c]; i < cellEnd[c]; i++) {
      const s = step[i];
      if (code[s] !== SELECTED_COMPUTE || facts.phaseOf[s] !== p) continue;
      cycles[facts.entryOf[s]] += duration[i];
      seen[facts.entryOf[s]] = 1;
    }
    const list = [];
    for (const e of facts.entriesOfPhase[p]) {
      if (seen[e] === 1) list.push({ kernel: facts.entryKernel[e], cycles: cycles[e] });
      cycles[e] = 0;
      seen[e] = 0;
    }
    return list;
  }

  function topKernels(list) {
    return list
      .map(({ kernel, cycles }) => ({ name: kernel === '' ? NO_KERNEL : kernel, cycles }))
      .sort((a, b) => b.cycles - a.cycles || byteOrder(a.name, b.name))
      .slice(0, TOP_KERNELS);
  }

  // a before b in `order`: 'saving' (largest first), 'span' (longest
  // first) or 'time'; ties in start order, then by epoch and phase.
  function compare(a, b, order = 'saving') {
    if (order === 'saving' && a.balanceSavingCycles !== b.balanceSavingCycles) return b.balanceSavingCycles - a.balanceSavingCycles;
    if (order === 'span' && a.spanCycles !== b.spanCycles) return b.spanCycles - a.spanCycles;
    return a.startCycle - b.startCycle || a.epoch - b.epoch || a.phase - b.phase;
  }

  function sortPhases(phases, order) {
    return [...phases].sort((a, b) => compare(a, b, order));
  }

  const toMs = (cycles, clockHz) => (clockHz > 0 ? (cycles * 1000) / clockHz : 0);

  // The largest sample end under the current tile origins; 0 without samples.
  function profileSpan(model) {
    let span = 0;
    for (const tile of model.tiles) if (tile.count > 0) span = Math.max(span, model.runningEnd[tile.first + tile.count - 1]);
    return span;
  }

  function summarise(model, facts, selected, phases) {
    let matched = 0;
    for (let s = 0; s < selected.length; s++) if (selected[s]) matched += facts.stepSamples[s];
    const span = profileSpan(model);
    const summary = {
      clockHz: model.clockHz,
      tileCount: model.tileCount,
      sampleCount: model.sampleCount,
      matchedSampleCount: matched,
      profileSpanCycles: span,
      profileSpanMs: toMs(span, model.clockHz),
      phaseCount: phases.length,
      computeCycles: 0,
      syncCycles: 0,
      exchangeCycles: 0,
      idleCycles: 0,
      balanceSavingCycles: 0,
      balanceSavingMs: 0,
      savingPercent: 0,
      largestSaving: null,
      phasesForHalfSaving: 0,
    };
    for (const phase of phases) {
      summary.computeCycles += phase.computeCycles;
      summary.syncCycles += phase.syncCycles;
      summary.exchangeCycles += phase.exchangeCycles;
      summary.idleCycles += phase.idleCycles;
      summary.balanceSavingCycles += phase.balanceSavingCycles;
    }
    summary.balanceSavingMs = toMs(summary.balanceSavingCycles, model.clockHz);
    if (span !== 0) summary.savingPercent = (summary.balanceSavingCycles * 100) / span;
    const bySaving = sortPhases(phases, 'saving');
    if (bySaving.length > 0 && bySaving[0].balanceSavingCycles > 0) summary.largestSaving = { phase: bySaving[0].phase, epoch: bySaving[0].epoch };
    if (summary.balanceSavingCycles > 0) {
      const half = summary.balanceSavingCycles / 2;
      let reached = 0;
      for (const phase of bySaving) {
        reached += phase.balanceSavingCycles;
        summary.phasesForHalfSaving++;
        if (reached >= half) break;
      }
    }
    return summary;
  }

  // The analysis of what `filter` ({ kind, search }) selects in `model`:
  // { summary, phases } with the keys of profile-phases --json, the phases
  // in time order.
  //
  // A filter selects whole steps, so most figures are sums over the
  // selected steps of the phase: the cycles by kind (per step sums) and the
  // bounds (per step spans). Which tiles count and which holds the phase up
  // come from the phase's cells (heldByCells), unless some kind of the
  // phase has only some of its steps selected: the cells of those phases
  // are walked sample by sample (heldByWalk). The top kernels walk the
  // critical cell's samples.
  function analysePhases(model, filter) {
    const facts = stepFacts(model);
    const selected = TarnModel.sampleSelection(model, { kind: filter.kind, search: filter.search, focus: null });
    const spans = stepSpans(model, facts);
    const { kindOf, stepCycles, phaseStepFirst, phaseSteps, cells } = facts;
    const phaseCount = facts.keys.length;
    const code = new Uint8Array(model.steps.length);
    for (let s = 0; s < code.length; s++) if (selected[s]) code[s] = kindOf[s] === COMPUTE ? SELECTED_COMPUTE : SELECTED;
    // Per phase: the selected cycles by kind, the bounds, the kinds with a
    // selected step, and whether its cells are walked.
    const sums = new Float64Array(phaseCount * KINDS);
    const start = new Float64Array(phaseCount).fill(Infinity);
    const end = new Float64Array(phaseCount).fill(-Infinity);
    const kindsOf = new Uint8Array(phaseCount);
    const walked = new Uint8Array(phaseCount);
    const steps = new Uint32Array(KINDS);
    const chosen = new Uint32Array(KINDS);
    for (let p = 0; p < phaseCount; p++) {
      steps.fill(0);
      chosen.fill(0);
      for (let k = phaseStepFirst[p]; k < phaseStepFirst[p + 1]; k++) {
        const s = phaseSteps[k];
        const kind = kindOf[s];
        steps[kind]++;
        if (code[s] === UNSELECTED) continue;
        chosen[kind]++;
        sums[p * KINDS + kind] += stepCycles[s];
        if (spans.start[s] < start[p]) start[p] = spans.start[s];
        if (spans.end[s] > end[p]) end[p] = spans.end[s];
      }
      for (let kind = 0; kind < KINDS; kind++) {
        if (chosen[kind] === 0) continue;
        kindsOf[p] |= 1 << kind;
        if (chosen[kind] < steps[kind]) walked[p] = 1;
      }
    }
    const walkedHeld = { tiles: new Float64Array(phaseCount), maxCompute: new Float64Array(phaseCount), critical: new Int32Array(phaseCount).fill(-1) };
    if (walked.includes(1)) heldByWalk(cells, walked, code, facts.phaseOf, model.step, model.duration, walkedHeld);
    const kernelCycles = new Float64Array(facts.entryKernel.length);
    const kernelSeen = new Uint8Array(facts.entryKernel.length);
    const phases = [];
    for (let p = 0; p < phaseCount; p++) {
      if (kindsOf[p] === 0) continue;
      const held = walked[p] === 1
        ? { tiles: walkedHeld.tiles[p], maxCompute: walkedHeld.maxCompute[p], critical: walkedHeld.critical[p] }
        : heldByCells(cells, p, kindsOf[p]);
      const computeCycles = sums[p * KINDS + COMPUTE];
      const figures = {
        phase: facts.keys[p].phase,
        epoch: facts.keys[p].epoch,
        startCycle: start[p],
        endCycle: end[p],
        spanCycles: end[p] - start[p],
        tiles: held.tiles,
        computeCycles,
        syncCycles: sums[p * KINDS + SYNC],
        exchangeCycles: sums[p * KINDS + EXCHANGE],
        idleCycles: sums[p * KINDS + IDLE],
        maxComputeCycles: held.maxCompute,
        criticalTile: cellTile(model, cells, held.critical),
        meanComputeCycles: 0,
        imbalance: null,
        balanceSavingCycles: 0,
        topKernels: [],
      };
      if (computeCycles !== 0) {
        figures.meanComputeCycles = computeCycles / figures.tiles;
        figures.imbalance = figures.maxComputeCycles / figures.meanComputeCycles;
        figures.balanceSavingCycles = figures.maxComputeCycles - figures.meanComputeCycles;
        figures.topKernels = topKernels(cellKernels(model, facts, p, held.critical, code, kernelCycles, kernelSeen));
      }
      phases.push(figures);
    }
    phases.sort((a, b) => compare(a, b, 'time'));
    return { summary: summarise(model, facts, selected, phases), phases };
  }

  // ------------------------------------------------------------ the strip

  // The colour scale of imbalance, light to dark (each class up to, not
  // including, `below`); phases without compute are white, outlined in grey
  // on the strip.
  const SCALE = [
    { below: 1.05, colour: '#dadaeb', label: '< 1.05' },
    { below: 1.25, colour: '#bcbddc', label: '1.05\u20131.25' },
    { below: 1.5, colour: '#9e9ac8', label: '1.25\u20131.5' },
    { below: 2, colour: '#756bb1', label: '1.5\u20132' },
    { below: Infinity, colour: '#54278f', label: '\u2265 2' },
  ];
  const NO_COMPUTE = { colour: '#ffffff', outline: '#9b9b9b', label: 'no compute' };

  function imbalanceColour(imbalance) {
    if (imbalance === null) return NO_COMPUTE.colour;
    return SCALE.find((step) => imbalance < step.below).colour;
  }

  // Lanes for the strip: phases overlap in time (each spans its earliest
  // tile's start to its latest tile's end), so each takes the first lane
  // free at its start, in time order; past `maxLanes` the lane that frees
  // first. Returns { lane: per phase of `phases` (in time order), lanes }.
  function stripLanes(phases, maxLanes = 12) {
    const laneEnd = [];
    const lane = new Array(phases.length);
    phases.forEach((phase, k) => {
      let chosen = laneEnd.findIndex((end) => end <= phase.startCycle);
      if (chosen < 0 && laneEnd.length < maxLanes) chosen = laneEnd.length;
      if (chosen < 0) chosen = laneEnd.indexOf(Math.min(...laneEnd));
      laneEnd[chosen] = Math.max(laneEnd[chosen] ?? 0, phase.endCycle);
      lane[k] = chosen;
    });
    return { lane, lanes: Math.max(1, laneEnd.length) };
  }

  return { analysePhases, sortPhases, compare, byteOrder, imbalanceColour, stripLanes, SCALE, NO_COMPUTE, NO_KERNEL };
})(typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'));

if (typeof module === 'object' && module.exports) module.exports = TarnPhases;
