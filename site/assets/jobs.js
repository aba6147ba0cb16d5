// The jobs table (My jobs, and All jobs for administrators): a server-side DataTables table
// fed by the "data" endpoint. While a shown job has not finished, the table reloads itself.
'use strict';

(function () {
  const { escapeHtml, formatBytes, formatSeconds, formatTime, tableSource } = window.Orvane;
  const tableElement = document.getElementById('jobs');
  if (!tableElement) return;
  const request = tableElement.dataset.request;
  const error = document.querySelector('main .form-error');
  const kRefreshMs = 3000;

  // Every cell is escaped: descriptions, user names and messages come from users and jobs.
  const text = DataTable.render.text();

  const columns = [
    {
      name: 'ID', title: 'Job', className: 'dt-left',
      render: (id, type) => (type === 'display'
        ? `<a href="/job.html?id=${encodeURIComponent(id)}">${escapeHtml(id)}</a>` : id),
    },
    {
      name: 'SubmitTime', title: 'Submitted',
      render: (t, type) => (type === 'display' ? escapeHtml(formatTime(t)) : t),
    },
    { name: 'Username', title: 'User', render: text, visible: request === 'jobs' },
    { name: 'Description', title: 'Description', render: text },
    {
      name: 'Res', title: 'Outcome', orderable: true,
      render: (res, type, row) => {
        if (type !== 'display') return res;
        const trm = row[indexOf('Trm')];
        const msg = row[indexOf('Msg')];
        let html = res ? escapeHtml(res) : '<span class="pending">not finished</span>';
        if (trm && trm !== res) html += `<br><span class="code">${escapeHtml(trm)}</span>`;
        if (msg) html += `<br><span class="message">${escapeHtml(msg)}</span>`;
        return html;
      },
    },
    {
      name: 'Duration', title: 'Run time', className: 'dt-right',
      render: (us, type) => (type === 'display' ? escapeHtml(us ? formatSeconds(us / 1e6) : '') : us),
    },
    {
      name: 'Filesize', title: 'Size', className: 'dt-right',
      render: (n, type) => (type === 'display' ? escapeHtml(formatBytes(n)) : n),
    },
    {
      name: 'ContentType', title: 'Format',
      render: (t, type) => (type === 'display'
        ? escapeHtml(String(t ?? '').replace(/^application\/x-zelvik-/, '')) : t),
    },
    { name: 'Trm', visible: false },
    { name: 'Msg', visible: false },
  ];
  const { ajax: load, indexOf } = tableSource(request, columns, error, 'jobs');

  let refreshTimer = null;

  const table = new DataTable(tableElement, {
    serverSide: true,
    processing: true,
    ajax: load,
    columns,
    order: [[indexOf('ID'), 'desc']],
    pageLength: 25,
    lengthMenu: [10, 25, 50, 100],
    searchDelay: 400,
    autoWidth: false,
    language: {
      emptyTable: request === 'jobs' ? 'No jobs yet.'
        : 'You have no jobs yet. Submit a problem to start one.',
      search: 'Search:',
    },
  });

  table.on('draw', () => {
    clearTimeout(refreshTimer);
    const pending = table.rows({ page: 'current' }).data().toArray()
      .some((row) => !row[indexOf('Res')] && !row[indexOf('Msg')]);
    if (pending) {
      refreshTimer = setTimeout(() => {
        if (!document.hidden) table.ajax.reload(null, false);
      }, kRefreshMs);
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) table.ajax.reload(null, false);
  });
})();
