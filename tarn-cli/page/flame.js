// The flame graph's model: the path of each selected piece below the focus,
// the tree of summed durations, its layout across the canvas, hit testing
// and the texts of nodes and tooltips.
//
// Part of TarnModel (model.js): loaded into the page after it as a classic
// script, and into node's test runner by model.js itself.
'use strict';

((TarnModel) => {
  const { CRITERIA, criteriaKey, isEmptyCriteria, matchesFocus, focusLabel, pieceSelection, pieceTotals, pieceInfos, formatCount } = TarnModel;

  // -------------------------------------------------------------- flame graph

  // The levels of a piece's full path, each a set of criteria.
  function pathLevels(item, focus) {
    const levels = [{ kind: item.kind }];
    if (item.kernel) levels.push({ kind: item.kind, kernel: item.kernel });
    const phase = item.kernel
      ? { kind: item.kind, kernel: item.kernel, phase: item.phase, epoch: item.epoch }
      : { kind: item.kind, phase: item.phase, epoch: item.epoch };
    levels.push(phase);
    const operation = { ...phase, operation: item.operation };
    levels.push(operation);
    if (focus && focus.operation !== undefined) {
      for (const entry of item.metadata) {
        if (entry.name === '' && entry.value === '') continue;
        levels.push({ ...operation, metadata: `${entry.name}: ${entry.value}` });
      }
    }
    return levels;
  }

  function containsCriteria(level, focus) {
    return CRITERIA.every((name) => focus[name] === undefined || level[name] === focus[name]);
  }

  // The path of a piece below the current focus (the flame rules:
  // start just below the level identical to the focus, else below the first
  // level containing it, else the whole path); empty when it does not match.
  function flamePath(item, focus) {
    if (isEmptyCriteria(focus)) return pathLevels(item, null);
    if (!matchesFocus(item, focus)) return [];
    const levels = pathLevels(item, focus);
    const key = criteriaKey(focus);
    let at = levels.findIndex((level) => criteriaKey(level) === key);
    if (at < 0) at = levels.findIndex((level) => containsCriteria(level, focus));
    return at < 0 ? levels : levels.slice(at + 1);
  }

  function newNode(criteria) {
    return { name: focusLabel(criteria), value: 0, focus: criteria, kind: criteria ? criteria.kind : undefined, children: new Map() };
  }

  // The flame tree of every selected piece.
  function buildFlame(model, filter) {
    const selected = pieceSelection(model, filter);
    const all = pieceTotals(model).sum;
    const sums = all.map((sum, p) => (selected[p] ? sum : 0));
    const focus = isEmptyCriteria(filter.focus) ? null : filter.focus;
    const root = newNode(focus);
    const infos = pieceInfos(model);
    for (let p = 0; p < sums.length; p++) {
      if (!(sums[p] > 0)) continue;
      root.value += sums[p];
      let node = root;
      for (const level of flamePath(infos[p], focus)) {
        const key = criteriaKey(level);
        let child = node.children.get(key);
        if (child === undefined) {
          child = newNode(level);
          node.children.set(key, child);
        }
        child.value += sums[p];
        node = child;
      }
    }
    return root;
  }

  const collator = new Intl.Collator();

  // Lays the tree out across `width`; returns the drawn nodes in drawing
  // order (each with x, width, depth) and the deepest drawn depth.
  function layoutFlame(root, width) {
    const drawn = [];
    let deepest = 0;
    if (!(root.value > 0)) return { drawn, deepest };
    const place = (node, x, w, depth) => {
      node.x = x;
      node.width = w;
      node.depth = depth;
      drawn.push(node);
      deepest = Math.max(deepest, depth);
      const children = [...node.children.values()].sort((a, b) => b.value - a.value || collator.compare(a.name, b.name));
      let sum = 0;
      for (const child of children) sum += child.value;
      let cx = x;
      for (const child of children) {
        const cw = sum > 0 ? (w * child.value) / sum : 0;
        if (cw >= 0.75) place(child, cx, cw, depth + 1);
        cx += cw;
      }
    };
    place(root, 0, width, 0);
    return { drawn, deepest };
  }

  // The last drawn node whose rectangle holds (x, y).
  function flameHit(drawn, x, y) {
    for (let k = drawn.length - 1; k >= 0; k--) {
      const node = drawn[k];
      const top = FLAME_TOP + node.depth * FLAME_ROW;
      if (x >= node.x && x < node.x + node.width && y >= top && y < top + FLAME_ROW - 3) return node;
    }
    return null;
  }

  const FLAME_TOP = 18;
  const FLAME_ROW = 24;

  // The label of a node: its name, invisible characters shown
  // (visibleText), cut to fit the width.
  function flameLabel(name, width) {
    const text = TarnModel.visibleText(name);
    if (text.length <= width / 7) return text;
    return `${text.slice(0, Math.max(3, Math.floor(width / 7) - 1))}...`;
  }

  function flameTooltipLines(node, rootValue) {
    const lines = [node.name, `${formatCount(node.value)} total`];
    if (rootValue > 0) lines.push(`${((100 * node.value) / rootValue).toFixed(2)}% shown`);
    lines.push(node.kind ?? '');
    return lines.filter((line) => line !== '');
  }

  Object.assign(TarnModel, {
    FLAME_TOP,
    FLAME_ROW,
    pathLevels,
    flamePath,
    buildFlame,
    layoutFlame,
    flameHit,
    flameLabel,
    flameTooltipLines,
  });
})(typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'));
