// The tokens page: creating a token (its secret shown once, with a copy button), and the
// caller's tokens as a server-side table with a delete button per row.
'use strict';

(function () {
  const { api, escapeHtml, formatTime, showError, copyText, tableSource } = window.Orvane;
  const form = document.getElementById('token-form');
  if (!form) return;
  const formError = form.querySelector('.form-error');
  const listError = document.getElementById('token-list-error');
  const secretBox = document.getElementById('token-secret');
  const secretValue = document.getElementById('token-secret-value');
  const copyState = document.getElementById('token-copy-state');

  // The token's right bits as stored (the mask plus one, see the "data" endpoint).
  const kRights = [[4, 'admin'], [8, 'submit'], [32, 'create-tokens'], [64, 'use-api']];
  function rightsText(mask) {
    const words = kRights.filter(([bit]) => (Number(mask) & bit) !== 0).map(([, word]) => word);
    return words.length ? words.join(', ') : 'use tokens only';
  }

  const text = DataTable.render.text();
  const columns = [
    { name: 'ID', title: 'Number', className: 'dt-left' },
    { name: 'Description', title: 'Description', render: text },
    {
      name: 'Timestamp', title: 'Created',
      render: (t, type, row) => (type === 'display'
        ? escapeHtml(formatTime(row[indexOf('CreatedAtDateStr')])) : t),
    },
    {
      name: 'Expires', title: 'Expires',
      render: (t, type, row) => {
        if (type !== 'display') return t;
        const expired = Number(t) * 1000 < Date.now();
        return escapeHtml(formatTime(row[indexOf('ExpiresDateStr')])) +
          (expired ? ' <span class="pending">(expired)</span>' : '');
      },
    },
    {
      name: 'Permissions', title: 'Rights', orderable: false,
      render: (mask, type) => (type === 'display' ? escapeHtml(rightsText(mask)) : mask),
    },
    {
      name: 'ID', title: '', orderable: false, className: 'dt-right',
      render: (serial, type) => (type === 'display'
        ? `<button type="button" class="small danger" data-delete-token="${escapeHtml(serial)}"
             aria-label="Delete token ${escapeHtml(serial)}">Delete</button>` : serial),
    },
    { name: 'CreatedAtDateStr', visible: false },
    { name: 'ExpiresDateStr', visible: false },
  ];
  const { ajax: load, indexOf } = tableSource('my-access-tokens', columns, listError, 'tokens');

  const table = new DataTable(document.getElementById('tokens'), {
    serverSide: true,
    processing: true,
    ajax: load,
    columns,
    order: [[0, 'desc']],
    pageLength: 25,
    lengthMenu: [10, 25, 50, 100],
    searchDelay: 400,
    autoWidth: false,
    language: { emptyTable: 'You have no access tokens.' },
  });

  document.getElementById('tokens').addEventListener('click', async (event) => {
    const button = event.target.closest('button[data-delete-token]');
    if (!button) return;
    const serial = Number(button.dataset.deleteToken);
    if (!window.confirm(`Delete token ${serial}? Programs using it will be refused.`)) return;
    button.disabled = true;
    try {
      await api('/api/v1/token/delete', { Serial: serial });
      table.ajax.reload(null, false);
    } catch (e) {
      showError(listError, `Cannot delete the token: ${e.message}`);
      button.disabled = false;
    }
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    showError(formError, null);
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    try {
      const token = await api('/api/v1/token/create', {
        Description: form.elements.description.value.trim(),
        Expires: Number(form.elements.lifetime.value),
        Permissions: [...form.querySelectorAll('input[name="perm"]:checked')].map((i) => i.value),
      });
      secretValue.value = token.Name;
      copyState.textContent = '';
      secretBox.hidden = false;
      secretBox.focus();
      form.reset();
      table.ajax.reload();
    } catch (e) {
      showError(formError, `The token was not created: ${e.message}`);
    } finally {
      button.disabled = false;
    }
  });

  // A token works only while its owner keeps the right to use tokens (or, for a token that
  // carries it, the right to administer); say so before someone makes a token that is refused.
  api('/api/v1/whoami').then((me) => {
    if (me && me.Permissions && !me.Permissions['use-tokens']) {
      document.getElementById('token-rights').textContent = 'Your account lacks the right to use ' +
        'tokens: the server refuses your tokens until an administrator grants it' +
        (me.Permissions.admin ? ', unless the token carries the right to administer.' : '.');
    }
  }).catch(() => {});

  document.getElementById('token-copy').addEventListener('click', async () => {
    try {
      await copyText(secretValue.value, secretValue);
      copyState.textContent = 'Copied.';
    } catch (e) {
      secretValue.select();
      copyState.textContent = 'Copying failed: select the token and copy it yourself.';
    }
  });
})();
