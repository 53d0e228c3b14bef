// The flame graph's model: the path of each selected piece below the focus,
// the tree of summed durations, its layout across the canvas, hit testing
// and the texts of nodes and tooltips.
//
// A profile of many distinct steps has tens of thousands of (step, piece
// type) entries, each with a path of four or more levels. The levels are
// made once per model, as shared records holding their criteria, the text
// key a node's children are found by, and the node's name; entries whose
// pieces share kind, kernel, phase, epoch and operation (steps that differ
// only in their metadata or event cycles) share one list of them. A
// drawing then only walks the lists of the selected entries.
//
// Part of TarnModel (model.js): loaded into the page after it as a classic
// script, and into node's test runner by model.js itself.
'use strict';

((TarnModel) => {
  const { CRITERIA, criteriaKey, isEmptyCriteria, matchesFocus, focusLabel, pieceSelection, pieceTotals, pieceInfos, formatCount } = TarnModel;

  // -------------------------------------------------------------- flame graph

  // The levels of a piece's full path, each a set of criteria; metadata
  // levels only under a focus on an operation.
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

  // The model's levels: records by key, and per entry its list of records
  // without and with the metadata levels.
  function levelTable(model) {
    if (!model.flameLevels) {
      const entries = pieceInfos(model).length;
      model.flameLevels = { byKey: new Map(), byFields: new Map(), plain: new Array(entries), withMetadata: new Array(entries) };
    }
    return model.flameLevels;
  }

  // The shared record of a level. Its criteria become the focus of every
  // node drawn for it, so they are frozen.
  function levelRecord(table, criteria) {
    const key = criteriaKey(criteria);
    let record = table.byKey.get(key);
    if (record === undefined) {
      record = { key, criteria: Object.freeze(criteria), name: focusLabel(criteria) };
      table.byKey.set(key, record);
    }
    return record;
  }

  const OPERATION_FOCUS = Object.freeze({ operation: '' });

  // The level records of entry p's full path (with the metadata levels when
  // `withMetadata`), as pathLevels gives them.
  function entryLevels(model, p, withMetadata) {
    const table = levelTable(model);
    const lists = withMetadata ? table.withMetadata : table.plain;
    let levels = lists[p];
    if (levels !== undefined) return levels;
    const info = pieceInfos(model)[p];
    // Found by the fields a path is made of, one map per field; the
    // metadata levels come from the step's metadata list, one shared array
    // per metadata set.
    let map = table.byFields;
    for (const field of [info.kind, info.kernel, `${info.phase}:${info.epoch}`]) {
      let next = map.get(field);
      if (next === undefined) {
        next = new Map();
        map.set(field, next);
      }
      map = next;
    }
    let shared = map.get(info.operation);
    if (shared === undefined) {
      shared = { plain: null, byMetadata: new Map() };
      map.set(info.operation, shared);
    }
    if (!withMetadata) {
      if (shared.plain === null) shared.plain = pathLevels(info, null).map((level) => levelRecord(table, level));
      levels = shared.plain;
    } else {
      levels = shared.byMetadata.get(info.metadata);
      if (levels === undefined) {
        levels = pathLevels(info, OPERATION_FOCUS).map((level) => levelRecord(table, level));
        shared.byMetadata.set(info.metadata, levels);
      }
    }
    lists[p] = levels;
    return levels;
  }

  // Where the path of a piece with `levels` starts below `focus`, by the
  // rules of flamePath: past the level identical to it, else past the first
  // containing it, else at the top.
  function focusStart(levels, focus, focusKey) {
    if (focus === null) return 0;
    for (let k = 0; k < levels.length; k++) if (levels[k].key === focusKey) return k + 1;
    for (let k = 0; k < levels.length; k++) if (containsCriteria(levels[k].criteria, focus)) return k + 1;
    return 0;
  }

  // The flame tree of every selected piece: each selected entry's summed
  // durations added along its path below the focus, entries in ascending
  // order (so every node's value is the same sum, in the same order, as
  // adding piece by piece along flamePath).
  function buildFlame(model, filter) {
    const selected = pieceSelection(model, filter);
    const totals = pieceTotals(model);
    const sums = totals.sum;
    const focus = isEmptyCriteria(filter.focus) ? null : filter.focus;
    const focusKey = focus === null ? null : criteriaKey(focus);
    const withMetadata = focus !== null && focus.operation !== undefined;
    const infos = pieceInfos(model);
    const root = newNode(focus);
    for (const p of totals.live) {
      const sum = sums[p];
      if (selected[p] === 0 || !(sum > 0)) continue;
      root.value += sum;
      // A selected piece matches the focus; flamePath gives any other an
      // empty path.
      if (focus !== null && !matchesFocus(infos[p], focus)) continue;
      const levels = entryLevels(model, p, withMetadata);
      let node = root;
      for (let k = focusStart(levels, focus, focusKey); k < levels.length; k++) {
        const level = levels[k];
        let child = node.children.get(level.key);
        if (child === undefined) {
          child = { name: level.name, value: 0, focus: level.criteria, kind: level.criteria.kind, children: new Map() };
          node.children.set(level.key, child);
        }
        child.value += sum;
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
