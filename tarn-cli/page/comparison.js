// The comparison with a baseline, which profile-render --baseline adds to
// the viewer page (the plain page does not hold this script).
//
// The baseline's document sits in its own block, in the same form as the
// profile's, and is decoded with the viewer's model when first needed. The
// viewer calls the model and the kernel-table modules through their objects
// (TarnModel, TarnKernelTable, TarnKernelTableView), so the comparison takes
// part by replacing a few of their functions before the viewer starts:
//  - buildFlame also builds the baseline's flame tree under the same
//    filters and focus, and gives every node the baseline's value at the
//    same place (`baseValue`); with comparison colours on, a node's kind
//    carries the colour of its change, which colourFor and labelColour give
//    back;
//  - flameTooltipLines adds the change as a last line;
//  - the kernel table has base, new and change columns, with the rows of
//    kernels that ran only in the baseline;
//  - criteriaKey, which the viewer's cache keys are made of, includes the
//    colour setting, so the switch redraws the flame graph.
// A switch in the flame graph's header goes between the usual colours and
// the comparison; a legend explains the scale.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnComparison = ((TarnModel, TarnKernelTable, TarnKernelTableView, TarnLoad) => {
  // The diverging scale: reds for slower, blues for faster, grey for a
  // change within the first step either way; each step is the lower bound
  // of a shade's size of change.
  const STEPS = [0.02, 0.1, 0.25, 0.5];
  const SLOWER = ['#fcbba1', '#fb6a4a', '#cb181d', '#67000d'];
  const FASTER = ['#c6dbef', '#6baed6', '#2171b5', '#08306b'];
  const UNCHANGED = '#d9d9d9';

  // (value - base) / base; a value where the base had none is an infinite
  // rise, nothing where nothing was is no change.
  function changeRatio(base, value) {
    if (base > 0) return (value - base) / base;
    return value > 0 ? Infinity : 0;
  }

  function changeColour(base, value) {
    const ratio = changeRatio(base, value);
    let shade = -1;
    for (let k = 0; k < STEPS.length; k++) if (Math.abs(ratio) > STEPS[k]) shade = k;
    if (shade < 0) return UNCHANGED;
    return (ratio > 0 ? SLOWER : FASTER)[shade];
  }

  // Dark shades carry white labels, light ones black.
  function labelOn(colour) {
    return colour === SLOWER[2] || colour === SLOWER[3] || colour === FASTER[2] || colour === FASTER[3]
      ? '#ffffff'
      : '#050505';
  }

  function signedPercent(ratio) {
    return `${ratio > 0 ? '+' : ratio < 0 ? '-' : '\u00b1'}${Math.abs(100 * ratio).toFixed(2)}%`;
  }

  // The tooltip's line about a box's change against the baseline.
  function changeLine(base, value) {
    if (!(base > 0)) return value > 0 ? 'change: new, not in the baseline' : 'change: none';
    return `change: ${signedPercent(changeRatio(base, value))} against ${TarnModel.formatCount(base)} in the baseline`;
  }

  // The legend's entries, faster to slower.
  function legendEntries() {
    const percent = (step) => `${Math.round(100 * step)}%`;
    const entries = [];
    for (let k = STEPS.length - 1; k >= 0; k--) entries.push({ colour: FASTER[k], text: `faster > ${percent(STEPS[k])}` });
    entries.push({ colour: UNCHANGED, text: `within ${percent(STEPS[0])}` });
    for (let k = 0; k < STEPS.length; k++) entries.push({ colour: SLOWER[k], text: `slower > ${percent(STEPS[k])}` });
    return entries;
  }

  // Gives every node of `root` the value of the node at the same place in
  // `baseRoot` (the same criteria at every level), 0 where there is none.
  function markBaseline(root, baseRoot) {
    const visit = (node, base) => {
      node.baseValue = base ? base.value : 0;
      for (const [key, child] of node.children) visit(child, base ? base.children.get(key) : undefined);
    };
    visit(root, baseRoot);
    return root;
  }

  // A node's kind as the comparison colours it: the kind's name still, with
  // the change's colour attached.
  class ChangeKind extends String {
    constructor(kind, colour) {
      super(kind);
      this.colour = colour;
    }
  }

  function colourByChange(root) {
    const visit = (node) => {
      if (node.kind) node.kind = new ChangeKind(node.kind, changeColour(node.baseValue, node.value));
      for (const child of node.children.values()) visit(child);
    };
    visit(root);
    return root;
  }

  // The table rows with the baseline's beside them: `base` (the baseline's
  // total cycles), `change` and `changePercent` (null without a base);
  // kernels only in the baseline come as rows without samples.
  function withBaseline(rows, baseRows) {
    const byName = new Map(baseRows.map((row) => [row.name, row]));
    const merged = rows.map((row) => {
      const base = byName.get(row.name);
      byName.delete(row.name);
      return withChange(row, base ? base.total : 0);
    });
    for (const base of byName.values()) {
      merged.push(withChange({ name: base.name, samples: 0, total: 0, share: 0, mean: 0, p50: 0, p95: 0, maximum: 0 }, base.total));
    }
    return merged;
  }

  function withChange(row, base) {
    const change = row.total - base;
    return { ...row, base, change, changePercent: base > 0 ? (100 * change) / base : null };
  }

  // The viewer's columns with base, change and change % around "total"
  // (here the new report's cycles); the name column's label depends on the rows.
  const HEADINGS = [
    ['name', null],
    ['samples', 'Samples'],
    ['base', 'Base cycles'],
    ['total', 'New cycles'],
    ['change', 'Change'],
    ['changePercent', 'Change %'],
    ['time', 'Time'],
    ['share', 'Share'],
    ['mean', 'Mean'],
    ['p50', 'p50'],
    ['p95', 'p95'],
    ['maximum', 'Max'],
  ];
  const OWN_COLUMNS = new Set(['base', 'change', 'changePercent']);

  function sortRows(rows, column, ascending) {
    if (!OWN_COLUMNS.has(column)) return TarnKernelTable.sortRows(rows, column, ascending);
    const sign = ascending ? 1 : -1;
    const value = (row) => (row[column] === null ? -Infinity : row[column]);
    return [...rows].sort((a, b) => sign * (value(a) - value(b)) || String(a.name).localeCompare(String(b.name)));
  }

  const escape = (text) => TarnModel.escapeHtml(String(text));

  function signedCount(value) {
    return `${value > 0 ? '+' : ''}${TarnModel.formatCount(value)}`;
  }

  // A sort button, marked as the viewer's table marks the sorted column.
  function headerCell(column, label, sort) {
    const button = (text) => `<button type="button" data-sort="${column}">${escape(text)}</button>`;
    if (column !== sort.column) return `<th scope="col">${button(label)}</th>`;
    const order = sort.ascending ? 'ascending' : 'descending';
    return `<th scope="col" aria-sort="${order}">${button(`${label} ${sort.ascending ? '\u25b2' : '\u25bc'}`)}</th>`;
  }

  // The kernel table with the comparison's columns; rows as withBaseline
  // gives them, sort as the viewer keeps it.
  function tableHtml(rows, by, sort, clockHz, formatDuration) {
    const sorted = sortRows(rows, sort.column === 'time' ? 'total' : sort.column, sort.ascending);
    const head = HEADINGS
      .map(([column, text]) => headerCell(column, text ?? (by === 'kernel' ? 'Kernel' : 'Operation'), sort))
      .join('');
    const columns = HEADINGS.length;
    const body = sorted
      .slice(0, 500)
      .map((row) => {
        const name = row.name === '' ? (by === 'kernel' ? '(no kernel)' : '(no operation)') : row.name;
        const focus = row.name === '' || row.samples === 0 ? '' : ` data-focus="${escape(TarnModel.focusData({ [by]: row.name }))}" tabindex="0"`;
        const ran = row.samples > 0;
        const cells = [
          TarnModel.formatCount(row.samples),
          TarnModel.formatCount(row.base),
          TarnModel.formatCount(row.total),
          signedCount(row.change),
          row.changePercent === null ? 'new' : signedPercent(row.changePercent / 100),
          formatDuration(row.total, clockHz),
          `${row.share.toFixed(2)}%`,
          ran ? TarnModel.formatCount(row.mean) : '',
          ran ? TarnModel.formatCount(row.p50) : '',
          ran ? TarnModel.formatCount(row.p95) : '',
          ran ? TarnModel.formatCount(row.maximum) : '',
        ];
        const tint = ` style="background:${changeColour(row.base, row.total)}"`;
        return `<tr${focus}><td>${escape(name)}</td>${cells
          .map((c, k) => `<td${k === 4 ? tint : ''}>${escape(c)}</td>`)
          .join('')}</tr>`;
      })
      .join('');
    const more = sorted.length > 500 ? `<tr><td colspan="${columns}">${TarnModel.formatCount(sorted.length - 500)} more rows</td></tr>` : '';
    const none = sorted.length === 0 ? `<tr><td colspan="${columns}">No samples match</td></tr>` : '';
    return `<thead><tr>${head}</tr></thead><tbody>${body}${more}${none}</tbody>`;
  }

  // ------------------------------------------------------------ the page

  // Reads the baseline block and takes part in the viewer as described at
  // the top. Runs once, before the viewer loads its document.
  function install(document, window, formatDuration) {
    const state = { colours: true, baseline: undefined, error: null };
    const block = document.getElementById('baseline-data');

    function baseline(model) {
      if (state.baseline === undefined) {
        state.baseline = null;
        const parsed = TarnLoad.parseDocument(TarnLoad.documentJson(block ? block.textContent : null));
        if (parsed.error !== undefined) {
          state.error = parsed.error;
        } else {
          try {
            state.baseline = TarnModel.decodeProfile(parsed.doc);
          } catch (error) {
            state.error = error.message;
          }
        }
        if (block) block.textContent = '';
        showError();
      }
      const base = state.baseline;
      if (base && model && base.aligned !== model.aligned) TarnModel.setAlignment(base, model.aligned);
      return base;
    }

    const original = {
      buildFlame: TarnModel.buildFlame,
      colourFor: TarnModel.colourFor,
      labelColour: TarnModel.labelColour,
      flameTooltipLines: TarnModel.flameTooltipLines,
      criteriaKey: TarnModel.criteriaKey,
      tableRows: TarnKernelTable.tableRows,
    };
    TarnModel.buildFlame = (model, filter) => {
      const root = original.buildFlame(model, filter);
      const base = baseline(model);
      if (!base || base === model) return root;
      markBaseline(root, original.buildFlame(base, filter));
      return state.colours ? colourByChange(root) : root;
    };
    TarnModel.colourFor = (kind, kernel) => (kind instanceof ChangeKind ? kind.colour : original.colourFor(kind, kernel));
    TarnModel.labelColour = (kind) => (kind instanceof ChangeKind ? labelOn(kind.colour) : original.labelColour(kind));
    TarnModel.flameTooltipLines = (node, rootValue) => {
      const plain = node.kind instanceof ChangeKind ? { ...node, kind: String(node.kind) } : node;
      const lines = original.flameTooltipLines(plain, rootValue);
      if (node.baseValue !== undefined) lines.push(changeLine(node.baseValue, node.value));
      return lines;
    };
    TarnModel.criteriaKey = (criteria) => `${original.criteriaKey(criteria)}|${state.colours ? 'change' : 'usual'}`;
    TarnKernelTable.tableRows = (model, filter, by) => {
      const rows = original.tableRows(model, filter, by);
      const base = baseline(model);
      if (!base || base === model) return rows;
      return withBaseline(rows, original.tableRows(base, filter, by));
    };
    TarnKernelTableView.tableHtml = ((tableHtmlBefore) => (rows, by, sort, clockHz) =>
      rows.length > 0 && rows[0].base === undefined
        ? tableHtmlBefore(rows, by, sort, clockHz)
        : tableHtml(rows, by, sort, clockHz, formatDuration))(TarnKernelTableView.tableHtml);

    // The switch and the legend, in the flame graph's header.
    const head = document.getElementById('flame').closest('.panel').querySelector('.panel-head');
    const label = document.createElement('label');
    label.className = 'comparison-switch';
    label.innerHTML = '<input type="checkbox" id="comparison-colours" checked> Colour by change against the baseline';
    const legend = document.createElement('div');
    legend.id = 'comparison-legend';
    legend.className = 'legend comparison-legend';
    legend.innerHTML = legendEntries()
      .map((entry) => `<span><i style="background:${entry.colour}"></i>${escape(entry.text)}</span>`)
      .join('');
    head.append(label, legend);
    const toggle = label.querySelector('input');
    toggle.addEventListener('change', () => {
      state.colours = toggle.checked;
      legend.hidden = !toggle.checked;
      if (window.tarnViewer) window.tarnViewer.render();
    });

    // A large page may let the viewer draw before this script runs; then it
    // draws again, now with the comparison.
    if (window.tarnViewer) window.tarnViewer.render();
    document.body.dataset.comparison = 'ready';

    function showError() {
      if (state.error === null) return;
      legend.textContent = `The baseline could not be read: ${state.error}.`;
      toggle.disabled = true;
    }
  }

  return { STEPS, SLOWER, FASTER, UNCHANGED, changeRatio, changeColour, changeLine, legendEntries, markBaseline, withBaseline, tableHtml, install };
})(
  typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'),
  typeof TarnKernelTable !== 'undefined' ? TarnKernelTable : require('./kernel_table.js'),
  typeof TarnKernelTableView !== 'undefined' ? TarnKernelTableView : require('./kernel_table_view.js'),
  typeof TarnLoad !== 'undefined' ? TarnLoad : require('./load.js'),
);

if (typeof module === 'object' && module.exports) module.exports = TarnComparison;
else TarnComparison.install(document, window, TarnTime.formatDuration);
