// Shared by every page: calls to the JSON API, value formatting, the log-in form, the log-out
// button and marking the current page in the navigation. Pages reach these through
// window.Orvane. Values from users or jobs are only ever put into the page as text.
'use strict';

(function () {
  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // What each failure status means to someone using the site; the API answers them with an
  // empty body, so the text has to come from here.
  const kStatusText = {
    400: 'The server could not read the request.',
    401: 'You are not logged in, or your account lacks the right for this.',
    403: 'The server refused the request.',
    404: 'Not found: it may have been deleted, or it is not yours.',
    405: 'This is not available on this server.',
    406: 'The server refused the values.',
    413: 'Too large for the server.',
    500: 'The server failed; its log says why.',
    503: 'The server is stopping.',
  };

  function statusText(status) {
    return kStatusText[status] || `The server answered with status ${status}.`;
  }

  async function request(path, options) {
    let response;
    try {
      response = await fetch(path, { credentials: 'same-origin', ...options });
    } catch (e) {
      throw new ApiError(0, 'The server cannot be reached.');
    }
    if (!response.ok) throw new ApiError(response.status, statusText(response.status));
    return response;
  }

  // POSTs body as JSON (state changes) or GETs when body is undefined; answers the parsed JSON
  // reply, or null for an empty one.
  async function api(path, body) {
    const options = { headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      options.method = 'POST';
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    const response = await request(path, options);
    const text = await response.text();
    return text === '' ? null : JSON.parse(text);
  }

  function escapeHtml(value) {
    return String(value ?? '').replace(/[&<>"']/g, (c) => ({
      '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
    })[c]);
  }

  function formatBytes(n) {
    if (n == null || Number.isNaN(Number(n))) return '';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let v = Number(n);
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    return i === 0 ? `${v} B` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
  }

  function formatSeconds(s) {
    if (s == null || Number.isNaN(Number(s))) return '';
    s = Number(s);
    if (s < 1) return `${(s * 1000).toFixed(s < 0.01 ? 1 : 0)} ms`;
    if (s < 60) return `${s.toFixed(s < 10 ? 2 : 1)} s`;
    const m = Math.floor(s / 60);
    if (m < 60) return `${m} min ${Math.round(s - m * 60)} s`;
    return `${Math.floor(m / 60)} h ${m % 60} min`;
  }

  // Server times come as ISO text or "YYYY-MM-DD hh:mm:ss" in UTC; shown in local time.
  function formatTime(text) {
    if (!text) return '';
    let iso = String(text);
    if (/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(iso)) iso = iso.replace(' ', 'T') + 'Z';
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return String(text);
    return d.toLocaleString(undefined, {
      year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit',
    });
  }

  // Shows or clears the message of an error element (role="alert").
  function showError(element, error) {
    if (!element) return;
    const text = error == null ? '' : (error.message || String(error));
    element.textContent = text;
    element.hidden = text === '';
  }

  // Where to go after logging in: the address the browser itself makes of the value, kept only
  // when it stays on this site's origin (the browser drops tabs and line breaks and reads "\\"
  // as "/", so no check of the text alone can tell). Answered as a whole address, because a
  // path of it alone may start with "//" again ("/.//host" becomes "//host").
  function safeNext(value) {
    if (!value) return '/';
    let target;
    try {
      target = new URL(value, location.origin);
    } catch {
      return '/';
    }
    return target.origin === location.origin ? target.href : '/';
  }

  function bindLoginForms() {
    for (const form of document.querySelectorAll('form.login-form')) {
      const error = form.querySelector('.form-error');
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        const username = form.elements.username.value.trim();
        const password = form.elements.password.value;
        if (username === '' || password === '') {
          showError(error, 'Enter your user name and password.');
          (username === '' ? form.elements.username : form.elements.password).focus();
          return;
        }
        const button = form.querySelector('button[type="submit"]');
        button.disabled = true;
        try {
          await api('/api/v1/login', { Username: username, Password: password });
          if (location.pathname === '/login.html') {
            location.assign(safeNext(new URLSearchParams(location.search).get('next')));
          } else {
            location.reload();
          }
        } catch (e) {
          showError(error, e.status === 401
            ? 'Wrong user name or password, or this account may not log in.'
            : e.message);
          form.elements.password.select();
          button.disabled = false;
        }
      });
    }
  }

  function bindLogout() {
    const button = document.getElementById('logout');
    if (!button) return;
    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        await request('/api/v1/logout');
      } catch (e) {
        // An expired session is logged out already.
      }
      location.assign('/');
    });
  }

  function markCurrentPage() {
    for (const link of document.querySelectorAll('.site-header nav a')) {
      if (link.pathname === location.pathname) link.setAttribute('aria-current', 'page');
    }
  }

  // Offers blob as a file download under name.
  function saveBlob(blob, name) {
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // Copies text to the clipboard; the clipboard API needs a secure origin, so plain-HTTP
  // servers fall back to copying the selection of the given input.
  async function copyText(text, input) {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return;
    }
    input.focus();
    input.select();
    if (!document.execCommand('copy')) throw new Error('Copying is not available here.');
  }

  // The data source of a table that the server pages, sorts and searches: /api/v1/data speaks
  // the data side of the table widget's server-side protocol. Numbers the columns in their
  // order and maps the widget's requests to the endpoint's body and the replies back; `what`
  // names the rows in error messages.
  function tableSource(request, columns, errorElement, what) {
    // Alignment comes from className; DataTables' type detection would right-align any column
    // of numbers, such as bit masks and time stamps.
    columns.forEach((c, i) => {
      c.data = i;
      c.defaultContent = '';
      c.type = 'string';
    });
    const indexOf = (name) => columns.findIndex((c) => c.name === name);
    async function ajax(dtRequest, callback) {
      const body = {
        request,
        start: dtRequest.start,
        length: dtRequest.length < 0 ? 0 : dtRequest.length,
        order: dtRequest.order.map((o) => ({ column: o.column, asc: o.dir === 'asc' })),
        columns: columns.map((c, i) => ({ data: i, name: c.name })),
      };
      const search = dtRequest.search && dtRequest.search.value;
      if (search) body.search = search;
      try {
        const reply = await api('/api/v1/data', body);
        showError(errorElement, null);
        callback({
          draw: dtRequest.draw,
          recordsTotal: reply.recordsTotal || 0,
          recordsFiltered: reply.recordsFiltered ?? reply.recordsTotal ?? 0,
          data: reply.data || [],
        });
      } catch (e) {
        showError(errorElement, `Cannot load the ${what}: ${e.message}`);
        callback({ draw: dtRequest.draw, recordsTotal: 0, recordsFiltered: 0, data: [] });
      }
    }
    return { ajax, indexOf };
  }

  window.Orvane = {
    ApiError, api, request, statusText, escapeHtml, formatBytes, formatSeconds, formatTime,
    showError, safeNext, saveBlob, copyText, tableSource,
  };

  document.addEventListener('DOMContentLoaded', () => {
    bindLoginForms();
    bindLogout();
    markCurrentPage();
  });
})();
