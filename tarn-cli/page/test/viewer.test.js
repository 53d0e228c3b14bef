// How the viewer's render step runs the views: in order, each skipped
// while its key stays, redrawn for the changes it names, and at most once
// per frame however much input comes in.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const TarnModel = require('../model.js');
const TarnViewer = require('../viewer.js');

// A render step's run over `views` on a context that holds only what the
// step reads itself (the controls and whether the origins are aligned).
// Frames are run by hand: `frames` holds the callbacks asked for.
function harness(views) {
  const frames = [];
  global.requestAnimationFrame = (callback) => frames.push(callback);
  const context = {
    model: { aligned: false, fullEnd: 100 },
    state: { kind: 'all', rowHeight: 1, search: '', view: { start: 0, end: 100 } },
    controls: { kind: { value: 'all' }, rowHeight: { value: '1' }, origins: { value: 'shared' }, search: { value: '' } },
  };
  const address = { follows: 0, follow() { this.follows++; }, flush() {} };
  const counters = { renders: 0, lastRenderMs: 0 };
  const run = TarnViewer.drawing(context, views, address, counters);
  const runFrames = () => frames.splice(0).forEach((callback) => callback());
  return { context, run, counters, address, frames, runFrames };
}

// A view that records its drawings in `log`, keyed by `keyOf` when given.
function recordingView(name, log, { keyOf, changes, drawn = () => true } = {}) {
  return {
    name,
    changes,
    key: keyOf,
    draw(context) {
      log.push(name);
      return drawn(context);
    },
  };
}

test('a render step draws the views in order, each skipped while its key stays', () => {
  const log = [];
  const views = [
    recordingView('flame', log, { keyOf: (context) => context.state.kind }),
    recordingView('overview', log),
    recordingView('details', log, { keyOf: (context) => `${context.state.kind}|${context.state.selected}` }),
  ];
  const { context, run, counters, address } = harness(views);
  run.render();
  assert.deepEqual(log, ['flame', 'overview', 'details']);
  // Nothing the keys name changed: only the view without a key draws.
  log.length = 0;
  run.render();
  assert.deepEqual(log, ['overview']);
  // A selected time changes the details' key alone.
  log.length = 0;
  context.state.selected = 40;
  run.render();
  assert.deepEqual(log, ['overview', 'details']);
  // The kind filter is read from its control and changes both keys.
  log.length = 0;
  context.controls.kind.value = 'compute';
  run.render();
  assert.deepEqual(log, ['flame', 'overview', 'details']);
  assert.equal(counters.renders, 4);
  assert.equal(address.follows, 4, 'the address follows every render step');
});

test('a view that drew nothing keeps no key and draws at the next step', () => {
  const log = [];
  let ready = false;
  const views = [recordingView('kernelTable', log, { keyOf: () => 'same', drawn: () => ready })];
  const { run } = harness(views);
  run.render();
  run.render();
  assert.deepEqual(log, ['kernelTable', 'kernelTable']);
  ready = true;
  run.render();
  run.render();
  run.drawView('kernelTable');
  assert.deepEqual(log, ['kernelTable', 'kernelTable', 'kernelTable'], 'once drawn, the same key skips it, by name too');
});

test('scrolling and hovering redraw only the views that name them, in order', () => {
  const log = [];
  const views = [
    recordingView('flame', log),
    recordingView('timeline', log, { changes: ['scroll'] }),
    recordingView('timeAxis', log, { changes: ['scroll'] }),
    recordingView('tileGutter', log, { changes: ['scroll', 'hover'] }),
  ];
  const { run, counters } = harness(views);
  run.drawViews('scroll');
  assert.deepEqual(log, ['timeline', 'timeAxis', 'tileGutter']);
  log.length = 0;
  run.drawViews('hover');
  assert.deepEqual(log, ['tileGutter']);
  log.length = 0;
  run.drawView('flame');
  run.drawView('no such view');
  assert.deepEqual(log, ['flame']);
  assert.equal(counters.renders, 0, 'none of these is a render step');
});

test('input marks the page dirty and the next frame renders once; a flush renders at once', () => {
  const log = [];
  const { run, counters, frames, runFrames } = harness([recordingView('overview', log)]);
  for (let i = 0; i < 20; i++) run.invalidate();
  assert.equal(counters.renders, 0);
  assert.equal(frames.length, 1, 'one frame asked for');
  runFrames();
  assert.equal(counters.renders, 1);
  runFrames();
  assert.equal(counters.renders, 1, 'a frame with nothing to do draws nothing');

  run.invalidate();
  assert.equal(run.isDirty(), true);
  run.flush();
  assert.equal(counters.renders, 2);
  runFrames();
  assert.equal(counters.renders, 2, 'the frame after a flush finds nothing to draw');
});

test('a change of tile origins resets the view and the selection', () => {
  const log = [];
  const { context, run } = harness([recordingView('timeline', log)]);
  // The alignment itself is the model's (tested in model.test.js).
  const aligned = [];
  const setAlignment = TarnModel.setAlignment;
  TarnModel.setAlignment = (target, value) => {
    aligned.push(value);
    target.aligned = value;
  };
  try {
    Object.assign(context.state, { selected: 30, view: { start: 20, end: 40 } });
    context.controls.origins.value = 'aligned';
    run.render();
    assert.deepEqual(aligned, [true]);
    assert.equal(context.state.selected, null);
    assert.deepEqual(context.state.view, { start: 0, end: 100 });
    run.render();
    assert.deepEqual(aligned, [true], 'aligned once');
  } finally {
    TarnModel.setAlignment = setAlignment;
  }
});
