// The view in the page's address: restored from it before the first
// drawing, written back once the view settles (browsers throttle history
// updates made on every frame of a zoom). The text of the fragment is
// url_state.js's, tested in node; the round trip through a copied address
// is in the browser tests.
'use strict';

const TarnAddress = (() => {
  const SETTLE_MS = 250;

  // The address of the viewer on `context`: { restore, follow, flush }.
  function create(context) {
    const { model, state, controls } = context;
    let fragment = null;
    let timer = null;

    function write() {
      clearTimeout(timer);
      timer = null;
      const text = TarnUrlState.encode({
        view: TarnModel.clampView(state.view.start, state.view.end, model.fullEnd),
        fullEnd: model.fullEnd,
        focus: state.focus,
        search: controls.search.value,
        kind: state.kind,
        rowHeight: state.rowHeight,
        aligned: model.aligned,
      });
      if (text === fragment) return;
      fragment = text;
      history.replaceState(null, '', text === '' ? location.pathname + location.search : `#${text}`);
    }

    // Restores the view the address names into the controls and the state.
    function restore() {
      const saved = TarnUrlState.decode(location.hash);
      if (saved.aligned) {
        controls.origins.value = 'aligned';
        TarnModel.setAlignment(model, true);
      }
      if (saved.kind) controls.kind.value = saved.kind;
      if (saved.rowHeight) controls.rowHeight.value = String(saved.rowHeight);
      if (saved.search !== undefined) {
        controls.search.value = saved.search;
        state.search = saved.search.trim().toLowerCase();
      }
      if (saved.focus) state.focus = saved.focus;
      const view = TarnModel.clampView(0, model.fullEnd, model.fullEnd);
      if (saved.view) Object.assign(view, TarnModel.clampView(saved.view.start, saved.view.end, model.fullEnd));
      state.view.start = Math.round(view.start);
      state.view.end = Math.round(view.end);
    }

    // Writes the address once the view has stayed for a while.
    function follow() {
      clearTimeout(timer);
      timer = setTimeout(write, SETTLE_MS);
    }

    // Writes a pending change now.
    function flush() {
      if (timer !== null) write();
    }

    return { restore, follow, flush };
  }

  return { create };
})();
