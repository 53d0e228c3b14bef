// The kernel table's markup: a header of sort buttons and one row per
// kernel or operation. A click on a header sorts by that column (again:
// the other way round); a click on a row, or Enter on it, focuses the flame
// graph on its kernel or operation. Every text is escaped.
'use strict';

const TarnKernelTableView = ((TarnModel, TarnKernelTable, TarnTime) => {
  const HEADINGS = {
    name: null, // "Kernel" or "Operation"
    samples: 'Samples',
    total: 'Total cycles',
    time: 'Time',
    share: 'Share',
    mean: 'Mean',
    p50: 'p50',
    p95: 'p95',
    maximum: 'Max',
  };
  // Most rows a table shows; the rest are counted in a last line.
  const ROW_LIMIT = 500;

  const escape = TarnModel.escapeHtml;
  const grouped = TarnModel.formatCount;

  // sort: { column, ascending }; by: 'kernel' or 'operation'.
  function tableHtml(rows, by, sort, clockHz) {
    const sorted = TarnKernelTable.sortRows(rows, sort.column === 'time' ? 'total' : sort.column, sort.ascending);
    const head = Object.entries(HEADINGS)
      .map(([column, text]) => {
        const label = text ?? (by === 'kernel' ? 'Kernel' : 'Operation');
        const sorting = column === sort.column ? ` aria-sort="${sort.ascending ? 'ascending' : 'descending'}"` : '';
        const arrow = column === sort.column ? (sort.ascending ? ' \u25b2' : ' \u25bc') : '';
        return `<th scope="col"${sorting}><button type="button" data-sort="${column}">${escape(label)}${arrow}</button></th>`;
      })
      .join('');
    const body = sorted
      .slice(0, ROW_LIMIT)
      .map((row) => {
        const name = row.name === '' ? (by === 'kernel' ? '(no kernel)' : '(no operation)') : row.name;
        const focus = row.name === '' ? '' : ` data-focus="${escape(TarnModel.focusData({ [by]: row.name }))}" tabindex="0"`;
        const cells = [
          grouped(row.samples),
          grouped(row.total),
          TarnTime.formatDuration(row.total, clockHz),
          `${row.share.toFixed(2)}%`,
          grouped(row.mean),
          grouped(row.p50),
          grouped(row.p95),
          grouped(row.maximum),
        ];
        return `<tr${focus}><td>${escape(name)}</td>${cells.map((c) => `<td>${escape(c)}</td>`).join('')}</tr>`;
      })
      .join('');
    const more = sorted.length > ROW_LIMIT ? `<tr><td colspan="9">${grouped(sorted.length - ROW_LIMIT)} more rows</td></tr>` : '';
    const none = sorted.length === 0 ? '<tr><td colspan="9">No samples match</td></tr>' : '';
    return `<thead><tr>${head}</tr></thead><tbody>${body}${more}${none}</tbody>`;
  }

  // The sort after a click on `column`: the same column turns round; a new
  // one starts descending for numbers and ascending for names.
  function nextSort(sort, column) {
    if (sort.column === column) return { column, ascending: !sort.ascending };
    return { column, ascending: column === 'name' };
  }

  return { tableHtml, nextSort };
})(
  typeof TarnModel !== 'undefined' ? TarnModel : require('./model.js'),
  typeof TarnKernelTable !== 'undefined' ? TarnKernelTable : require('./kernel_table.js'),
  typeof TarnTime !== 'undefined' ? TarnTime : require('./time_axis.js'),
);

if (typeof module === 'object' && module.exports) module.exports = TarnKernelTableView;
