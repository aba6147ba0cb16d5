// The users page (administrators): creating users, the list of every user as a server-side
// table, and per user a dialog to change name, e-mail, password and rights, and a button to
// disable or enable the account.
'use strict';

(function () {
  const { api, escapeHtml, showError, tableSource } = window.Orvane;
  const form = document.getElementById('user-form');
  if (!form) return;
  const formError = form.querySelector('.form-error');
  const formNotice = form.querySelector('.notice');
  const listError = document.getElementById('user-list-error');
  const listNotice = document.getElementById('user-list-notice');
  const dialog = document.getElementById('user-edit');
  const editForm = document.getElementById('user-edit-form');
  const editError = editForm.querySelector('.form-error');

  // The "Permissions" column of the "users" request is this bit mask.
  const kBits = {
    enabled: 1, login: 2, admin: 4, submit: 8, 'use-tokens': 16, 'create-tokens': 32, 'use-api': 64,
  };
  const kShownRights = ['login', 'submit', 'use-api', 'use-tokens', 'create-tokens', 'admin'];
  function rightsOf(mask) {
    return kShownRights.filter((word) => (Number(mask) & kBits[word]) !== 0);
  }

  const text = DataTable.render.text();
  const columns = [
    { name: 'Login', title: 'User name', render: text },
    { name: 'Name', title: 'Full name', render: text },
    { name: 'Email', title: 'E-mail', render: text },
    {
      name: 'Enabled', title: 'State',
      render: (on, type) => (type === 'display' ? (on ? 'enabled' : '<span class="pending">disabled</span>') : on),
    },
    {
      name: 'Permissions', title: 'Rights', orderable: false,
      render: (mask, type) => (type === 'display' ? escapeHtml(rightsOf(mask).join(', ')) : mask),
    },
    {
      name: 'Login', title: '', orderable: false, className: 'dt-right nowrap',
      render: (login, type, row) => {
        if (type !== 'display') return login;
        const who = escapeHtml(login);
        const enabled = row[indexOf('Enabled')];
        return `<button type="button" class="small secondary" data-edit="${who}"
                  aria-label="Change ${who}">Change</button>
                <button type="button" class="small ${enabled ? 'danger' : ''}"
                  data-enable="${enabled ? 'false' : 'true'}" data-user="${who}"
                  aria-label="${enabled ? 'Disable' : 'Enable'} ${who}">${enabled ? 'Disable' : 'Enable'}</button>`;
      },
    },
  ];
  const { ajax: load, indexOf } = tableSource('users', columns, listError, 'users');

  const tableElement = document.getElementById('users');
  const table = new DataTable(tableElement, {
    serverSide: true,
    processing: true,
    ajax: load,
    columns,
    order: [[0, 'asc']],
    pageLength: 25,
    lengthMenu: [10, 25, 50, 100],
    searchDelay: 400,
    autoWidth: false,
  });

  function checkedRights(container) {
    return [...container.querySelectorAll('input[name="perm"]:checked')].map((i) => i.value);
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    showError(formError, null);
    formNotice.textContent = '';
    const userid = form.elements.userid.value.trim();
    const email = form.elements.email.value.trim();
    const password = form.elements.password.value;
    const missing = [[userid, 'userid'], [email, 'email'], [password, 'password']]
      .find(([value]) => value === '');
    if (missing) {
      showError(formError, 'User name, e-mail address and password are needed.');
      form.elements[missing[1]].focus();
      return;
    }
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    try {
      await api('/api/v1/user/create', {
        Userid: userid,
        Name: form.elements.name.value.trim(),
        Email: email,
        Password: password,
        Permissions: checkedRights(form),
      });
      formNotice.textContent = `User ${userid} was created.`;
      form.reset();
      table.ajax.reload(null, false);
    } catch (e) {
      showError(formError, e.status === 406
        ? 'The user was not created: the user name or e-mail address is taken, or a value is not valid.'
        : `The user was not created: ${e.message}`);
    } finally {
      button.disabled = false;
    }
  });

  let editing = null;

  function openEditor(login) {
    const row = table.rows({ page: 'current' }).data().toArray()
      .find((r) => r[indexOf('Login')] === login);
    if (!row) return;
    editing = login;
    dialog.querySelector('[data-edit="userid"]').textContent = login;
    editForm.elements.name.value = row[indexOf('Name')] || '';
    editForm.elements.email.value = row[indexOf('Email')] || '';
    editForm.elements.password.value = '';
    const rights = rightsOf(row[indexOf('Permissions')]);
    for (const box of editForm.querySelectorAll('input[name="perm"]')) {
      box.checked = rights.includes(box.value);
    }
    showError(editError, null);
    dialog.showModal();
  }

  editForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const rights = checkedRights(editForm);
    const body = {
      Userid: editing,
      Name: editForm.elements.name.value.trim(),
      Email: editForm.elements.email.value.trim(),
      Permissions: kShownRights.map((word) => [word, rights.includes(word)]),
    };
    if (editForm.elements.password.value !== '') body.Password = editForm.elements.password.value;
    try {
      await api('/api/v1/user/update', body);
      dialog.close();
      listNotice.textContent = `User ${editing} was changed.`;
      table.ajax.reload(null, false);
    } catch (e) {
      showError(editError, e.status === 406
        ? 'The server refused the values (the e-mail address may be taken).'
        : e.message);
    }
  });
  editForm.querySelector('[data-close]').addEventListener('click', () => dialog.close());

  tableElement.addEventListener('click', async (event) => {
    const edit = event.target.closest('button[data-edit]');
    if (edit) {
      openEditor(edit.dataset.edit);
      return;
    }
    const toggle = event.target.closest('button[data-enable]');
    if (!toggle) return;
    const login = toggle.dataset.user;
    const enable = toggle.dataset.enable === 'true';
    toggle.disabled = true;
    showError(listError, null);
    try {
      await api('/api/v1/user/update', { Userid: login, Enable: enable });
      listNotice.textContent = `User ${login} was ${enable ? 'enabled' : 'disabled'}.`;
      table.ajax.reload(null, false);
    } catch (e) {
      showError(listError, `User ${login} was not changed: ${e.message}`);
      toggle.disabled = false;
    }
  });
})();
