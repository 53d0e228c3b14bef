// Reading the document out of its non-executed block.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnLoad = require('../load.js');
const { SAMPLE, SAMPLE_FIELDS } = require('../document_layout.js');

test('the JSON is cut out of the assignment and parsed', () => {
  const block = '\nconst DATA = {"sampleCount":12,"strings":["\\"sampleCount\\":99"]};\n';
  const json = TarnLoad.documentJson(block);
  assert.equal(json, '{"sampleCount":12,"strings":["\\"sampleCount\\":99"]}');
  assert.equal(TarnLoad.sampleCountHint(json), 12);
  assert.deepEqual(TarnLoad.parseDocument(json).doc.strings, ['"sampleCount":99']);
  assert.equal(TarnLoad.loadingNotice(12), 'Loading profile: 12 samples...');
  assert.equal(TarnLoad.loadingNotice(null), 'Loading profile...');
});

test('a block without the assignment, or damaged JSON, is reported', () => {
  for (const block of [null, '', 'throw new RangeError("Invalid string length");\n', 'const DATA = ']) {
    assert.equal(TarnLoad.documentJson(block), null, String(block));
  }
  assert.deepEqual(TarnLoad.parseDocument(null), { error: 'the embedded profile data could not be loaded', tooLarge: true });
  const damaged = TarnLoad.parseDocument('{"tiles":[');
  assert.equal(damaged.tooLarge, false);
  assert.ok(damaged.error.length > 0);
  assert.equal(TarnLoad.parseDocument('7').tooLarge, false);
  assert.equal(TarnLoad.sampleCountHint('{"tiles":[]}'), null);
});

const TarnModel = require('../model.js');
const { makeDocument } = require('./fixture.js');

// The document text as profile-render writes it: compact JSON.
function written(doc) {
  return JSON.stringify(doc);
}

test('the scanned samples decode to the same model as the parsed ones', () => {
  const doc = makeDocument([
    { physicalTile: 3, samples: [{ kernel: 'a', offset: 5, duration: 10 }, { kernel: 'b', offset: 20, duration: 4294967295 }] },
    { physicalTile: 1, samples: [] },
    { physicalTile: 2, samples: [{ kind: 'exchange', offset: 0, duration: 7, eventCycles: 3, activities: [['send', 0, 2]] }] },
  ]);
  const split = TarnLoad.splitDocument(written(doc));
  assert.deepEqual(Object.keys(split.header), ['activitySets', 'clockHz', 'metadata', 'metadataSets', 'sampleCount', 'steps', 'strings', 'tileCount']);
  const scanned = TarnLoad.scanTiles(split.tiles, split.header.sampleCount);
  assert.deepEqual(scanned.tiles, [{ physicalTile: 3, first: 0, count: 2 }, { physicalTile: 1, first: 2, count: 0 }, { physicalTile: 2, first: 2, count: 1 }]);
  const fromScan = TarnModel.decodeProfile(split.header, scanned);
  const fromParse = TarnModel.decodeProfile(JSON.parse(written(doc)));
  for (const field of ['tiles', 'step', 'rawOffset', 'offset', 'duration', 'activities', 'fullEnd', 'segFirst', 'segKind', 'segStart', 'segEnd']) {
    assert.deepEqual(fromScan[field], fromParse[field], field);
  }
  // A step the tables do not hold is reported as the general way does.
  const bad = TarnLoad.splitDocument(written(doc).replace('"samples":[[0,5,10,0]', '"samples":[[99,5,10,0]'));
  assert.throws(() => TarnModel.decodeProfile(bad.header, TarnLoad.scanTiles(bad.tiles, bad.header.sampleCount)), /refers to step 99, which does not exist/);
  // Given the tables' sizes, the scanner checks the indices itself and
  // refuses the text, which then goes the general way.
  const limits = { steps: bad.header.steps.length, activitySets: bad.header.activitySets.length };
  assert.equal(TarnLoad.scanTiles(bad.tiles, bad.header.sampleCount, limits), null);
  const badSet = TarnLoad.splitDocument(written(doc).replace('"samples":[[0,5,10,0]', `"samples":[[0,5,10,${limits.activitySets}]`));
  assert.equal(TarnLoad.scanTiles(badSet.tiles, badSet.header.sampleCount, limits), null);
  const checked = TarnLoad.scanTiles(split.tiles, split.header.sampleCount, limits);
  assert.deepEqual(checked.checked, limits);
  assert.deepEqual(TarnModel.decodeProfile(split.header, checked).step, fromParse.step);
});

test('the scanner reads the tiles in place inside the whole block text', () => {
  const doc = makeDocument([
    { physicalTile: 4, samples: [{ offset: 3, duration: 8 }, { offset: 11, duration: 1 }] },
    { physicalTile: 0, samples: [{ offset: 0, duration: 2 }] },
  ]);
  const block = `\nconst DATA = ${written(doc)};\n`;
  const range = TarnLoad.documentRange(block);
  assert.equal(block.slice(range.start, range.end), TarnLoad.documentJson(block));
  const split = TarnLoad.splitDocument(TarnLoad.documentJson(block));
  const from = range.start + split.tilesStart;
  const to = range.start + split.tilesEnd;
  assert.equal(block.slice(from, to), split.tiles);
  const inPlace = TarnLoad.scanTiles(block, 3, null, from, to);
  assert.deepEqual(inPlace, TarnLoad.scanTiles(split.tiles, 3));
  assert.deepEqual([...inPlace.offset], [3, 11, 0]);
  // The range ends where it says: one character less or more is refused.
  assert.equal(TarnLoad.scanTiles(block, 3, null, from, to - 1), null);
  assert.equal(TarnLoad.scanTiles(block, 3, null, from, to + 1), null);
});

test('any other shape of the tiles array is left to JSON.parse', () => {
  const doc = makeDocument([{ physicalTile: 0, samples: [{ offset: 1, duration: 2 }] }]);
  const tiles = TarnLoad.splitDocument(written(doc)).tiles;
  assert.equal(tiles, '[{"physicalTile":0,"samples":[[0,1,2,0]]}]');
  assert.notEqual(TarnLoad.scanTiles(tiles, 1), null);
  const others = [
    '[{"physicalTile":0,"samples":[[0,1,2,0]]}] ',
    '[{"physicalTile":0, "samples":[[0,1,2,0]]}]',
    '[{"samples":[[0,1,2,0]],"physicalTile":0}]',
    '[{"physicalTile":0,"samples":[[0,1.5,2,0]]}]',
    '[{"physicalTile":0,"samples":[[0,-1,2,0]]}]',
    '[{"physicalTile":0,"samples":[[0,1,2,0,7]]}]',
    '[{"physicalTile":0,"samples":[[0,1,2]]}]',
    '[{"physicalTile":0,"samples":[[0,1,2,4294967296]]}]',
    '[{"physicalTile":0,"samples":[[0,1,2,0]]}',
    // Characters beyond ASCII: a letter, a digit of another script, a lone
    // surrogate.
    '[{"physicalTile":0,"samples":[[0,1,2,0]]}\u00e9]',
    '[{"physicalTile":0,"samples":[[0,1,\u0662,0]]}]',
    '[{"physicalTile":0,"samples":[[0,1,2,0]\ud800]}]',
  ];
  for (const text of others) assert.equal(TarnLoad.scanTiles(text, 1), null, text);
  // More or fewer samples than the document says it has.
  assert.equal(TarnLoad.scanTiles(tiles, 0), null);
  assert.equal(TarnLoad.scanTiles(tiles, 2), null);
  assert.deepEqual(TarnLoad.scanTiles('[]', 0).tiles, []);
  // Every truncation of a valid text is refused, never misread.
  for (let cut = 0; cut < tiles.length; cut++) assert.equal(TarnLoad.scanTiles(tiles.slice(0, cut), 1), null, tiles.slice(0, cut));
  assert.equal(TarnLoad.splitDocument('{"tiles":[]'), null);
  assert.equal(TarnLoad.splitDocument('[1,2]'), null);
});

test('documents with other "tiles" keys are read as JSON.parse reads them', () => {
  const doc = makeDocument([{ physicalTile: 5, samples: [{ offset: 1, duration: 2 }, { offset: 3, duration: 4 }] }]);
  const text = written(doc);
  const tail = text.slice(text.indexOf(',"tiles":'));
  const tilesArray = tail.slice(',"tiles":'.length, -1);
  const documents = [
    // A nested object with the key, before the real one.
    text.replace('{"activitySets"', '{"extra":{"a":1,"tiles":[]},"activitySets"'),
    text.replace('{"activitySets"', '{"extra":[{"tiles":[{"physicalTile":9,"samples":[]}]}],"activitySets"'),
    // The key twice at the top: JSON.parse keeps the last value.
    text.replace(tail, `,"tiles":[],"tiles":${tilesArray}}`),
    text.replace(tail, `,"tiles":${tilesArray},"tiles":[]}`),
    // A string holding the key's text.
    text.replace('{"activitySets"', '{"note":",\\"tiles\\":[]","activitySets"'),
  ];
  for (const odd of documents) {
    const parsed = JSON.parse(odd);
    const split = TarnLoad.splitDocument(odd);
    const scanned = split && TarnLoad.scanTiles(split.tiles, split.header.sampleCount);
    if (!scanned) continue; // the page parses the whole text
    const { tiles, ...rest } = parsed;
    assert.deepEqual(split.header, rest, odd);
    assert.deepEqual(scanned.tiles.map((t) => t.physicalTile), tiles.map((t) => t.physicalTile), odd);
    assert.deepEqual([...scanned.offset], tiles.flatMap((t) => t.samples.map((s) => s[SAMPLE.offset])), odd);
  }
  // The plain document still takes the fast way.
  assert.notEqual(TarnLoad.scanTiles(TarnLoad.splitDocument(text).tiles, doc.sampleCount), null);
});

test('mutated tiles texts are either refused or read exactly as JSON.parse reads them', () => {
  // A small deterministic fuzz: random byte edits of a valid text.
  const doc = makeDocument([
    { physicalTile: 7, samples: [{ offset: 10, duration: 20 }, { offset: 30, duration: 5 }] },
    { physicalTile: 2, samples: [{ offset: 0, duration: 9 }] },
  ]);
  const valid = TarnLoad.splitDocument(written(doc)).tiles;
  const alphabet = '0123456789[]{},:" -.eabsilpTy';
  let seed = 12345;
  const random = (n) => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed % n;
  };
  let accepted = 0;
  for (let round = 0; round < 5000; round++) {
    let text = valid;
    for (let edits = 1 + random(3); edits > 0; edits--) {
      const at = random(text.length + 1);
      const op = random(3);
      const c = alphabet[random(alphabet.length)];
      if (op === 0) text = text.slice(0, at) + c + text.slice(at);
      else if (op === 1) text = text.slice(0, at) + text.slice(at + 1);
      else text = text.slice(0, at) + c + text.slice(at + 1);
    }
    for (const capacity of [2, 3, 4]) {
      const scanned = TarnLoad.scanTiles(text, capacity);
      // Read in place inside a longer text, the result is the same: the
      // scanner stops at the range's end.
      assert.deepEqual(TarnLoad.scanTiles(`]}${text}]}`, capacity, null, 2, 2 + text.length), scanned, text);
      if (scanned === null) continue;
      accepted++;
      const parsed = JSON.parse(text);
      const flat = parsed.flatMap((tile) => tile.samples);
      assert.deepEqual(scanned.tiles.map((t) => t.physicalTile), parsed.map((tile) => tile.physicalTile), text);
      for (const field of SAMPLE_FIELDS) {
        assert.deepEqual([...scanned[field]], flat.map((s) => s[SAMPLE[field]]), text);
      }
    }
  }
  assert.ok(accepted > 0, 'some edits keep the shape (digits changed)');
});

// The texts of the blocks of a document cut at `cuts` (positions in the
// one block's text), as profile-render writes them.
function blocksCutAt(doc, cuts) {
  const whole = `\nconst DATA = ${written(doc)};\n`;
  const texts = [];
  let from = 0;
  for (const cut of [...cuts, whole.length]) {
    texts.push(whole.slice(from, cut));
    from = cut;
  }
  return texts;
}

test('a document in several blocks is scanned as the one block, wherever a block may end', () => {
  const doc = makeDocument([
    { physicalTile: 4, samples: [{ offset: 3, duration: 8 }, { offset: 11, duration: 4294967295 }, { offset: 20, duration: 1 }] },
    { physicalTile: 0, samples: [] },
    { physicalTile: 9, samples: [{ kernel: 'k', offset: 0, duration: 2 }] },
  ]);
  const whole = blocksCutAt(doc, [])[0];
  const one = TarnLoad.splitBlocks([whole]);
  const expected = TarnLoad.scanSegments(one.segments, 4);
  assert.deepEqual([...expected.offset], [3, 11, 20, 0]);
  assert.deepEqual(expected, TarnLoad.scanTiles(TarnLoad.splitDocument(TarnLoad.documentJson(whole)).tiles, 4));
  const tilesAt = whole.indexOf('"tiles":[') + '"tiles":['.length;
  // A block may end after a sample's "]" (a digit before it) or a tile's "}".
  const mayEnd = (at) => whole[at - 1] === '}' || (whole[at - 1] === ']' && /\d/.test(whole[at - 2]));
  let cutsTried = 0;
  for (let cut = tilesAt; cut < whole.length - 3; cut++) {
    const texts = blocksCutAt(doc, [cut]);
    const split = TarnLoad.splitBlocks(texts);
    assert.deepEqual(split.header, one.header, `cut at ${cut}`);
    const scanned = TarnLoad.scanSegments(split.segments, 4);
    if (mayEnd(cut)) {
      cutsTried++;
      assert.deepEqual(scanned, expected, `cut at ${cut}: ${whole.slice(cut - 5, cut)}|${whole.slice(cut, cut + 5)}`);
    } else {
      assert.equal(scanned, null, `cut at ${cut}: ${whole.slice(cut - 5, cut)}|${whole.slice(cut, cut + 5)}`);
    }
  }
  assert.equal(cutsTried, 7, 'after each of the four samples and the three tiles');
  // Every allowed cut at once: a block per sample and tile.
  const everyCut = [];
  for (let cut = tilesAt; cut < whole.length - 3; cut++) if (mayEnd(cut)) everyCut.push(cut);
  assert.deepEqual(TarnLoad.scanSegments(TarnLoad.splitBlocks(blocksCutAt(doc, everyCut)).segments, 4), expected);
  // A block missing, or one read as empty (beyond the browser's limit),
  // is refused.
  const texts = blocksCutAt(doc, [everyCut[1], everyCut[3]]);
  assert.equal(TarnLoad.scanSegments(TarnLoad.splitBlocks([texts[0], texts[2]]).segments, 4), null);
  assert.equal(TarnLoad.scanSegments(TarnLoad.splitBlocks([texts[0], '', texts[2]]).segments, 4), null);
  assert.equal(TarnLoad.splitBlocks(['', texts[1], texts[2]]), null);
  assert.equal(TarnLoad.splitBlocks([texts[0], texts[1], '']), null);
});

test('the tables stay whole in the first block', () => {
  const doc = makeDocument([{ physicalTile: 1, samples: [{ operation: 'a;b', offset: 1, duration: 2 }] }]);
  const whole = blocksCutAt(doc, [])[0];
  const tilesAt = whole.indexOf('"tiles":[');
  // Cut inside the tables: the first block has no "tiles" key.
  assert.equal(TarnLoad.splitBlocks(blocksCutAt(doc, [tilesAt - 3])), null);
  // A ";" inside a string of the tables does not end the document.
  const split = TarnLoad.splitBlocks([whole]);
  assert.deepEqual(split.header.strings, ['a;b', '']);
  assert.equal(whole.slice(split.segments[0].from, split.segments[0].to), '[{"physicalTile":1,"samples":[[0,1,2,0]]}]');
});
