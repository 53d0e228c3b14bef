// The comparison with a baseline, which profile-render --baseline adds to
// the viewer page (the plain page does not hold this script).
//
// The baseline's document sits in its own block, in the same form as the
// profile's, and is decoded with the viewer's model when first needed. It is
// of the condensed baseline, whose folded tile holds a sample per step
// standing for many: the page facts count them (foldedCounts), so that the
// invocations of the baseline are counted as profile-diff counts them.
//
// The viewer calls the model and the kernel-table modules through their
// objects (TarnModel, TarnKernelTable, TarnKernelTableView), so the
// comparison takes part by replacing a few of their functions before the
// viewer starts:
//  - buildFlame also builds the baseline's flame tree under the same
//    filters and focus, and gives every node the baseline's value at the
//    same place (`baseValue`) and both sides' invocations; each node is
//    decided as profile-diff decides a group (comparison_rule.js: per
//    invocation where both sides carry invocations, the threshold of the
//    page facts), and with comparison colours on, a node's kind carries the
//    colour of its decision, which colourFor and labelColour give back;
//  - flameTooltipLines adds the change and the decision as last lines;
//  - the kernel table has base, new, change, per-invocation change and
//    status columns, with the rows of kernels that ran only in the
//    baseline;
//  - criteriaKey, which the viewer's cache keys are made of, includes the
//    colour setting, so the switch redraws the flame graph.
// A switch in the flame graph's header goes between the usual colours and
// the comparison; a legend explains the scale.
//
// This file is loaded into the page as a classic script and into node's test
// runner as a CommonJS module.
'use strict';

const TarnComparison = ((TarnModel, TarnKernelTable, TarnKernelTableView, TarnLoad, Rule) => {
  const { SLOWER, FASTER, UNCHANGED, ADDED } = Rule;
  // The tree's own keys: the comparison replaces TarnModel.criteriaKey.
  const treeKey = TarnModel.criteriaKey;

  // (value - base) / base; a value where the base had none is an infinite
  // rise, nothing where nothing was is no change.
  function changeRatio(base, value) {
    if (base > 0) return (value - base) / base;
    return value > 0 ? Infinity : 0;
  }

  // The colour of a change of work alone (no invocations, one clock).
  function changeColour(base, value, threshold = Rule.DEFAULT_THRESHOLD) {
    if (!(base > 0) && !(value > 0)) return UNCHANGED;
    return Rule.colourOf(Rule.decide(base > 0 ? { work: base } : null, value > 0 ? { work: value } : null, { threshold }), threshold);
  }

  function labelOn(colour) {
    return Rule.textOn(colour);
  }

  function signedPercent(ratio) {
    return `${ratio > 0 ? '+' : ratio < 0 ? '-' : '\u00b1'}${Math.abs(100 * ratio).toFixed(2)}%`;
  }

  // The tooltip's line about a box's change against the baseline.
  function changeLine(base, value) {
    if (!(base > 0)) return value > 0 ? 'change: new, not in the baseline' : 'change: none';
    return `change: ${signedPercent(changeRatio(base, value))} against ${TarnModel.formatCount(base)} in the baseline`;
  }

  // The tooltip's lines about the decision: the change per invocation where
  // it decided, and the status in profile-diff's words.
  function decisionLines(node, threshold) {
    const decision = node.decision;
    if (!decision) return [];
    const lines = [];
    if (decision.perInvocation !== null) {
      lines.push(
        `per invocation: ${signedPercent(decision.perInvocation / 100)} (${TarnModel.formatCount(node.baseInvocations)} \u2192 ${TarnModel.formatCount(node.invocations)} invocations)`,
      );
    }
    lines.push(`status: ${decision.status} (threshold ${threshold}%)`);
    return lines;
  }

  function legendEntries(threshold) {
    return Rule.legendEntries(threshold);
  }

  // ------------------------------------------------------------ invocations

  // Per step: the invocations one of its samples stands for, and whether
  // it carries them (comparison_rule.js).
  function stepInvocations(model) {
    if (!model.stepInvocationCache) {
      model.stepInvocationCache = model.steps.map((step) => ({
        carries: Rule.carriesInvocations(step),
        invocations: Rule.invocationsOf(step),
      }));
    }
    return model.stepInvocationCache;
  }

  // Per (step, piece type), how many samples its pieces stand for: one
  // each, and in the condensed baseline's folded tile the counts of the
  // page facts (`folded`: { foldedTile, foldedCounts }).
  function entryWeights(model, folded = null) {
    const count = TarnModel.pieceTotals(model).count;
    if (!model.foldedExtra) {
      model.foldedExtra = new Float64Array(count.length);
      const counts = folded && Array.isArray(folded.foldedCounts) ? folded.foldedCounts : [];
      const tile = folded ? model.tiles.find((t) => t.physicalTile === folded.foldedTile) : undefined;
      if (tile && counts.length === tile.count) {
        for (let j = 0; j < tile.count; j++) {
          const step = model.step[tile.first + j];
          // Folded samples are never exchange samples: one whole piece each.
          model.foldedExtra[step * TarnModel.PIECE_TYPES + TarnModel.PIECE_WHOLE] += Number(counts[j]) - 1;
        }
      }
    }
    return count.map((n, p) => (n > 0 ? n + model.foldedExtra[p] : 0));
  }

  // The invocations an entry's pieces stand for.
  function entryInvocations(model, weights, p) {
    const step = stepInvocations(model)[Math.floor(p / TarnModel.PIECE_TYPES)];
    return { invocations: weights[p] * (step.carries ? step.invocations : 1), carries: step.carries };
  }

  // Adds to every node of `root` (a flame tree of `model` under `filter`)
  // the invocations of its pieces and whether any carries them.
  function addInvocations(root, model, filter, weights) {
    const selected = TarnModel.pieceSelection(model, filter);
    const sums = TarnModel.pieceTotals(model).sum;
    const infos = TarnModel.pieceInfos(model);
    const focus = TarnModel.isEmptyCriteria(filter.focus) ? null : filter.focus;
    const visit = (node, entry) => {
      node.invocations = (node.invocations ?? 0) + entry.invocations;
      node.carries = node.carries === true || entry.carries;
    };
    for (let p = 0; p < selected.length; p++) {
      if (!selected[p] || !(sums[p] > 0)) continue;
      const entry = entryInvocations(model, weights, p);
      let node = root;
      visit(node, entry);
      for (const level of TarnModel.flamePath(infos[p], focus)) {
        node = node.children.get(treeKey(level));
        if (!node) break;
        visit(node, entry);
      }
    }
    return root;
  }

  // Per row name of the kernel table (by kernel or operation), the
  // invocations of its pieces and whether any carries them.
  function rowInvocations(model, filter, by, weights) {
    const selected = TarnModel.pieceSelection(model, filter);
    const infos = TarnModel.pieceInfos(model);
    const rows = new Map();
    for (let p = 0; p < selected.length; p++) {
      if (!selected[p] || !(weights[p] > 0)) continue;
      const entry = entryInvocations(model, weights, p);
      const name = infos[p][by];
      const row = rows.get(name) ?? { invocations: 0, carries: false };
      row.invocations += entry.invocations;
      row.carries = row.carries || entry.carries;
      rows.set(name, row);
    }
    return rows;
  }

  // The decision of a flame node or a table row, each side { work,
  // invocations, carries } (comparison_rule.js).
  function side(work, invocations, carries) {
    return work > 0 ? { work, invocations: invocations ?? 0, carries: carries === true } : null;
  }

  // The decideRow of withBaseline for the table rows (by kernel or
  // operation) of `model` and its baseline `base` under `filter`.
  function rowDecider(model, base, filter, by, options, baselineFacts) {
    const current = rowInvocations(model, filter, by, entryWeights(model));
    const before = rowInvocations(base, filter, by, entryWeights(base, baselineFacts));
    const of = (row, map, name) => (row ? side(row.total, map.get(name)?.invocations, map.get(name)?.carries) : null);
    return (name, baseRow, row) => Rule.decide(of(baseRow, before, name), of(row, current, name), options);
  }

  // Gives every node of `root` the value of the node at the same place in
  // `baseRoot` (the same criteria at every level), 0 where there is none,
  // and its invocations (`baseInvocations`, `baseCarries`; see
  // addInvocations).
  function markBaseline(root, baseRoot) {
    const visit = (node, base) => {
      node.baseValue = base ? base.value : 0;
      node.baseInvocations = base ? base.invocations ?? 0 : 0;
      node.baseCarries = base ? base.carries === true : false;
      for (const [key, child] of node.children) visit(child, base ? base.children.get(key) : undefined);
    };
    visit(root, baseRoot);
    return root;
  }

  // Decides every node of a marked tree as profile-diff decides a group.
  function decideNodes(root, options) {
    const visit = (node) => {
      node.decision = Rule.decide(
        side(node.baseValue, node.baseInvocations, node.baseCarries),
        side(node.value, node.invocations, node.carries),
        options,
      );
      for (const child of node.children.values()) visit(child);
    };
    visit(root);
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

  function colourByChange(root, threshold = Rule.DEFAULT_THRESHOLD) {
    const visit = (node) => {
      if (node.kind) {
        const colour = node.decision ? Rule.colourOf(node.decision, threshold) : changeColour(node.baseValue, node.value, threshold);
        node.kind = new ChangeKind(node.kind, colour);
      }
      for (const child of node.children.values()) visit(child);
    };
    visit(root);
    return root;
  }

  // The table rows with the baseline's beside them: `base` (the baseline's
  // total cycles), `change` and `changePercent` (null without a base);
  // kernels only in the baseline come as rows without samples. With
  // `decideRow(name, base, current)` (the rows of either side, or
  // undefined), each row also gets its `decision`.
  function withBaseline(rows, baseRows, decideRow = null) {
    const byName = new Map(baseRows.map((row) => [row.name, row]));
    const merged = rows.map((row) => {
      const base = byName.get(row.name);
      byName.delete(row.name);
      return withChange(row, base ? base.total : 0, decideRow && decideRow(row.name, base, row));
    });
    for (const base of byName.values()) {
      const row = { name: base.name, samples: 0, total: 0, share: 0, mean: 0, p50: 0, p95: 0, maximum: 0 };
      merged.push(withChange(row, base.total, decideRow && decideRow(base.name, base, undefined)));
    }
    return merged;
  }

  function withChange(row, base, decision = null) {
    const change = row.total - base;
    return { ...row, base, change, changePercent: base > 0 ? (100 * change) / base : null, decision: decision ?? null };
  }

  // The viewer's columns with base, change, change %, the change per
  // invocation and the status around "total" (here the new report's
  // cycles); the name column's label depends on the rows.
  const HEADINGS = [
    ['name', null],
    ['samples', 'Samples'],
    ['base', 'Base cycles'],
    ['total', 'New cycles'],
    ['change', 'Change'],
    ['changePercent', 'Change %'],
    ['perInvocation', 'Per invocation %'],
    ['status', 'Status'],
    ['time', 'Time'],
    ['share', 'Share'],
    ['mean', 'Mean'],
    ['p50', 'p50'],
    ['p95', 'p95'],
    ['maximum', 'Max'],
  ];
  const OWN_COLUMNS = new Set(['base', 'change', 'changePercent', 'perInvocation', 'status']);
  const STATUS_COLUMN = HEADINGS.findIndex(([column]) => column === 'status') - 1;

  function rowValue(row, column) {
    if (column === 'perInvocation') return row.decision && row.decision.perInvocation !== null ? row.decision.perInvocation : null;
    return row[column];
  }

  function sortRows(rows, column, ascending) {
    if (!OWN_COLUMNS.has(column)) return TarnKernelTable.sortRows(rows, column, ascending);
    const sign = ascending ? 1 : -1;
    const byName = (a, b) => String(a.name).localeCompare(String(b.name));
    if (column === 'status') {
      const status = (row) => (row.decision ? row.decision.status : '');
      return [...rows].sort((a, b) => sign * status(a).localeCompare(status(b)) || byName(a, b));
    }
    const value = (row) => (rowValue(row, column) === null ? -Infinity : rowValue(row, column));
    return [...rows].sort((a, b) => sign * (value(a) - value(b)) || byName(a, b));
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
  // gives them, sort as the viewer keeps it. The status cell has the colour
  // of its decision, its text the colour that reads on it.
  function tableHtml(rows, by, sort, clockHz, formatDuration, threshold = Rule.DEFAULT_THRESHOLD) {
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
        const decision = row.decision ?? Rule.decide(row.base > 0 ? { work: row.base } : null, ran ? { work: row.total } : null, { threshold });
        const perInvocation = rowValue({ ...row, decision }, 'perInvocation');
        const cells = [
          TarnModel.formatCount(row.samples),
          TarnModel.formatCount(row.base),
          TarnModel.formatCount(row.total),
          signedCount(row.change),
          row.changePercent === null ? 'new' : signedPercent(row.changePercent / 100),
          perInvocation === null ? '' : signedPercent(perInvocation / 100),
          decision.status,
          formatDuration(row.total, clockHz),
          `${row.share.toFixed(2)}%`,
          ran ? TarnModel.formatCount(row.mean) : '',
          ran ? TarnModel.formatCount(row.p50) : '',
          ran ? TarnModel.formatCount(row.p95) : '',
          ran ? TarnModel.formatCount(row.maximum) : '',
        ];
        const colour = Rule.colourOf(decision, threshold);
        const tint = ` class="status" style="background:${colour};color:${Rule.textOn(colour)}"`;
        return `<tr${focus}><td>${escape(name)}</td>${cells
          .map((c, k) => `<td${k === STATUS_COLUMN ? tint : ''}>${escape(c)}</td>`)
          .join('')}</tr>`;
      })
      .join('');
    const more = sorted.length > 500 ? `<tr><td colspan="${columns}">${TarnModel.formatCount(sorted.length - 500)} more rows</td></tr>` : '';
    const none = sorted.length === 0 ? `<tr><td colspan="${columns}">No samples match</td></tr>` : '';
    return `<thead><tr>${head}</tr></thead><tbody>${body}${more}${none}</tbody>`;
  }

  // ------------------------------------------------------------ the page

  // Reads the baseline block and takes part in the viewer as described at
  // the top. Runs once, before the viewer loads its document. `facts` are
  // the page facts (page_facts.js): the threshold and the baseline's folded
  // counts.
  function install(document, window, formatDuration, facts = {}) {
    const state = { colours: true, baseline: undefined, error: null };
    const block = document.getElementById('baseline-data');
    const baselineFacts = facts.baseline && typeof facts.baseline === 'object' ? facts.baseline : {};
    const threshold = Number.isFinite(baselineFacts.thresholdPercent) ? baselineFacts.thresholdPercent : Rule.DEFAULT_THRESHOLD;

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

    const options = (model, base) => ({ threshold, baseClockHz: base.clockHz, currentClockHz: model.clockHz });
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
      addInvocations(root, model, filter, entryWeights(model));
      const baseRoot = addInvocations(original.buildFlame(base, filter), base, filter, entryWeights(base, baselineFacts));
      decideNodes(markBaseline(root, baseRoot), options(model, base));
      return state.colours ? colourByChange(root, threshold) : root;
    };
    TarnModel.colourFor = (kind, kernel) => (kind instanceof ChangeKind ? kind.colour : original.colourFor(kind, kernel));
    TarnModel.labelColour = (kind) => (kind instanceof ChangeKind ? labelOn(kind.colour) : original.labelColour(kind));
    TarnModel.flameTooltipLines = (node, rootValue) => {
      const plain = node.kind instanceof ChangeKind ? { ...node, kind: String(node.kind) } : node;
      const lines = original.flameTooltipLines(plain, rootValue);
      if (node.baseValue !== undefined) lines.push(changeLine(node.baseValue, node.value), ...decisionLines(node, threshold));
      return lines;
    };
    TarnModel.criteriaKey = (criteria) => `${original.criteriaKey(criteria)}|${state.colours ? 'change' : 'usual'}`;
    TarnKernelTable.tableRows = (model, filter, by) => {
      const rows = original.tableRows(model, filter, by);
      const base = baseline(model);
      if (!base || base === model) return rows;
      const decideRow = rowDecider(model, base, filter, by, options(model, base), baselineFacts);
      return withBaseline(rows, original.tableRows(base, filter, by), decideRow);
    };
    TarnKernelTableView.tableHtml = ((tableHtmlBefore) => (rows, by, sort, clockHz) =>
      rows.length > 0 && rows[0].base === undefined
        ? tableHtmlBefore(rows, by, sort, clockHz)
        : tableHtml(rows, by, sort, clockHz, formatDuration, threshold))(TarnKernelTableView.tableHtml);

    // The switch and the legend, in the flame graph's header.
    const head = document.getElementById('flame').closest('.panel').querySelector('.panel-head');
    const label = document.createElement('label');
    label.className = 'comparison-switch';
    label.innerHTML = '<input type="checkbox" id="comparison-colours" checked> Colour by change against the baseline';
    const legend = document.createElement('div');
    legend.id = 'comparison-legend';
    legend.className = 'legend comparison-legend';
    legend.innerHTML = legendEntries(threshold)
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

  return {
    SLOWER,
    FASTER,
    UNCHANGED,
    ADDED,
    changeRatio,
    changeColour,
    changeLine,
    decisionLines,
    legendEntries,
    entryWeights,
    addInvocations,
    rowInvocations,
    rowDecider,
    markBaseline,
    decideNodes,
    colourByChange,
    withBaseline,
    tableHtml,
    install,
  };
})(
  typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'),
  typeof TarnKernelTable !== 'undefined' ? TarnKernelTable : require('./kernel_table.js'),
  typeof TarnKernelTableView !== 'undefined' ? TarnKernelTableView : require('./kernel_table_view.js'),
  typeof TarnLoad !== 'undefined' ? TarnLoad : require('./load.js'),
  typeof TarnComparisonRule !== 'undefined' ? TarnComparisonRule : require('./comparison_rule.js'),
);

if (typeof module === 'object' && module.exports) module.exports = TarnComparison;
else TarnComparison.install(document, window, TarnTime.formatDuration, TarnPageFacts.read(document));
