// The view in the address's fragment.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnUrlState = require('../url_state.js');

test('a view round-trips through the fragment; defaults are left out', () => {
  const state = {
    view: { start: 1296, end: 8704 },
    fullEnd: 10000,
    focus: { kind: 'compute', kernel: 'a&b=#c' },
    search: ' Mat ',
    kind: 'compute',
    rowHeight: 8,
    aligned: true,
  };
  const fragment = TarnUrlState.encode(state);
  assert.deepEqual(TarnUrlState.decode(`#${fragment}`), {
    view: { start: 1296, end: 8704 },
    focus: { kind: 'compute', kernel: 'a&b=#c' },
    search: ' Mat ',
    kind: 'compute',
    rowHeight: 8,
    aligned: true,
  });
  assert.equal(TarnUrlState.encode({ view: { start: 0, end: 10 }, fullEnd: 10, focus: null, search: '', kind: 'all', rowHeight: 1, aligned: false }), '');
  const phase = TarnUrlState.decode(`#${TarnUrlState.encode({ ...state, focus: { phase: 3, epoch: 0 } })}`);
  assert.deepEqual(phase.focus, { phase: 3, epoch: 0 });
});

test('values the controls could not have produced are dropped', () => {
  const bad = TarnUrlState.decode('#view=9-3&focus=%7B%22kernel%22%3A5%7D&kind=everything&rows=3&origins=sideways&search=x');
  assert.deepEqual(bad, { search: 'x' });
  assert.deepEqual(TarnUrlState.decode('#focus=not-json&view=1-2'), { view: { start: 1, end: 2 } });
  assert.deepEqual(TarnUrlState.decode('#focus=%7B%22phase%22%3A1%7D'), {});
  assert.deepEqual(TarnUrlState.decode(''), {});
});
