// Pixels the viewer paints from the model alone, without its view state:
// CSS colours as words for the timeline's pixel buffer, and the overview's
// stacked bars of kinds over time.
'use strict';

const TarnPaint = (() => {
  // CSS colours as little-endian RGBA words for the timeline's pixel
  // buffer, converted by the canvas itself so they match fillStyle exactly.
  // Returns the converter, which remembers every colour it has seen.
  function colourWords(document) {
    const probe = document.createElement('canvas');
    probe.width = 1;
    probe.height = 1;
    const probeContext = probe.getContext('2d', { willReadFrequently: true });
    const words = new Map();
    return function colourWord(css) {
      let word = words.get(css);
      if (word === undefined) {
        probeContext.clearRect(0, 0, 1, 1);
        probeContext.fillStyle = '#000000';
        probeContext.fillStyle = css;
        probeContext.fillRect(0, 0, 1, 1);
        const [r, g, b] = probeContext.getImageData(0, 0, 1, 1).data;
        word = ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;
        words.set(css, word);
      }
      return word;
    };
  }

  // The overview's bars on a canvas of their own: per pixel column, how
  // many tiles run each kind (`cover`, from overviewCoverage), stacked.
  function overviewBars(document, model, cover, width, height) {
    const bars = document.createElement('canvas');
    bars.width = width;
    bars.height = height;
    const ctx = bars.getContext('2d');
    ctx.imageSmoothingEnabled = false;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, width, height);
    const tiles = Math.max(1, model.tiles.length);
    const base = new Float64Array(width).fill(height - 1);
    for (const kind of TarnModel.DISPLAY_ORDER) {
      const column = cover[TarnModel.KIND[kind]];
      ctx.fillStyle = TarnModel.KIND_COLOURS[kind];
      for (let x = 0; x < width; x++) {
        const h = ((height - 2) * column[x]) / tiles;
        if (!(h > 0)) continue;
        base[x] -= h;
        ctx.fillRect(x, base[x], 1, h);
      }
    }
    return bars;
  }

  return { colourWords, overviewBars };
})();
