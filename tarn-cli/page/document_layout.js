// The positional arrays of the profile document: per kind of record, its
// field names in position order (tarn-cli/document_layout.h declares the
// same tables for the writer, and a test checks that the two agree).
'use strict';

const TarnLayout = (() => {
  const STEP_FIELDS = ['phase', 'epoch', 'operation', 'kernel', 'metadata', 'kind', 'exchangeEventCycles'];
  const SAMPLE_FIELDS = ['step', 'offset', 'duration', 'activities'];
  const ACTIVITY_FIELDS = ['kind', 'start', 'end'];
  const METADATA_SET_FIELDS = ['start', 'count'];
  return { STEP_FIELDS, SAMPLE_FIELDS, ACTIVITY_FIELDS, METADATA_SET_FIELDS };
})();
if (typeof module !== 'undefined') module.exports = TarnLayout;
