// The Phases view: a section below the timeline with a strip of the phases
// over the timeline's time range, each a band coloured by its imbalance, and
// a table of the phases, largest balance saving first (figures from
// phases_model.js). A click on a band or a row, or Enter on a row, zooms to
// the phase (through the page's zoom, so it can be undone), focuses the
// flame graph on its samples and marks its critical tile in the gutter
// beside the timeline (a second view below, drawn after the gutter).
//
// The figures follow the kind filter, the search and the tile origins, not
// the focus (which a click sets). They are first computed in the task after
// the first drawing (which finds each phase's cells, see phases_model.js),
// so that the other views never wait for them; after that a change of
// filter is a walk over the steps, and the view is drawn in the same frame
// as the others. The figures are tested in node, the view in the browser
// tests (test/browser_phases.test.js).
'use strict';

(() => {
  const ROW_LIMIT = 200;
  // The strip's height for its lanes of overlapping phases.
  const STRIP_HEIGHT = 60;
  const MARK_COLOUR = TarnPhases.SCALE[TarnPhases.SCALE.length - 1].colour;
  const HEADINGS = ['Phase', 'Span', 'Critical tile', 'Imbalance', 'Saving', 'Top kernel'];

  let elements = null;
  let ready = false;
  // The figures and what they were computed for.
  let figuresKey = null;
  let analysis = null;
  let bySaving = [];
  let lanes = { lane: [], lanes: 1 };
  let tableKey = null;
  // The phase last clicked, while the focus stays on it: { phase, epoch }.
  let chosen = null;
  const timings = { readyMs: null, lastUpdateMs: null };

  const escape = TarnModel.escapeHtml;
  const keyOf = (phase) => `${phase.phase}/${phase.epoch}`;
  const filtersOf = (context) => JSON.stringify([context.model.aligned, context.state.kind, context.state.search]);
  const imbalanceText = (imbalance) => (imbalance === null ? 'n/a' : imbalance.toFixed(2));
  const topKernel = (phase) => (phase.topKernels.length > 0 ? phase.topKernels[0].name : '');

  function stripWidth(context) {
    const geometry = context.drawn.timeline;
    return TarnRulers.GUTTER_WIDTH + (geometry ? geometry.width : 1024);
  }

  function build(context) {
    const section = context.document.createElement('section');
    section.className = 'panel phases';
    const swatch = (colour, label) => `<span><i style="background:${colour}"></i>${escape(label)}</span>`;
    const legend = [...TarnPhases.SCALE, TarnPhases.NO_COMPUTE].map((step) => swatch(step.colour, step.label));
    const estimate =
      'An estimate: it assumes each phase waits for its slowest compute, ' +
      'so that spreading its compute evenly over its tiles shortens it by the difference';
    section.innerHTML =
      '<div class="panel-head"><h2>Phases</h2>' +
      `<span id="phases-summary" class="phases-summary" title="${estimate}"></span>` +
      `<div class="legend">imbalance (most compute of a tile / mean) ${legend.join('')}</div></div>` +
      '<div class="phases-strip canvas-box">' +
      '<canvas id="phases-strip" aria-label="The phases over the visible time range, coloured by imbalance"></canvas></div>' +
      '<div class="table-box"><table id="phases-table" class="kernel-table phase-table" data-state="loading"></table></div>';
    context.canvases.timeline.closest('section').after(section);
    return {
      summary: section.querySelector('#phases-summary'),
      strip: section.querySelector('#phases-strip'),
      table: section.querySelector('#phases-table'),
    };
  }

  function figuresOf(phase) {
    return analysis ? analysis.phases.find((p) => p.phase === phase.phase && p.epoch === phase.epoch) ?? null : null;
  }

  // The chosen phase, dropped once the focus has moved off it.
  function currentChoice(context) {
    if (chosen && !TarnModel.sameFocus(context.state.focus, { phase: chosen.phase, epoch: chosen.epoch })) chosen = null;
    return chosen;
  }

  // The display row of the chosen phase's critical tile, or null.
  function markedRow(context) {
    const choice = currentChoice(context);
    const figures = choice && figuresOf(choice);
    if (!figures) return null;
    const row = context.model.tiles.findIndex((tile) => tile.physicalTile === figures.criticalTile);
    return row < 0 ? null : row;
  }

  // Scrolls the timeline's rows so that `row` is in view.
  function revealRow(context, row) {
    const geometry = context.drawn.timeline;
    if (!geometry) return;
    const windowHeight = context.canvases.timeline.height;
    const top = row * geometry.rowHeight;
    if (top >= geometry.scrollTop && top + geometry.rowHeight <= geometry.scrollTop + windowHeight) return;
    context.elements.timelineScroll.scrollTop = Math.max(0, top - windowHeight / 2);
  }

  function choose(context, phase) {
    const { model, actions } = context;
    chosen = { phase: phase.phase, epoch: phase.epoch };
    actions.applyView(TarnModel.rangeTarget(phase.startCycle, phase.endCycle, model.fullEnd));
    const row = model.tiles.findIndex((tile) => tile.physicalTile === phase.criticalTile);
    if (row >= 0) revealRow(context, row);
    actions.setFocus({ phase: phase.phase, epoch: phase.epoch });
  }

  function compute(context, key) {
    const started = performance.now();
    const { state } = context;
    analysis = TarnPhases.analysePhases(context.model, { kind: state.kind, search: state.search });
    bySaving = TarnPhases.sortPhases(analysis.phases, 'saving');
    lanes = TarnPhases.stripLanes(analysis.phases);
    figuresKey = key;
    tableKey = null;
    return started;
  }

  // ------------------------------------------------------------ drawing

  function summaryText(summary, clockHz) {
    const count = `${TarnModel.formatCount(summary.phaseCount)} ${summary.phaseCount === 1 ? 'phase' : 'phases'}`;
    if (!(summary.balanceSavingCycles > 0)) return `${count}; balancing would save nothing`;
    const half = summary.phasesForHalfSaving;
    return (
      `${count}; balancing their compute would save about ${TarnTime.formatDuration(summary.balanceSavingCycles, clockHz)} ` +
      `(${summary.savingPercent.toFixed(2)}% of the run), half of it in ${TarnModel.formatCount(half)} ${half === 1 ? 'phase' : 'phases'}`
    );
  }

  function tableHtml(clockHz, choice) {
    const head = HEADINGS.map((text) => `<th scope="col">${escape(text)}</th>`).join('');
    const body = bySaving
      .slice(0, ROW_LIMIT)
      .map((phase) => {
        const picked = choice && keyOf(choice) === keyOf(phase);
        const cells = [
          escape(keyOf(phase)),
          escape(TarnTime.formatDuration(phase.spanCycles, clockHz)),
          escape(String(phase.criticalTile)),
          `<span class="swatch" style="background:${TarnPhases.imbalanceColour(phase.imbalance)}"></span>${escape(imbalanceText(phase.imbalance))}`,
          escape(TarnTime.formatDuration(phase.balanceSavingCycles, clockHz)),
          escape(topKernel(phase)),
        ];
        return (
          `<tr data-phase="${phase.phase}" data-epoch="${phase.epoch}" tabindex="0"${picked ? ' class="chosen" aria-current="true"' : ''}>` +
          `${cells.map((cell) => `<td>${cell}</td>`).join('')}</tr>`
        );
      })
      .join('');
    const more = bySaving.length > ROW_LIMIT ? `<tr><td colspan="6">${TarnModel.formatCount(bySaving.length - ROW_LIMIT)} more phases</td></tr>` : '';
    const none = bySaving.length === 0 ? '<tr><td colspan="6">No samples match</td></tr>' : '';
    return `<thead><tr>${head}</tr></thead><tbody>${body}${more}${none}</tbody>`;
  }

  function drawStrip(context, choice) {
    const { model, state } = context;
    const canvas = elements.strip;
    const gutter = TarnRulers.GUTTER_WIDTH;
    const width = context.limitWidth(stripWidth(context));
    const plot = width - gutter;
    const laneHeight = Math.max(4, Math.min(16, Math.floor(STRIP_HEIGHT / lanes.lanes)));
    const height = lanes.lanes * laneHeight + 1;
    const ctx = TarnRulers.prepare(canvas, width, height);
    ctx.fillStyle = '#000000';
    ctx.fillRect(gutter - 1, 0, 1, height);
    ctx.font = '11px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'right';
    ctx.fillStyle = '#303030';
    ctx.fillText('phase', gutter - 4, Math.min(9, height / 2));
    const view = TarnModel.clampView(state.view.start, state.view.end, model.fullEnd);
    const scale = plot / (view.end - view.start);
    // Bands by colour, filled one colour at a time, then outlined in one
    // path where they are large enough to carry an outline (phases without
    // compute always, in grey).
    const bands = [];
    const byColour = new Map();
    const outlines = new Path2D();
    const empty = new Path2D();
    let picked = null;
    analysis.phases.forEach((phase, k) => {
      if (phase.endCycle < view.start || phase.startCycle > view.end) return;
      const from = Math.floor(gutter + Math.max(0, (phase.startCycle - view.start) * scale));
      const to = Math.ceil(gutter + Math.min(plot, (phase.endCycle - view.start) * scale));
      const colour = TarnPhases.imbalanceColour(phase.imbalance);
      const band = { phase: phase.phase, epoch: phase.epoch, colour };
      Object.assign(band, { x: from, y: lanes.lane[k] * laneHeight, w: Math.max(1, to - from), h: laneHeight - 1 });
      if (!byColour.has(colour)) byColour.set(colour, []);
      byColour.get(colour).push(band);
      if (phase.imbalance === null) empty.rect(band.x + 0.5, band.y + 0.5, Math.max(0, band.w - 1), band.h - 1);
      else if (band.w >= 4 && band.h >= 8) outlines.rect(band.x + 0.5, band.y + 0.5, band.w - 1, band.h - 1);
      if (choice && keyOf(choice) === keyOf(phase)) picked = band;
      bands.push(band);
    });
    for (const [colour, list] of byColour) {
      ctx.fillStyle = colour;
      for (const band of list) ctx.fillRect(band.x, band.y, band.w, band.h);
    }
    ctx.lineWidth = 1;
    ctx.strokeStyle = TarnPhases.NO_COMPUTE.outline;
    ctx.stroke(empty);
    ctx.strokeStyle = '#000000';
    ctx.stroke(outlines);
    if (picked) {
      ctx.strokeStyle = '#0057ff';
      ctx.lineWidth = 2;
      ctx.strokeRect(picked.x + 1, picked.y + 1, Math.max(1, picked.w - 2), Math.max(1, picked.h - 2));
    }
    context.drawn.phaseBands = bands;
  }

  // The band under canvas point (x, y): the last drawn there.
  function bandAt(context, x, y) {
    const bands = context.drawn.phaseBands || [];
    for (let k = bands.length - 1; k >= 0; k--) {
      const b = bands[k];
      if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h + 1) return b;
    }
    return null;
  }

  function tooltipLines(phase, clockHz) {
    const lines = [
      `phase ${keyOf(phase)}`,
      `span ${TarnTime.formatDuration(phase.spanCycles, clockHz)}`,
      `${phase.tiles} ${phase.tiles === 1 ? 'tile' : 'tiles'}, critical tile ${phase.criticalTile}`,
      `imbalance ${imbalanceText(phase.imbalance)}`,
      `saving ${TarnTime.formatDuration(phase.balanceSavingCycles, clockHz)}`,
    ];
    if (phase.topKernels.length > 0) lines.push(`top kernel ${topKernel(phase)}`);
    return lines;
  }

  // ------------------------------------------------------------ input

  function pointOn(canvas, event) {
    const rect = canvas.getBoundingClientRect();
    return {
      x: (event.clientX - rect.left) * (rect.width > 0 ? canvas.width / rect.width : 1),
      y: (event.clientY - rect.top) * (rect.height > 0 ? canvas.height / rect.height : 1),
    };
  }

  function listen(context) {
    const { tooltip } = context.elements;
    const phaseOfRow = (row) => analysis && figuresOf({ phase: Number(row.dataset.phase), epoch: Number(row.dataset.epoch) });
    elements.table.addEventListener('click', (event) => {
      const row = event.target.closest('tr[data-phase]');
      const phase = row && phaseOfRow(row);
      if (phase) choose(context, phase);
    });
    elements.table.addEventListener('keydown', (event) => {
      const row = event.target.closest('tr[data-phase]');
      if (!row || event.key !== 'Enter') return;
      event.preventDefault();
      const phase = phaseOfRow(row);
      if (phase) choose(context, phase);
    });
    elements.strip.addEventListener('click', (event) => {
      const { x, y } = pointOn(elements.strip, event);
      const band = bandAt(context, x, y);
      const phase = band && figuresOf(band);
      if (phase) choose(context, phase);
    });
    elements.strip.addEventListener('pointermove', (event) => {
      const { x, y } = pointOn(elements.strip, event);
      const band = bandAt(context, x, y);
      const phase = band && figuresOf(band);
      if (!phase) {
        tooltip.hidden = true;
        return;
      }
      tooltip.innerHTML = TarnModel.tooltipHtml(tooltipLines(phase, context.model.clockHz));
      tooltip.hidden = false;
      tooltip.style.left = `${Math.min(event.clientX + 12, window.innerWidth - 380)}px`;
      tooltip.style.top = `${event.clientY + 12}px`;
    });
    elements.strip.addEventListener('pointerleave', () => {
      tooltip.hidden = true;
    });
  }

  // What the tests and measurements read, once it is up to date.
  function reader(context) {
    const copy = (value) => JSON.parse(JSON.stringify(value));
    return () => {
      context.actions.flush();
      if (figuresKey !== filtersOf(context)) context.actions.drawView('phases');
      return {
        summary: copy(analysis.summary),
        phases: copy(bySaving),
        bands: copy(context.drawn.phaseBands || []),
        mark: context.drawn.phaseMark ? { ...context.drawn.phaseMark } : null,
        readyMs: timings.readyMs,
        lastUpdateMs: timings.lastUpdateMs,
      };
    };
  }

  TarnViewContext.addView({
    name: 'phases',
    setUp(context) {
      elements = build(context);
      ready = false;
      figuresKey = null;
      analysis = null;
      chosen = null;
      listen(context);
    },
    key: (context) => {
      const choice = currentChoice(context);
      const { view } = context.state;
      return `${filtersOf(context)}|${view.start}|${view.end}|${stripWidth(context)}|${choice ? keyOf(choice) : ''}`;
    },
    draw(context) {
      if (!ready) return false;
      const key = filtersOf(context);
      let started = null;
      if (figuresKey !== key) started = compute(context, key);
      const choice = currentChoice(context);
      const nextTableKey = `${figuresKey}|${choice ? keyOf(choice) : ''}`;
      if (tableKey !== nextTableKey) {
        elements.summary.textContent = summaryText(analysis.summary, context.model.clockHz);
        elements.table.innerHTML = tableHtml(context.model.clockHz, choice);
        tableKey = nextTableKey;
      }
      drawStrip(context, choice);
      elements.table.dataset.state = 'ready';
      if (started !== null) {
        timings.lastUpdateMs = performance.now() - started;
        if (timings.readyMs === null) timings.readyMs = performance.now();
      }
      return true;
    },
    afterFirstDraw(context) {
      ready = true;
      if (typeof window !== 'undefined' && window.tarnViewer) window.tarnViewer.phases = reader(context);
      context.actions.drawView('phases');
    },
  });

  // The critical tile of the chosen phase, marked in the gutter beside the
  // timeline: a bar at the gutter's left edge over its row (at least 5 px
  // high, so that a compact row shows too), redrawn whenever the gutter is.
  TarnViewContext.addView({
    name: 'phaseMark',
    changes: ['scroll', 'hover'],
    draw(context) {
      context.drawn.phaseMark = null;
      const geometry = context.drawn.timeline;
      const row = markedRow(context);
      if (!geometry || row === null) return true;
      const { AXIS_HEIGHT, GUTTER_WIDTH } = TarnRulers;
      const rowsHeight = context.canvases.timeline.height;
      const middle = AXIS_HEIGHT + (row + 0.5) * geometry.rowHeight - geometry.scrollTop;
      const height = Math.max(5, geometry.rowHeight);
      const y = Math.round(middle - height / 2);
      const visible = middle >= AXIS_HEIGHT && middle <= AXIS_HEIGHT + rowsHeight;
      context.drawn.phaseMark = { row, tile: context.model.tiles[row].physicalTile, y, height, visible };
      if (!visible) return true;
      const ctx = context.elements.gutter.getContext('2d');
      ctx.save();
      ctx.beginPath();
      ctx.rect(0, AXIS_HEIGHT, GUTTER_WIDTH, rowsHeight);
      ctx.clip();
      ctx.fillStyle = MARK_COLOUR;
      ctx.fillRect(0, y, 6, height);
      // An arrow at the edge, pointing at the row.
      ctx.beginPath();
      ctx.moveTo(GUTTER_WIDTH - 6, middle - 4);
      ctx.lineTo(GUTTER_WIDTH, middle);
      ctx.lineTo(GUTTER_WIDTH - 6, middle + 4);
      ctx.closePath();
      ctx.fill();
      ctx.restore();
      return true;
    },
  });
})();
