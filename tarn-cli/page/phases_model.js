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
// Filters select whole steps, so everything a step decides (its phase, its
// kind, whether it is selected, its (phase, kernel) entry) is worked out
// once per step, and the walk over the samples looks at nothing else: it
// adds durations per run of samples of one phase (see walk).
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnPhases = ((TarnModel) => {
  // The kinds a phase's cycles are counted in, by the page's step kinds.
  const COMPUTE = 0;
  const SYNC = 1;
  const EXCHANGE = 2;
  const IDLE = 3;
  const KINDS = 4;
  const KIND_OF = { compute: COMPUTE, synchronization: SYNC, exchange: EXCHANGE, idle: IDLE };
  const NO_KERNEL = '(no kernel)';
  const TOP_KERNELS = 3;

  // What the steps decide, computed once per model: each step's phase
  // number and kind, and for a compute step its (phase, kernel) entry.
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
    for (let i = 0; i < model.size; i++) stepSamples[model.step[i]]++;
    model.phaseFacts = { steps: model.steps, keys, phaseOf, kindOf, entryOf, entryKernel, entriesOfPhase, stepSamples };
    return model.phaseFacts;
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

  // The walk: per phase, its tiles, sums, bounds and critical tile, then
  // that tile's compute per kernel entry.
  //
  // A tile's samples mostly come in runs of one phase, so a run's bounds and
  // sums are kept in locals and added to its phase when the phase changes.
  // The run's compute adds to that of the phase's current tile, which is
  // compared with the most so far when another tile comes to the phase (or
  // at the end): a tile whose samples come back to a phase, or that is
  // listed twice, counts with all of them. The critical tiles' kernels are
  // gathered afterwards, walking only the tiles that hold some phase up.
  function phaseTables(phaseCount) {
    return {
      tiles: new Float64Array(phaseCount),
      sums: new Float64Array(phaseCount * KINDS),
      start: new Float64Array(phaseCount).fill(Infinity),
      end: new Float64Array(phaseCount).fill(-Infinity),
      maxCompute: new Float64Array(phaseCount),
      critical: new Float64Array(phaseCount),
      currentTile: new Float64Array(phaseCount).fill(-1),
      currentCompute: new Float64Array(phaseCount),
    };
  }

  // The current tile of phase p is done: does it hold the phase up? Tiles
  // come in ascending order, so a later one takes over only with more.
  function closeTile(w, p) {
    const compute = w.currentCompute[p];
    if (w.tiles[p] === 1 || compute > w.maxCompute[p]) {
      w.maxCompute[p] = compute;
      w.critical[p] = w.currentTile[p];
    }
  }

  function addRun(w, tile, p, from, to, c0, c1, c2, c3) {
    if (w.currentTile[p] !== tile) {
      if (w.currentTile[p] >= 0) closeTile(w, p);
      w.currentTile[p] = tile;
      w.currentCompute[p] = 0;
      w.tiles[p]++;
    }
    w.currentCompute[p] += c0;
    const base = p * KINDS;
    const sums = w.sums;
    sums[base] += c0;
    sums[base + 1] += c1;
    sums[base + 2] += c2;
    sums[base + 3] += c3;
    if (from < w.start[p]) w.start[p] = from;
    if (to > w.end[p]) w.end[p] = to;
  }

  // Adds the selected samples [first, last) of physical tile `tile`, in
  // runs of one phase.
  function walkSamples(w, tile, step, slot, offset, duration, first, last) {
    let run = -1;
    let from = 0;
    let to = 0;
    let c0 = 0;
    let c1 = 0;
    let c2 = 0;
    let c3 = 0;
    for (let i = first; i < last; i++) {
      const c = slot[step[i]];
      if (c < 0) continue;
      const p = c >> 2;
      const o = offset[i];
      const d = duration[i];
      const e = o + d;
      if (p !== run) {
        if (run >= 0) addRun(w, tile, run, from, to, c0, c1, c2, c3);
        run = p;
        from = o;
        to = e;
        c0 = c1 = c2 = c3 = 0;
      } else {
        if (o < from) from = o;
        if (e > to) to = e;
      }
      const k = c & 3;
      if (k === COMPUTE) c0 += d;
      else if (k === SYNC) c1 += d;
      else if (k === EXCHANGE) c2 += d;
      else c3 += d;
    }
    if (run >= 0) addRun(w, tile, run, from, to, c0, c1, c2, c3);
  }

  function walk(model, facts, slot) {
    const w = phaseTables(facts.keys.length);
    const { step, offset, duration } = model;
    for (const run of model.tiles) walkSamples(w, run.physicalTile, step, slot, offset, duration, run.first, run.first + run.count);
    for (let p = 0; p < facts.keys.length; p++) if (w.currentTile[p] >= 0) closeTile(w, p);
    w.kernels = criticalKernels(model, facts, slot, w.tiles, w.critical);
    return w;
  }

  // Per phase, the compute of its critical tile per kernel entry, as
  // [{ kernel, cycles }]: each entry belongs to one phase, and so counts the
  // samples of one tile only.
  function criticalKernels(model, facts, slot, tiles, critical) {
    const { entryOf, entryKernel, entriesOfPhase } = facts;
    const holding = new Set();
    for (let p = 0; p < tiles.length; p++) if (tiles[p] > 0) holding.add(critical[p]);
    const cycles = new Float64Array(entryKernel.length);
    const seen = new Uint8Array(entryKernel.length);
    const { step, duration } = model;
    for (const run of model.tiles) {
      if (!holding.has(run.physicalTile)) continue;
      const tile = run.physicalTile;
      for (let i = run.first; i < run.first + run.count; i++) {
        const s = step[i];
        const c = slot[s];
        if (c < 0 || (c & 3) !== COMPUTE || critical[c >> 2] !== tile) continue;
        const e = entryOf[s];
        cycles[e] += duration[i];
        seen[e] = 1;
      }
    }
    return entriesOfPhase.map((entries) => entries.filter((e) => seen[e] === 1).map((e) => ({ kernel: entryKernel[e], cycles: cycles[e] })));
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
  function analysePhases(model, filter) {
    const facts = stepFacts(model);
    const selected = TarnModel.sampleSelection(model, { kind: filter.kind, search: filter.search, focus: null });
    // Per step: (phase << 2 | kind) when selected, else -1.
    const slot = new Int32Array(model.steps.length);
    for (let s = 0; s < slot.length; s++) slot[s] = selected[s] ? (facts.phaseOf[s] << 2) | facts.kindOf[s] : -1;
    const w = walk(model, facts, slot);
    const phases = [];
    for (let p = 0; p < facts.keys.length; p++) {
      if (w.tiles[p] === 0) continue;
      const computeCycles = w.sums[p * KINDS + COMPUTE];
      const figures = {
        phase: facts.keys[p].phase,
        epoch: facts.keys[p].epoch,
        startCycle: w.start[p],
        endCycle: w.end[p],
        spanCycles: w.end[p] - w.start[p],
        tiles: w.tiles[p],
        computeCycles,
        syncCycles: w.sums[p * KINDS + SYNC],
        exchangeCycles: w.sums[p * KINDS + EXCHANGE],
        idleCycles: w.sums[p * KINDS + IDLE],
        maxComputeCycles: w.maxCompute[p],
        criticalTile: w.critical[p],
        meanComputeCycles: 0,
        imbalance: null,
        balanceSavingCycles: 0,
        topKernels: [],
      };
      if (computeCycles !== 0) {
        figures.meanComputeCycles = computeCycles / figures.tiles;
        figures.imbalance = figures.maxComputeCycles / figures.meanComputeCycles;
        figures.balanceSavingCycles = figures.maxComputeCycles - figures.meanComputeCycles;
        figures.topKernels = topKernels(w.kernels[p]);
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
