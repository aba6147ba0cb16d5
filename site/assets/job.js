// The job page (job.html?id=N): the job's record, its solver log followed by offset while the
// job is active, the MIP progress chart from that log, the actions on the job, and downloads of
// the solution and the problem.
'use strict';

(function () {
  const {
    api, request, ApiError, statusText, formatBytes, formatSeconds, formatTime, showError,
    saveBlob,
  } = window.Orvane;
  const facts = document.getElementById('job-facts');
  if (!facts) return;
  const { ProgressReader, drawProgress } = window.OrvaneLogChart;

  const main = document.getElementById('main');
  const error = main.querySelector('.form-error');
  const notice = main.querySelector('.notice');
  const logElement = document.getElementById('log');
  const follow = document.getElementById('log-follow');
  const buttons = Object.fromEntries(
    [...main.querySelectorAll('[data-action]')].map((b) => [b.dataset.action, b]));
  const downloadForm = document.getElementById('solution-download');
  const formatSelect = document.getElementById('solution-format');
  const compressionSelect = document.getElementById('solution-compression');
  const solutionButton = document.getElementById('download-solution');
  const problemButton = document.getElementById('download-problem');
  const downloadHint = document.getElementById('download-hint');

  const kPollMs = 1000;
  const kStateText = {
    '': 'Queued',
    Submitted: 'Uploaded, not being solved',
    Started: 'Starting',
    Running: 'Running',
    Completed: 'Completed',
    Failed: 'Failed',
  };
  const kActive = new Set(['', 'Started', 'Running']);
  const kProblemExtensions = {
    'application/x-zelvik-mps': 'mps',
    'application/x-zelvik-lp': 'lp',
    'application/x-zelvik-json': 'json',
    'application/x-zelvik-jtask': 'jtask',
  };

  const id = new URLSearchParams(location.search).get('id');
  let info = null;
  let logOffset = 0;
  const decoder = new TextDecoder();
  const progress = new ProgressReader();
  let redrawChart = null;
  let resultShown = false;

  function setField(name, text) {
    for (const element of main.querySelectorAll(`[data-field="${name}"]`)) {
      element.textContent = text;
    }
  }

  function showRow(name, text) {
    const row = facts.querySelector(`[data-row="${name}"]`);
    row.hidden = !text;
    setField(name, text || '');
  }

  function say(text) {
    notice.textContent = text;
  }

  function jobUrl(route) {
    return `/api/v1/${route}?token=${encodeURIComponent(info.Taskid)}`;
  }

  function isActive() {
    return info !== null && kActive.has(info.Status);
  }

  function showInfo() {
    document.title = `Job ${info.ID} · ${document.title.split(' · ').pop()}`;
    setField('ID', String(info.ID));
    setField('State', kStateText[info.Status] ?? info.Status);
    setField('ResCode', info.ResCode || '–');
    setField('TrmCode', info.TrmCode || '–');
    setField('Duration', info.Duration ? formatSeconds(info.Duration / 1e9) : '–');
    setField('Submittime', formatTime(info.Submittime));
    setField('Ownerid', info.Ownerid || '–');
    setField('Desc', info.Desc || '–');
    setField('Filesize', formatBytes(info.Filesize));
    setField('Taskid', info.Taskid);
    showRow('Message', info.Message);
    showRow('Version', info.ZelvikVer || info.Version || '');

    buttons.solve.hidden = info.Status !== 'Submitted';
    buttons.break.hidden = !isActive();
    buttons.stop.hidden = !isActive();
    buttons.delete.disabled = false;
  }

  async function loadInfo() {
    info = await api('/api/v1/job/info', { ID: Number(id) });
    showInfo();
  }

  function appendLog(text) {
    if (text === '') return;
    logElement.append(document.createTextNode(text));
    if (follow.checked) logElement.scrollTop = logElement.scrollHeight;
    if (progress.add(text)) showProgress();
  }

  function showProgress() {
    const section = document.getElementById('progress-section');
    if (redrawChart) {
      redrawChart();
      return;
    }
    section.hidden = false;
    redrawChart = drawProgress(document.getElementById('progress-chart'), progress);
  }

  // Reads the log from the offset reached so far; answers whether the server says the job is
  // done. Offsets count bytes, so the reply is counted before it is decoded.
  async function pollLog() {
    const response = await request(`${jobUrl('log')}&offset=${logOffset}`);
    const bytes = new Uint8Array(await response.arrayBuffer());
    logOffset += bytes.length;
    const done = response.headers.get('X-Zelvik-Job-State') === 'done';
    appendLog(decoder.decode(bytes, { stream: !done }));
    return done;
  }

  // The head of the text report (problem, status, objective ...) without fetching the whole
  // solution, which can be large.
  async function loadResult() {
    // Not through request(): a failed job answers 500 with its outcome, which is shown here.
    let response;
    try {
      response = await fetch(jobUrl('solution'), {
        credentials: 'same-origin', headers: { Accept: 'text/plain' },
      });
    } catch (e) {
      throw new ApiError(0, 'The server cannot be reached.');
    }
    if (response.status === 204) {
      downloadHint.textContent = 'There is no solution yet.';
      return;
    }
    // A problem the solver could not take, or a job that failed, has a message in place of a
    // solution.
    const code = response.headers.get('X-Zelvik-Res-Code');
    if (code && code !== 'ZVX_RES_OK') {
      const message = (await response.text()).trim();
      showRow('Message', message || code);
      downloadHint.textContent = response.ok
        ? 'There is no solution: the solver refused the problem.'
        : 'There is no solution: the job failed.';
      resultShown = true;
      return;
    }
    if (!response.ok) throw new ApiError(response.status, statusText(response.status));
    const reader = response.body.getReader();
    const head = new TextDecoder();
    let text = '';
    while (!text.includes('\n\n') && text.length < 4096) {
      const { done, value } = await reader.read();
      if (done) break;
      text += head.decode(value, { stream: true });
    }
    reader.cancel().catch(() => {});
    for (const line of text.split('\n\n')[0].split('\n')) {
      const m = /^([A-Za-z ]+):\s+(.*)$/.exec(line);
      if (!m) continue;
      const element = main.querySelector(`[data-result="${m[1]}"]`);
      if (element) element.textContent = m[2];
    }
    solutionButton.disabled = false;
    downloadHint.textContent = '';
    resultShown = true;
  }

  async function followJob() {
    try {
      await loadInfo();
      const done = await pollLog();
      // An uploaded job that nobody asked to solve has no log to wait for.
      if (isActive() || (!done && info.Status !== 'Submitted')) {
        setTimeout(followJob, kPollMs);
        return;
      }
      if (!resultShown) await loadResult();
    } catch (e) {
      if (e.status === 404) {
        showError(error, info === null
          ? `There is no job ${id}, or it is not yours.` : 'The job no longer exists.');
      } else {
        showError(error, e.message);
        setTimeout(followJob, 5 * kPollMs);
      }
    }
  }

  async function act(name, run, doneText) {
    const button = buttons[name];
    button.disabled = true;
    showError(error, null);
    try {
      await run();
      say(doneText);
    } catch (e) {
      showError(error, e.message);
    } finally {
      button.disabled = false;
    }
  }

  buttons.solve.addEventListener('click', () => act('solve', async () => {
    await request(jobUrl('solve-background'));
    await loadInfo();
    followJob();
  }, 'The job was queued for solving.'));

  buttons.break.addEventListener('click', () => act('break', async () => {
    await request(jobUrl('break'));
  }, 'The solver was asked to stop and keep the best solution so far.'));

  buttons.stop.addEventListener('click', () => act('stop', async () => {
    await api('/api/v1/job/stop', { Token: info.Taskid });
  }, 'The job was asked to stop.'));

  buttons.delete.addEventListener('click', () => {
    if (!window.confirm(`Delete job ${info.ID} with its log and solution?`)) return;
    act('delete', async () => {
      await api('/api/v1/job/delete', { Token: info.Taskid });
      location.assign('/jobs.html');
    }, 'The job was deleted.');
  });

  formatSelect.addEventListener('change', () => {
    const plain = formatSelect.value.startsWith('text/plain');
    compressionSelect.disabled = plain;
    if (plain) compressionSelect.value = '';
  });
  formatSelect.dispatchEvent(new Event('change'));

  downloadForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const [type, extension] = formatSelect.value.split('|');
    const compression = compressionSelect.value;
    const accept = compression ? `${type}+${compression}` : type;
    const suffix = { gzip: '.gz', zstd: '.zst' }[compression] || '';
    solutionButton.disabled = true;
    showError(error, null);
    try {
      const response = await request(jobUrl('solution'), { headers: { Accept: accept } });
      if (response.status === 204) throw new Error('There is no solution yet.');
      saveBlob(await response.blob(), `job-${info.ID}.${extension}${suffix}`);
    } catch (e) {
      showError(error, `Cannot download the solution: ${e.message}`);
    } finally {
      solutionButton.disabled = false;
    }
  });

  // The problem route exists only when the server allows problem downloads; a body without a
  // job code is refused (400) only by the route itself.
  async function probeProblemDownload() {
    try {
      const response = await fetch('/api/v1/job/problem', {
        method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' }, body: '{}',
      });
      problemButton.disabled = response.status !== 400;
      if (problemButton.disabled) problemButton.title = 'This server does not offer problem downloads.';
    } catch (e) {
      problemButton.disabled = true;
    }
  }

  problemButton.addEventListener('click', async () => {
    problemButton.disabled = true;
    showError(error, null);
    try {
      const response = await request('/api/v1/job/problem', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ token: info.Taskid }),
      });
      const [type, compression] = (response.headers.get('Content-Type') || '').split(';')[0].split('+');
      const extension = (kProblemExtensions[type] || 'problem') +
        ({ gzip: '.gz', zstd: '.zst' }[compression] || '');
      saveBlob(await response.blob(), `job-${info.ID}-problem.${extension}`);
    } catch (e) {
      showError(error, e.status === 404
        ? 'This server does not offer problem downloads.'
        : `Cannot download the problem: ${e.message}`);
    } finally {
      problemButton.disabled = false;
    }
  });

  if (!/^\d+$/.test(id || '')) {
    showError(error, 'No job number in the address: open a job from the jobs list.');
    return;
  }
  probeProblemDownload();
  followJob();
})();
