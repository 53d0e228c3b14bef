// Reading the embedded profile document out of the page.
//
// The document sits in a script block that the browser does not execute
// (its type is not a script type), written as the assignment
// "const DATA = <json>;". Compiling a 200 MB object literal as program
// source costs the browser several times what JSON.parse of the same text
// does, so the page takes the block's text, cuts out the value and parses
// it as JSON. The bytes of the block are exactly those a script would hold.
//
// A browser makes no string longer than 2^29 - 24 characters, and a page
// whose document is longer holds it in several blocks in a row
// ("profile-data", "profile-data-2", ...), whose texts put together are the
// one block's text. A block ends only after a sample or after a tile, and
// the tables before the "tiles" array are all in the first block. (The
// browser drops the text of a block beyond its limit: such a block reads as
// empty.)
//
// The "tiles" array, four integers per sample and nearly all of the text, is
// read by a scanner straight into typed arrays when it has the exact shape
// profile-render writes: that skips building millions of small arrays only
// to copy their numbers out again, and reads the blocks one after another
// without joining them. Anything else in one block is parsed by JSON.parse.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnLoad = ((TarnLayout) => {
  const ASSIGNMENT = 'const DATA = ';

  // Where the JSON text of the document sits inside the block's text, as
  // { start, end }, or null when the block does not hold the assignment.
  function documentRange(blockText) {
    if (typeof blockText !== 'string') return null;
    const at = blockText.indexOf(ASSIGNMENT);
    const end = blockText.lastIndexOf(';');
    if (at < 0 || end < at + ASSIGNMENT.length) return null;
    return { start: at + ASSIGNMENT.length, end };
  }

  // The JSON text of the document inside the block's text, or null. Large
  // slices of a string are views, not copies, so this costs nothing on a
  // large document.
  function documentJson(blockText) {
    const range = documentRange(blockText);
    return range === null ? null : blockText.slice(range.start, range.end);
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

  // The document split into its small tables, parsed with JSON.parse, and
  // the text of its "tiles" array (the last key, holding only numbers and
  // the keys physicalTile and samples), also as its position in `json`
  // (tilesStart, tilesEnd). Null when the text does not have that shape.
  //
  // The key is looked for from the start: the tables before it are small,
  // where a search from the end would pass over the whole array (13 ms at a
  // million samples). Its text cannot occur inside a string (quotation
  // marks there are escaped); where it occurs earlier as the key of a
  // nested object, the tables cut there do not parse, and where the
  // document holds the key twice, what follows the first is no tiles array
  // alone: either way the caller parses the whole text.
  function splitDocument(json) {
    const key = ',"tiles":';
    const at = json.indexOf(key);
    if (at < 0 || json.charCodeAt(json.length - 1) !== 125) return null;
    let header;
    try {
      header = JSON.parse(`${json.slice(0, at)}}`);
    } catch {
      return null;
    }
    if (header === null || typeof header !== 'object' || Array.isArray(header)) return null;
    return { header, tiles: json.slice(at + key.length, json.length - 1), tilesStart: at + key.length, tilesEnd: json.length - 1 };
  }

  // The document in the texts of its blocks (one or more), split into its
  // small tables (`header`, parsed with JSON.parse) and the segments of the
  // blocks that hold its "tiles" array: { text, from, to } each, the text
  // of the array being, put together, text[from, to) of each in turn. Null
  // when the texts do not have that shape (see splitDocument).
  function splitBlocks(texts) {
    if (!Array.isArray(texts) || texts.length === 0 || texts.some((text) => typeof text !== 'string')) return null;
    const first = texts[0];
    const last = texts[texts.length - 1];
    const at = first.indexOf(ASSIGNMENT);
    // The document ends with the "}" before the last ";" of the last block.
    const end = last.lastIndexOf(';');
    if (at < 0 || end < 1 || last.charCodeAt(end - 1) !== 125) return null;
    const start = at + ASSIGNMENT.length;
    const key = ',"tiles":';
    const keyAt = first.indexOf(key, start);
    if (keyAt < 0 || (texts.length === 1 && keyAt + key.length > end - 1)) return null;
    let header;
    try {
      header = JSON.parse(`${first.slice(start, keyAt)}}`);
    } catch {
      return null;
    }
    if (header === null || typeof header !== 'object' || Array.isArray(header)) return null;
    const segments = texts.map((text, i) => ({
      text,
      from: i === 0 ? keyAt + key.length : 0,
      to: i === texts.length - 1 ? end - 1 : text.length,
    }));
    return { header, segments };
  }

  const LARGEST_INDEX = 4294967295;

  // Where the scanner puts each of a sample's numbers.
  const { SAMPLE, SAMPLE_FIELDS } = TarnLayout;
  const LAST_FIELD = SAMPLE_FIELDS.length - 1;
  const STEP_AT = SAMPLE.step;
  const OFFSET_AT = SAMPLE.offset;
  const DURATION_AT = SAMPLE.duration;
  const ACTIVITIES_AT = SAMPLE.activities;

  // What scanSamples returns, as -2 - k, when a sample was the last thing
  // in its block's text (k samples read so far): the tile goes on in the
  // next block.
  const BLOCK_END = -2;

  // Reads the tiles array as profile-render writes it, straight into typed
  // arrays: [{"physicalTile":T,"samples":[[...],...]},...] with no spaces,
  // each sample the four numbers of SAMPLE_FIELDS, for at most `capacity`
  // samples. Any other shape, a number beyond 32 bits, more samples than
  // `capacity`, or (when `limits` are given) a step or activity-set index at
  // or beyond `limits.steps` or `limits.activitySets` gives null, and the
  // caller parses the whole document the general way. Tiles and samples are in
  // document order; `checked` holds the limits the indices were checked
  // against (null when they were not).
  //
  // The array is text[from, to): the caller passes the whole block's text
  // and a range rather than a slice of it, because reading characters
  // through a slice costs a third more. The samples of each tile are read
  // by their own function, which the engine compiles for speed after a
  // few tiles; one long loop would run slower code for longer.
  function scanTiles(text, capacity, limits = null, from = 0, to = text.length) {
    return scanSegments([{ text, from, to }], capacity, limits);
  }

  // The same over the array's text in segments (splitBlocks): a segment
  // other than the last ends after a sample or after a tile, and the next
  // goes on from there.
  function scanSegments(segments, capacity, limits = null) {
    if (!(Number.isInteger(capacity) && capacity >= 0 && capacity <= 2 ** 31)) return null;
    if (!Array.isArray(segments) || segments.length === 0) return null;
    const out = {
      step: new Uint32Array(capacity),
      offset: new Float64Array(capacity),
      duration: new Float64Array(capacity),
      activities: new Uint32Array(capacity),
      capacity,
      stepLimit: limits ? limits.steps : LARGEST_INDEX + 1,
      setLimit: limits ? limits.activitySets : LARGEST_INDEX + 1,
      // Where the current segment ends.
      end: 0,
    };
    const result = () => ({ tiles, size: k, step: out.step, offset: out.offset, duration: out.duration, activities: out.activities, checked: limits });
    const tiles = [];
    const TILE = '{"physicalTile":';
    const SAMPLES = '"samples":[';
    const cursor = new Float64Array(1);
    let segment = 0;
    let { text, from: pos, to } = segments[0];
    // Moves on to the next segment when the reading has come to the end of
    // this one, where a block may end.
    const atBlockEnd = () => {
      if (pos !== to || segment + 1 >= segments.length) return false;
      segment++;
      ({ text, from: pos, to } = segments[segment]);
      return true;
    };
    let k = 0;
    if (text.charCodeAt(pos++) !== 91) return null;
    if (text.charCodeAt(pos) === 93) return pos + 1 === to && capacity === 0 && segments.length === 1 ? result() : null;
    for (;;) {
      if (!text.startsWith(TILE, pos)) return null;
      pos += TILE.length;
      let c = text.charCodeAt(pos);
      if (!(c >= 48 && c <= 57)) return null;
      // JSON numbers have no leading zeros.
      if (c === 48 && text.charCodeAt(pos + 1) >= 48 && text.charCodeAt(pos + 1) <= 57) return null;
      let physicalTile = 0;
      do {
        physicalTile = physicalTile * 10 + (c - 48);
        c = text.charCodeAt(++pos);
      } while (c >= 48 && c <= 57);
      if (c !== 44 || physicalTile > LARGEST_INDEX || !text.startsWith(SAMPLES, pos + 1)) return null;
      const first = k;
      cursor[0] = pos + 1 + SAMPLES.length;
      out.end = to;
      k = scanSamples(text, cursor, k, out);
      // The tile's samples go on in the next block, after a "," or at the
      // "]" that closes them.
      while (k <= BLOCK_END) {
        k = BLOCK_END - k;
        pos = cursor[0];
        if (!atBlockEnd()) return null;
        c = text.charCodeAt(pos);
        out.end = to;
        if (c === 44) {
          cursor[0] = pos + 1;
          if (text.charCodeAt(pos + 1) !== 91) return null;
          k = scanSamples(text, cursor, k, out);
        } else if (c === 93) {
          cursor[0] = pos + 1;
        } else {
          return null;
        }
      }
      if (k < 0) return null;
      pos = cursor[0];
      if (text.charCodeAt(pos++) !== 125) return null;
      tiles.push({ physicalTile, first, count: k - first });
      atBlockEnd();
      c = text.charCodeAt(pos++);
      if (c === 93) break;
      if (c !== 44) return null;
    }
    if (pos !== to || segment !== segments.length - 1 || k !== capacity) return null;
    return result();
  }

  // Reads the samples of one tile, "[n,n,n,n],...]" (the numbers in the
  // order of SAMPLE_FIELDS) up to and including the closing "]", into out's
  // arrays from sample k on.
  // cursor[0] is the reading position before and after. Returns the number
  // of samples read so far, -1 for any other shape, or BLOCK_END - k when
  // the text ends after a sample (at out.end). Written out by hand (no
  // helper calls, no arrays): this is the hottest loop of the loading.
  function scanSamples(text, cursor, k, out) {
    let pos = cursor[0];
    let c = text.charCodeAt(pos);
    if (c === 93) {
      cursor[0] = pos + 1;
      return k;
    }
    const { step, offset, duration, activities, capacity, stepLimit, setLimit } = out;
    for (;;) {
      if (c !== 91 || k >= capacity) return -1;
      pos++;
      let stepIndex = 0;
      let sampleOffset = 0;
      let sampleDuration = 0;
      let setIndex = 0;
      // Four integers: all but the last end in ",", the last in "]".
      for (let field = 0; field <= LAST_FIELD; field++) {
        c = text.charCodeAt(pos);
        if (!(c >= 48 && c <= 57)) return -1;
        if (c === 48) {
          const next = text.charCodeAt(pos + 1);
          if (next >= 48 && next <= 57) return -1;
        }
        let value = 0;
        do {
          value = value * 10 + (c - 48);
          c = text.charCodeAt(++pos);
        } while (c >= 48 && c <= 57);
        if (c !== (field === LAST_FIELD ? 93 : 44) || value > LARGEST_INDEX) return -1;
        pos++;
        if (field === STEP_AT) stepIndex = value;
        else if (field === OFFSET_AT) sampleOffset = value;
        else if (field === DURATION_AT) sampleDuration = value;
        else if (field === ACTIVITIES_AT) setIndex = value;
      }
      if (stepIndex >= stepLimit || setIndex >= setLimit) return -1;
      step[k] = stepIndex;
      offset[k] = sampleOffset;
      duration[k] = sampleDuration;
      activities[k] = setIndex;
      k++;
      c = text.charCodeAt(pos++);
      // Stored every time round rather than once after the loop: code the
      // engine optimised in the middle of the first tile has never seen a
      // store after the loop, and would fall back at the end of every tile.
      cursor[0] = pos;
      if (c === 93) return k;
      if (c !== 44) {
        if (pos - 1 !== out.end) return -1;
        cursor[0] = pos - 1;
        return BLOCK_END - k;
      }
      c = text.charCodeAt(pos);
    }
  }

  function loadingNotice(count) {
    return count === null ? 'Loading profile...' : `Loading profile: ${count} samples...`;
  }

  return { documentRange, documentJson, sampleCountHint, parseDocument, splitDocument, splitBlocks, scanTiles, scanSegments, loadingNotice };
})(typeof TarnLayout !== 'undefined' ? TarnLayout : require('./document_layout.js'));

if (typeof module === 'object' && module.exports) module.exports = TarnLoad;
