// Reading the document out of its non-executed block.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../load.js');

test('the JSON is cut out of the assignment and parsed', () => {
  const block = '\nconst DATA = {"sampleCount":12,"strings":["\\"sampleCount\\":99"]};\n';
  const json = L.documentJson(block);
  assert.equal(json, '{"sampleCount":12,"strings":["\\"sampleCount\\":99"]}');
  assert.equal(L.sampleCountHint(json), 12);
  assert.deepEqual(L.parseDocument(json).doc.strings, ['"sampleCount":99']);
  assert.equal(L.loadingNotice(12), 'Loading profile: 12 samples...');
  assert.equal(L.loadingNotice(null), 'Loading profile...');
});

test('a block without the assignment, or damaged JSON, is reported', () => {
  for (const block of [null, '', 'throw new RangeError("Invalid string length");\n', 'const DATA = ']) {
    assert.equal(L.documentJson(block), null, String(block));
  }
  assert.deepEqual(L.parseDocument(null), { error: 'the embedded profile data could not be loaded', tooLarge: true });
  const damaged = L.parseDocument('{"tiles":[');
  assert.equal(damaged.tooLarge, false);
  assert.ok(damaged.error.length > 0);
  assert.equal(L.parseDocument('7').tooLarge, false);
  assert.equal(L.sampleCountHint('{"tiles":[]}'), null);
});
