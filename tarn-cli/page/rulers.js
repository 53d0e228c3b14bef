// The rulers around the tile timeline, drawn on their own canvases so the
// timeline's drawing stays as it is: the time axis above it (ticks at round
// values in ns, microseconds or ms, or cycles without a clock) and the gutter to its
// left with the physical tile number of each row tall enough to carry one,
// and the row under the pointer marked.
'use strict';

const TarnRulers = ((TarnTime) => {
  const AXIS_HEIGHT = 22;
  const GUTTER_WIDTH = 48;
  // Rows shorter than this carry no numbers.
  const LABELLED_ROW = 8;

  // Sizes `canvas` (only when it changes) and clears it to white; returns
  // its context. The Phases view's strip is prepared the same way.
  function prepare(canvas, width, height) {
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const ctx = canvas.getContext('2d');
    ctx.imageSmoothingEnabled = false;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, width, height);
    return ctx;
  }

  // Draws the axis for `view` across `width` pixels; returns its ticks.
  function drawAxis(canvas, width, view, clockHz) {
    const ctx = prepare(canvas, width, AXIS_HEIGHT);
    const ticks = TarnTime.ticks(view.start, view.end, clockHz, width);
    ctx.fillStyle = '#000000';
    ctx.fillRect(0, AXIS_HEIGHT - 1, width, 1);
    ctx.font = '11px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    for (const tick of ticks) {
      const x = Math.min(width - 1, Math.round(tick.x));
      ctx.fillStyle = '#777777';
      ctx.fillRect(x, AXIS_HEIGHT - 6, 1, 5);
      ctx.fillStyle = '#303030';
      const textWidth = ctx.measureText(tick.label).width;
      ctx.fillText(tick.label, Math.max(0, Math.min(width - textWidth - 2, x + 3)), 9);
    }
    return ticks;
  }

  // The tile numbers of rows [first, last) as { row, y, label }, y the
  // middle of the row on a canvas that starts `top` pixels below the axis
  // and shows the rows from `scrollTop`.
  function gutterLabels(tiles, rowHeight, scrollTop, height) {
    if (rowHeight < LABELLED_ROW) return [];
    const labels = [];
    const first = Math.max(0, Math.floor(scrollTop / rowHeight));
    const last = Math.min(tiles.length, Math.ceil((scrollTop + height) / rowHeight));
    for (let row = first; row < last; row++) {
      labels.push({ row, y: row * rowHeight - scrollTop + rowHeight / 2, label: String(tiles[row].physicalTile) });
    }
    return labels;
  }

  // Draws the gutter beside rows shown from `scrollTop` in a window of
  // `rowsHeight` pixels below the axis; `hoverRow` (or null) is marked.
  function drawGutter(canvas, tiles, rowHeight, scrollTop, rowsHeight, hoverRow) {
    const height = AXIS_HEIGHT + rowsHeight;
    const ctx = prepare(canvas, GUTTER_WIDTH, height);
    ctx.save();
    ctx.beginPath();
    ctx.rect(0, AXIS_HEIGHT, GUTTER_WIDTH, rowsHeight);
    ctx.clip();
    if (hoverRow !== null && hoverRow >= 0 && hoverRow < tiles.length) {
      const y = AXIS_HEIGHT + hoverRow * rowHeight - scrollTop;
      ctx.fillStyle = '#0057ff';
      ctx.fillRect(0, y, GUTTER_WIDTH, Math.max(1, rowHeight));
    }
    const labels = gutterLabels(tiles, rowHeight, scrollTop, rowsHeight);
    ctx.font = `${Math.min(11, rowHeight)}px system-ui, sans-serif`;
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'right';
    for (const { row, y, label } of labels) {
      ctx.fillStyle = row === hoverRow ? '#ffffff' : '#303030';
      ctx.fillText(label, GUTTER_WIDTH - 4, AXIS_HEIGHT + y);
    }
    ctx.restore();
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = '#303030';
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'right';
    ctx.fillText('tile', GUTTER_WIDTH - 4, 9);
    return labels;
  }

  return { AXIS_HEIGHT, GUTTER_WIDTH, LABELLED_ROW, prepare, drawAxis, gutterLabels, drawGutter };
})(typeof TarnTime !== 'undefined' ? TarnTime : require('./time_axis.js'));

if (typeof module === 'object' && module.exports) module.exports = TarnRulers;
