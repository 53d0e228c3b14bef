// What the viewer's views share: the list of views, and the context each
// of them draws from (the model, the view state, the page's elements, what
// the last drawing laid out for pointer input to read back, and the filters
// in the forms the views use).
//
// A view is one file under views/ that hands addView an object:
//   name            what the view is called (drawView names it so)
//   changes         what redraws it besides a render step: 'scroll' (the
//                   timeline's rows moved), 'hover' (the row under the
//                   pointer changed); none when left out
//   setUp(context)  optional: runs once before the first drawing (listeners,
//                   the view's own caches)
//   key(context)    optional: a text of everything the drawing depends on;
//                   while it stays the one last drawn, the view is not drawn
//   draw(context)   draws; returning false means nothing was drawn yet, and
//                   the key is not kept
//   afterFirstDraw(context)  optional: runs in the task after the first
//                   drawing, for work the first sight need not wait for
//
// A render step draws the views in the order the page includes their files
// (page.html), so adding a view is its file and its line there. The viewer
// (viewer.js) runs the views; the context holds no behaviour of its own
// beyond the filters, which the browser tests check through the views.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnViewContext = (() => {
  const views = [];

  function addView(view) {
    views.push(view);
  }

  // Shows `message` in the notice in place of the views.
  function fail(document, message) {
    const notice = document.getElementById('notice');
    notice.textContent = message;
    notice.hidden = false;
    notice.classList.add('error');
    document.body.dataset.state = 'error';
  }

  // The context of a viewer of `model` on `document`. Its `actions` are set
  // by the viewer before any view is set up.
  function create(model, document) {
    const byId = (id) => document.getElementById(id);
    const elements = {
      notice: byId('notice'),
      stats: byId('stats'),
      tooltip: byId('tooltip'),
      details: byId('details'),
      gutter: byId('gutter'),
      axis: byId('axis'),
      matchCount: byId('match-count'),
      viewRange: byId('view-range'),
      kernelTable: byId('kernel-table'),
      tableRows: byId('table-rows'),
      timelineScroll: byId('timeline-scroll'),
      timelineContent: byId('timeline-content'),
    };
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
    const state = {
      search: '',
      kind: 'all',
      focus: null,
      selected: null,
      rowHeight: 1,
      view: TarnModel.createView(model.fullEnd),
      drag: null,
      suppressClick: false,
      // The timeline row under the pointer, which the gutter marks.
      hoverRow: null,
    };
    // What the last drawing laid out, which pointer input and tests read.
    const drawn = { flame: [], flameRootValue: 0, overviewWidth: 1, timeline: null, axisTicks: [], gutterLabels: [] };
    const colourWord = TarnPaint.colourWords(document);

    const filter = () => ({ kind: state.kind, search: state.search, focus: state.focus });
    // Through TarnModel at every call: the comparison replaces criteriaKey.
    const filterKey = () => JSON.stringify([model.aligned, state.kind, state.search, TarnModel.criteriaKey(state.focus)]);

    // Per step, whether its samples are selected; kept while the filters
    // and the tile origins stay.
    let selectionKey = null;
    let selection = null;
    function stepSelection() {
      const key = filterKey();
      if (selectionKey !== key) {
        selection = TarnModel.sampleSelection(model, filter());
        selectionKey = key;
      }
      return selection;
    }

    // How many whole samples the filters and the focus select (the match
    // count's and the details' figure); per step, its samples are counted
    // once.
    let stepSamples = null;
    function selectedSamples() {
      if (!stepSamples) {
        stepSamples = new Float64Array(model.steps.length);
        for (let i = 0; i < model.size; i++) stepSamples[model.step[i]]++;
      }
      const selected = stepSelection();
      let count = 0;
      for (let s = 0; s < stepSamples.length; s++) if (selected[s]) count += stepSamples[s];
      return count;
    }

    return {
      model,
      document,
      elements,
      controls,
      canvases,
      state,
      drawn,
      actions: null,
      filter,
      filterKey,
      stepSelection,
      selectedSamples,
      colourWord,
      // The canvas colour word of a display segment of kind `code` of a
      // sample of step `step`.
      segmentWord: (code, step) => colourWord(TarnModel.colourFor(TarnModel.KIND_NAMES[code], model.steps[step].kernel)),
      limitWidth: (width) => Math.min(TarnModel.MAX_CANVAS_SIZE, width),
      boxWidth: (element) => Math.round(element.parentElement.clientWidth - 2),
    };
  }

  return { addView, views: () => views, fail, create };
})();

if (typeof module === 'object' && module.exports) module.exports = TarnViewContext;
