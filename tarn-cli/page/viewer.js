// The viewer: runs the views over one context (view_context.js) and holds
// the actions that change the view state.
//
// A render step reads the controls, then draws every view in order (each
// skipped while its key stays the same), then lets the address follow.
// Continuous input (wheel, keys, typing, drags, resizing) only marks the
// page dirty; the next animation frame renders once, however many events
// came in since the last one. Discrete actions (clicks, selects) render at
// once. Anything that reads the drawn state flushes first. Scrolling the
// timeline and moving over its rows redraw only the views that follow them.
//
// How the render step runs the views is tested in node (test/viewer.test.js);
// the rest by the browser tests (test/browser_*.test.js), which drive the
// page as a person would and read it back through window.tarnViewer.
'use strict';

const TarnViewer = ((TarnModel, TarnViewContext) => {
  const SEARCH_DELAY_MS = 150;
  const RENDER = 'render';

  // Runs `views` over `context`: a render step, or the views that follow
  // one of the changes named in view_context.js. `counters` records the
  // render steps for tests and measurements.
  function drawing(context, views, address, counters) {
    const lastKeys = new Map();

    function drawOne(view) {
      const key = view.key ? view.key(context) : null;
      if (key !== null && lastKeys.get(view) === key) return;
      if (view.draw(context) === false) return;
      lastKeys.set(view, key);
    }

    function drawViews(change) {
      for (const view of views) {
        if (change === RENDER || (view.changes && view.changes.includes(change))) drawOne(view);
      }
    }

    function drawView(name) {
      const view = views.find((candidate) => candidate.name === name);
      if (view) drawOne(view);
    }

    // The search text takes effect once typing pauses; the kind, row height
    // and tile origins as soon as they change.
    function readControls() {
      const { model, state, controls } = context;
      state.kind = controls.kind.value;
      state.rowHeight = Number(controls.rowHeight.value) || 1;
      const aligned = controls.origins.value === 'aligned';
      if (aligned !== model.aligned) {
        TarnModel.setAlignment(model, aligned);
        state.selected = null;
        state.view.start = 0;
        state.view.end = model.fullEnd;
      }
    }

    let dirty = false;
    let frameRequested = false;
    function render() {
      const started = performance.now();
      dirty = false;
      try {
        readControls();
        drawViews(RENDER);
        address.follow();
      } catch (error) {
        TarnViewContext.fail(context.document, `This profile is too large for this browser to draw (${context.model.size} samples): ${error.message}.`);
        throw error;
      }
      counters.renders++;
      counters.lastRenderMs = performance.now() - started;
    }

    function invalidate() {
      dirty = true;
      if (frameRequested) return;
      frameRequested = true;
      requestAnimationFrame(() => {
        frameRequested = false;
        if (dirty) render();
      });
    }

    let searchTimer = null;
    function commitSearch() {
      clearTimeout(searchTimer);
      searchTimer = null;
      context.state.search = context.controls.search.value.trim().toLowerCase();
      invalidate();
    }

    function delaySearch() {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(commitSearch, SEARCH_DELAY_MS);
    }

    function cancelSearch() {
      clearTimeout(searchTimer);
      searchTimer = null;
    }

    function flush() {
      if (searchTimer !== null) commitSearch();
      if (dirty) render();
      address.flush();
    }

    return {
      render,
      invalidate,
      flush,
      drawViews,
      drawView,
      delaySearch,
      cancelSearch,
      isDirty: () => dirty,
      searchPending: () => searchTimer !== null,
    };
  }

  // The actions on the view state that input triggers, over `run` (the
  // render step's functions).
  function stateActions(context, run) {
    const { model, state, controls } = context;

    function setFocus(focus) {
      if (TarnModel.sameFocus(focus, state.focus)) return;
      state.focus = TarnModel.isEmptyCriteria(focus) ? null : focus;
      run.render();
    }

    function applyView(target, record = true) {
      TarnModel.applyView(state.view, target.start, target.end, model.fullEnd, record);
      run.invalidate();
    }

    function zoom(factor, centre = state.selected) {
      applyView(TarnModel.zoomTarget(state.view, model.fullEnd, factor, centre));
    }

    // Moves the view by `fraction` of its span, stopping at either end.
    function pan(fraction) {
      const current = TarnModel.clampView(state.view.start, state.view.end, model.fullEnd);
      const span = current.end - current.start;
      const start = Math.max(0, Math.min(model.fullEnd - span, current.start + fraction * span));
      applyView({ start, end: start + span });
    }

    function undo() {
      if (TarnModel.undoView(state.view, model.fullEnd)) run.render();
    }

    function reset() {
      TarnModel.applyView(state.view, 0, model.fullEnd, model.fullEnd, true);
      state.focus = null;
      state.selected = null;
      controls.search.value = '';
      run.cancelSearch();
      state.search = '';
      controls.kind.value = 'all';
      run.invalidate();
    }

    function setHoverRow(row) {
      if (row === state.hoverRow) return;
      state.hoverRow = row;
      run.drawViews('hover');
    }

    return { setFocus, applyView, zoom, pan, undo, reset, setHoverRow };
  }

  // A read-only window onto the viewer for tests and measurements. Each
  // reader of the drawn state first draws what input is still waiting for
  // a frame.
  function testWindow(context, actions, counters, timings) {
    const { model, state, drawn } = context;
    const { flush, render } = actions;
    return {
      get renderCount() {
        return counters.renders;
      },
      get lastRenderMs() {
        return counters.lastRenderMs;
      },
      firstRenderMs: 0,
      // Milliseconds from navigation start to the page's script (the
      // document has been parsed by then), and spent decoding it.
      scriptStartMs: timings.scriptStartMs,
      parseStartMs: timings.parseStartMs,
      parseMs: timings.parseMs,
      decodeMs: timings.decodeMs,
      view: () => (flush(), { start: state.view.start, end: state.view.end, history: state.view.history.length }),
      selected: () => (flush(), state.selected),
      focus: () => (flush(), state.focus ? { ...state.focus } : null),
      fullEnd: () => model.fullEnd,
      timeline: () => (flush(), drawn.timeline ? { ...drawn.timeline, view: { ...drawn.timeline.view } } : null),
      flameNodes: () => (flush(), drawn.flame.map((n) => ({ name: n.name, x: n.x, width: n.width, depth: n.depth, value: n.value }))),
      get axisTicks() {
        flush();
        return drawn.axisTicks;
      },
      get gutterLabels() {
        flush();
        return drawn.gutterLabels;
      },
      searchDelayMs: SEARCH_DELAY_MS,
      flush,
      render,
    };
  }

  // Shows `model`: sets the views up, restores the view from the address,
  // draws, and hands `release` (which lets go of the document's text) and
  // the views' later work to the task after the first drawing.
  function start(model, timings, release) {
    const context = TarnViewContext.create(model, document);
    const views = TarnViewContext.views();
    const address = TarnAddress.create(context);
    const counters = { renders: 0, lastRenderMs: 0 };
    const run = drawing(context, views, address, counters);
    const actions = { ...run, ...stateActions(context, run) };
    context.actions = actions;
    for (const view of views) if (view.setUp) view.setUp(context);
    TarnPageInput.wire(context);
    const viewer = testWindow(context, actions, counters, timings);
    window.tarnViewer = viewer;

    context.elements.stats.textContent = TarnModel.statisticsLine(model);
    address.restore();
    actions.render();
    viewer.firstRenderMs = performance.now();
    context.elements.notice.hidden = true;
    document.body.dataset.state = 'ready';
    setTimeout(() => {
      // Not before: dropping 200 MB of text takes time the first draw need
      // not wait for.
      release();
      for (const view of views) if (view.afterFirstDraw) view.afterFirstDraw(context);
    }, 0);
  }

  return { start, drawing };
})(
  typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'),
  typeof TarnViewContext !== 'undefined' ? TarnViewContext : require('./view_context.js'),
);

if (typeof module === 'object' && module.exports) module.exports = TarnViewer;
