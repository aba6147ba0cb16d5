// The submit form: uploads the file as the request body with the problem type taken from its
// name (or chosen), starts the solve in the background and opens the new job's page.
'use strict';

(function () {
  const { api, request, statusText, showError } = window.Orvane;
  const form = document.getElementById('submit-form');
  if (!form) return;
  const fileInput = document.getElementById('problem-file');
  const formatSelect = document.getElementById('problem-format');
  const compressionSelect = document.getElementById('problem-compression');
  const solveNow = document.getElementById('solve-now');
  const detected = document.getElementById('detected-type');
  const progress = document.getElementById('upload-progress');
  const error = form.querySelector('.form-error');
  const button = form.querySelector('button[type="submit"]');

  const kFormats = {
    mps: 'application/x-zelvik-mps',
    lp: 'application/x-zelvik-lp',
    json: 'application/x-zelvik-json',
    jtask: 'application/x-zelvik-jtask',
  };
  const kCompressions = { gz: 'gzip', zst: 'zstd' };

  // The problem type for a file name ("model.lp.gz" -> application/x-zelvik-lp+gzip), or null.
  function typeFromName(name) {
    const parts = name.toLowerCase().split('.');
    let compression = '';
    if (parts.length > 2 && kCompressions[parts[parts.length - 1]]) {
      compression = kCompressions[parts.pop()];
    }
    const format = parts.length > 1 ? kFormats[parts[parts.length - 1]] : undefined;
    return format ? { format, compression } : null;
  }

  // The Content-Type to send, or an error text.
  function contentType() {
    const file = fileInput.files[0];
    if (!file) return { error: 'Choose a problem file.' };
    const guess = typeFromName(file.name);
    const format = formatSelect.value || (guess && guess.format);
    if (!format) {
      return {
        error: 'The format cannot be told from the file name: choose it, or name the file ' +
          '.mps, .lp, .json or .jtask (optionally followed by .gz or .zst).',
      };
    }
    const compression = compressionSelect.value === 'auto'
      ? (guess ? guess.compression : '') : compressionSelect.value;
    return { type: compression ? `${format}+${compression}` : format };
  }

  function describe() {
    const { type, error: problem } = contentType();
    detected.textContent = type ? `It will be sent as ${type}.` : '';
    if (fileInput.files[0]) showError(error, problem || null);
  }
  for (const element of [fileInput, formatSelect, compressionSelect]) {
    element.addEventListener('change', describe);
  }

  // XMLHttpRequest rather than fetch: it reports upload progress for large files.
  function upload(file, type) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/v1/submit');
      xhr.setRequestHeader('Content-Type', type);
      xhr.setRequestHeader('Accept', 'text/plain');
      xhr.upload.addEventListener('progress', (e) => {
        if (e.lengthComputable) progress.value = e.loaded / e.total;
      });
      xhr.addEventListener('load', () => {
        if (xhr.status === 200) {
          resolve(xhr.responseText.trim());
        } else {
          const why = {
            401: 'Your account may not submit problems.',
            406: 'The server refused the problem type.',
            413: 'The file is larger than the server accepts.',
          }[xhr.status];
          reject(new Error(why || statusText(xhr.status)));
        }
      });
      xhr.addEventListener('error', () => reject(new Error('The upload broke off.')));
      xhr.send(file);
    });
  }

  api('/api/v1/whoami').then((me) => {
    if (me && me.Permissions && !me.Permissions.submit) {
      document.getElementById('submit-rights').hidden = false;
    }
  }).catch(() => {});

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const { type, error: problem } = contentType();
    if (problem) {
      showError(error, problem);
      fileInput.focus();
      return;
    }
    showError(error, null);
    button.disabled = true;
    progress.hidden = false;
    progress.value = 0;
    let code;
    try {
      code = await upload(fileInput.files[0], type);
    } catch (e) {
      showError(error, `The problem was not submitted: ${e.message}`);
      button.disabled = false;
      progress.hidden = true;
      return;
    }
    try {
      if (solveNow.checked) {
        await request(`/api/v1/solve-background?token=${encodeURIComponent(code)}`);
      }
      const info = await api('/api/v1/job/info', { Token: code });
      location.assign(`/job.html?id=${encodeURIComponent(info.ID)}`);
    } catch (e) {
      showError(error, `The problem was stored (job code ${code}), but: ${e.message} ` +
        'Find it under My jobs.');
      button.disabled = false;
      progress.hidden = true;
    }
  });
})();
