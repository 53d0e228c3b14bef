// Views and zoom: the visible range, its history, zooming around a time,
// and mapping pointer positions to times for selection.
//
// Part of TarnModel (model.js): loaded into the page after it as a classic
// script, and into node's test runner by model.js itself.
'use strict';

((TarnModel) => {
  const { clamp } = TarnModel;

  // ------------------------------------------------------------ views, zoom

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

  Object.assign(TarnModel, {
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
  });
})(typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'));
