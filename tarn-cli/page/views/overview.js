// The overview strip: how many tiles run each kind over the whole profile,
// whatever the filters, with the current view marked. The bars change only
// with the tile origins and the width, so each drawing copies them and
// draws the view's rectangle on top. The coverage is tested in node; the
// strip in the browser tests.
'use strict';

TarnViewContext.addView((() => {
  const HEIGHT = 96;
  let barsKey = null;
  let bars = null;

  return {
    name: 'overview',
    setUp() {
      barsKey = null;
      bars = null;
    },
    draw(context) {
      const { model, state } = context;
      const canvas = context.canvases.overview;
      const width = context.limitWidth(Math.max(1024, context.boxWidth(canvas)));
      context.drawn.overviewWidth = width;
      const key = `${model.aligned}|${width}`;
      if (barsKey !== key) {
        bars = TarnPaint.overviewBars(context.document, model, TarnModel.overviewCoverage(model, width), width, HEIGHT);
        barsKey = key;
      }
      canvas.width = width;
      canvas.height = HEIGHT;
      const ctx = canvas.getContext('2d');
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(bars, 0, 0);
      const { x, w } = TarnModel.overviewWindow(state.view, model.fullEnd, width);
      ctx.fillStyle = 'rgba(0, 0, 0, 0.22)';
      ctx.fillRect(0, 0, x, HEIGHT);
      ctx.fillRect(x + w, 0, Math.max(0, width - x - w), HEIGHT);
      ctx.strokeStyle = '#0057ff';
      ctx.lineWidth = 2;
      ctx.strokeRect(x + 0.5, 1.5, Math.min(width - x - 1, w), 93);
    },
  };
})());
