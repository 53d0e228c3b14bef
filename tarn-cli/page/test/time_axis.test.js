// Time in units and the ticks of the time axis.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnTime = require('../time_axis.js');

test('durations are shown in ns, µs or ms from the clock, in cycles without one', () => {
  const cases = [
    [15, 1.5e9, '10.0 ns'],
    [1500, 1.5e9, '1.00 µs'],
    [4000, 1.5e9, '2.67 µs'],
    [150000, 1.5e9, '100 µs'],
    [1.5e6, 1.5e9, '1.00 ms'],
    [1.5e9, 1.5e9, '1000 ms'],
    [0, 1.5e9, '0 ns'],
    [1234567, 0, '1 234 567 cycles'],
    [5, undefined, '5 cycles'],
  ];
  for (const [cycles, clock, text] of cases) assert.equal(TarnTime.formatDuration(cycles, clock), text, `${cycles} at ${clock}`);
});

test('ticks sit at round values of the unit across the view', () => {
  const ticks = TarnTime.ticks(0, 10000, 1.5e9, 1200);
  assert.deepEqual(ticks.map((t) => t.label), ['0 µs', '1 µs', '2 µs', '3 µs', '4 µs', '5 µs', '6 µs']);
  assert.equal(ticks[1].x, 180);
  // A zoomed view starts its ticks at the first round value inside it.
  const zoomed = TarnTime.ticks(1296, 8704, 1.5e9, 1000);
  assert.equal(zoomed[0].label, '1.0 µs');
  assert.ok(zoomed[0].x > 0);
  for (const tick of zoomed) assert.ok(tick.x >= 0 && tick.x <= 1000);
  // Without a clock: whole cycles, grouped.
  assert.deepEqual(TarnTime.ticks(0, 10000, 0, 1000).slice(0, 3).map((t) => t.label), ['0 cycles', '1 000 cycles', '2 000 cycles']);
  assert.deepEqual(TarnTime.ticks(0, 3, 0, 1000).map((t) => t.label), ['0 cycles', '1 cycles', '2 cycles', '3 cycles']);
  assert.deepEqual(TarnTime.ticks(5, 5, 1e9, 1000), []);
});

test('the visible range and its span', () => {
  assert.equal(TarnTime.viewText(0, 10000, 1.5e9), '0.00 – 6.67 µs (span 6.67 µs)');
  assert.equal(TarnTime.viewText(1296, 8704, 0), '1 296 – 8 704 cycles (span 7 408)');
});
