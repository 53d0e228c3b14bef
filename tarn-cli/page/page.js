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

  // The document block is text to the browser, not script: take its text,
  // show the sample count, let that notice paint, then parse and decode.
  // The small tables are parsed while the notice waits for its frame.
  const parseStartMs = performance.now();
  const block = byId('profile-data');
  const blockText = block ? block.textContent : null;
  const range = TarnLoad.documentRange(blockText);
  const json = range === null ? null : blockText.slice(range.start, range.end);
  if (json !== null) notice.textContent = TarnLoad.loadingNotice(TarnLoad.sampleCountHint(json));
  // The frame is asked for first, so that it comes during the parse below.
  requestAnimationFrame(() => setTimeout(startOnce, 0));
  // A page opened in a background tab gets no frames until it is shown.
  setTimeout(startOnce, 250);
  // The fast way first: the tables by JSON.parse, the samples by the
  // scanner; any surprise in the text and the whole of it goes to
  // JSON.parse.
  const split = json === null ? null : TarnLoad.splitDocument(json);
  const tablesMs = performance.now() - parseStartMs;
  let started = false;
  function startOnce() {
    if (started) return;
    started = true;
    load(json, split);
  }

  function load(text, split) {
    const scanStartMs = performance.now();
    const limits = split && Array.isArray(split.header.steps) && Array.isArray(split.header.activitySets)
      ? { steps: split.header.steps.length, activitySets: split.header.activitySets.length }
      : null;
    // The scanner reads the block's own text (see scanTiles).
    const scanned = split
      ? TarnLoad.scanTiles(blockText, split.header.sampleCount, limits, range.start + split.tilesStart, range.start + split.tilesEnd)
      : null;
    let doc;
    if (scanned) {
      doc = split.header;
    } else {
      const parsed = TarnLoad.parseDocument(text);
      if (parsed.error !== undefined) {
        if (parsed.tooLarge) {
          fail(
            'This profile is too large for this browser: the embedded profile data could not be loaded. ' +
              'Try a browser with more memory, or render a profile of fewer samples.',
          );
        } else {
          fail(`This profile could not be read: ${parsed.error}.`);
        }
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
      else fail(`This profile is too large for this browser (${Number(doc.sampleCount)} samples): ${error.message}.`);
      return;
    }
    // The per-sample arrays of the document are now held in typed arrays;
    // let the collector take the originals. The rest stays readable as DATA.
    doc.tiles = null;
    window.DATA = doc;
    const timings = { scriptStartMs, parseStartMs, parseMs, decodeMs: performance.now() - scanStartMs - (parseMs - tablesMs) };
    TarnViewer.start(model, timings, () => {
      // The block's text is no longer needed; let the browser free it.
      const block = byId('profile-data');
      if (block) block.textContent = '';
    });
  }
})();

