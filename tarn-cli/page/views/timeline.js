// The tile timeline: one row per tile, the samples in the zoomed time range
// in their colours when the filters select them, grey otherwise, and the
// selected time as a line. The pixels are painted by timeline.js into a
// buffer; this file sizes the canvas and keeps what it can between
// drawings. Its pixels are tested in node, the view in the browser tests.
//
// The timeline never creates a canvas taller than the window onto it:
// browsers draw nothing on canvases beyond 32 767 pixels, and a profile of
// thousands of tiles at 16 px a row would pass that. Its content element
// has the full height of all rows, the canvas sticks to the top of the
// scrolling box, and each drawing paints only the rows in view (with only
// the samples in the zoomed time range) into a pixel buffer.
'use strict';

TarnViewContext.addView((() => {
  // The pixel buffer and, per pixel, the sample painted there; what they
  // were painted for.
  let image = null;
  let owners = null;
  let ownersKey = null;
  let coloursKey = null;

  // Sizes the content and the canvas; returns the geometry of this drawing.
  function layOut(context) {
    const { model, state, elements } = context;
    const canvas = context.canvases.timeline;
    const width = context.limitWidth(Math.max(1024, Math.round(elements.timelineScroll.clientWidth - 2)));
    const rowHeight = state.rowHeight;
    const size = TarnModel.timelineSize(model.tiles.length, rowHeight, Infinity);
    elements.timelineContent.style.height = `${size.content}px`;
    elements.timelineContent.style.width = `${width}px`;
    // The rows' window is the scrolling box less the axis stuck above it.
    const rowsWindow = Math.max(1, elements.timelineScroll.clientHeight - TarnRulers.AXIS_HEIGHT) || size.content;
    const height = TarnModel.timelineSize(model.tiles.length, rowHeight, rowsWindow).canvas;
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    // Where the sticky canvas sits in the content is the scroll position of
    // the rows it shows.
    const scrollTop = Math.max(0, Math.round(canvas.getBoundingClientRect().top - elements.timelineContent.getBoundingClientRect().top));
    const view = TarnModel.clampView(state.view.start, state.view.end, model.fullEnd);
    return { width, height, rowHeight, content: size.content, scrollTop, view };
  }

  return {
    name: 'timeline',
    changes: ['scroll'],
    setUp() {
      image = null;
      owners = null;
      ownersKey = null;
      coloursKey = null;
    },
    draw(context) {
      const { model, state, colourWord } = context;
      const { width, height, rowHeight, content, scrollTop, view } = layOut(context);
      const ctx = context.canvases.timeline.getContext('2d');
      ctx.imageSmoothingEnabled = false;
      if (!image || image.width !== width || image.height !== height) {
        image = ctx.createImageData(width, height);
        owners = new Uint32Array(width * height);
        ownersKey = null;
      }
      const selectedSteps = context.stepSelection();
      const key = context.filterKey();
      // Walk the samples only when what is in view changed; recolour only
      // when that or the selection changed; otherwise reuse the pixels.
      const inView = `${width}|${height}|${rowHeight}|${scrollTop}|${view.start}|${view.end}|${model.aligned}`;
      if (ownersKey !== inView) {
        TarnModel.paintTimelineOwners(model, owners, { width, height, rowHeight, scrollTop, view });
        ownersKey = inView;
        coloursKey = null;
      }
      if (coloursKey !== key) {
        TarnModel.colourTimeline(model, new Uint32Array(image.data.buffer), owners, {
          width,
          height,
          selectedSteps,
          colour: context.segmentWord,
          grey: colourWord(TarnModel.UNSELECTED_COLOUR),
          white: colourWord('#ffffff'),
          grid: colourWord('#777777'),
        });
        coloursKey = key;
      }
      ctx.putImageData(image, 0, 0);
      if (state.selected !== null) {
        const x = (width * (state.selected - view.start)) / (view.end - view.start);
        if (x >= 0 && x <= width) {
          ctx.fillStyle = '#0057ff';
          ctx.fillRect(Math.round(x), 0, 1, height);
        }
      }
      context.drawn.timeline = { width, rowHeight, height: content, scrollTop, view, fullEnd: model.fullEnd };
    },
  };
})());
