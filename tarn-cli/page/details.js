// The details panel's model: totals over the selected pieces, what is
// active at a selected time, and the markup of the panel and tooltips.
//
// Part of TarnModel (model.js): loaded into the page after it as a classic
// script, and into node's test runner by model.js itself.
'use strict';

((TarnModel) => {
  const { DISPLAY_ORDER, PIECE_TYPES, pieceSelection, pieceTotals, pieceInfos, tileOfSample, samplesInView, accountingPieces, pieceKindAt, formatCount, formatRange, escapeHtml } = TarnModel;

  // ------------------------------------------------------------------ details

  // Totals over the selected accounting pieces. The panel and the time
  // beside it ask for the same filters in one drawing: the last answer is
  // kept while the selection and the totals stay (callers only read it).
  function selectionSummary(model, filter) {
    const selected = pieceSelection(model, filter);
    const totals = pieceTotals(model);
    const kept = model.summaryKept;
    if (kept && kept.selected === selected && kept.totals === totals) return kept.summary;
    const infos = pieceInfos(model);
    const operations = new Set();
    let count = 0;
    let total = 0;
    let best = -1;
    for (const p of totals.live) {
      if (!selected[p]) continue;
      count += totals.count[p];
      total += totals.sum[p];
      operations.add(infos[p].operation);
      if (best < 0) {
        best = p;
        continue;
      }
      const d = totals.longest[p];
      const bestD = totals.longest[best];
      // Equal longest pieces: the first in sample order, then piece order.
      const earlier = totals.longestSample[p] < totals.longestSample[best] ||
        (totals.longestSample[p] === totals.longestSample[best] && p % PIECE_TYPES < best % PIECE_TYPES);
      if (d > bestD || (d === bestD && earlier)) best = p;
    }
    let longest = null;
    if (best >= 0) {
      const start = totals.longestStart[best];
      const tile = model.tiles[tileOfSample(model, totals.longestSample[best])];
      longest = { start, end: start + totals.longest[best], physicalTile: tile.physicalTile, operation: infos[best].operation };
    }
    const summary = { count, total, operations: operations.size, longest };
    model.summaryKept = { selected, totals, summary };
    return summary;
  }

  const collator = new Intl.Collator();

  function topEntries(counts, limit) {
    return [...counts.entries()]
      .sort((a, b) => b[1] - a[1] || collator.compare(a[0], b[0]))
      .slice(0, limit);
  }

  // What is active at time t, over every piece regardless of filters.
  function activeAt(model, t) {
    const kinds = new Map(DISPLAY_ORDER.map((kind) => [kind, 0]));
    const operations = new Map();
    const kernels = new Map();
    const metadata = new Map();
    let count = 0;
    const bump = (map, key) => map.set(key, (map.get(key) ?? 0) + 1);
    // Per tile, only the samples that can reach t (a binary search on the
    // tile's running end), in sample order.
    for (const tile of model.tiles) {
      const [from, to] = samplesInView(model, tile, t, t);
      for (let i = from; i < to; i++) {
        const start = model.offset[i];
        if (!(start <= t && t < start + model.duration[i])) continue;
        for (const piece of accountingPieces(model, i)) {
          if (!(piece.start <= t && t < piece.end)) continue;
          count++;
          const kind = pieceKindAt(model, i, piece, t);
          if (kinds.has(kind)) bump(kinds, kind);
          bump(operations, piece.operation);
          if (piece.kernel) bump(kernels, piece.kernel);
          for (const e of piece.metadata) if (e.name !== '' || e.value !== '') bump(metadata, `${e.name}: ${e.value}`);
        }
      }
    }
    return {
      count,
      kinds: DISPLAY_ORDER.map((kind) => [kind, kinds.get(kind)]),
      operations: topEntries(operations, 4),
      kernels: topEntries(kernels, 4),
      metadata: topEntries(metadata, 4),
    };
  }

  // The details panel as items { label, text } or { label, links: [{ text,
  // focus }] }.
  function detailsItems(model, filter, selectedTime) {
    const items = [];
    if (selectedTime !== null && selectedTime !== undefined) {
      const active = activeAt(model, selectedTime);
      const links = (entries, criterion) =>
        entries.length === 0
          ? { text: 'none' }
          : { links: entries.map(([name, n]) => ({ text: `${name} (${n})`, focus: { [criterion]: name } })) };
      items.push({ label: 'Offset', text: formatCount(selectedTime) });
      items.push({ label: 'Active tiles', text: String(active.count) });
      items.push({ label: 'Active kinds', text: active.kinds.map(([kind, n]) => `${kind} ${n}`).join(', ') });
      items.push({ label: 'Top active ops', ...links(active.operations, 'operation') });
      items.push({ label: 'Top kernels', ...links(active.kernels, 'kernel') });
      items.push({
        label: 'Top metadata',
        text: active.metadata.length === 0 ? 'none' : active.metadata.map(([text, n]) => `${text} (${n})`).join(', '),
      });
    }
    const summary = selectionSummary(model, filter);
    items.push({ label: 'Selected samples', text: String(summary.count) });
    items.push({ label: 'Selected total', text: formatCount(summary.total) });
    items.push({ label: 'Operations', text: String(summary.operations) });
    items.push({ label: 'Longest range', text: summary.longest ? formatRange(summary.longest.start, summary.longest.end) : 'none' });
    items.push({
      label: 'Longest owner',
      text: summary.longest ? `tile ${summary.longest.physicalTile} ${summary.longest.operation}` : 'none',
    });
    return items;
  }

  // The details panel's markup; every text is escaped, link criteria travel
  // as escaped JSON in a data attribute. An item's `unit`, when given, goes
  // below its value.
  function detailsHtml(items) {
    return items
      .map((item) => {
        const value = item.links
          ? item.links
              .map((link) => `<button type="button" class="link" data-focus="${escapeHtml(TarnModel.focusData(link.focus))}">${escapeHtml(link.text)}</button>`)
              .join(', ')
          : escapeHtml(item.text);
        const unit = item.unit ? `<div class="unit">${escapeHtml(item.unit)}</div>` : '';
        return `<div class="item"><div class="label">${escapeHtml(item.label)}</div><div class="value">${value}</div>${unit}</div>`;
      })
      .join('');
  }

  function tooltipHtml(lines) {
    return lines.map((line) => `<div>${escapeHtml(line)}</div>`).join('');
  }

  Object.assign(TarnModel, {
    selectionSummary,
    activeAt,
    detailsItems,
    detailsHtml,
    tooltipHtml,
  });
})(typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'));
