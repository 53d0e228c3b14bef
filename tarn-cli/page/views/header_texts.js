// The texts beside the header's controls: the visible time range with its
// span, and while a search is typed, how many samples it matches. Their
// formatting is tested in node (time_axis.js), the texts in the browser
// tests.
'use strict';

TarnViewContext.addView((() => {
  // Per step, how many samples it has (for the match count).
  let stepSamples = null;

  return {
    name: 'headerTexts',
    setUp() {
      stepSamples = null;
    },
    draw(context) {
      const { model, state, elements } = context;
      const view = TarnModel.clampView(state.view.start, state.view.end, model.fullEnd);
      elements.viewRange.textContent = TarnTime.viewText(view.start, view.end, model.clockHz);
      if (!state.search) {
        elements.matchCount.textContent = '';
        return;
      }
      if (!stepSamples) {
        stepSamples = new Float64Array(model.steps.length);
        for (let i = 0; i < model.size; i++) stepSamples[model.step[i]]++;
      }
      const selected = context.stepSelection();
      let matched = 0;
      for (let s = 0; s < stepSamples.length; s++) if (selected[s]) matched += stepSamples[s];
      elements.matchCount.textContent = `${TarnModel.formatCount(matched)} ${matched === 1 ? 'sample matches' : 'samples match'}`;
    },
  };
})());
