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
// This file holds the kinds and what every view shares (pieces, colours,
// formatting, matching, focus); decode.js adds the decoding and what is
// derived from offsets (segments, the tile index), and each view's own
// model is a part of its own that adds to TarnModel: flame.js, timeline.js
// (overview and timeline), details.js, zoom.js. A new view adds a part the
// same way.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnModel = (() => {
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

  // The fields decodeProfile gives a step, in its order.
  const STEP_FIELDS = ['phase', 'epoch', 'operation', 'kernel', 'metadata', 'kind', 'exchangeEventCycles', 'kindCode', 'operationLower', 'metadataEntries', 'phaseKey'];

  // pieceInfo written out as one object literal, for steps of decodeProfile's
  // shape: a profile of many distinct steps has a hundred thousand pieces'
  // fields, which a spread of each step copies ten times slower.
  function pieceInfoOfFields(step, type) {
    const boundary = type === PIECE_WAIT || type === PIECE_SAMPLING;
    return {
      phase: step.phase,
      epoch: step.epoch,
      operation: step.operation,
      kernel: boundary ? (type === PIECE_WAIT ? BOUNDARY_WAIT : BOUNDARY_SAMPLING) : step.kernel,
      metadata: step.metadata,
      kind: boundary ? 'synchronization' : step.kind,
      exchangeEventCycles: step.exchangeEventCycles,
      kindCode: boundary ? KIND.synchronization : step.kindCode,
      operationLower: step.operationLower,
      metadataEntries: step.metadataEntries,
      phaseKey: step.phaseKey,
      boundary,
    };
  }

  const hasStepFields = (step) => {
    const keys = Object.keys(step);
    return keys.length === STEP_FIELDS.length && keys.every((key, k) => key === STEP_FIELDS[k]);
  };

  // pieceInfo for every (step, type), indexed step * PIECE_TYPES + type.
  function pieceInfos(model) {
    if (!model.pieceInfoCache) {
      const infos = new Array(model.steps.length * PIECE_TYPES);
      let p = 0;
      for (const step of model.steps) {
        const make = hasStepFields(step) ? pieceInfoOfFields : pieceInfo;
        for (let type = 0; type < PIECE_TYPES; type++) infos[p++] = make(step, type);
      }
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
  //
  // A step without exchange bounds has one whole piece per sample, the same
  // under any tile origins but for where the longest starts: its entries are
  // kept (model.wholeTotals) and only the samples of bounded steps are cut
  // into pieces again after the origins change.
  //
  // `live` lists the entries that have pieces, in ascending order: a
  // profile of many distinct steps has four entries per step, most of them
  // empty, and the views walk only these.
  function pieceTotals(model) {
    if (model.totals) return model.totals;
    const entries = model.steps.length * PIECE_TYPES;
    const whole = model.wholeTotals;
    const count = whole ? whole.count.slice() : new Float64Array(entries);
    const sum = whole ? whole.sum.slice() : new Float64Array(entries);
    const longest = whole ? whole.longest.slice() : new Float64Array(entries).fill(-1);
    const longestSample = whole ? whole.longestSample.slice() : new Int32Array(entries).fill(-1);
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
    const { step, offset, duration, stepBounds } = model;
    if (whole) {
      for (let p = 0; p < entries; p++) if (longestSample[p] >= 0) longestStart[p] = offset[longestSample[p]];
      // Only samples of exchange steps can have bounds (listed by
      // setAlignment, the only way totals are made again after loading).
      for (const i of model.exchangeSamples) {
        if (stepBounds[step[i]] === null) continue;
        sample = i;
        base = step[i] * PIECE_TYPES;
        forEachPiece(model, i, visit);
      }
    } else {
      for (sample = 0; sample < model.size; sample++) {
        base = step[sample] * PIECE_TYPES;
        if (stepBounds[step[sample]] !== null) {
          forEachPiece(model, sample, visit);
          continue;
        }
        // A sample without exchange bounds is one whole piece: the common
        // case, counted here without the call.
        const d = duration[sample];
        count[base]++;
        sum[base] += d;
        if (d > longest[base]) {
          longest[base] = d;
          longestSample[base] = sample;
          longestStart[base] = offset[sample];
        }
      }
      // Which steps have bounds does not depend on the origins: keep the
      // entries of the others.
      const kept = { count: count.slice(), sum: sum.slice(), longest: longest.slice(), longestSample: longestSample.slice() };
      for (let s = 0; s < model.steps.length; s++) {
        if (stepBounds[s] === null) continue;
        for (let p = s * PIECE_TYPES; p < (s + 1) * PIECE_TYPES; p++) {
          kept.count[p] = 0;
          kept.sum[p] = 0;
          kept.longest[p] = -1;
          kept.longestSample[p] = -1;
        }
      }
      model.wholeTotals = kept;
    }
    let lives = 0;
    for (let p = 0; p < entries; p++) if (count[p] > 0) lives++;
    const live = new Uint32Array(lives);
    for (let p = 0, k = 0; p < entries; p++) if (count[p] > 0) live[k++] = p;
    model.totals = { count, sum, longest, longestSample, longestStart, live };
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

  // Characters a text shows invisibly or that rearrange what follows them:
  // control characters, the soft hyphen, zero-width characters and marks,
  // line and paragraph separators, bidi embeddings, overrides and isolates,
  // the byte order mark. The same set the tool's text output escapes.
  const INVISIBLE = /[\u0000-\u001f\u007f-\u009f\u00ad\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff]/g;
  const SHORT_FORMS = { '\t': '\\t', '\r': '\\r', '\n': '\\n', '\0': '\\0' };

  // `text` with those characters written out as the text output writes
  // them (\t, \r, \n, \0, otherwise \u{hex}), so that a name holding a
  // right-to-left override shows it rather than turning round what follows.
  function visibleText(text) {
    return String(text).replace(INVISIBLE, (c) => SHORT_FORMS[c] ?? `\\u{${c.charCodeAt(0).toString(16)}}`);
  }

  // Text for HTML: its invisible characters visible, and & < > " '
  // escaped.
  function escapeHtml(text) {
    return visibleText(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
  }

  // Criteria as JSON for a data attribute, the invisible characters written
  // as JSON escapes so that the text stays as it is through escapeHtml.
  function focusData(criteria) {
    return JSON.stringify(criteria).replace(INVISIBLE, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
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

  // The distinct lower-case operations of the steps, and per step the
  // number of its own: a search looks at each distinct text once, however
  // many steps share it.
  function operationTexts(model) {
    if (!model.operationTexts) {
      const numbers = new Map();
      const texts = [];
      const of = new Uint32Array(model.steps.length);
      model.steps.forEach((step, s) => {
        let n = numbers.get(step.operationLower);
        if (n === undefined) {
          n = texts.length;
          numbers.set(step.operationLower, n);
          texts.push(step.operationLower);
        }
        of[s] = n;
      });
      model.operationTexts = { of, texts };
    }
    return model.operationTexts;
  }

  // For every (step, piece type): 1 when such a piece is selected, as
  // isSelected decides. Every view of a drawing asks for the same filters,
  // so the last answer is kept (callers only read it).
  function pieceSelection(model, filter) {
    const focus = isEmptyCriteria(filter.focus) ? null : filter.focus;
    const key = JSON.stringify([filter.kind, filter.search, criteriaKey(focus)]);
    const kept = model.pieceSelectionKept;
    if (kept && kept.key === key) return kept.selected;
    const infos = pieceInfos(model);
    const { of, texts } = operationTexts(model);
    const found = filter.search ? Uint8Array.from(texts, (text) => (text.includes(filter.search) ? 1 : 0)) : null;
    const selected = new Uint8Array(infos.length);
    for (let p = 0; p < infos.length; p++) {
      const info = infos[p];
      if (filter.kind !== 'all' && filter.kind !== info.kind) continue;
      if (found !== null && found[of[Math.floor(p / PIECE_TYPES)]] === 0) continue;
      if (focus !== null && !matchesFocus(info, focus)) continue;
      selected[p] = 1;
    }
    model.pieceSelectionKept = { key, selected };
    return selected;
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

  function clamp(value, lo, hi) {
    return Math.min(Math.max(value, lo), hi);
  }

  return {
    KIND,
    KIND_NAMES,
    KIND_COLOURS,
    DISPLAY_ORDER,
    NO_KIND_COLOUR,
    UNSELECTED_COLOUR,
    MAX_CANVAS_SIZE,
    PIECE_WHOLE,
    PIECE_WAIT,
    PIECE_EXCHANGE,
    PIECE_SAMPLING,
    forEachPiece,
    accountingPieces,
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
    visibleText,
    escapeHtml,
    focusData,
    matchesFocus,
    isSelected,
    sampleSelection,
    criteriaKey,
    isEmptyCriteria,
    focusLabel,
    moveFocusUp,
    sameFocus,
    PIECE_TYPES,
    BOUNDARY_WAIT,
    BOUNDARY_SAMPLING,
    CRITERIA,
    clamp,
    pieceInfos,
    pieceSelection,
    pieceTotals,
    tileOfSample,
  };
})();

// In node the views' parts are loaded here, so that requiring this file
// gives the whole model; the page includes them after this file.
if (typeof module === 'object' && module.exports) {
  module.exports = TarnModel;
  for (const part of ['./decode.js', './flame.js', './timeline.js', './details.js', './zoom.js']) require(part);
}
