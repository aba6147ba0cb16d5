// The web site in a real browser against the real server: system Chromium driven by
// playwright-core, the built orvane binary with a fresh SQLite database, the bundled solver and
// the site as the build installs it. One administrator session walks through the pages in
// order; later steps use the jobs, tokens and users that earlier steps made.
//
// Settings come from CMake through the environment (tests/browser/CMakeLists.txt).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through CTest`);
  return value;
};
const ORVANE_BIN = env('ORVANE_BIN');
const ZELVIK_BIN_DIR = env('ZELVIK_BIN_DIR');
const SITE_DIR = env('ORVANE_SITE_DIR');
const TESTDATA = env('TESTDATA_DIR');
const SCREENSHOTS = env('SCREENSHOT_DIR');
const { chromium } = createRequire(path.join(env('ORVANE_SITE_SOURCE'), 'package.json'))(
  'playwright-core');

const ADMIN_PW = 'admin pw';
const XSS_SCRIPT = '</script><script>alert(1)</script>';
const XSS_ATTR = '" onmouseover="alert(2)" x="';
const kJobTimeout = 120_000;

// ---------------------------------------------------------------------------------------------
// The server

class Server {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-browser-'));
    this.db = path.join(this.dir, 'orvane.db');
    this.base = ['-c', '-', 'Database.Driver=sqlite', `Database.Sqlite.Path=${this.db}`,
      '-M', ZELVIK_BIN_DIR, `Paths.TaskBaseDir=${path.join(this.dir, 'tasks')}`];
  }

  async start() {
    const init = spawnSync(ORVANE_BIN, [...this.base, 'initialize', '--unsafe-admin-password',
      ADMIN_PW], { encoding: 'utf8' });
    assert.equal(init.status, 0, `initialize failed:\n${init.stdout}${init.stderr}`);
    this.output = '';
    this.process = spawn(ORVANE_BIN, [...this.base, '-p', '0', '-H', '127.0.0.1',
      '-S', path.join(this.dir, 'shutdown.key'), '--unsafe', '--enable-user-api',
      '--enable-get-problem', 'Http.EnableWebSite=true', `Http.SiteBase=${SITE_DIR}`,
      `Http.HTMLTemplate=${SITE_DIR}/_templates/*.tmpl`,
      `Http.HttpPageError=${SITE_DIR}/404.html`], { stdio: ['ignore', 'pipe', 'pipe'] });
    const port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no listening line:\n${this.output}`)),
        120_000);
      const read = (chunk) => {
        this.output += chunk;
        const m = /Listen to HTTPS? at .*:(\d+)\n/.exec(this.output);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      };
      this.process.stdout.on('data', read);
      this.process.stderr.on('data', read);
      this.process.on('exit', (code) => reject(new Error(`orvane ended (${code}):\n${this.output}`)));
    });
    this.url = `http://127.0.0.1:${port}`;
  }

  async stop() {
    if (this.process && this.process.exitCode === null) {
      const ended = new Promise((resolve) => this.process.on('exit', resolve));
      this.process.kill('SIGTERM');
      const timer = setTimeout(() => this.process.kill('SIGKILL'), 30_000);
      await ended;
      clearTimeout(timer);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // A JSON call beside the browser, with a session cookie or an access token.
  async call(route, { body, cookie, token } = {}) {
    const headers = { Accept: 'application/json' };
    if (cookie) headers.Cookie = cookie;
    if (token) headers['X-Zelvik-Access-Token'] = token;
    const init = { headers };
    if (body !== undefined) {
      init.method = 'POST';
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(this.url + route, init);
  }

  // Changes a job record the way no route can (jobs get no description over HTTP).
  setJobDescription(id, text) {
    const r = spawnSync('sqlite3', [this.db, `UPDATE jobs SET description = ${sqlText(text)} WHERE id = ${Number(id)}`],
      { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
}

function sqlText(text) {
  return `'${text.replaceAll("'", "''")}'`;
}

// ---------------------------------------------------------------------------------------------
// Test data

function optimum(file) {
  const lines = fs.readFileSync(path.join(TESTDATA, 'optima.tsv'), 'utf8').split('\n');
  const row = lines.map((l) => l.split('\t')).find((cols) => cols[0] === file);
  assert.ok(row, `${file} is not in optima.tsv`);
  return Number(row[3]);
}

function assertClose(actual, expected, what) {
  const tolerance = 1e-6 * Math.max(1, Math.abs(expected));
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected}`);
}

// Each solution format the job page offers: option, compression, the file name's extension.
const kSolutionDownloads = [
  ['text/plain|txt', '', 'txt'],
  ['application/json|json', '', 'json'],
  ['application/json|json', 'gzip', 'json.gz'],
  ['application/x-zelvik-json|json', '', 'json'],
  ['application/x-zelvik-jtask|jtask', 'gzip', 'jtask.gz'],
  ['application/x-zelvik-task|task', '', 'task'],
  ['application/x-zelvik-b|b', 'gzip', 'b.gz'],
  ['application/x-zelvik-b|b', 'zstd', 'b.zst'],
];

// The objective value in a downloaded solution, read by the file's extension. Node has no
// zstd reader, so a zstd file is only checked for its frame header and yields null.
function objectiveOf(data, extension) {
  if (extension.endsWith('.zst')) {
    assert.deepEqual([...data.subarray(0, 4)], [0x28, 0xb5, 0x2f, 0xfd], 'zstd frame');
    return null;
  }
  if (extension.endsWith('.gz')) {
    return objectiveOf(zlib.gunzipSync(data), extension.slice(0, -3));
  }
  if (extension === 'txt') {
    const m = /^Objective:\s+(\S+)/m.exec(data.toString('utf8'));
    assert.ok(m, data.toString('utf8').slice(0, 300));
    return Number(m[1]);
  }
  if (extension === 'json' || extension === 'jtask') return JSON.parse(data.toString('utf8')).objective;
  // The binary record: magic, three length-prefixed texts, three bytes, the objective.
  assert.equal(data.subarray(0, 8).toString('latin1'), 'ZVXSOL\0\x01');
  let at = 8;
  for (let i = 0; i < 3; i++) at += 4 + data.readUInt32LE(at);
  return data.readDoubleLE(at + 3);
}

// A market-split instance: hard for branch and bound, so it runs until it is stopped.
function marketSplit(rows, cols, seed) {
  let lp = 'Minimize\n obj: 0 x1\nSubject To\n';
  let s = seed >>> 0;
  for (let i = 0; i < rows; i++) {
    let sum = 0;
    let row = ` c${i}:`;
    for (let j = 0; j < cols; j++) {
      s = (Math.imul(s, 1103515245) + 12345) >>> 0;
      const a = (s >>> 16) % 100;
      sum += a;
      row += ` + ${a} x${j + 1}`;
    }
    lp += `${row} = ${Math.floor(sum / 2)}\n`;
  }
  lp += 'Binaries\n';
  for (let j = 0; j < cols; j++) lp += ` x${j + 1}\n`;
  return `${lp}End\n`;
}

// ---------------------------------------------------------------------------------------------
// The browser

const kChromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync'];

describe('web site', () => {
  const server = new Server();
  let browser;
  let context;
  let page;
  let work;
  const problems = []; // what the browser did wrong on any page: script errors, dialogs, CSP
  const jobs = {};     // job numbers by name, filled by the submit steps

  before(async () => {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-browser-files-'));
    await server.start();
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: kChromiumArgs });
    context = await newContext();
    page = await context.newPage();
  });

  after(async () => {
    await browser?.close();
    await server.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  async function newContext(options = {}) {
    const c = await browser.newContext({
      baseURL: server.url, viewport: { width: 1280, height: 900 }, ...options,
    });
    await c.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    c.on('page', watch);
    return c;
  }

  // Any alert is an injected script running; confirmations are the site's own and accepted.
  function watch(p) {
    p.on('pageerror', (e) => problems.push(`script error on ${p.url()}: ${e.message}`));
    p.on('console', (m) => {
      if (/Content Security Policy|Refused to/.test(m.text())) problems.push(`CSP: ${m.text()}`);
    });
    p.on('dialog', async (d) => {
      if (d.type() !== 'confirm') problems.push(`${d.type()} dialog: ${d.message()}`);
      await (d.type() === 'confirm' ? d.accept() : d.dismiss());
    });
  }

  async function screenshot(name, p = page) {
    await p.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
  }

  async function text(selector, p = page) {
    return (await p.locator(selector).first().textContent()).trim();
  }

  async function cookie() {
    const cookies = await context.cookies();
    return cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  }

  async function submitFile(file, { solve = true, shot = '' } = {}) {
    await page.goto('/submit.html');
    await page.setInputFiles('#problem-file', file);
    if (!solve) await page.uncheck('#solve-now');
    if (shot) await screenshot(shot);
    await page.click('#submit-form button[type="submit"]');
    await page.waitForURL(/\/job\.html\?id=\d+$/);
    return Number(new URL(page.url()).searchParams.get('id'));
  }

  async function waitForState(state) {
    await page.waitForFunction(
      (want) => document.querySelector('[data-field="State"]')?.textContent === want, state,
      { timeout: kJobTimeout });
  }

  async function download(action) {
    const [file] = await Promise.all([page.waitForEvent('download'), action()]);
    return { name: file.suggestedFilename(), data: fs.readFileSync(await file.path()) };
  }

  async function tableRow(tableSelector, cellText) {
    const row = page.locator(`${tableSelector} tbody tr`, { hasText: cellText });
    await row.first().waitFor();
    return row.first();
  }

  it('answers unknown pages with the error page and shows the log-in form to visitors', async () => {
    const missing = await page.goto('/no-such-page.html');
    assert.equal(missing.status(), 404);
    assert.equal(await text('h1'), 'Page not found');

    for (const route of ['/', '/jobs.html', '/tokens.html']) {
      const r = await page.goto(route);
      assert.equal(r.status(), 200, route);
      await page.locator('form.login-form').waitFor();
      assert.equal(await page.locator('#logout').count(), 0, route);
    }
    await page.goto('/login.html');
    await screenshot('login');
  });

  it('refuses a wrong password and logs the administrator in', async () => {
    await page.goto('/login.html?next=/status.html');
    await page.fill('#login-username', 'admin');
    await page.fill('#login-password', 'wrong');
    await page.press('#login-password', 'Enter');
    await page.locator('form.login-form .form-error:not([hidden])').waitFor();
    assert.match(await text('.form-error'), /Wrong user name or password/);

    await page.fill('#login-password', ADMIN_PW);
    await page.click('form.login-form button[type="submit"]');
    await page.waitForURL('**/status.html');
    assert.equal(await text('.site-header .who'), 'admin');
    for (const link of ['My jobs', 'All jobs', 'Submit', 'Tokens', 'Users', 'Status']) {
      assert.equal(await page.locator('.site-header nav a', { hasText: link }).count(), 1, link);
    }
    assert.equal(await page.getAttribute('.site-header nav a[href="/status.html"]',
      'aria-current'), 'page');
  });

  it('stays on the site after logging in, whatever "next" says', async () => {
    // What the log-in page goes to for each value, as this browser's own address parser reads
    // it: '/' where the value would leave the origin.
    const foreign = 'http://127.0.0.2:9';
    const cases = [
      ['/status.html', '/status.html'],
      ['/jobs.html?x=1#top', '/jobs.html?x=1#top'],
      ['status.html', '/status.html'],
      ['', '/'],
      ['//127.0.0.2:9/slashes', '/'],
      ['/\t/127.0.0.2:9/tab', '/'],
      ['/\r/127.0.0.2:9/cr', '/'],
      ['/\n/127.0.0.2:9/lf', '/'],
      ['/\r\n/127.0.0.2:9/crlf', '/'],
      ['\t//127.0.0.2:9/leading-tab', '/'],
      [' //127.0.0.2:9/leading-blank', '/'],
      ['\u0000//127.0.0.2:9/leading-nul', '/'],
      ['/\\127.0.0.2:9/backslash', '/'],
      ['\\\\127.0.0.2:9/backslashes', '/'],
      ['/\t\\127.0.0.2:9/tab-backslash', '/'],
      [`${foreign}/absolute`, '/'],
      ['https:127.0.0.2:9/other-scheme', '/'],
      ['HTTP://127.0.0.2:9/upper', '/'],
      ['javascript:alert(1)', '/'],
      ['java\tscript:alert(1)', '/'],
      ['data:text/html,<script>alert(1)</script>', '/'],
      ['//user@127.0.0.2:9/userinfo', '/'],
      // Stays on the site: a path whose normalised form starts with "//" again.
      ['/.//127.0.0.2:9/dot', '//127.0.0.2:9/dot'],
    ];
    await page.goto('/login.html');
    const got = await page.evaluate((values) => values.map((v) => window.Orvane.safeNext(v)),
      cases.map(([value]) => value));
    const wrong = [];
    cases.forEach(([value, want], i) => {
      const target = new URL(got[i], server.url);
      const path = got[i] === '/' ? '/' : target.pathname + target.search + target.hash;
      if (target.origin !== server.url || path !== want) {
        wrong.push(`${JSON.stringify(value)}: ${got[i]}`);
      }
    });
    assert.deepEqual(wrong, []);

    // The case end to end: a tab that the browser drops between two slashes.
    const visitor = await newContext();
    const p = await visitor.newPage();
    await p.goto('/login.html?next=/%09/127.0.0.2:9/tab');
    await p.fill('#login-username', 'admin');
    await p.fill('#login-password', ADMIN_PW);
    await p.click('form.login-form button[type="submit"]');
    await p.waitForURL(`${server.url}/`);
    await p.locator('#logout').waitFor();
    await visitor.close();
  });

  it('shows versions and load figures on the status panel', async () => {
    await page.goto('/');
    await page.waitForFunction(() => !/…/.test(document.querySelector('[data-stat="mem-use-kb"]').textContent));
    assert.match(await text('[data-stat="version"]'), /^\d+\.\d+\.\d+/);
    assert.match(await text('[data-stat="solvers"]'), /\d+\.\d+\.\d+/);
    for (const figure of ['queue-length', 'running-jobs']) {
      assert.match(await text(`[data-stat="${figure}"]`), /^(\d+|not reported)$/, figure);
    }
    assert.match(await text('[data-stat="cpu-use-pct"]'), /^(\d+(\.\d+)? %|not reported)$/);
    await screenshot('index');
    await page.goto('/status.html');
    await page.waitForFunction(() => !/…/.test(document.querySelector('[data-stat="version"]').textContent));
    await screenshot('status');
  });

  it('lets the administrator grant itself the right to submit', async () => {
    await page.goto('/submit.html');
    await page.locator('#submit-rights:not([hidden])').waitFor();
    await page.click('#submit-rights a[href="/users.html"]');
    await page.waitForURL('**/users.html');
    const row = await tableRow('#users', 'admin');
    await row.getByRole('button', { name: 'Change admin' }).click();
    await page.locator('#user-edit').waitFor();
    await page.check('#user-edit input[value="submit"]');
    await page.check('#user-edit input[value="use-api"]');
    await page.check('#user-edit input[value="use-tokens"]');
    await page.check('#user-edit input[value="create-tokens"]');
    await page.click('#user-edit button[type="submit"]');
    await page.locator('#user-edit').waitFor({ state: 'hidden' });
    await page.locator('#user-list-notice', { hasText: 'User admin was changed.' }).waitFor();
    const me = await (await server.call('/api/v1/whoami', { cookie: await cookie() })).json();
    for (const right of ['submit', 'use-api', 'use-tokens', 'create-tokens', 'admin']) {
      assert.equal(me.Permissions[right], true, right);
    }
    await page.goto('/submit.html');
    await page.waitForLoadState('networkidle');
    assert.ok(await page.locator('#submit-rights').isHidden());
  });

  for (const [name, file] of [['lp', 'netlib/afiro.mps'], ['mip', 'miplib/p0033.mps']]) {
    it(`solves ${file} submitted through the form and offers its solution`, async () => {
      const id = await submitFile(path.join(TESTDATA, file), { shot: name === 'lp' ? 'submit' : '' });
      jobs[name] = id;
      await waitForState('Completed');
      assert.equal(await text('[data-field="ResCode"]'), 'ZVX_RES_OK');
      await page.locator('#download-solution:not([disabled])').waitFor();
      assertClose(Number(await text('[data-result="Objective"]')), optimum(file), 'shown objective');
      assert.equal(await text('[data-result="Status"]'), 'OPTIMAL');
      await page.waitForFunction(() => document.getElementById('log').textContent.length > 0);
      const log = await page.textContent('#log');
      assert.match(log, name === 'mip' ? /Search completed - best objective/ : /Optimal/);

      for (const [format, compression, extension] of kSolutionDownloads) {
        await page.selectOption('#solution-format', format);
        // The text report comes uncompressed only.
        if (await page.isEnabled('#solution-compression')) {
          await page.selectOption('#solution-compression', compression);
        } else {
          assert.equal(compression, '', format);
        }
        const solution = await download(() => page.click('#download-solution'));
        assert.equal(solution.name, `job-${id}.${extension}`);
        const objective = objectiveOf(solution.data, extension);
        if (objective !== null) assertClose(objective, optimum(file), extension);
      }

      await page.locator('#download-problem:not([disabled])').waitFor();
      const problem = await download(() => page.click('#download-problem'));
      assert.equal(problem.name, `job-${id}-problem.mps`);
      assert.ok(problem.data.equals(fs.readFileSync(path.join(TESTDATA, file))));

      if (name === 'mip') {
        await page.locator('#progress-section:not([hidden]) canvas').waitFor();
        await screenshot('job-mip');
      }
    });
  }

  it('lists the finished jobs in the jobs table with links to their pages', async () => {
    await page.goto('/jobs.html');
    for (const id of [jobs.lp, jobs.mip]) {
      const row = page.locator('#jobs tbody tr', { has: page.locator(`a[href="/job.html?id=${id}"]`) });
      await row.waitFor();
      assert.match(await row.textContent(), /ZVX_RES_OK/);
    }
    // The search box filters on the server: both jobs so far are MPS files.
    await page.fill('.dt-search input', 'zelvik-lp');
    await page.locator('#jobs tbody td.dt-empty').waitFor();
    await page.fill('.dt-search input', 'zelvik-mps');
    await page.locator('#jobs tbody tr', { hasText: 'mps' }).nth(1).waitFor();
    await screenshot('jobs');
    await page.goto('/all-jobs.html');
    await page.locator(`#jobs a[href="/job.html?id=${jobs.mip}"]`).waitFor();
    assert.equal(await page.locator('#jobs thead th', { hasText: 'User' }).count(), 1);
  });

  it('solves an uploaded job when asked on its page', async () => {
    const file = 'own/own_lp.lp';
    await submitFile(path.join(TESTDATA, file), { solve: false });
    await waitForState('Uploaded, not being solved');
    await page.click('[data-action="solve"]');
    await waitForState('Completed');
    await page.locator('#download-solution:not([disabled])').waitFor();
    assertClose(Number(await text('[data-result="Objective"]')), optimum(file), 'objective');
    assert.ok(await page.locator('[data-action="solve"]').isHidden());
  });

  it('follows the log of a running job and breaks it', async () => {
    const file = path.join(work, 'market-split.lp');
    fs.writeFileSync(file, marketSplit(6, 50, 7));
    const id = await submitFile(file);
    await waitForState('Running');
    await page.locator('[data-action="break"]:not([hidden])').waitFor();
    // The log grows while the page shows it.
    await page.waitForFunction(() => document.getElementById('log').textContent.length > 0,
      null, { timeout: kJobTimeout });
    await page.click('[data-action="break"]');
    await waitForState('Completed');
    assert.equal(await text('[data-field="TrmCode"]'), 'ZVX_RES_TRM_STOPPED');
    assert.ok(await page.locator('[data-action="break"]').isHidden());
    jobs.stopped = id;
  });

  it('says why a problem is refused', async () => {
    // A file whose type the form cannot tell is not sent at all.
    const unknown = path.join(work, 'model.txt');
    fs.writeFileSync(unknown, 'Minimize\n obj: x\nEnd\n');
    await page.goto('/submit.html');
    await page.setInputFiles('#problem-file', unknown);
    await page.click('#submit-form button[type="submit"]');
    assert.match(await text('#submit-form .form-error'), /format cannot be told from the file name/);
    assert.ok(page.url().endsWith('/submit.html'));

    // A file the solver cannot read becomes a job whose page shows the solver's message.
    const broken = path.join(work, 'broken.lp');
    fs.writeFileSync(broken, 'Minimize\n obj: x +\nSubject To\nEnd\n');
    await submitFile(broken);
    await page.locator('[data-row="Message"]:not([hidden])').waitFor({ timeout: kJobTimeout });
    assert.equal(await text('[data-field="ResCode"]'), 'ZVX_RES_ERR_READ');
    assert.match(await text('[data-field="Message"]'), /Malformed LP data: line 3/);
    assert.ok(await page.locator('#download-solution').isDisabled());
  });

  it('deletes a job from its page', async () => {
    await page.goto(`/job.html?id=${jobs.stopped}`);
    await page.locator('[data-action="delete"]:not([disabled])').waitFor();
    await page.click('[data-action="delete"]');
    await page.waitForURL('**/jobs.html');
    const info = await server.call('/api/v1/job/info', { body: { ID: jobs.stopped }, cookie: await cookie() });
    assert.equal(info.status, 404);
    await page.goto(`/job.html?id=${jobs.stopped}`);
    await page.locator('main .form-error:not([hidden])').waitFor();
    assert.equal(await text('main .form-error'), `There is no job ${jobs.stopped}, or it is not yours.`);
  });

  it('shows names and descriptions from users and jobs as text', async () => {
    const hostile = XSS_ATTR + XSS_SCRIPT;
    // A problem name travels into the solution; a job description can only be set in the
    // database; token descriptions and user names come through the forms.
    const file = path.join(work, 'named.json');
    fs.writeFileSync(file, JSON.stringify({
      name: XSS_SCRIPT,
      sense: 'max',
      variables: [{ name: 'x', ub: 1, obj: 1 }],
    }));
    const id = await submitFile(file);
    await waitForState('Completed');
    server.setJobDescription(id, hostile);

    await page.goto('/tokens.html');
    await page.fill('#token-description', hostile);
    await page.click('#token-form button[type="submit"]');
    await page.locator('#token-secret:not([hidden])').waitFor();

    await page.goto('/users.html');
    await page.fill('#user-id', 'mallory');
    await page.fill('#user-name', hostile);
    await page.fill('#user-email', 'mallory@example.org');
    await page.fill('#user-password', 'mallory pw');
    await page.click('#user-form button[type="submit"]');
    await page.locator('#user-form .notice', { hasText: 'User mallory was created.' }).waitFor();

    const jobRow = () => page.locator('#jobs tbody tr',
      { has: page.locator(`a[href="/job.html?id=${id}"]`) });
    const places = [
      // route, the element that holds the value once the page has loaded it, the value
      [`/job.html?id=${id}`, () => page.locator('[data-field="Desc"]'), hostile],
      [`/job.html?id=${id}`, () => page.locator('[data-result="Problem"]'), XSS_SCRIPT],
      ['/jobs.html', () => jobRow().locator('td').nth(2), hostile],
      ['/all-jobs.html', () => jobRow().locator('td').nth(3), hostile],
      ['/tokens.html', () => page.locator('#tokens tbody tr').first().locator('td').nth(1), hostile],
      ['/users.html', () => page.locator('#users tbody tr', { hasText: 'mallory@example.org' })
        .locator('td').nth(1), hostile],
    ];
    for (const [route, place, want] of places) {
      await page.goto(route);
      if (route.startsWith('/job.html')) {
        await page.locator('#download-solution:not([disabled])').waitFor();
      }
      const element = place();
      await element.waitFor();
      assert.equal((await element.textContent()).trim(), want, route);
      await element.hover();
      assert.equal(await page.locator('[onmouseover]').count(), 0, route);
      assert.equal(await page.locator('main script').count(), 0, route);
    }

    await page.goto('/users.html');
    await page.getByRole('button', { name: 'Change mallory' }).click();
    assert.equal(await page.inputValue('#edit-name'), hostile);
    await page.click('#user-edit [data-close]');
    assert.deepEqual(problems, []);
  });

  it('shows a new token once, copies it, and deletes it', async () => {
    await page.goto('/tokens.html');
    await page.fill('#token-description', 'for the browser test');
    await page.selectOption('#token-lifetime', '3600');
    await page.click('#token-form button[type="submit"]');
    await page.locator('#token-secret:not([hidden])').waitFor();
    const secret = await page.inputValue('#token-secret-value');
    assert.match(secret, /^[0-9a-f]{32}$/);
    await page.click('#token-copy');
    await page.locator('#token-copy-state', { hasText: 'Copied.' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
    await screenshot('tokens');

    const me = await server.call('/api/v1/whoami', { token: secret });
    assert.equal(me.status, 200);
    assert.equal((await me.json()).Userid, 'admin');

    // The secret is shown only at creation: the list never holds it.
    await page.reload();
    const row = await tableRow('#tokens', 'for the browser test');
    assert.equal(await page.getByText(secret).count(), 0);
    await row.locator('button[data-delete-token]').click();
    await row.waitFor({ state: 'detached' });
    assert.equal((await server.call('/api/v1/whoami', { token: secret })).status, 401);
  });

  it('creates a user, who can log in until disabled', async () => {
    await page.goto('/users.html');
    await page.fill('#user-id', 'bob');
    await page.fill('#user-name', 'Bob Builder');
    await page.fill('#user-email', 'bob@example.org');
    await page.fill('#user-password', 'bob pw');
    await page.click('#user-form button[type="submit"]');
    await page.locator('#user-form .notice', { hasText: 'User bob was created.' }).waitFor();
    const row = await tableRow('#users', 'bob@example.org');
    assert.match(await row.textContent(), /enabled/);
    await screenshot('users');

    // Bob sees his own pages only.
    const bobContext = await newContext();
    const bob = await bobContext.newPage();
    await bob.goto('/');
    await bob.fill('#login-username', 'bob');
    await bob.fill('#login-password', 'bob pw');
    await bob.click('form.login-form button[type="submit"]');
    await bob.locator('#logout').waitFor();
    assert.equal(await bob.locator('.site-header nav a', { hasText: 'Users' }).count(), 0);
    assert.ok(await bob.locator('.card.admin-only').first().isHidden());
    await bob.goto('/users.html');
    assert.equal(await text('h1', bob), 'For administrators');
    await bob.goto('/jobs.html');
    await bob.locator('#jobs tbody td.dt-empty').waitFor();
    await bobContext.close();

    await row.getByRole('button', { name: 'Disable bob' }).click();
    await page.locator('#user-list-notice', { hasText: 'User bob was disabled.' }).waitFor();
    await page.locator('#users tbody tr', { hasText: 'bob@example.org' })
      .getByRole('button', { name: 'Enable bob' }).waitFor();
    const login = await server.call('/api/v1/login', { body: { Username: 'bob', Password: 'bob pw' } });
    assert.equal(login.status, 401);
  });

  it('fits a phone screen', async () => {
    const phone = await newContext({ viewport: { width: 390, height: 844 }, isMobile: true });
    await phone.addCookies(await context.cookies());
    const p = await phone.newPage();
    for (const [route, name] of [[`/job.html?id=${jobs.mip}`, 'job-phone'], ['/jobs.html', 'jobs-phone'],
      ['/submit.html', 'submit-phone']]) {
      await p.goto(route);
      await p.waitForLoadState('networkidle');
      const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${route} is ${overflow}px wider than the screen`);
      await screenshot(name, p);
    }
    await phone.close();
  });

  it('logs out', async () => {
    await page.goto('/jobs.html');
    await page.click('#logout');
    await page.locator('form.login-form').waitFor();
    assert.equal((await server.call('/api/v1/whoami', { cookie: await cookie() })).status, 401);
    assert.deepEqual(problems, []);
  });
});
