// The time axis above the timeline's rows: ticks at round times of the view
// the timeline was last drawn for (rulers.js draws them, time_axis.js
// places them). Its ticks are tested in node, the axis in the browser tests.
'use strict';

TarnViewContext.addView({
  name: 'timeAxis',
  changes: ['scroll'],
  draw(context) {
    const geometry = context.drawn.timeline;
    if (!geometry) return false;
    context.drawn.axisTicks = TarnRulers.drawAxis(context.elements.axis, geometry.width, geometry.view, context.model.clockHz);
    return true;
  },
});
