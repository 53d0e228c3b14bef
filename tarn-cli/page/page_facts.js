// What the page says about itself beside its document: the facts
// profile-render wrote into the "page-facts" block (page_facts.h) and the
// texts made of them: the line of what a filtered page left out, the line
// of the files the page was made from, and the notices of a page too large
// for the browser. The texts are tested in node, their place on the page in
// the browser tests.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnPageFacts = ((TarnModel, TarnTime) => {
  // The browser's longest string, in characters.
  const LONGEST_TEXT = 2 ** 29 - 24;
  // Lists longer than this show their first ones and how many in all.
  const LISTED = 10;

  const FEWER =
    'Render a page of fewer samples: profile-render keeps only what --kind, --kernel, --operation-contains, ' +
    '--tile, --phase, --from and --to select.';

  // The facts of the block's text; {} when there are none or they do not
  // parse (the page then shows what its document holds).
  function parse(text) {
    if (typeof text !== 'string' || text === '') return {};
    try {
      const facts = JSON.parse(text);
      return facts !== null && typeof facts === 'object' && !Array.isArray(facts) ? facts : {};
    } catch {
      return {};
    }
  }

  const readFacts = new WeakMap();

  // The facts of `document`'s block, read once.
  function read(document) {
    if (!readFacts.has(document)) {
      const block = document.getElementById('page-facts');
      readFacts.set(document, parse(block ? block.textContent : null));
    }
    return readFacts.get(document);
  }

  const grouped = (n) => TarnModel.formatCount(n);
  const quoted = (text) => `"${TarnModel.visibleText(String(text))}"`;

  function listed(values) {
    const shown = values.slice(0, LISTED).join(', ');
    return values.length > LISTED ? `${shown}, ... (${values.length} in all)` : shown;
  }

  // "150 - 550 cycles (100 ns - 367 ns)", or one open end.
  function windowText(window, clockHz) {
    const from = Number(window.from) || 0;
    const to = window.to === null || window.to === undefined ? null : Number(window.to);
    const time = (cycles) => (clockHz > 0 ? TarnTime.formatDuration(cycles, clockHz) : null);
    if (to === null) {
      const at = time(from);
      return `from ${grouped(from)} cycles${at ? ` (${at})` : ''}`;
    }
    if (from === 0) {
      const at = time(to);
      return `before ${grouped(to)} cycles${at ? ` (${at})` : ''}`;
    }
    const times = clockHz > 0 ? ` (${time(from)} \u2013 ${time(to)})` : '';
    return `${grouped(from)} \u2013 ${grouped(to)} cycles${times}`;
  }

  // The line under the statistics of a filtered page, or '' for a page of
  // the whole report: each filter given, then how many samples were kept.
  // Counts of tiles and samples are written as the statistics line writes
  // them, without grouping; cycles with it.
  function filterLine(selection, clockHz) {
    if (!selection || typeof selection !== 'object') return '';
    const parts = [];
    if (selection.kind) parts.push(`kind ${selection.kind}`);
    if (typeof selection.kernel === 'string') parts.push(`kernel ${quoted(selection.kernel)}`);
    if (typeof selection.operationContains === 'string') parts.push(`operation containing ${quoted(selection.operationContains)}`);
    const tiles = Array.isArray(selection.tiles) ? selection.tiles : [];
    if (tiles.length > 0) parts.push(`${tiles.length === 1 ? 'tile' : 'tiles'} ${listed(tiles)} of ${selection.reportTiles}`);
    const phases = Array.isArray(selection.phases) ? selection.phases : [];
    if (phases.length > 0) parts.push(`${phases.length === 1 ? 'phase' : 'phases'} ${listed(phases)}`);
    if (selection.window) parts.push(`time ${windowText(selection.window, clockHz)} from the report's start`);
    parts.push(`kept ${selection.keptSamples} of ${selection.reportSamples} samples`);
    return `filtered: ${parts.join('; ')}`;
  }

  // "report: run.tprof", with "; baseline: base.tprof" on a comparison
  // page; '' when the facts name no file.
  function sourceLine(facts) {
    if (typeof facts.profile !== 'string') return '';
    const baseline = facts.baseline && typeof facts.baseline.profile === 'string' ? `; baseline: ${TarnModel.visibleText(facts.baseline.profile)}` : '';
    return `report: ${TarnModel.visibleText(facts.profile)}${baseline}`;
  }

  // Whether the page holds more samples than it can show.
  function tooManySamples(facts, sampleCount) {
    return Number.isFinite(facts.mostSamples) && sampleCount > facts.mostSamples;
  }

  // The notices of a profile the browser cannot show.
  const notices = {
    tooManySamples: (sampleCount, most) =>
      `This profile is too large for this browser: it holds ${grouped(sampleCount)} samples, and a page can show at most ${grouped(most)}. ${FEWER}`,
    // A block beyond the browser's longest string reads as empty.
    textTooLong: () =>
      `This profile is too large for this browser: its data is longer than the longest text the browser can hold in one block (${grouped(LONGEST_TEXT)} characters), and could not be loaded. ${FEWER}`,
    outOfMemory: (sampleCount, message) =>
      `This profile is too large for this browser (${grouped(sampleCount)} samples): ${message}. It needs more memory than the browser could give it: close other pages, or render a page of fewer samples: profile-render keeps only what --kind, --kernel, --operation-contains, --tile, --phase, --from and --to select.`,
  };

  return { LONGEST_TEXT, parse, read, filterLine, sourceLine, tooManySamples, notices, windowText };
})(
  typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'),
  typeof TarnTime !== 'undefined' ? TarnTime : require('./time_axis.js'),
);

if (typeof module === 'object' && module.exports) module.exports = TarnPageFacts;
