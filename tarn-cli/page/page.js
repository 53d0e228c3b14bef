// The profile viewer page's start: reads the embedded document into the
// model (load.js, decode.js) and hands it to the viewer (viewer.js), which
// draws the views (views/) and follows the input (page_input.js). Every
// part that can be computed without the DOM lives in the model (model.js
// and its parts) and is tested in node; this file's loading paths are
// covered by the browser tests.
'use strict';

(() => {
  const scriptStartMs = performance.now();
  const byId = (id) => document.getElementById(id);
  const notice = byId('notice');
  const fail = (message) => TarnViewContext.fail(document, message);
  const facts = TarnPageFacts.read(document);

  // The document blocks are text to the browser, not script: take their
  // texts, show the sample count, let that notice paint, then parse and
  // decode. The small tables are parsed while the notice waits for its
  // frame. A document longer than the browser's longest string comes in
  // several blocks, read one after another (load.js).
  const parseStartMs = performance.now();
  const blocks = [];
  for (let n = 1; ; n++) {
    const block = byId(n === 1 ? 'profile-data' : `profile-data-${n}`);
    if (!block) break;
    blocks.push(block);
  }
  const texts = blocks.map((block) => block.textContent);
  // One block's document as text, for the general parse.
  const range = texts.length === 1 ? TarnLoad.documentRange(texts[0]) : null;
  let json = range === null ? null : texts[0].slice(range.start, range.end);
  const hintText = json ?? (texts.length > 1 ? texts[0] : null);
  if (hintText !== null) notice.textContent = TarnLoad.loadingNotice(TarnLoad.sampleCountHint(hintText));
  // The frame is asked for first, so that it comes during the parse below.
  requestAnimationFrame(() => setTimeout(startOnce, 0));
  // A page opened in a background tab gets no frames until it is shown.
  setTimeout(startOnce, 250);
  // The fast way first: the tables by JSON.parse, the samples by the
  // scanner; any surprise in the text of one block and the whole of it goes
  // to JSON.parse.
  let split = TarnLoad.splitBlocks(texts);
  const tablesMs = performance.now() - parseStartMs;
  let started = false;
  function startOnce() {
    if (started) return;
    started = true;
    load();
  }

  function load() {
    // The browser drops the text of a block longer than its longest string.
    if (texts.length === 0 || texts.some((text) => text === '') || (texts.length === 1 && json === null)) {
      fail(TarnPageFacts.notices.textTooLong());
      return;
    }
    if (split && TarnPageFacts.tooManySamples(facts, split.header.sampleCount)) {
      fail(TarnPageFacts.notices.tooManySamples(split.header.sampleCount, facts.mostSamples));
      return;
    }
    const scanStartMs = performance.now();
    const limits = split && Array.isArray(split.header.steps) && Array.isArray(split.header.activitySets)
      ? { steps: split.header.steps.length, activitySets: split.header.activitySets.length }
      : null;
    let scanned = null;
    try {
      // The scanner reads the blocks' own texts (see scanTiles).
      scanned = split ? TarnLoad.scanSegments(split.segments, split.header.sampleCount, limits) : null;
    } catch (error) {
      fail(TarnPageFacts.notices.outOfMemory(Number(split.header.sampleCount), error.message));
      return;
    }
    let doc;
    if (scanned) {
      doc = split.header;
    } else if (texts.length > 1) {
      fail('This profile could not be read: its data blocks do not hold a document as profile-render writes it.');
      return;
    } else {
      const parsed = TarnLoad.parseDocument(json);
      if (parsed.error !== undefined) {
        if (parsed.tooLarge) fail(TarnPageFacts.notices.outOfMemory(TarnLoad.sampleCountHint(json) ?? 0, parsed.error));
        else fail(`This profile could not be read: ${parsed.error}.`);
        return;
      }
      doc = parsed.doc;
    }
    // Time spent parsing, without the wait for the notice's frame.
    const parseMs = tablesMs + performance.now() - scanStartMs;
    let model;
    try {
      model = TarnModel.decodeProfile(doc, scanned);
    } catch (error) {
      if (error instanceof TarnModel.DocumentError) fail(`This profile could not be read: ${error.message}.`);
      else fail(TarnPageFacts.notices.outOfMemory(Number(doc.sampleCount), error.message));
      return;
    }
    // The per-sample arrays of the document are now held in typed arrays;
    // let the collector take the originals. The rest stays readable as DATA.
    doc.tiles = null;
    window.DATA = doc;
    const timings = { scriptStartMs, parseStartMs, parseMs, decodeMs: performance.now() - scanStartMs - (parseMs - tablesMs), blocks: blocks.length };
    TarnViewer.start(model, timings, () => {
      // The blocks' texts are no longer needed; let the browser free them.
      texts.length = 0;
      split = null;
      json = null;
      for (const block of blocks) block.textContent = '';
    });
  }
})();
