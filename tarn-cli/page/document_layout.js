// Where each field sits in the positional arrays of the embedded document.
//
// Steps, samples, exchange activities and metadata sets travel as arrays of
// numbers rather than objects, to keep the document small: a step is
// [phase, epoch, operation, kernel, metadata, kind, exchangeEventCycles].
// Each list of field names below is the one place the page knows that
// order; the readers (decode.js, the scanner in load.js, the tests' document
// builder) use the positions derived from it (STEP.kind, SAMPLE.offset, ...).
// The document's writer declares the same four lists on its side, and a test
// there reads them from this file, so each list stays on one line in this
// form.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnLayout = (() => {
  const STEP_FIELDS = ['phase', 'epoch', 'operation', 'kernel', 'metadata', 'kind', 'exchangeEventCycles'];
  const SAMPLE_FIELDS = ['step', 'offset', 'duration', 'activities'];
  const ACTIVITY_FIELDS = ['kind', 'start', 'end'];
  const METADATA_SET_FIELDS = ['start', 'count'];

  // The values of the two enumerations the arrays carry: a step's kind and
  // an activity's kind, by number.
  const STEP_KINDS = ['exchange', 'compute', 'synchronization', 'idle'];
  const ACTIVITY_KINDS = ['send', 'receive'];

  // { name: position } for a list of field names.
  function positions(fields) {
    return Object.freeze(Object.fromEntries(fields.map((name, at) => [name, at])));
  }

  return {
    STEP_FIELDS,
    SAMPLE_FIELDS,
    ACTIVITY_FIELDS,
    METADATA_SET_FIELDS,
    STEP: positions(STEP_FIELDS),
    SAMPLE: positions(SAMPLE_FIELDS),
    ACTIVITY: positions(ACTIVITY_FIELDS),
    METADATA_SET: positions(METADATA_SET_FIELDS),
    STEP_KINDS,
    ACTIVITY_KINDS,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = TarnLayout;
