// The panel of every key and mouse binding: the "?" button and the "?" key
// show it, Esc, its close button and the "?" again hide it. While it is
// open, Esc only closes it (and does not reset the view). Keys typed into a
// text field or a list are left alone, as the page's other keys are. The
// panel is drawn by the page's markup; this view only opens and closes it,
// and is tested in the browser tests.
'use strict';

TarnViewContext.addView((() => {
  function setUp(context) {
    const { document } = context;
    const button = document.getElementById('help');
    const panel = document.getElementById('help-panel');
    const close = document.getElementById('help-close');
    if (!button || !panel) return;
    let returnFocus = null;

    function show(open) {
      if (open === !panel.hidden) return;
      panel.hidden = !open;
      button.setAttribute('aria-expanded', String(open));
      if (open) {
        returnFocus = document.activeElement;
        panel.focus();
      } else if (returnFocus && typeof returnFocus.focus === 'function') {
        returnFocus.focus();
        returnFocus = null;
      }
    }

    button.addEventListener('click', () => show(panel.hidden));
    if (close) close.addEventListener('click', () => show(false));
    // Before the page's own keys (page_input.js), which listen on the
    // document: Esc on an open panel goes no further.
    document.defaultView.addEventListener(
      'keydown',
      (event) => {
        const target = event.target;
        const typing = target instanceof HTMLInputElement || target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement;
        if (event.key === 'Escape' && !panel.hidden) {
          show(false);
        } else if (event.key === '?' && !typing && !event.ctrlKey && !event.metaKey && !event.altKey) {
          show(panel.hidden);
        } else {
          return;
        }
        event.preventDefault();
        event.stopPropagation();
      },
      true,
    );
  }

  return {
    name: 'helpPanel',
    setUp,
    // Nothing to draw: the panel is the page's markup.
    key: () => '',
    draw: () => true,
  };
})());
