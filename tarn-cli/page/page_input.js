// The viewer's input: pointer, wheel and click on the canvases, the
// controls, the keys and the timeline's scrolling. It changes the viewer's
// state only through the actions of the viewer (viewer.js), so what an
// event does stays with the viewer while the wiring lives here. The kernel
// table's own input is wired by its view. Covered by the browser tests.
'use strict';

const TarnPageInput = (() => {
  // What the handlers share: where the pointer is on a canvas, the time
  // under it, and the tooltip.
  function pointerHelpers(context) {
    const { model, state, drawn, canvases } = context;
    const { tooltip } = context.elements;

    // Pointer position in canvas pixels. Click events carry whole-pixel
    // coordinates that can fall just outside a canvas whose edge lies between
    // pixels (a one-row timeline is 1 px high); a click on the canvas is on
    // it, so its point is kept inside.
    function canvasPoint(canvas, event) {
      const rect = canvas.getBoundingClientRect();
      const sx = rect.width > 0 ? canvas.width / rect.width : 1;
      const sy = rect.height > 0 ? canvas.height / rect.height : 1;
      let x = (event.clientX - rect.left) * sx;
      let y = (event.clientY - rect.top) * sy;
      if (event.type === 'click' && event.target === canvas) {
        x = Math.min(Math.max(x, 0), canvas.width);
        y = Math.min(Math.max(y, 0), Math.max(0, canvas.height - 0.5));
      }
      return { x, y };
    }

    // The time under the pointer on the overview or the timeline, or null.
    function timeAt(canvas, event) {
      const { x, y } = canvasPoint(canvas, event);
      if (canvas === canvases.overview) return TarnModel.overviewTimeAt(x, y, canvas.width, canvas.height, model.fullEnd);
      if (!drawn.timeline) return null;
      return TarnModel.timelineTimeAt(x, y + drawn.timeline.scrollTop, currentGeometry());
    }

    // The last drawing's geometry with the view as it is now (a zoom may not
    // have been drawn yet).
    function currentGeometry() {
      return { ...drawn.timeline, view: TarnModel.clampView(state.view.start, state.view.end, model.fullEnd) };
    }

    function tolerance(canvas) {
      return TarnModel.selectionTolerance(model.fullEnd, canvas === canvases.overview ? drawn.overviewWidth : drawn.timeline.width);
    }

    // `extra`: a further line (a duration in time units), kept apart from
    // the lines every tooltip has always shown.
    function showTooltip(lines, event, extra = null) {
      tooltip.innerHTML = TarnModel.tooltipHtml(lines) + (extra === null ? '' : `<p class="extra">${TarnModel.escapeHtml(extra)}</p>`);
      tooltip.hidden = false;
      tooltip.style.left = `${Math.min(event.clientX + 12, window.innerWidth - 380)}px`;
      tooltip.style.top = `${event.clientY + 12}px`;
    }

    function hideTooltip() {
      tooltip.hidden = true;
    }

    return { canvasPoint, timeAt, currentGeometry, tolerance, showTooltip, hideTooltip };
  }

  // Pointer, wheel and clicks on the overview and the timeline: time
  // selection, drag and wheel zoom, undo, the timeline's tooltip.
  function wireTimeCanvases(context, pointer) {
    const { model, state, drawn, canvases } = context;
    const { render, applyView, zoom, undo, setHoverRow } = context.actions;
    const { canvasPoint, timeAt, currentGeometry, tolerance, showTooltip, hideTooltip } = pointer;
    for (const canvas of [canvases.overview, canvases.timeline]) {
      canvas.addEventListener('pointerdown', (event) => {
        state.suppressClick = false;
        if (event.button !== 0) return;
        const time = timeAt(canvas, event);
        if (time === null) return;
        state.drag = { canvas, x: event.clientX, y: event.clientY, startTime: time, lastTime: time, dragging: false };
        canvas.setPointerCapture(event.pointerId);
      });
      canvas.addEventListener('pointermove', (event) => {
        const drag = state.drag;
        if (drag && drag.canvas === canvas) {
          if (!drag.dragging && (Math.abs(event.clientX - drag.x) > 6 || Math.abs(event.clientY - drag.y) > 6)) {
            drag.dragging = true;
            hideTooltip();
          }
          const time = timeAt(canvas, event);
          if (time !== null) drag.lastTime = time;
          if (drag.dragging) return;
        }
        if (canvas !== canvases.timeline || !drawn.timeline) return;
        const { x, y } = canvasPoint(canvas, event);
        const geometry = currentGeometry();
        const row = Math.floor((y + geometry.scrollTop) / geometry.rowHeight);
        const t = geometry.view.start + (x * (geometry.view.end - geometry.view.start)) / geometry.width;
        const lines = x >= 0 && x <= geometry.width ? TarnModel.timelineTooltipLines(model, row, t) : null;
        if (lines) {
          const duration = TarnModel.pieceAt(model, row, t).piece.duration;
          showTooltip(lines, event, `duration ${TarnTime.formatDuration(duration, model.clockHz)}`);
        }
        else hideTooltip();
        setHoverRow(row >= 0 && row < model.tiles.length ? row : null);
      });
      canvas.addEventListener('pointerup', () => {
        const drag = state.drag;
        state.drag = null;
        if (!drag || !drag.dragging) return;
        state.suppressClick = true;
        if (drag.startTime !== drag.lastTime) applyView(TarnModel.rangeTarget(drag.startTime, drag.lastTime, model.fullEnd));
      });
      canvas.addEventListener('pointercancel', () => {
        state.drag = null;
      });
      canvas.addEventListener('click', (event) => {
        if (state.suppressClick) {
          state.suppressClick = false;
          return;
        }
        state.selected = TarnModel.clickSelection(state.selected, timeAt(canvas, event), tolerance(canvas));
        render();
      });
      canvas.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        undo();
      });
      canvas.addEventListener(
        'wheel',
        (event) => {
          if (!event.shiftKey) return;
          event.preventDefault();
          // With Shift held some platforms report the wheel as horizontal.
          const delta = event.deltaY || event.deltaX;
          if (!delta) return;
          zoom(delta < 0 ? 1.2 : 1 / 1.2, timeAt(canvas, event));
        },
        { passive: false },
      );
      canvas.addEventListener('pointerleave', () => {
        if (canvas === canvases.timeline) setHoverRow(null);
        if (!state.drag) hideTooltip();
      });
    }
  }

  // The flame graph's tooltip, focus and moving the focus up, and the links
  // of the details panel.
  function wireFocus(context, pointer) {
    const { model, state, drawn, canvases } = context;
    const { details } = context.elements;
    const { flush, setFocus } = context.actions;
    const { canvasPoint, showTooltip, hideTooltip } = pointer;
    canvases.flame.addEventListener('pointermove', (event) => {
      if (context.actions.isDirty()) return;
      const { x, y } = canvasPoint(canvases.flame, event);
      const node = TarnModel.flameHit(drawn.flame, x, y);
      // The tooltip's lines through TarnModel at every call: the comparison
      // replaces them.
      if (node) showTooltip(TarnModel.flameTooltipLines(node, drawn.flameRootValue), event, `${TarnTime.formatDuration(node.value, model.clockHz)} total`);
      else hideTooltip();
    });
    canvases.flame.addEventListener('pointerleave', hideTooltip);
    canvases.flame.addEventListener('click', (event) => {
      flush();
      const { x, y } = canvasPoint(canvases.flame, event);
      const node = TarnModel.flameHit(drawn.flame, x, y);
      if (node && node.depth > 0) setFocus(node.focus);
    });
    canvases.flame.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      if (state.focus) setFocus(TarnModel.moveFocusUp(state.focus));
    });

    details.addEventListener('click', (event) => {
      const link = event.target.closest('button.link');
      if (!link) return;
      setFocus(JSON.parse(link.dataset.focus));
    });
  }

  // The controls of the header and the timeline, and the keys.
  function wireControls(context) {
    const { state, controls, actions } = context;
    const { flush, render, zoom, pan, reset } = actions;

    controls.search.addEventListener('input', () => {
      state.focus = null;
      actions.delaySearch();
    });
    // Leaving the field applies what was typed at once, so the page does
    // not change under the pointer a moment later.
    controls.search.addEventListener('blur', () => {
      if (actions.searchPending()) flush();
    });
    controls.kind.addEventListener('change', () => {
      state.focus = null;
      render();
    });
    controls.rowHeight.addEventListener('change', render);
    controls.origins.addEventListener('change', render);
    controls.zoomIn.addEventListener('click', () => zoom(1.35));
    controls.zoomOut.addEventListener('click', () => zoom(1 / 1.35));
    controls.reset.addEventListener('click', reset);

    document.addEventListener('keydown', (event) => {
      const target = event.target;
      if (target instanceof HTMLInputElement || target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement) return;
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      if (event.key === '+' || event.key === '=') zoom(1.35);
      else if (event.key === '-') zoom(1 / 1.35);
      else if (event.key === '0' || event.key === 'Escape') reset();
      else if (event.key === 'ArrowLeft') pan(-0.1);
      else if (event.key === 'ArrowRight') pan(0.1);
      else return;
      event.preventDefault();
    });
  }

  // `context`: the viewer's context (view_context.js) with its actions.
  function wire(context) {
    const pointer = pointerHelpers(context);
    wireTimeCanvases(context, pointer);
    wireFocus(context, pointer);
    wireControls(context);
    const { timelineScroll } = context.elements;
    const { invalidate, drawViews } = context.actions;
    const { hideTooltip } = pointer;

    // Scrolling the timeline only repaints the views that follow its rows.
    let scrollRequested = false;
    timelineScroll.addEventListener('scroll', () => {
      hideTooltip();
      if (scrollRequested) return;
      scrollRequested = true;
      requestAnimationFrame(() => {
        scrollRequested = false;
        drawViews('scroll');
      });
    });
    window.addEventListener('resize', invalidate);
  }

  return { wire };
})();
