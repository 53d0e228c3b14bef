// The gutter left of the timeline: the physical tile of each row tall enough
// to carry a number, and the row under the pointer marked (rulers.js draws
// it). Follows the timeline's last drawing; the browser tests check it.
'use strict';

TarnViewContext.addView({
  name: 'tileGutter',
  changes: ['scroll', 'hover'],
  draw(context) {
    const geometry = context.drawn.timeline;
    if (!geometry) return false;
    context.drawn.gutterLabels = TarnRulers.drawGutter(
      context.elements.gutter,
      context.model.tiles,
      geometry.rowHeight,
      geometry.scrollTop,
      context.canvases.timeline.height,
      context.state.hoverRow,
    );
    return true;
  },
});
