// The view in the address's fragment, so that a copied address opens the
// same view: "#view=START-END&focus=...&search=...&kind=...&rows=...&origins=...".
// Only what differs from the page's defaults is written. Reading accepts
// only values the page's own controls could have produced and drops the
// rest, so a hand-edited or stale fragment can never break the page.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnUrlState = (() => {
  const KINDS = ['all', 'compute', 'exchange', 'synchronization', 'idle'];
  const ROW_HEIGHTS = [1, 2, 4, 8, 16];
  const TEXT_CRITERIA = ['kind', 'kernel', 'operation', 'metadata'];

  // state: { view: { start, end }, fullEnd, focus, search (as typed), kind,
  // rowHeight, aligned }. Returns the fragment without its "#".
  function encode(state) {
    const params = new URLSearchParams();
    if (state.view.start !== 0 || state.view.end !== state.fullEnd) params.set('view', `${state.view.start}-${state.view.end}`);
    if (state.focus) params.set('focus', JSON.stringify(state.focus));
    if (state.search) params.set('search', state.search);
    if (state.kind !== 'all') params.set('kind', state.kind);
    if (state.rowHeight !== 1) params.set('rows', String(state.rowHeight));
    if (state.aligned) params.set('origins', 'aligned');
    return params.toString();
  }

  function decodeFocus(text) {
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return null;
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
    const focus = {};
    for (const name of TEXT_CRITERIA) {
      if (value[name] === undefined) continue;
      if (typeof value[name] !== 'string') return null;
      focus[name] = value[name];
    }
    if (value.phase !== undefined || value.epoch !== undefined) {
      if (!Number.isInteger(value.phase) || !Number.isInteger(value.epoch)) return null;
      focus.phase = value.phase;
      focus.epoch = value.epoch;
    }
    return Object.keys(focus).length > 0 ? focus : null;
  }

  // The parts of the fragment that are valid, as { view?, focus?, search?,
  // kind?, rowHeight?, aligned? }.
  function decode(fragment) {
    const params = new URLSearchParams(String(fragment ?? '').replace(/^#/, ''));
    const result = {};
    const view = /^(\d+)-(\d+)$/.exec(params.get('view') ?? '');
    if (view && Number(view[2]) > Number(view[1])) result.view = { start: Number(view[1]), end: Number(view[2]) };
    if (params.has('focus')) {
      const focus = decodeFocus(params.get('focus'));
      if (focus) result.focus = focus;
    }
    if (params.has('search')) result.search = params.get('search');
    if (KINDS.includes(params.get('kind'))) result.kind = params.get('kind');
    const rows = Number(params.get('rows'));
    if (ROW_HEIGHTS.includes(rows)) result.rowHeight = rows;
    if (params.get('origins') === 'aligned') result.aligned = true;
    return result;
  }

  return { encode, decode };
})();

if (typeof module === 'object' && module.exports) module.exports = TarnUrlState;
