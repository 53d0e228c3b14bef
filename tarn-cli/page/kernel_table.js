// The kernel table: one row per kernel (or per operation) over the
// accounting pieces the filters and the focus select, with samples, total
// cycles, share of the selected total, mean, p50, p95 and maximum.
//
// Filters select whole (step, piece type) entries, so rows are sums over
// entries of the model's per-entry totals. Percentiles need the durations
// themselves: they are gathered once per tile-origin setting, grouped by
// entry and sorted, and a group's k-th smallest duration is found by a
// binary search on the value over its entries' sorted runs, without merging
// them. Percentiles are those of profile-query: the element at index
// floor(percentage * (count - 1) / 100) of the sorted durations.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnKernelTable = ((TarnModel) => {
  const COLUMNS = ['name', 'samples', 'total', 'share', 'mean', 'p50', 'p95', 'maximum'];
  const NUMERIC = new Set(COLUMNS.slice(1));

  // Whether pieceDurations has to gather and sort again: after loading and
  // after every change of the tile origins.
  function durationsStale(model) {
    return !(model.durations && model.durations.totals === TarnModel.pieceTotals(model));
  }

  // Durations of every piece grouped by entry, each run sorted ascending:
  // entry p owns values[first[p]] .. values[first[p + 1] - 1].
  //
  // After a change of the tile origins only the entries of steps with
  // exchange bounds are gathered and sorted again: a step without bounds has
  // one whole piece per sample, the same under any origins, and its sorted
  // runs are copied from the last time.
  function pieceDurations(model) {
    if (!durationsStale(model)) return model.durations;
    const totals = TarnModel.pieceTotals(model);
    const entries = totals.count.length;
    const first = new Float64Array(entries + 1);
    for (let p = 0; p < entries; p++) first[p + 1] = first[p] + totals.count[p];
    const values = new Float64Array(first[entries]);
    const fill = first.slice(0, entries);
    const last = model.durations ?? null;
    let base = 0;
    const visit = (type, start, end) => {
      values[fill[base + type]++] = end - start;
    };
    const { step, duration, stepBounds } = model;
    if (last === null) {
      for (let i = 0; i < model.size; i++) {
        base = step[i] * TarnModel.PIECE_TYPES;
        // A sample without exchange bounds is one whole piece, as in
        // pieceTotals: the common case, written here without the call.
        if (stepBounds[step[i]] === null) values[fill[base]++] = duration[i];
        else TarnModel.forEachPiece(model, i, visit);
      }
    } else {
      // Only samples of exchange steps can have bounds (listed by
      // setAlignment, the only way durations go stale after loading).
      for (const i of model.exchangeSamples) {
        if (stepBounds[step[i]] === null) continue;
        base = step[i] * TarnModel.PIECE_TYPES;
        TarnModel.forEachPiece(model, i, visit);
      }
    }
    const sorter = new RunSorter(values.length);
    const bounded = (p) => stepBounds[Math.floor(p / TarnModel.PIECE_TYPES)] !== null;
    for (let p = 0; p < entries; p++) {
      if (last === null || bounded(p)) {
        sorter.sort(values, first[p], first[p + 1]);
        continue;
      }
      // The entries of steps without bounds up to the next bounded one lie
      // together in both arrays: copied in one go.
      let q = p + 1;
      while (q < entries && !bounded(q)) q++;
      values.set(last.values.subarray(last.first[p], last.first[q]), first[p]);
      p = q - 1;
    }
    model.durations = { totals, first, values };
    return model.durations;
  }

  const DIGIT_BITS = 11;
  const RADIX = 1 << DIGIT_BITS;
  const DIGIT_MASK = RADIX - 1;
  const MAX_KEY = 2 ** 32 - 1;
  const SHORT_RUN = 256;

  // Sorts runs of durations ascending. Durations are nearly always whole
  // cycles spanning a range far narrower than 2^32, so a run of them is
  // sorted by an LSD radix sort on 11-bit digits of (value - smallest):
  // one counting pass for ranges under 2048 cycles, two under 2^22.
  // That is several times faster than the built-in sort of a million
  // doubles. Short runs, and runs holding anything but whole numbers within
  // 2^32 of each other, go to the built-in sort.
  class RunSorter {
    constructor(capacity) {
      this.keys = new Uint32Array(capacity);
      this.spare = new Uint32Array(capacity);
      this.counts = new Uint32Array(RADIX);
    }

    sort(values, from, to) {
      const n = to - from;
      if (n < 2) return;
      let low = Infinity;
      let high = -Infinity;
      let whole = true;
      for (let i = from; i < to; i++) {
        const v = values[i];
        if (v < low) low = v;
        if (v > high) high = v;
        if (v !== Math.floor(v)) whole = false;
      }
      if (n < SHORT_RUN || !whole || !(high - low <= MAX_KEY)) {
        values.subarray(from, to).sort();
        return;
      }
      let keys = this.keys;
      let spare = this.spare;
      for (let i = 0; i < n; i++) keys[i] = values[from + i] - low;
      const counts = this.counts;
      for (let shift = 0, span = high - low; shift < 32 && (shift === 0 || span >= 2 ** shift); shift += DIGIT_BITS) {
        counts.fill(0);
        for (let i = 0; i < n; i++) counts[(keys[i] >>> shift) & DIGIT_MASK]++;
        let sum = 0;
        for (let d = 0; d < RADIX; d++) {
          const c = counts[d];
          counts[d] = sum;
          sum += c;
        }
        for (let i = 0; i < n; i++) {
          const key = keys[i];
          spare[counts[(key >>> shift) & DIGIT_MASK]++] = key;
        }
        [keys, spare] = [spare, keys];
      }
      for (let i = 0; i < n; i++) values[from + i] = keys[i] + low;
    }
  }

  // How many values of the sorted run [from, to) are at most v.
  function countAtMost(values, from, to, v) {
    let lo = from;
    let hi = to;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (values[mid] <= v) lo = mid + 1;
      else hi = mid;
    }
    return lo - from;
  }

  // The k-th smallest (0-based) value over the sorted runs of `entries`:
  // the smallest v in [low, high] with more than k values at most v. On
  // whole cycles the bisection ends on a value of the runs.
  //
  // Each run keeps the window of its values that lie between the two ends
  // of the bisection (everything before it is at most the lower end, the
  // rest beyond the upper one): a count searches only the window, which
  // narrows with the range, and a run whose window is empty drops out with
  // its count fixed. The counts, and so every step of the bisection, are
  // those of searching each whole run.
  function kthSmallest(durations, entries, k, low, high) {
    const { first, values } = durations;
    const runs = entries.length;
    const from = new Float64Array(runs);
    const to = new Float64Array(runs);
    const atMid = new Float64Array(runs);
    const active = new Uint32Array(runs);
    for (let r = 0; r < runs; r++) {
      from[r] = first[entries[r]];
      to[r] = first[entries[r] + 1];
      active[r] = r;
    }
    let actives = runs;
    // Values before the windows of runs no longer active.
    let settled = 0;
    const atMost = (v) => {
      let n = settled;
      for (let a = 0; a < actives; a++) {
        const r = active[a];
        atMid[r] = from[r] + countAtMost(values, from[r], to[r], v);
        n += atMid[r] - first[entries[r]];
      }
      return n;
    };
    // Narrows every window to one side of the last count, and lets go of
    // the runs left with an empty one.
    const narrow = (below) => {
      let kept = 0;
      for (let a = 0; a < actives; a++) {
        const r = active[a];
        if (below) to[r] = atMid[r];
        else from[r] = atMid[r];
        if (from[r] < to[r]) active[kept++] = r;
        else settled += from[r] - first[entries[r]];
      }
      actives = kept;
    };
    const integral = Number.isInteger(low) && Number.isInteger(high);
    let lo = low;
    let hi = high;
    for (let round = 0; round < 200 && lo < hi; round++) {
      const mid = integral ? Math.floor((lo + hi) / 2) : (lo + hi) / 2;
      if (atMost(mid) > k) {
        hi = mid;
        narrow(true);
      } else {
        lo = integral ? mid + 1 : mid;
        narrow(false);
      }
      if (!integral && hi - lo <= 1e-9 * Math.max(1, Math.abs(hi))) break;
    }
    return hi;
  }

  function percentile(durations, entries, count, percentage, low, high) {
    if (count === 0) return 0;
    return kthSmallest(durations, entries, Math.floor((percentage * (count - 1)) / 100), low, high);
  }

  // For the rows grouped by `by`: per row name, the number of pieces of its
  // whole group (every entry of that name), and the percentiles of whole
  // groups found so far. A row whose filters leave its group whole (no
  // filter, a kind, a search or focus that takes whole kernels) then costs
  // no search through the durations. Kept with the durations, which the
  // tile origins renew.
  function wholeGroups(model, durations, by) {
    if (!durations.whole) durations.whole = {};
    if (!durations.whole[by]) {
      const { totals } = durations;
      const infos = TarnModel.pieceInfos(model);
      const samples = new Map();
      for (const p of totals.live) samples.set(infos[p][by], (samples.get(infos[p][by]) ?? 0) + totals.count[p]);
      durations.whole[by] = { samples, percentiles: new Map() };
    }
    return durations.whole[by];
  }

  // Rows over the selected pieces, grouped by kernel (by = 'kernel') or by
  // operation (by = 'operation'): { name, samples, total, share, mean, p50,
  // p95, maximum }, share in per cent of the selected total.
  function tableRows(model, filter, by) {
    const selected = TarnModel.pieceSelection(model, filter);
    const totals = TarnModel.pieceTotals(model);
    const infos = TarnModel.pieceInfos(model);
    const durations = pieceDurations(model);
    const groups = new Map();
    let selectedTotal = 0;
    for (const p of totals.live) {
      if (!selected[p]) continue;
      const name = infos[p][by];
      let group = groups.get(name);
      if (group === undefined) {
        group = { name, entries: [], samples: 0, total: 0, minimum: Infinity, maximum: -Infinity };
        groups.set(name, group);
      }
      const { first, values } = durations;
      group.entries.push(p);
      group.samples += totals.count[p];
      group.total += totals.sum[p];
      group.minimum = Math.min(group.minimum, values[first[p]]);
      group.maximum = Math.max(group.maximum, values[first[p + 1] - 1]);
      selectedTotal += totals.sum[p];
    }
    const whole = wholeGroups(model, durations, by);
    return [...groups.values()].map((g) => {
      // Every entry of the group is selected when the counts agree.
      const isWhole = whole.samples.get(g.name) === g.samples;
      let found = isWhole ? whole.percentiles.get(g.name) : undefined;
      if (found === undefined) {
        found = {
          p50: percentile(durations, g.entries, g.samples, 50, g.minimum, g.maximum),
          p95: percentile(durations, g.entries, g.samples, 95, g.minimum, g.maximum),
        };
        if (isWhole) whole.percentiles.set(g.name, found);
      }
      return {
        name: g.name,
        samples: g.samples,
        total: g.total,
        share: selectedTotal > 0 ? (100 * g.total) / selectedTotal : 0,
        mean: g.total / g.samples,
        p50: found.p50,
        p95: found.p95,
        maximum: g.maximum,
      };
    });
  }

  const collator = new Intl.Collator();

  // Sorted by `column`, descending for numbers and ascending for names
  // unless `ascending` says otherwise; ties by name.
  function sortRows(rows, column, ascending) {
    const sign = ascending ? 1 : -1;
    const byName = (a, b) => collator.compare(a.name, b.name);
    const compare = NUMERIC.has(column) ? (a, b) => sign * (a[column] - b[column]) || byName(a, b) : (a, b) => sign * byName(a, b);
    return [...rows].sort(compare);
  }

  return { COLUMNS, durationsStale, pieceDurations, tableRows, sortRows };
})(typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'));

if (typeof module === 'object' && module.exports) module.exports = TarnKernelTable;
