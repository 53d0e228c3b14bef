// The details panel below the timeline: what the filters select and, with
// a time selected, what is active then (items from details.js), followed by
// the selected pieces' total as a time. Below each figure, what it counts:
// cycles (with the time beside them where the clock is known), or
// accounting pieces, the parts the page cuts exchange samples into at their
// phase's bounds, which profile-query does not cut: so "Selected samples"
// also says how many whole samples the filters select, as profile-query
// counts them. Its items are tested in node, the panel in the browser
// tests.
'use strict';

TarnViewContext.addView((() => {
  // The unit line of each item, by its label.
  function withUnits(items, context, summary) {
    const { clockHz } = context.model;
    const time = (cycles) => (clockHz > 0 ? ` \u00b7 ${TarnTime.formatDuration(cycles, clockHz)}` : '');
    const pieces = 'accounting pieces';
    const units = {
      Offset: (selected) => `cycles from the start${time(selected)}`,
      'Active tiles': () => `${pieces} active at the offset`,
      'Active kinds': () => `${pieces} of each kind`,
      'Top active ops': () => `${pieces} in brackets`,
      'Top kernels': () => `${pieces} in brackets`,
      'Top metadata': () => `${pieces} in brackets`,
      'Selected samples': () => {
        const whole = context.selectedSamples();
        return `${pieces}: exchange samples count in parts cut at their phase's bounds; ${TarnModel.formatCount(whole)} whole ${whole === 1 ? 'sample' : 'samples'}`;
      },
      'Selected total': () => `cycles${time(summary.total)}`,
      Operations: () => 'distinct operations',
      'Longest range': () => {
        if (!summary.longest) return '';
        const length = summary.longest.end - summary.longest.start;
        return `cycles from the start${clockHz > 0 ? ` \u00b7 lasts ${TarnTime.formatDuration(length, clockHz)}` : ''}`;
      },
    };
    return items.map((item) => (units[item.label] ? { ...item, unit: units[item.label](context.state.selected) } : item));
  }

  return {
    name: 'details',
    key: (context) => `${context.filterKey()}|${context.state.selected}`,
    draw(context) {
      const { model, state } = context;
      const filter = context.filter();
      const summary = TarnModel.selectionSummary(model, filter);
      const items = withUnits(TarnModel.detailsItems(model, filter, state.selected), context, summary);
      context.elements.details.innerHTML =
        TarnModel.detailsHtml(items) +
        `<div class="time-item"><div class="label">Selected time</div><div class="value">${TarnModel.escapeHtml(TarnTime.formatDuration(summary.total, model.clockHz))}</div></div>`;
    },
  };
})());
