// How the comparison page decides what changed: the rule of profile-diff
// (tarn-profile/diff.cc), so that a box or a row the page colours is
// slower, faster, the same, added or removed exactly when profile-diff
// says so of the same group, and the scale of colours that shows it.
//
// What is compared is work in cycles, or in time when both reports know
// their clock and the clocks differ. Where both sides carry "invocations"
// metadata (a compute step of a named kernel with such an entry; every
// other sample counts one invocation, as in the calibration database), the
// work per invocation is compared instead. A change of at most the
// threshold either way is the same. Relative changes are computed by
// cross-multiplying, as profile-diff computes them, so that a change of
// exactly the threshold decides alike.
//
// This file is loaded into the page (in the comparison's script) as a
// classic script and into node's test runner as a CommonJS module.
'use strict';

const TarnComparisonRule = (() => {
  const DEFAULT_THRESHOLD = 2;
  // Reds for slower, blues for faster, each from the threshold up and then
  // past each further step; grey for the same; a colour of its own for work
  // the baseline did not have.
  const SHADE_STEPS = [0.1, 0.25, 0.5];
  const SLOWER = ['#fcbba1', '#fb6a4a', '#cb181d', '#67000d'];
  const FASTER = ['#c6dbef', '#6baed6', '#2171b5', '#08306b'];
  const UNCHANGED = '#d9d9d9';
  const ADDED = '#54278f';
  const REMOVED = '#bdbdbd';
  const DARK = new Set([SLOWER[2], SLOWER[3], FASTER[2], FASTER[3], ADDED]);
  const LIGHT_TEXT = '#ffffff';
  const DARK_TEXT = '#050505';

  // The invocations a sample of `step` stands for: the value of its first
  // "invocations" entry as a whole number from 1 to 2^32 - 1 (a leading "+"
  // allowed), 1 for anything else.
  function invocationsOf(step) {
    for (const entry of step.metadata) {
      if (entry.name !== 'invocations') continue;
      const text = entry.value.startsWith('+') ? entry.value.slice(1) : entry.value;
      if (!/^[0-9]+$/.test(text)) return 1;
      const value = Number(text);
      return value >= 1 && value <= 4294967295 ? value : 1;
    }
    return 1;
  }

  // Whether samples of `step` carry invocations: a compute step (the page
  // shows compute marked inactive as idle) of a named kernel with an
  // "invocations" entry.
  function carriesInvocations(step) {
    if (step.kernel === '') return false;
    const compute = step.kind === 'compute' || (step.kind === 'idle' && step.metadata.some((e) => e.name === 'active' && e.value === 'false'));
    return compute && step.metadata.some((e) => e.name === 'invocations');
  }

  // The per cent by which current / currentScale exceeds base / baseScale;
  // null when the base is 0.
  function changePercent(baseAmount, baseScale, currentAmount, currentScale) {
    if (!(baseAmount > 0)) return null;
    const current = currentAmount * baseScale;
    const base = baseAmount * currentScale;
    if (base === 0) return null;
    return ((current - base) * 100) / base;
  }

  function statusOf(percent, currentWork, threshold) {
    if (percent === null) return currentWork > 0 ? 'slower' : 'same';
    if (percent > threshold) return 'slower';
    if (percent < -threshold) return 'faster';
    return 'same';
  }

  // The decision for one group, each side { work, invocations, carries }
  // or null where the group has no work; options: { threshold,
  // baseClockHz, currentClockHz }. Returns { status, percent,
  // perInvocation, decisive }: the change of work, the change per
  // invocation (null unless both sides carry invocations) and the one the
  // status was decided on, in per cent.
  function decide(base, current, options = {}) {
    const threshold = options.threshold ?? DEFAULT_THRESHOLD;
    const baseClock = options.baseClockHz ?? 0;
    const currentClock = options.currentClockHz ?? 0;
    const inTime = baseClock > 0 && currentClock > 0 && baseClock !== currentClock;
    const baseScale = inTime ? baseClock : 1;
    const currentScale = inTime ? currentClock : 1;
    if (!base) return { status: 'added', percent: null, perInvocation: null, decisive: null };
    if (!current) return { status: 'removed', percent: changePercent(base.work, baseScale, 0, currentScale), perInvocation: null, decisive: null };
    const percent = changePercent(base.work, baseScale, current.work, currentScale);
    let perInvocation = null;
    let decisive = percent;
    if (base.carries && current.carries) {
      perInvocation = changePercent(base.work, baseScale * base.invocations, current.work, currentScale * current.invocations);
      decisive = perInvocation;
    }
    return { status: statusOf(decisive, current.work, threshold), percent, perInvocation, decisive };
  }

  // The lower bounds of the shades above the threshold (as fractions).
  function shadeSteps(threshold) {
    const first = threshold / 100;
    return [first, ...SHADE_STEPS.filter((step) => step > first)];
  }

  // The colour of a decision: its status, and for slower and faster the
  // size of the decisive change.
  function colourOf(decision, threshold = DEFAULT_THRESHOLD) {
    if (decision.status === 'added') return ADDED;
    if (decision.status === 'removed') return REMOVED;
    if (decision.status === 'same') return UNCHANGED;
    const palette = decision.status === 'slower' ? SLOWER : FASTER;
    // Slower with no work in the base: the largest change.
    if (decision.decisive === null) return palette[palette.length - 1];
    const size = Math.abs(decision.decisive) / 100;
    const steps = shadeSteps(threshold);
    let shade = 0;
    for (let k = 0; k < steps.length; k++) if (size > steps[k]) shade = k;
    return palette[palette.length - steps.length + shade];
  }

  // The colour of text on `colour`: white on the dark ones, ink on the
  // light ones, each at a contrast of at least 4.5:1.
  function textOn(colour) {
    return DARK.has(colour) ? LIGHT_TEXT : DARK_TEXT;
  }

  // The legend's entries, faster to slower, then added.
  function legendEntries(threshold = DEFAULT_THRESHOLD) {
    const percent = (step) => `${Math.round(100 * step * 100) / 100}%`;
    const steps = shadeSteps(threshold);
    const offset = SLOWER.length - steps.length;
    const entries = [];
    for (let k = steps.length - 1; k >= 0; k--) entries.push({ colour: FASTER[offset + k], text: `faster > ${percent(steps[k])}` });
    entries.push({ colour: UNCHANGED, text: `within ${percent(steps[0])}` });
    for (let k = 0; k < steps.length; k++) entries.push({ colour: SLOWER[offset + k], text: `slower > ${percent(steps[k])}` });
    entries.push({ colour: ADDED, text: 'added: not in the baseline' });
    return entries;
  }

  // The relative luminance of a colour "#rrggbb", and the contrast of two.
  function luminance(colour) {
    const channel = (at) => {
      const c = parseInt(colour.slice(at, at + 2), 16) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
  }

  function contrast(a, b) {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
  }

  return {
    DEFAULT_THRESHOLD,
    SLOWER,
    FASTER,
    UNCHANGED,
    ADDED,
    REMOVED,
    invocationsOf,
    carriesInvocations,
    changePercent,
    decide,
    colourOf,
    textOn,
    legendEntries,
    contrast,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = TarnComparisonRule;
