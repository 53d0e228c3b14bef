// The overview strip's and the tile timeline's model: per-column coverage
// of the overview, the rows in view, the two drawing passes of the timeline
// (owners per pixel, then colours) and what lies under the pointer.
//
// Part of TarnModel (model.js): loaded into the page after it as a classic
// script, and into node's test runner by model.js itself.
'use strict';

((TarnModel) => {
  const { KIND_NAMES, PIECE_WAIT, PIECE_SAMPLING, MAX_CANVAS_SIZE, clamp, samplesInView, accountingPieces, kindAt, hasNoSegments, titleOf, formatRange, metadataText } = TarnModel;

  // ----------------------------------------------------------------- overview

  // Per kind code, the coverage of each of `width` columns by display
  // segments over [0, full end].
  function overviewCoverage(model, width) {
    // One array for all kinds (kind code * width + column), and a running
    // difference per kind for the columns a segment covers whole.
    const kinds = KIND_NAMES.length;
    const spans = { scale: width / model.fullEnd, width, flat: new Float64Array(kinds * width), diff: new Float64Array(kinds * (width + 1)) };
    const { segFirst, segKind, segStart, segEnd, offset, duration, step, size } = model;
    const kindOfStep = Uint8Array.from(model.steps, (s) => s.kindCode);
    // Most samples are one segment of their step's kind, added by addPlain;
    // the others segment by segment.
    for (let i = 0; i < size; ) {
      i = addPlain(spans, kindOfStep, model, i);
      if (i === size) break;
      for (let k = segFirst[i]; k < segFirst[i + 1]; k++) addSpan(spans, segKind[k], segStart[k], segEnd[k]);
      i++;
    }
    const { flat, diff } = spans;
    const cover = [];
    for (let code = 0; code < kinds; code++) {
      const row = flat.subarray(code * width, (code + 1) * width);
      const steps = code * (width + 1);
      let running = 0;
      for (let x = 0; x < width; x++) {
        running += diff[steps + x];
        row[x] += running;
      }
      cover.push(row);
    }
    return cover;
  }

  // Adds a segment of kind `code` over [start, end) to the columns it
  // touches: scaled start and end clamped into the strip (the clamps written
  // out, as this runs for every sample), a part of the first and last column
  // and all of every column between.
  function addSpan(spans, code, start, end) {
    const { scale, width, flat, diff } = spans;
    let s = start * scale;
    if (s < 0) s = 0;
    else if (s > width) s = width;
    let e = end * scale;
    if (e < s) e = s;
    else if (e > width) e = width;
    if (!(e > s)) return;
    const lastColumn = width - 1;
    const first = Math.min(lastColumn, Math.floor(s));
    const last = Math.min(lastColumn, Math.ceil(e) - 1);
    const row = code * width;
    if (first === last) {
      flat[row + first] += e - s;
    } else {
      flat[row + first] += first + 1 - s;
      flat[row + last] += e - last;
      if (last > first + 1) {
        const steps = code * (width + 1);
        diff[steps + first + 1] += 1;
        diff[steps + last] -= 1;
      }
    }
  }

  // The plain samples from i on, each one segment over the whole sample;
  // returns the first sample that has segments of its own, or the size.
  function addPlain(spans, kindOfStep, model, i) {
    const { segFirst, offset, duration, step, size } = model;
    for (; i < size; i++) {
      if (segFirst[i] !== segFirst[i + 1]) return i;
      const start = offset[i];
      addSpan(spans, kindOfStep[step[i]], start, start + duration[i]);
    }
    return size;
  }

  // The view rectangle of the overview strip.
  function overviewWindow(view, fullEnd, width) {
    const start = clamp(view.start, 0, fullEnd);
    const end = Math.max(start + 1, Math.min(view.end, fullEnd));
    const x = Math.round((width * start) / fullEnd);
    const w = Math.max(1, Math.round((width * (end - start)) / fullEnd));
    return { x, w };
  }

  // ----------------------------------------------------------------- timeline

  // Rows of the timeline that lie in a window of `viewportHeight` pixels
  // scrolled down by `scrollTop`.
  function visibleRows(tileCount, rowHeight, scrollTop, viewportHeight) {
    const first = Math.max(0, Math.floor(scrollTop / rowHeight));
    const last = Math.min(tileCount, Math.ceil((scrollTop + viewportHeight) / rowHeight));
    return { first, last: Math.max(first, last) };
  }

  // Height of the timeline's content and of the canvas that shows it: one
  // row per tile, but never a canvas beyond what browsers can draw.
  function timelineSize(tileCount, rowHeight, viewportHeight) {
    const content = Math.max(1, tileCount) * rowHeight;
    return { content, canvas: Math.max(1, Math.min(content, viewportHeight, MAX_CANVAS_SIZE)) };
  }

  // The timeline is drawn in two passes. The geometry pass walks the
  // samples in view and records, per pixel, which (step, kind) painted it
  // last (0: nothing); it depends only on the view, the rows in view and the
  // width. The colouring pass turns that into colours under the current
  // filters and focus. A change of filter or focus (a flame click, a search)
  // then costs one pass over the pixels instead of one over the samples.

  // Fills `owners` (a Uint32Array of width x height) for the rows in view.
  // opts: { width, height, rowHeight, scrollTop, view }. Returns the number
  // of segments painted.
  function paintTimelineOwners(model, owners, opts) {
    const { width, height, rowHeight, scrollTop, view } = opts;
    owners.fill(0);
    const scale = width / (view.end - view.start);
    const rows = visibleRows(model.tiles.length, rowHeight, scrollTop, height);
    const { offset, duration, step, segFirst, segKind, segStart, segEnd, steps } = model;
    // Owner code of a plain sample of each step.
    const plainOwner = Uint32Array.from(steps, (s, i) => i * 8 + s.kindCode + 1);
    let drawnSegments = 0;
    const viewStart = view.start;
    const viewEnd = view.end;
    // One segment: clipped to the view, at least one pixel wide, over the
    // row's pixels. Most segments of a large profile are a pixel or two
    // wide, so short runs are written directly instead of through fill.
    const paint = (owner, start, end, rowTop, rowBottom) => {
      if (end < viewStart || start > viewEnd) return;
      const x0 = ((start > viewStart ? start : viewStart) - viewStart) * scale;
      const x1 = ((end < viewEnd ? end : viewEnd) - viewStart) * scale;
      let left = Math.floor(x0);
      if (left >= width) left = width - 1;
      let right = Math.ceil(x1);
      if (right < left + 1) right = left + 1;
      if (right > width) right = width;
      for (let y = rowTop; y < rowBottom; y++) {
        const base = y * width;
        if (right - left <= 8) for (let x = base + left; x < base + right; x++) owners[x] = owner;
        else owners.fill(owner, base + left, base + right);
      }
      drawnSegments++;
    };
    // The pixel column a sample starts in (never decreasing along a sorted
    // tile).
    const column = (i) => Math.floor(((offset[i] > viewStart ? offset[i] : viewStart) - viewStart) * scale);
    // One row in its own function: the engine optimises a function called
    // for every row, where a loop over samples nested in the loop over rows
    // would leave optimised code at the end of every row.
    const paintRow = (r) => {
      const tile = model.tiles[r];
      const rowTop = Math.max(0, r * rowHeight - scrollTop);
      const rowBottom = Math.min(height, r * rowHeight - scrollTop + rowHeight);
      if (rowBottom <= rowTop) return;
      const [from, to] = samplesInView(model, tile, viewStart, viewEnd);
      const single = rowBottom - rowTop === 1;
      const rowBase = rowTop * width;
      // Worth looking for hidden samples only where there are more samples
      // in view than pixels.
      const dense = tile.disjoint && to - from > 2 * width;
      for (let i = from; i < to; i++) {
        if (dense && i + 1 < to) {
          // On a tile whose samples never overlap, samples that start in the
          // same column as the next one lie wholly in that column (they end
          // before it starts) and the next one paints over them: only the
          // last sample starting in a column needs painting. Found by
          // galloping, then bisecting, over the run; unless that one has
          // no segment and paints nothing, and then each is painted.
          const col = column(i);
          if (column(i + 1) === col) {
            let lo = i + 1;
            let stride = 1;
            while (lo + stride < to && column(lo + stride) === col) {
              lo += stride;
              stride *= 2;
            }
            let hi = Math.min(to, lo + stride);
            while (hi - lo > 1) {
              const mid = (lo + hi) >>> 1;
              if (column(mid) === col) lo = mid;
              else hi = mid;
            }
            if (!hasNoSegments(model, lo)) i = lo;
          }
        }
        const stepIndex = step[i];
        const first = segFirst[i];
        const last = segFirst[i + 1];
        if (first === last) {
          const start = offset[i];
          const end = start + duration[i];
          if (!single) {
            paint(plainOwner[stepIndex], start, end, rowTop, rowBottom);
            continue;
          }
          // The same as paint for a one-pixel row, written out: this is the
          // loop a zoom runs for every sample in view.
          if (end < viewStart || start > viewEnd) continue;
          let left = Math.floor(((start > viewStart ? start : viewStart) - viewStart) * scale);
          if (left >= width) left = width - 1;
          let right = Math.ceil(((end < viewEnd ? end : viewEnd) - viewStart) * scale);
          if (right < left + 1) right = left + 1;
          if (right > width) right = width;
          const owner = plainOwner[stepIndex];
          for (let x = rowBase + left; x < rowBase + right; x++) owners[x] = owner;
          drawnSegments++;
          continue;
        }
        // Empty segments mark a sample without any (see decode.js).
        for (let k = first; k < last; k++) if (segEnd[k] > segStart[k]) paint(stepIndex * 8 + segKind[k] + 1, segStart[k], segEnd[k], rowTop, rowBottom);
      }
    };
    for (let r = rows.first; r < rows.last; r++) paintRow(r);
    return drawnSegments;
  }

  // Colours `pixels` (RGBA words) from `owners`. opts: { width, height,
  // selectedSteps (per step, 1 when selected), colour(kindCode, step) and
  // grey, white, grid: colour words (never 0) }. Unpainted pixels are white,
  // or grid colour on the eleven grid lines; painted ones take the colour of
  // their (step, kind) when the step is selected, else grey. The colour of
  // each (step, kind) is asked for once and kept in model.colourWords.
  function colourTimeline(model, pixels, owners, opts) {
    const { width, height } = opts;
    const steps = model.steps.length;
    if (!model.colourWords || model.colourWords.length !== steps * 8) model.colourWords = new Uint32Array(steps * 8);
    const words = model.colourWords;
    // Per owner code, its colour under this selection (0: not yet known).
    const table = new Uint32Array(steps * 8 + 1);
    table[0] = opts.white;
    // The grid's columns, in increasing order.
    const grid = [];
    for (let i = 0; i <= 10; i++) {
      const x = Math.floor((width * i) / 10);
      if (x < width && grid[grid.length - 1] !== x) grid.push(x);
    }
    const resolve = (owner) => {
      const code = owner - 1;
      const stepIndex = code >>> 3;
      let colour = opts.grey;
      if (opts.selectedSteps[stepIndex] === 1) {
        if (words[code] === 0) words[code] = opts.colour(code & 7, stepIndex);
        colour = words[code];
      }
      table[owner] = colour;
      return colour;
    };
    for (let y = 0; y < height; y++) colourRow(pixels, owners, y * width, width, grid, opts.grid, table, resolve);
  }

  // One row of colourTimeline, in a function of its own: the engine
  // optimises it after a few rows and keeps that code for the next drawing,
  // where one loop over all pixels nested in the loop over rows ran slower
  // code for much of each drawing after a change of view.
  // The grid is laid over the unpainted pixels of its columns afterwards,
  // which keeps the loop over the row to a lookup and a store.
  function colourRow(pixels, owners, base, width, grid, gridColour, table, resolve) {
    for (let p = base; p < base + width; p++) {
      let colour = table[owners[p]];
      if (colour === 0) colour = resolve(owners[p]);
      pixels[p] = colour;
    }
    for (let g = 0; g < grid.length; g++) if (owners[base + grid[g]] === 0) pixels[base + grid[g]] = gridColour;
  }

  // Both passes at once, for callers without a cache. opts as for the two
  // passes together. Returns the number of segments painted.
  function drawTimelinePixels(model, pixels, opts) {
    const owners = new Uint32Array(opts.width * opts.height);
    const drawn = paintTimelineOwners(model, owners, opts);
    colourTimeline(model, pixels, owners, opts);
    return drawn;
  }

  // The first accounting piece of tile row `row` active at time t, with the
  // sample it belongs to; null when none.
  function pieceAt(model, row, t) {
    const tile = model.tiles[row];
    if (!tile) return null;
    for (let i = tile.first; i < tile.first + tile.count; i++) {
      if (!(model.offset[i] <= t && t < model.offset[i] + model.duration[i])) continue;
      for (const piece of accountingPieces(model, i)) {
        if (piece.start <= t && t < piece.end) return { sample: i, piece };
      }
    }
    return null;
  }

  // The kind of a piece at time t: boundary pieces are synchronization,
  // other pieces take the kind of their sample's display segment.
  function pieceKindAt(model, sample, piece, t) {
    return piece.type === PIECE_WAIT || piece.type === PIECE_SAMPLING ? piece.kind : kindAt(model, sample, t);
  }

  function timelineTooltipLines(model, row, t) {
    const hit = pieceAt(model, row, t);
    if (!hit) return null;
    const { sample, piece } = hit;
    return [
      `tile ${model.tiles[row].physicalTile}`,
      titleOf(piece),
      `${pieceKindAt(model, sample, piece, t)} phase ${piece.phase} epoch ${piece.epoch}`,
      `range ${formatRange(piece.start, piece.end)}`,
      metadataText(piece.metadata),
    ];
  }

  Object.assign(TarnModel, {
    overviewCoverage,
    overviewWindow,
    visibleRows,
    timelineSize,
    drawTimelinePixels,
    paintTimelineOwners,
    colourTimeline,
    pieceAt,
    pieceKindAt,
    timelineTooltipLines,
  });
})(typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'));
