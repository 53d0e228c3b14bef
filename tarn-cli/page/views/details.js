// The details panel below the timeline: what the filters select and, with
// a time selected, what is active then (items from details.js), followed by
// the selected pieces' total as a time. Its items are tested in node, the
// panel in the browser tests.
'use strict';

TarnViewContext.addView({
  name: 'details',
  key: (context) => `${context.filterKey()}|${context.state.selected}`,
  draw(context) {
    const { model, state } = context;
    const filter = context.filter();
    const total = TarnModel.selectionSummary(model, filter).total;
    context.elements.details.innerHTML =
      TarnModel.detailsHtml(TarnModel.detailsItems(model, filter, state.selected)) +
      `<div class="time-item"><div class="label">Selected time</div><div class="value">${TarnModel.escapeHtml(TarnTime.formatDuration(total, model.clockHz))}</div></div>`;
  },
});
