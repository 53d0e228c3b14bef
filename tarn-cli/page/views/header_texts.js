// The texts of the header: under the statistics line, what a filtered
// page left out and the files the page was made from (page_facts.js, set
// once); beside the controls, the visible time range with its span, and
// while a search is typed, how many samples it matches. Their formatting is
// tested in node (time_axis.js, page_facts.js), the texts in the browser
// tests.
'use strict';

TarnViewContext.addView((() => {
  function showLine(element, text) {
    if (!element) return;
    element.textContent = text;
    element.hidden = text === '';
  }

  return {
    name: 'headerTexts',
    setUp(context) {
      const { document, model } = context;
      const facts = TarnPageFacts.read(document);
      showLine(document.getElementById('page-filter'), TarnPageFacts.filterLine(facts.selection, model.clockHz));
      showLine(document.getElementById('page-source'), TarnPageFacts.sourceLine(facts));
      // What the count counts, which is not quite what profile-query's
      // --operation-contains counts.
      context.elements.matchCount.title =
        'Whole samples whose operation contains the search text in any letter case, of the kind chosen and within the focus ' +
        '(profile-query --operation-contains is case-sensitive)';
    },
    draw(context) {
      const { model, state, elements } = context;
      const view = TarnModel.clampView(state.view.start, state.view.end, model.fullEnd);
      elements.viewRange.textContent = TarnTime.viewText(view.start, view.end, model.clockHz);
      if (!state.search) {
        elements.matchCount.textContent = '';
        return;
      }
      const matched = context.selectedSamples();
      elements.matchCount.textContent = `${TarnModel.formatCount(matched)} ${matched === 1 ? 'sample matches' : 'samples match'}`;
    },
  };
})());
