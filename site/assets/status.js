// The status panel: versions once, the load figures every few seconds while the page is
// visible. A figure the server does not report stays "not reported".
'use strict';

(function () {
  const { api, formatBytes, showError } = window.Orvane;
  const panel = document.querySelector('[data-status-panel]');
  if (!panel) return;
  const error = panel.querySelector('.form-error');
  const kIntervalMs = 5000;

  function set(name, text) {
    const element = panel.querySelector(`[data-stat="${name}"]`);
    if (element) element.textContent = text;
  }

  const kFigures = {
    'queue-length': (v) => String(v),
    'running-jobs': (v) => String(v),
    'cpu-use-pct': (v) => `${v} %`,
    'mem-use-kb': (v) => formatBytes(Number(v) * 1024),
  };

  async function loadVersions() {
    try {
      const v = await api('/api/v1/version');
      set('version', v['version-str'] || (v.version || []).join('.'));
      const solvers = v.zelvik || [];
      set('solvers', solvers.length ? solvers.join(', ') : 'none found');
    } catch (e) {
      set('version', 'unknown');
      set('solvers', 'unknown');
    }
  }

  async function loadStats() {
    try {
      const stats = await api('/api/v1/stats');
      for (const [name, format] of Object.entries(kFigures)) {
        const value = stats[name];
        set(name, value === undefined || value === null ? 'not reported' : format(value));
      }
      set('updated', `Last update: ${new Date().toLocaleTimeString()}.`);
      showError(error, null);
    } catch (e) {
      showError(error, `Cannot read the server's figures: ${e.message}`);
    }
  }

  let timer = null;
  function schedule() {
    clearTimeout(timer);
    if (!document.hidden) timer = setTimeout(async () => {
      await loadStats();
      schedule();
    }, kIntervalMs);
  }
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) loadStats();
    schedule();
  });

  loadVersions();
  loadStats().then(schedule);
})();
