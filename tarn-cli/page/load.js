// Reading the embedded profile document out of the page.
//
// The document sits in a script block that the browser does not execute
// (its type is not a script type), written as the assignment
// "const DATA = <json>;". Compiling a 200 MB object literal as program
// source costs the browser several times what JSON.parse of the same text
// does, so the page takes the block's text, cuts out the value and parses
// it as JSON. The bytes of the block are exactly those a script would hold.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnLoad = (() => {
  const ASSIGNMENT = 'const DATA = ';

  // The JSON text of the document inside the block's text, or null when the
  // block does not hold the assignment. Large slices of a string are views,
  // not copies, so this costs nothing on a large document.
  function documentJson(blockText) {
    if (typeof blockText !== 'string') return null;
    const at = blockText.indexOf(ASSIGNMENT);
    const end = blockText.lastIndexOf(';');
    if (at < 0 || end < at + ASSIGNMENT.length) return null;
    return blockText.slice(at + ASSIGNMENT.length, end);
  }

  // The document's "sampleCount", found without parsing it, for the loading
  // notice; null when it cannot be seen. The key comes before "strings", the
  // only place where report texts appear, so no text can imitate it.
  function sampleCountHint(json) {
    const key = '"sampleCount":';
    const at = json.indexOf(key);
    if (at < 0) return null;
    const match = /^\d+/.exec(json.slice(at + key.length, at + key.length + 24));
    return match ? Number(match[0]) : null;
  }

  // Parses the document. Returns { doc } or { error, tooLarge }: a missing
  // or unparsable assignment is a page the browser could not hold (that is
  // how an over-long text shows up), a syntax error a damaged document.
  function parseDocument(json) {
    if (json === null) return { error: 'the embedded profile data could not be loaded', tooLarge: true };
    try {
      const doc = JSON.parse(json);
      if (doc === null || typeof doc !== 'object') return { error: 'the embedded profile data is not a document', tooLarge: false };
      return { doc };
    } catch (error) {
      return { error: error.message, tooLarge: !(error instanceof SyntaxError) };
    }
  }

  function loadingNotice(count) {
    return count === null ? 'Loading profile...' : `Loading profile: ${count} samples...`;
  }

  return { documentJson, sampleCountHint, parseDocument, loadingNotice };
})();

if (typeof module === 'object' && module.exports) module.exports = TarnLoad;
