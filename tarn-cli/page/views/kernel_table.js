// The kernel table: one row per kernel or operation of what the filters
// select (rows from kernel_table.js, markup from kernel_table_view.js),
// sorted by the column last clicked; a click on a row, or Enter on it,
// focuses the flame graph there. Its rows and markup are tested in node,
// the table in the browser tests.
//
// The table's durations are sorted once, after the first drawing, so that
// the views appear without waiting for them; until then the table is not
// drawn.
'use strict';

TarnViewContext.addView((() => {
  let sort = { column: 'total', ascending: false };
  let ready = false;
  let timer = null;
  let inTableTask = false;

  const rowsBy = (context) => (context.elements.tableRows.value === 'operation' ? 'operation' : 'kernel');

  // Draws the table in this task, gathering the durations if need be.
  function drawNow(context) {
    inTableTask = true;
    try {
      context.actions.drawView('kernelTable');
    } finally {
      inTableTask = false;
    }
  }

  // Draws the table in a task of its own. By then the table is up to date
  // either way: drawn now, or not drawn because what it depends on is what
  // it showed already (the tile origins changed and changed back).
  function drawLater(context) {
    const { kernelTable } = context.elements;
    kernelTable.dataset.state = 'updating';
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      drawNow(context);
      kernelTable.dataset.state = 'ready';
    }, 0);
  }

  function listen(context) {
    const { kernelTable, tableRows } = context.elements;
    const { setFocus, drawView, render } = context.actions;
    kernelTable.addEventListener('click', (event) => {
      const sortButton = event.target.closest('button[data-sort]');
      if (sortButton) {
        sort = TarnKernelTableView.nextSort(sort, sortButton.dataset.sort);
        drawView('kernelTable');
        kernelTable.querySelector(`button[data-sort="${sort.column}"]`).focus();
        return;
      }
      const row = event.target.closest('tr[data-focus]');
      if (row) setFocus(JSON.parse(row.dataset.focus));
    });
    kernelTable.addEventListener('keydown', (event) => {
      const row = event.target.closest('tr[data-focus]');
      if (!row || event.key !== 'Enter') return;
      event.preventDefault();
      setFocus(JSON.parse(row.dataset.focus));
    });
    tableRows.addEventListener('change', () => render());
  }

  return {
    name: 'kernelTable',
    setUp(context) {
      sort = { column: 'total', ascending: false };
      ready = false;
      timer = null;
      listen(context);
    },
    key: (context) => `${context.filterKey()}|${rowsBy(context)}|${sort.column}|${sort.ascending}`,
    draw(context) {
      if (!ready) return false;
      const { model, elements } = context;
      // After the tile origins change, the durations of the pieces they move
      // are gathered and sorted again, which takes a while on large
      // profiles: the frame showing the new origins comes first, the table
      // in the task after it.
      if (TarnKernelTable.durationsStale(model) && !inTableTask) {
        drawLater(context);
        return false;
      }
      const by = rowsBy(context);
      // Rows and markup through their modules at every call: the comparison
      // replaces both.
      elements.kernelTable.innerHTML = TarnKernelTableView.tableHtml(TarnKernelTable.tableRows(model, context.filter(), by), by, sort, model.clockHz);
      elements.kernelTable.dataset.state = 'ready';
      return true;
    },
    afterFirstDraw(context) {
      ready = true;
      drawNow(context);
    },
  };
})());
