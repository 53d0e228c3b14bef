// The profile viewer page: reads the embedded document, keeps the view
// state and draws the flame graph, the overview strip, the tile timeline,
// the details panel and the kernel table. Everything that can be computed
// without the DOM lives in model.js (TarnModel); the input that drives the
// viewer is wired in page_input.js, and paint.js paints what needs no view
// state. This file reads controls, sizes canvases and paints.
//
// The timeline never creates a canvas taller than the window onto it:
// browsers draw nothing on canvases beyond 32 767 pixels, and a profile of
// thousands of tiles at 16 px a row would pass that. Its content element
// has the full height of all rows, the canvas sticks to the top of the
// scrolling box, and each drawing paints only the rows in view (with only
// the samples in the zoomed time range) into a pixel buffer.
'use strict';

(() => {
  const scriptStartMs = performance.now();
  const M = TarnModel;
  const T = TarnTime;
  const R = TarnRulers;
  const byId = (id) => document.getElementById(id);
  const notice = byId('notice');
  const tooltip = byId('tooltip');
  const controls = {
    search: byId('search'),
    kind: byId('kind'),
    zoomIn: byId('zoom-in'),
    zoomOut: byId('zoom-out'),
    reset: byId('reset'),
    rowHeight: byId('row-height'),
    origins: byId('origins'),
  };
  const canvases = { flame: byId('flame'), overview: byId('overview'), timeline: byId('timeline') };
  const timelineScroll = byId('timeline-scroll');
  const timelineContent = byId('timeline-content');
  const details = byId('details');
  const gutter = byId('gutter');
  const axis = byId('axis');
  const matchCount = byId('match-count');
  const viewRange = byId('view-range');
  const kernelTable = byId('kernel-table');
  const tableRows = byId('table-rows');

  function fail(message) {
    notice.textContent = message;
    notice.hidden = false;
    notice.classList.add('error');
    document.body.dataset.state = 'error';
  }

  const L = TarnLoad;

  // The document block is text to the browser, not script: take its text,
  // show the sample count, let that notice paint, then parse and decode.
  // The small tables are parsed while the notice waits for its frame.
  const parseStartMs = performance.now();
  const block = byId('profile-data');
  const blockText = block ? block.textContent : null;
  const range = L.documentRange(blockText);
  const json = range === null ? null : blockText.slice(range.start, range.end);
  if (json !== null) notice.textContent = L.loadingNotice(L.sampleCountHint(json));
  // The frame is asked for first, so that it comes during the parse below.
  requestAnimationFrame(() => setTimeout(startOnce, 0));
  // A page opened in a background tab gets no frames until it is shown.
  setTimeout(startOnce, 250);
  // The fast way first: the tables by JSON.parse, the samples by the
  // scanner; any surprise in the text and the whole of it goes to
  // JSON.parse.
  const split = json === null ? null : L.splitDocument(json);
  const tablesMs = performance.now() - parseStartMs;
  let started = false;
  function startOnce() {
    if (started) return;
    started = true;
    load(json, split);
  }

  function load(text, split) {
    const scanStartMs = performance.now();
    const limits = split && Array.isArray(split.header.steps) && Array.isArray(split.header.activitySets)
      ? { steps: split.header.steps.length, activitySets: split.header.activitySets.length }
      : null;
    // The scanner reads the block's own text (see scanTiles).
    const scanned = split
      ? L.scanTiles(blockText, split.header.sampleCount, limits, range.start + split.tilesStart, range.start + split.tilesEnd)
      : null;
    let doc;
    if (scanned) {
      doc = split.header;
    } else {
      const parsed = L.parseDocument(text);
      if (parsed.error !== undefined) {
        if (parsed.tooLarge) {
          fail(
            'This profile is too large for this browser: the embedded profile data could not be loaded. ' +
              'Try a browser with more memory, or render a profile of fewer samples.',
          );
        } else {
          fail(`This profile could not be read: ${parsed.error}.`);
        }
        return;
      }
      doc = parsed.doc;
    }
    // Time spent parsing, without the wait for the notice's frame.
    const parseMs = tablesMs + performance.now() - scanStartMs;
    let model;
    try {
      model = M.decodeProfile(doc, scanned);
    } catch (error) {
      if (error instanceof M.DocumentError) fail(`This profile could not be read: ${error.message}.`);
      else fail(`This profile is too large for this browser (${Number(doc.sampleCount)} samples): ${error.message}.`);
      return;
    }
    // The per-sample arrays of the document are now held in typed arrays;
    // let the collector take the originals. The rest stays readable as DATA.
    doc.tiles = null;
    window.DATA = doc;
    startViewer(model, { parseStartMs, parseMs, decodeMs: performance.now() - scanStartMs - (parseMs - tablesMs) });
  }

  function startViewer(model, timings) {

    const state = {
      search: '',
      kind: 'all',
      focus: null,
      selected: null,
      rowHeight: 1,
      view: M.createView(model.fullEnd),
      drag: null,
      suppressClick: false,
    };
    // Results that only change with the filters or the tile origins, kept
    // across render steps so that zooming redraws without re-aggregating.
    const cache = { flameKey: null, flame: null, flameDrawnKey: null, selectionKey: null, selection: null, detailsKey: null, details: null, overviewKey: null, overview: null };
    // What the last drawing laid out, which pointer input reads back.
    const drawn = { flame: [], flameRootValue: 0, overviewWidth: 1, timeline: null };

    const limitWidth = (width) => Math.min(M.MAX_CANVAS_SIZE, width);
    const boxWidth = (canvas) => Math.round(canvas.parentElement.clientWidth - 2);

    const colourWord = TarnPaint.colourWords(document);
    function segmentWord(code, step) {
      return colourWord(M.colourFor(M.KIND_NAMES[code], model.steps[step].kernel));
    }

    // --------------------------------------------------------- render step

    function filter() {
      return { kind: state.kind, search: state.search, focus: state.focus };
    }

    function filterKey() {
      return JSON.stringify([model.aligned, state.kind, state.search, M.criteriaKey(state.focus)]);
    }

    // The search text takes effect once typing pauses; the kind, row height
    // and tile origins as soon as they change.
    function readControls() {
      state.kind = controls.kind.value;
      state.rowHeight = Number(controls.rowHeight.value) || 1;
      const aligned = controls.origins.value === 'aligned';
      if (aligned !== model.aligned) {
        M.setAlignment(model, aligned);
        state.selected = null;
        state.view.start = 0;
        state.view.end = model.fullEnd;
      }
    }

    function render() {
      const started = performance.now();
      dirty = false;
      try {
        readControls();
        drawFlame();
        drawOverview();
        drawTimeline();
        drawDetails();
        drawKernelTable();
        drawTexts();
        scheduleFragment();
      } catch (error) {
        fail(`This profile is too large for this browser to draw (${model.size} samples): ${error.message}.`);
        throw error;
      }
      viewer.renderCount++;
      viewer.lastRenderMs = performance.now() - started;
    }

    // Continuous input (wheel, keys, typing, drags, resizing) only marks the
    // page dirty; the next animation frame renders once, however many
    // events came in since the last one. Discrete actions (clicks, selects)
    // render at once. Anything that reads the drawn state flushes first.
    let dirty = false;
    let frameRequested = false;
    function invalidate() {
      dirty = true;
      if (frameRequested) return;
      frameRequested = true;
      requestAnimationFrame(() => {
        frameRequested = false;
        if (dirty) render();
      });
    }

    function flush() {
      if (searchTimer !== null) commitSearch();
      if (dirty) render();
      if (fragmentTimer !== null) writeFragment();
    }

    const SEARCH_DELAY_MS = 150;
    let searchTimer = null;
    function commitSearch() {
      clearTimeout(searchTimer);
      searchTimer = null;
      state.search = controls.search.value.trim().toLowerCase();
      invalidate();
    }

    function delaySearch() {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(commitSearch, SEARCH_DELAY_MS);
    }

    // -------------------------------------------------------------- flame

    function drawFlame() {
      const canvas = canvases.flame;
      const width = limitWidth(Math.max(960, boxWidth(canvas)));
      const key = filterKey();
      if (cache.flameKey !== key) {
        cache.flame = M.buildFlame(model, filter());
        cache.flameKey = key;
      }
      // The flame graph depends only on the filters, the focus and its
      // width: zooming and selecting leave its layout and pixels as they are.
      const drawnKey = `${key}|${width}`;
      if (cache.flameDrawnKey === drawnKey) return;
      cache.flameDrawnKey = drawnKey;
      const root = cache.flame;
      const { drawn: nodes, deepest } = M.layoutFlame(root, width);
      drawn.flame = nodes;
      drawn.flameRootValue = root.value;
      canvas.width = width;
      canvas.height = M.FLAME_TOP + (deepest + 1) * M.FLAME_ROW + 8;
      const ctx = canvas.getContext('2d');
      ctx.imageSmoothingEnabled = false;
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      ctx.textBaseline = 'middle';
      ctx.font = '11px system-ui, sans-serif';
      ctx.fillStyle = '#303030';
      ctx.fillText(root.value > 0 ? `${M.formatCount(root.value)} total shown` : 'No samples match', 8, 9);
      ctx.font = '12px system-ui, sans-serif';
      ctx.lineWidth = 1;
      ctx.strokeStyle = '#000000';
      for (const node of nodes) {
        if (node.width < 1) continue;
        const y = M.FLAME_TOP + node.depth * M.FLAME_ROW;
        const w = Math.max(1, node.width - 1);
        const kernel = node.focus && node.focus.kernel !== undefined ? node.focus.kernel : '';
        ctx.fillStyle = node.kind ? M.colourFor(node.kind, kernel) : M.NO_KIND_COLOUR;
        ctx.fillRect(node.x, y, w, 21);
        ctx.strokeRect(node.x + 0.5, y + 0.5, Math.max(0, w - 1), 20);
        if (node.width > 54) {
          ctx.fillStyle = M.labelColour(node.kind);
          ctx.fillText(M.flameLabel(node.name, node.width), node.x + 5, y + 11);
        }
      }
    }

    // ----------------------------------------------------------- overview

    function drawOverview() {
      const canvas = canvases.overview;
      const width = limitWidth(Math.max(1024, boxWidth(canvas)));
      const height = 96;
      drawn.overviewWidth = width;
      // The bars change only with the tile origins and the width; each
      // render copies them and draws the view rectangle on top.
      const key = `${model.aligned}|${width}`;
      if (cache.overviewKey !== key) {
        cache.overview = TarnPaint.overviewBars(document, model, M.overviewCoverage(model, width), width, height);
        cache.overviewKey = key;
      }
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(cache.overview, 0, 0);
      const { x, w } = M.overviewWindow(state.view, model.fullEnd, width);
      ctx.fillStyle = 'rgba(0, 0, 0, 0.22)';
      ctx.fillRect(0, 0, x, height);
      ctx.fillRect(x + w, 0, Math.max(0, width - x - w), height);
      ctx.strokeStyle = '#0057ff';
      ctx.lineWidth = 2;
      ctx.strokeRect(x + 0.5, 1.5, Math.min(width - x - 1, w), 93);
    }

    // ----------------------------------------------------------- timeline

    let timelineImage = null;
    let timelineOwners = null;

    function drawTimeline() {
      const canvas = canvases.timeline;
      const width = limitWidth(Math.max(1024, Math.round(timelineScroll.clientWidth - 2)));
      const rowHeight = state.rowHeight;
      const size = M.timelineSize(model.tiles.length, rowHeight, Infinity);
      timelineContent.style.height = `${size.content}px`;
      timelineContent.style.width = `${width}px`;
      // The rows' window is the scrolling box less the axis stuck above it.
      const rowsWindow = Math.max(1, timelineScroll.clientHeight - R.AXIS_HEIGHT) || size.content;
      const canvasHeight = M.timelineSize(model.tiles.length, rowHeight, rowsWindow).canvas;
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== canvasHeight) canvas.height = canvasHeight;
      // Where the sticky canvas sits in the content is the scroll position of
      // the rows it shows.
      const scrollTop = Math.max(0, Math.round(canvas.getBoundingClientRect().top - timelineContent.getBoundingClientRect().top));
      const view = M.clampView(state.view.start, state.view.end, model.fullEnd);
      const ctx = canvas.getContext('2d');
      ctx.imageSmoothingEnabled = false;
      if (!timelineImage || timelineImage.width !== width || timelineImage.height !== canvasHeight) {
        timelineImage = ctx.createImageData(width, canvasHeight);
        timelineOwners = new Uint32Array(width * canvasHeight);
        cache.ownersKey = null;
      }
      const key = filterKey();
      if (cache.selectionKey !== key) {
        cache.selection = M.sampleSelection(model, filter());
        cache.selectionKey = key;
      }
      // Walk the samples only when what is in view changed; recolour only
      // when that or the selection changed; otherwise reuse the pixels.
      const ownersKey = `${width}|${canvasHeight}|${rowHeight}|${scrollTop}|${view.start}|${view.end}|${model.aligned}`;
      if (cache.ownersKey !== ownersKey) {
        M.paintTimelineOwners(model, timelineOwners, { width, height: canvasHeight, rowHeight, scrollTop, view });
        cache.ownersKey = ownersKey;
        cache.coloursKey = null;
      }
      if (cache.coloursKey !== key) {
        M.colourTimeline(model, new Uint32Array(timelineImage.data.buffer), timelineOwners, {
          width,
          height: canvasHeight,
          selectedSteps: cache.selection,
          colour: segmentWord,
          grey: colourWord(M.UNSELECTED_COLOUR),
          white: colourWord('#ffffff'),
          grid: colourWord('#777777'),
        });
        cache.coloursKey = key;
      }
      ctx.putImageData(timelineImage, 0, 0);
      if (state.selected !== null) {
        const x = (width * (state.selected - view.start)) / (view.end - view.start);
        if (x >= 0 && x <= width) {
          ctx.fillStyle = '#0057ff';
          ctx.fillRect(Math.round(x), 0, 1, canvasHeight);
        }
      }
      drawn.timeline = { width, rowHeight, height: size.content, scrollTop, view, fullEnd: model.fullEnd };
      viewer.axisTicks = R.drawAxis(axis, width, view, model.clockHz);
      drawGutter();
    }

    let hoverRow = null;
    function drawGutter() {
      const g = drawn.timeline;
      if (!g) return;
      viewer.gutterLabels = R.drawGutter(gutter, model.tiles, g.rowHeight, g.scrollTop, canvases.timeline.height, hoverRow);
    }

    // ------------------------------------------------------------ details

    function drawDetails() {
      const key = `${filterKey()}|${state.selected}`;
      if (cache.detailsKey !== key) {
        const total = M.selectionSummary(model, filter()).total;
        cache.details =
          M.detailsHtml(M.detailsItems(model, filter(), state.selected)) +
          `<div class="time-item"><div class="label">Selected time</div><div class="value">${M.escapeHtml(T.formatDuration(total, model.clockHz))}</div></div>`;
        cache.detailsKey = key;
        details.innerHTML = cache.details;
      }
    }

    function setHoverRow(row) {
      if (row === hoverRow) return;
      hoverRow = row;
      drawGutter();
    }

    // ------------------------------------------------------- address

    // The address follows the view once it settles: browsers throttle
    // history updates made on every frame of a zoom.
    let fragment = null;
    let fragmentTimer = null;
    function scheduleFragment() {
      clearTimeout(fragmentTimer);
      fragmentTimer = setTimeout(writeFragment, 250);
    }

    function writeFragment() {
      clearTimeout(fragmentTimer);
      fragmentTimer = null;
      const text = TarnUrlState.encode({
        view: M.clampView(state.view.start, state.view.end, model.fullEnd),
        fullEnd: model.fullEnd,
        focus: state.focus,
        search: controls.search.value,
        kind: state.kind,
        rowHeight: state.rowHeight,
        aligned: model.aligned,
      });
      if (text === fragment) return;
      fragment = text;
      history.replaceState(null, '', text === '' ? location.pathname + location.search : `#${text}`);
    }

    // Restores the view the address names, before the first render.
    function readFragment() {
      const saved = TarnUrlState.decode(location.hash);
      if (saved.aligned) {
        controls.origins.value = 'aligned';
        M.setAlignment(model, true);
      }
      if (saved.kind) controls.kind.value = saved.kind;
      if (saved.rowHeight) controls.rowHeight.value = String(saved.rowHeight);
      if (saved.search !== undefined) {
        controls.search.value = saved.search;
        state.search = saved.search.trim().toLowerCase();
      }
      if (saved.focus) state.focus = saved.focus;
      const view = M.clampView(0, model.fullEnd, model.fullEnd);
      if (saved.view) Object.assign(view, M.clampView(saved.view.start, saved.view.end, model.fullEnd));
      state.view.start = Math.round(view.start);
      state.view.end = Math.round(view.end);
    }

    // ------------------------------------------------------ kernel table

    let tableSort = { column: 'total', ascending: false };
    // The table's durations are sorted once, after the first drawing, so
    // that the views appear without waiting for them.
    let tableReady = false;
    function drawKernelTable() {
      if (!tableReady) return;
      const by = tableRows.value === 'operation' ? 'operation' : 'kernel';
      const key = `${filterKey()}|${by}|${tableSort.column}|${tableSort.ascending}`;
      if (cache.tableKey === key) return;
      // After the tile origins change, the durations of the pieces they move
      // are gathered and sorted again, which takes a while on large
      // profiles: the frame showing the new origins comes first, the table
      // in the task after it.
      if (TarnKernelTable.durationsStale(model) && !inTableTask) {
        drawTableLater();
        return;
      }
      cache.tableKey = key;
      kernelTable.innerHTML = TarnKernelTableView.tableHtml(TarnKernelTable.tableRows(model, filter(), by), by, tableSort, model.clockHz);
      kernelTable.dataset.state = 'ready';
    }

    let tableTimer = null;
    let inTableTask = false;
    // Draws the table in this task, gathering the durations if need be.
    function drawKernelTableNow() {
      inTableTask = true;
      try {
        drawKernelTable();
      } finally {
        inTableTask = false;
      }
    }

    function drawTableLater() {
      kernelTable.dataset.state = 'updating';
      if (tableTimer !== null) return;
      tableTimer = setTimeout(() => {
        tableTimer = null;
        drawKernelTableNow();
      }, 0);
    }

    kernelTable.addEventListener('click', (event) => {
      const sortButton = event.target.closest('button[data-sort]');
      if (sortButton) {
        tableSort = TarnKernelTableView.nextSort(tableSort, sortButton.dataset.sort);
        drawKernelTable();
        kernelTable.querySelector(`button[data-sort="${tableSort.column}"]`).focus();
        return;
      }
      const row = event.target.closest('tr[data-focus]');
      if (row) setFocus(JSON.parse(row.dataset.focus));
    });
    kernelTable.addEventListener('keydown', (event) => {
      const row = event.target.closest('tr[data-focus]');
      if (!row || event.key !== 'Enter') return;
      event.preventDefault();
      setFocus(JSON.parse(row.dataset.focus));
    });
    tableRows.addEventListener('change', () => render());

    // ------------------------------------------------ texts beside controls

    // Per step, how many samples it has (for the match count).
    let stepSamples = null;
    function drawTexts() {
      const view = M.clampView(state.view.start, state.view.end, model.fullEnd);
      viewRange.textContent = T.viewText(view.start, view.end, model.clockHz);
      if (!state.search) {
        matchCount.textContent = '';
        return;
      }
      if (!stepSamples) {
        stepSamples = new Float64Array(model.steps.length);
        for (let i = 0; i < model.size; i++) stepSamples[model.step[i]]++;
      }
      let matched = 0;
      for (let s = 0; s < stepSamples.length; s++) if (cache.selection[s]) matched += stepSamples[s];
      matchCount.textContent = `${M.formatCount(matched)} ${matched === 1 ? 'sample matches' : 'samples match'}`;
    }

    // ------------------------------------------------------ state changes

    function setFocus(focus) {
      if (M.sameFocus(focus, state.focus)) return;
      state.focus = M.isEmptyCriteria(focus) ? null : focus;
      render();
    }

    function applyView(target, record = true) {
      M.applyView(state.view, target.start, target.end, model.fullEnd, record);
      invalidate();
    }

    function zoom(factor, centre = state.selected) {
      applyView(M.zoomTarget(state.view, model.fullEnd, factor, centre));
    }

    // Moves the view by `fraction` of its span, stopping at either end.
    function pan(fraction) {
      const current = M.clampView(state.view.start, state.view.end, model.fullEnd);
      const span = current.end - current.start;
      const start = Math.max(0, Math.min(model.fullEnd - span, current.start + fraction * span));
      applyView({ start, end: start + span });
    }

    function undo() {
      if (M.undoView(state.view, model.fullEnd)) render();
    }

    function reset() {
      M.applyView(state.view, 0, model.fullEnd, model.fullEnd, true);
      state.focus = null;
      state.selected = null;
      controls.search.value = '';
      clearTimeout(searchTimer);
      searchTimer = null;
      state.search = '';
      controls.kind.value = 'all';
      invalidate();
    }

    TarnPageInput.wire({
      model,
      state,
      drawn,
      controls,
      canvases,
      details,
      tooltip,
      timelineScroll,
      isDirty: () => dirty,
      searchPending: () => searchTimer !== null,
      delaySearch,
      flush,
      render,
      invalidate,
      setFocus,
      applyView,
      zoom,
      pan,
      undo,
      reset,
      setHoverRow,
      drawTimeline,
    });

    // A read-only window onto the viewer for tests and measurements.
    const viewer = {
      renderCount: 0,
      lastRenderMs: 0,
      firstRenderMs: 0,
      // Milliseconds from navigation start to this script (the document has
      // been parsed by then), and spent decoding it.
      scriptStartMs,
      parseStartMs: timings.parseStartMs,
      parseMs: timings.parseMs,
      decodeMs: timings.decodeMs,
      // Each reader first draws what input is still waiting for a frame.
      view: () => (flush(), { start: state.view.start, end: state.view.end, history: state.view.history.length }),
      selected: () => (flush(), state.selected),
      focus: () => (flush(), state.focus ? { ...state.focus } : null),
      fullEnd: () => model.fullEnd,
      timeline: () => (flush(), drawn.timeline ? { ...drawn.timeline, view: { ...drawn.timeline.view } } : null),
      flameNodes: () => (flush(), drawn.flame.map((n) => ({ name: n.name, x: n.x, width: n.width, depth: n.depth, value: n.value }))),
      searchDelayMs: SEARCH_DELAY_MS,
      flush,
      render,
    };
    window.tarnViewer = viewer;

    document.getElementById('stats').textContent = M.statisticsLine(model);
    readFragment();
    render();
    viewer.firstRenderMs = performance.now();
    notice.hidden = true;
    document.body.dataset.state = 'ready';
    setTimeout(() => {
      // The block's text is no longer needed; let the browser free it (not
      // before: dropping 200 MB of text takes time the first draw need not
      // wait for).
      const block = byId('profile-data');
      if (block) block.textContent = '';
      tableReady = true;
      drawKernelTableNow();
    }, 0);
  }
})();
