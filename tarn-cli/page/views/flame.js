// The flame graph view: the tree of the selected cycles below the focus
// (built by flame.js), laid out across the canvas and painted, with the
// caption above it. The tree and its layout are tested in node; what this
// file paints is checked in the browser tests (test/browser_*.test.js).
'use strict';

TarnViewContext.addView((() => {
  // The tree of the last filters, kept while they stay.
  let treeKey = null;
  let tree = null;

  const widthOf = (context) => context.limitWidth(Math.max(960, context.boxWidth(context.canvases.flame)));

  function paint(canvas, root, nodes, deepest, width) {
    canvas.width = width;
    canvas.height = TarnModel.FLAME_TOP + (deepest + 1) * TarnModel.FLAME_ROW + 8;
    const ctx = canvas.getContext('2d');
    ctx.imageSmoothingEnabled = false;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.textBaseline = 'middle';
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = '#303030';
    ctx.fillText(root.value > 0 ? `${TarnModel.formatCount(root.value)} total shown` : 'No samples match', 8, 9);
    ctx.font = '12px system-ui, sans-serif';
    ctx.lineWidth = 1;
    ctx.strokeStyle = '#000000';
    for (const node of nodes) {
      if (node.width < 1) continue;
      const y = TarnModel.FLAME_TOP + node.depth * TarnModel.FLAME_ROW;
      const w = Math.max(1, node.width - 1);
      const kernel = node.focus && node.focus.kernel !== undefined ? node.focus.kernel : '';
      // Colours through TarnModel at every call: the comparison replaces them.
      ctx.fillStyle = node.kind ? TarnModel.colourFor(node.kind, kernel) : TarnModel.NO_KIND_COLOUR;
      ctx.fillRect(node.x, y, w, 21);
      ctx.strokeRect(node.x + 0.5, y + 0.5, Math.max(0, w - 1), 20);
      if (node.width > 54) {
        ctx.fillStyle = TarnModel.labelColour(node.kind);
        ctx.fillText(TarnModel.flameLabel(node.name, node.width), node.x + 5, y + 11);
      }
    }
  }

  return {
    name: 'flame',
    setUp() {
      treeKey = null;
      tree = null;
    },
    // The flame graph depends only on the filters, the focus and its
    // width: zooming and selecting leave its layout and pixels as they are.
    key: (context) => `${context.filterKey()}|${widthOf(context)}`,
    draw(context) {
      const width = widthOf(context);
      const key = context.filterKey();
      if (treeKey !== key) {
        tree = TarnModel.buildFlame(context.model, context.filter());
        treeKey = key;
      }
      const { drawn: nodes, deepest } = TarnModel.layoutFlame(tree, width);
      context.drawn.flame = nodes;
      context.drawn.flameRootValue = tree.value;
      paint(context.canvases.flame, tree, nodes, deepest, width);
    },
  };
})());
