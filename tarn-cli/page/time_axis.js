// Time in units: the page's cycle counts turned into nanoseconds,
// microseconds or milliseconds from the report's clock, and the ticks of the
// time axis above the timeline, placed at round values of the chosen unit.
// Without a clock everything stays in cycles.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnTime = ((TarnModel) => {
  const groupDigits = TarnModel.formatCount;
  const UNITS = [
    { name: 'ns', seconds: 1e-9 },
    { name: '\u00b5s', seconds: 1e-6 },
    { name: 'ms', seconds: 1e-3 },
  ];

  // The unit that shows `cycles` with one to three digits before the point
  // (milliseconds for anything longer): { name, cycles } where `cycles` is
  // the number of cycles in one unit. Cycles themselves without a clock.
  function unitFor(cycles, clockHz) {
    if (!(clockHz > 0)) return { name: 'cycles', cycles: 1 };
    const seconds = Math.abs(cycles) / clockHz;
    let unit = UNITS[0];
    for (const candidate of UNITS) if (seconds >= candidate.seconds) unit = candidate;
    return { name: unit.name, cycles: unit.seconds * clockHz };
  }

  // A duration as text: "1.50 us" (with the micro sign), "250 ns", "12.3 ms"; "1 234 cycles"
  // without a clock. Three significant digits, at most two decimals.
  function formatDuration(cycles, clockHz) {
    const unit = unitFor(cycles, clockHz);
    if (unit.name === 'cycles') return `${groupDigits(cycles)} cycles`;
    const value = cycles / unit.cycles;
    const magnitude = Math.abs(value);
    const decimals = magnitude >= 100 || magnitude === 0 ? 0 : magnitude >= 10 ? 1 : 2;
    return `${value.toFixed(decimals)} ${unit.name}`;
  }

  // The visible range and its span, for the text beside the zoom buttons.
  function viewText(start, end, clockHz) {
    const unit = unitFor(end - start, clockHz);
    if (unit.name === 'cycles') return `${groupDigits(start)} \u2013 ${groupDigits(end)} cycles (span ${groupDigits(end - start)})`;
    const digits = decimalsFor(niceStep((end - start) / unit.cycles / 1000));
    const at = (cycles) => (cycles / unit.cycles).toFixed(digits);
    return `${at(start)} \u2013 ${at(end)} ${unit.name} (span ${formatDuration(end - start, clockHz)})`;
  }

  // The smallest of 1, 2 and 5 times a power of ten that is at least `raw`.
  function niceStep(raw) {
    if (!(raw > 0) || !Number.isFinite(raw)) return 1;
    const power = 10 ** Math.floor(Math.log10(raw));
    for (const factor of [1, 2, 5, 10]) if (factor * power >= raw * (1 - 1e-9)) return factor * power;
    return 10 * power;
  }

  function decimalsFor(step) {
    return Math.max(0, Math.min(9, -Math.floor(Math.log10(step) + 1e-9)));
  }

  // Ticks over [start, end] cycles drawn across `width` pixels, about
  // `spacing` pixels apart, at round multiples of the unit the span is
  // shown in: [{ x, label }]. In cycles the steps are whole cycles.
  function ticks(start, end, clockHz, width, spacing = 90) {
    const span = end - start;
    if (!(span > 0) || !(width > 0)) return [];
    const unit = unitFor(span, clockHz);
    const inUnits = span / unit.cycles;
    let step = niceStep(inUnits / Math.max(1, Math.floor(width / spacing)));
    if (unit.name === 'cycles') step = Math.max(1, step);
    const digits = unit.name === 'cycles' ? 0 : decimalsFor(step);
    const result = [];
    const first = Math.ceil(start / unit.cycles / step - 1e-9);
    for (let k = first; ; k++) {
      const value = k * step;
      const cycles = value * unit.cycles;
      if (cycles > end + 1e-9 * unit.cycles) break;
      const x = ((cycles - start) * width) / span;
      const number = unit.name === 'cycles' ? groupDigits(value) : value.toFixed(digits);
      result.push({ x, label: `${number} ${unit.name}` });
      if (result.length > 1000) break;
    }
    return result;
  }

  return { unitFor, formatDuration, viewText, niceStep, ticks };
})(typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'));

if (typeof module === 'object' && module.exports) module.exports = TarnTime;
