// Browser tests of the web pages: headless Chromium (Debian's /usr/bin/chromium) driven by
// playwright-core against the real velmora-server on free loopback ports, with the settings
// folder in a temporary APPDATA. Screenshots of every page go to --screenshots for people.
//
//   node run.mjs --server <path of velmora-server> [--screenshots <folder>] [--part pages|stream|viewers]
//
// --part runs one part: the pages against a server alone, the pages with a real encoder and
// destination (slower, mostly waiting on delays), or what the pages say about viewers against
// what the destination recorded (also waiting on delays), so that the parts can run side by side.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const CHROMIUM = '/usr/bin/chromium';

const { values: opts } = parseArgs({
  options: {
    server: { type: 'string' },
    screenshots: { type: 'string', default: path.resolve(here, '../../build/web-screenshots') },
    part: { type: 'string', default: 'all' },
  },
});

// Missing peers fail the suite with a message that says what to install.
function requireOrExit(ok, message) {
  if (!ok) {
    console.error(`web tests: ${message}`);
    process.exit(1);
  }
}
requireOrExit(opts.server, 'pass --server <path of velmora-server>');
requireOrExit(['all', 'pages', 'stream', 'viewers'].includes(opts.part), `--part is pages, stream or viewers, not ${opts.part}`);
// A suite of the part asked for, or skipped.
const suite = (part, name, fn) => (opts.part === 'all' || opts.part === part ? describe : describe.skip)(name, fn);
requireOrExit(fs.existsSync(opts.server), `velmora-server not found at ${opts.server}; build it first`);
requireOrExit(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: install Debian's chromium package (scripts/install-deps.sh)`);
requireOrExit(
  fs.existsSync(path.join(here, 'node_modules', 'playwright-core')),
  `playwright-core is missing in ${path.join(here, 'node_modules')}: run "npm ci" there (scripts/install-deps.sh does)`,
);
const AXE = path.join(here, 'node_modules', 'axe-core', 'axe.min.js');
requireOrExit(fs.existsSync(AXE), `axe-core is missing in ${path.join(here, 'node_modules')}: run "npm ci" there (scripts/install-deps.sh does)`);
const serverDir = path.dirname(opts.server);
requireOrExit(
  ['web/index.html', 'index.html'].some((f) => fs.existsSync(path.join(serverDir, f))),
  `no index.html in ${serverDir}/web or beside ${opts.server}: the build copies web/ there`,
);
const ffmpegPath = ['/usr/bin/ffmpeg', '/usr/local/bin/ffmpeg'].find((p) => fs.existsSync(p));
requireOrExit(ffmpegPath, 'ffmpeg is missing: install Debian\'s ffmpeg package (scripts/install-deps.sh)');
const nginxPath = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));
const rtmpModule = ['/usr/lib/nginx/modules/ngx_rtmp_module.so', '/usr/share/nginx/modules/ngx_rtmp_module.so']
  .find((p) => fs.existsSync(p));
requireOrExit(nginxPath && rtmpModule, 'nginx with its RTMP module is missing: install nginx-light and libnginx-mod-rtmp (scripts/install-deps.sh)');

const { chromium } = await import('playwright-core');

const SHOTS = opts.screenshots;
fs.mkdirSync(SHOTS, { recursive: true });

// ------------------------------------------------------------------ helpers

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitUntil(what, fn, timeoutMs = 10000, stepMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    }
    await sleep(stepMs);
  }
}

function tmpDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

const tempDirs = [];

// One velmora-server with its own APPDATA, HOME and XDG folders.
class Server {
  constructor(name) {
    this.name = name;
    this.home = tmpDir(`velmora-web-${name}-`);
    tempDirs.push(this.home);
    this.log = path.join(this.home, 'server.log');
  }

  get base() {
    return `http://127.0.0.1:${this.webPort}`;
  }

  get settingsFolder() {
    return path.join(this.home, 'Velmora');
  }

  async start({ webPort, ingestPort } = {}) {
    this.webPort = webPort || this.webPort || (await freePort());
    this.ingestPort = ingestPort || this.ingestPort || (await freePort());
    while (this.ingestPort === this.webPort) this.ingestPort = await freePort();
    const out = fs.openSync(this.log, 'a');
    this.proc = spawn(opts.server, ['--web-port', String(this.webPort), '--ingest-port', String(this.ingestPort)], {
      env: { ...process.env, APPDATA: this.home, HOME: this.home, XDG_CONFIG_HOME: this.home },
      stdio: ['ignore', out, out],
    });
    fs.closeSync(out);
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    let gone = null;
    this.exited.then((r) => { gone = r; });
    await waitUntil(`${this.name} server to answer /api/status`, async () => {
      if (gone) throw new Error(`server exited early (${JSON.stringify(gone)}): ${this.logTail()}`);
      const r = await fetch(`${this.base}/api/status`);
      return r.ok;
    }, 15000);
  }

  logTail() {
    try {
      return fs.readFileSync(this.log, 'utf8').slice(-2000);
    } catch {
      return '(no log)';
    }
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGINT');
    const done = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (!done) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }

  async get(route) {
    const r = await fetch(this.base + route, { cache: 'no-store' });
    assert.equal(r.status, 200, `GET ${route} answered ${r.status}`);
    return r.json();
  }

  async post(route, body) {
    const r = await fetch(this.base + route, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body ?? {}),
    });
    const data = await r.json();
    assert.equal(r.status, 200, `POST ${route} answered ${r.status}: ${JSON.stringify(data)}`);
    return data;
  }

  status() {
    return this.get('/api/status');
  }

  waitStatus(what, pred, timeoutMs = 10000) {
    return waitUntil(what, async () => {
      const s = await this.status();
      return pred(s) ? s : false;
    }, timeoutMs);
  }
}

let browser;

// A page that records console errors and uncaught exceptions.
async function openPage(url, { width = 1200, height = 800, setup } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height });
  page.problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => page.problems.push(`page error: ${err.message}`));
  if (setup) await setup(page);
  await page.goto(url);
  return page;
}

function assertNoProblems(page) {
  assert.deepEqual(page.problems, [], `the page reported errors:\n${page.problems.join('\n')}`);
}

// Figures are written with no-break spaces; patterns here are written with plain ones.
async function waitText(page, selector, pattern, timeoutMs = 10000) {
  await page.waitForFunction(
    ([sel, src, flags]) => {
      const el = document.querySelector(sel);
      return !!el && new RegExp(src, flags).test(el.textContent.replace(/\u00a0/g, ' '));
    },
    [selector, pattern.source, pattern.flags],
    { timeout: timeoutMs },
  ).catch(async (e) => {
    const shown = await page.evaluate((sel) => document.querySelector(sel)?.textContent, selector).catch(() => '(page gone)');
    throw new Error(`${e.message}: ${selector} shows ${JSON.stringify(shown)}, not ${pattern}`);
  });
}

// Waits until the element's colour class is `tone` ('good', 'warn' or 'bad').
async function waitTone(page, selector, tone, timeoutMs = 10000) {
  await page.waitForFunction(
    ([sel, t]) => document.querySelector(sel)?.classList.contains(t),
    [selector, tone],
    { timeout: timeoutMs },
  ).catch(async (e) => {
    throw new Error(`${e.message}: ${selector} is "${await page.textContent(selector)}" (${await page.getAttribute(selector, 'class')})`);
  });
}

async function shot(page, name, options = {}) {
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), ...options });
}

// Chromium reports a failed resource load (status 4xx/5xx or refused) as a console error;
// the tests that cause those on purpose filter them out.
const networkNoise = (line) => /Failed to load resource|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE/.test(line);

// nginx with the RTMP module on a loopback port, standing in for the streaming service. It
// runs in a process group of its own so that kill() takes its worker down with it, as a crash
// of the destination would.
class Nginx {
  // `record`: nginx writes every message it gets to rec/<stream key>.flv (see recording()).
  constructor(port, { record = false } = {}) {
    this.port = port;
    this.dir = tmpDir('velmora-web-nginx-');
    tempDirs.push(this.dir);
    fs.mkdirSync(path.join(this.dir, 'logs'));
    const recording = record
      ? ` record all; record_path ${path.join(this.dir, 'rec')}; record_unique off;`
      : '';
    if (record) fs.mkdirSync(path.join(this.dir, 'rec'));
    this.conf = path.join(this.dir, 'nginx.conf');
    fs.writeFileSync(this.conf, [
      `load_module ${rtmpModule};`,
      process.getuid && process.getuid() === 0 ? 'user root;' : '',
      'worker_processes 1;',
      'daemon off;',
      `pid ${path.join(this.dir, 'nginx.pid')};`,
      `error_log ${path.join(this.dir, 'logs', 'error.log')} info;`,
      'events { worker_connections 256; }',
      `rtmp { server { listen 127.0.0.1:${port}; chunk_size 4096; application app { live on;${recording} } } }`,
      '',
    ].join('\n'));
  }

  // The file nginx records a stream published under `key` to.
  recording(key) {
    return path.join(this.dir, 'rec', `${key}.flv`);
  }

  async start() {
    this.proc = spawn(nginxPath, ['-p', this.dir, '-e', path.join(this.dir, 'logs', 'error.log'), '-c', this.conf], {
      stdio: 'ignore',
      detached: true,
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    await waitUntil(`nginx to listen on ${this.port}`, () => new Promise((resolve) => {
      const sock = net.connect(this.port, '127.0.0.1');
      sock.on('connect', () => { sock.destroy(); resolve(true); });
      sock.on('error', () => resolve(false));
    }), 10000);
  }

  async kill() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    try {
      process.kill(-this.proc.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
    await this.exited;
  }
}

function startEncoder(ingestPort) {
  return spawn(ffmpegPath, [
    '-hide_banner', '-loglevel', 'error', '-re',
    '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '30', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-b:a', '64k',
    '-f', 'flv', `rtmp://127.0.0.1:${ingestPort}/live/streamkey`,
  ], { stdio: 'ignore' });
}

// axe-core from node_modules, injected into the page: no violation of any impact (a page without
// landmarks is "moderate", and still a page a screen reader user cannot find their way around).
async function assertAccessible(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .map((v) => `${v.id} (${v.impact}): ${v.help}\n    ${v.nodes.slice(0, 4).map((n) => `${n.target.join(' ')}: ${n.failureSummary}`).join('\n    ')}`);
  });
  assert.deepEqual(violations, [], `axe found violations on ${what}:\n${violations.join('\n')}`);
}

// Records what the page's live regions say: one entry per change of a region's text (or its
// appearing), which is what a screen reader announces.
async function watchAnnouncements(page) {
  await page.evaluate(() => {
    window.__said = [];
    const last = new Map();
    const regions = () => document.querySelectorAll('[role="status"], [role="alert"], [aria-live]');
    const look = () => {
      for (const el of regions()) {
        const text = el.hidden || el.closest('[hidden]') ? '' : el.textContent.trim();
        if (last.get(el) !== text) {
          if (last.has(el) && text) window.__said.push(`${el.id || el.className}: ${text}`);
          last.set(el, text);
        }
      }
    };
    look();
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

const announcements = (page) => page.evaluate(() => window.__said.slice());

const headline = (page) => page.evaluate(() => {
  const badge = document.querySelector('#badge-text');
  if (badge) return badge.textContent;
  return `${document.querySelector('#mode').dataset.mode}|${document.querySelector('#mode-hint').textContent}`;
});

// The pages' state word: data-mode of the pill, or of the overlay badge.
async function waitState(page, kind, timeoutMs = 10000) {
  await page.waitForFunction(
    (k) => (document.querySelector('#mode') || document.querySelector('#badge'))?.dataset.mode === k,
    kind,
    { timeout: timeoutMs },
  );
}

const textOf = async (page, selector) => (await page.textContent(selector)).replace(/\u00a0/g, ' ').trim();
const numberOf = async (page, selector) => Number((await page.textContent(selector)).replace(/[^\d]/g, ''));

// Words that are alarms for the streamer, not news for viewers.
const ALARM_WORDS = /not reaching|disconnect|offline|unknown|stopped|starts in|building|reconnect|error|connecting|connection|waiting/i;

// Records every text the overlay badge shows (an empty string while it is hidden).
async function recordBadge(page) {
  await page.evaluate(() => {
    window.__badge = [];
    const badge = document.querySelector('#badge');
    const look = () => {
      const t = badge.hidden ? '' : document.querySelector('#badge-text').textContent.replace(/\u00a0/g, ' ');
      if (window.__badge.at(-1) !== t) window.__badge.push(t);
    };
    look();
    new MutationObserver(look).observe(badge, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

async function assertBadgeForViewers(page) {
  const shown = await page.evaluate(() => window.__badge.slice());
  assert.deepEqual(shown.filter((t) => ALARM_WORDS.test(t)), [], `viewers were shown an alarm: ${JSON.stringify(shown)}`);
  return shown;
}

// Records each change of the state pill and of the sentence under it, with the time.
async function recordStates(page) {
  await page.evaluate(() => {
    window.__states = [];
    const pill = document.querySelector('#mode');
    const hint = document.querySelector('#mode-hint');
    const look = () => {
      const entry = [Date.now(), pill.dataset.mode, hint.textContent.replace(/\u00a0/g, ' ')];
      const last = window.__states.at(-1);
      if (!last || last[1] !== entry[1] || last[2] !== entry[2]) window.__states.push(entry);
    };
    look();
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

const statesOf = (page) => page.evaluate(() => window.__states.slice());

// Where the Skip button sits: it must not move between states.
const skipPlace = (page) => page.evaluate(() => {
  const r = document.querySelector('#skip-live').getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.top) };
});

// Figures whose number and unit could be split across two lines (a plain space between them).
const breakableFigures = (page) => page.evaluate(() => [
  ...document.querySelectorAll('.delay-figures dd, .dock-figures dd, #skip-live, #build-text, #mode-hint, #h-bytes, #h-uptime, #delay-msg, .preset'),
].map((el) => el.textContent).filter((t) => /\d (s|min|h|d|B|KB|MB|GB)\b/.test(t)));

// The delay controls' switched-off state, as the page shows it.
const delayControls = (page) => page.evaluate(() => ({
  apply: document.querySelector('#delay-apply').getAttribute('aria-disabled'),
  presets: [...document.querySelectorAll('#presets button')].map((b) => b.getAttribute('aria-disabled')),
  skip: document.querySelector('#skip-live').getAttribute('aria-disabled'),
  inputReadOnly: document.querySelector('#delay-input').readOnly,
  input: document.querySelector('#delay-input').getAttribute('aria-disabled'),
  focus: document.activeElement?.dataset.ms || document.activeElement?.id || '',
}));

// Counts the page's answered status requests in `page.polls`.
function countPolls(page) {
  page.polls = 0;
  page.on('response', (r) => { if (r.url().endsWith('/api/status')) page.polls += 1; });
}

// Mocks the status route: the server's own report with `patch()` laid over it.
function statusPatch(patch) {
  return (p) => p.route('**/api/status', async (route) => {
    let real;
    try {
      real = await (await route.fetch()).json();
    } catch {
      // The server is away: the page sees the failed connection it would see without the mock.
      await route.abort('connectionrefused').catch(() => {});
      return;
    }
    // The page may have gone away meanwhile (a failed test's clean-up).
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...real, ...patch() }) }).catch(() => {});
  });
}

// Mocks the status route as if an encoder were on air and forwarded at the delay the server holds:
// what the delay controls ask can be seen without an encoder.
function onAir(p) {
  return p.route('**/api/status', async (route) => {
    let real;
    try {
      real = await (await route.fetch()).json();
    } catch {
      await route.abort('connectionrefused').catch(() => {});
      return;
    }
    const mode = real.target_delay_ms > 0 ? 'delayed' : 'live';
    await route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({
        ...real,
        is_connected: true,
        is_running: true,
        is_forwarding: true,
        destination_connected: true,
        mode,
        overlay_mode: mode,
        // In force at once: without an encoder the server's buffer never switches a build.
        is_building: false,
        build_remaining_ms: 0,
        current_delay_ms: real.target_delay_ms,
      }),
    }).catch(() => {});
  });
}

// Tabs through the page and returns which of its visible controls never got the focus.
async function unreachableByTab(page) {
  const controls = await page.evaluate(() => {
    const key = (el) => el.id || (el.dataset.ms ? `preset-${el.dataset.ms}` : el.textContent.trim());
    document.activeElement?.blur();
    return [...document.querySelectorAll('button, input, select, a[href]')]
      .filter((el) => !el.disabled && el.getClientRects().length && getComputedStyle(el).visibility !== 'hidden')
      .map(key);
  });
  const seen = new Set();
  for (let i = 0; i < controls.length + 5; i += 1) {
    await page.keyboard.press('Tab');
    seen.add(await page.evaluate(() => {
      const el = document.activeElement;
      return el ? el.id || (el.dataset.ms ? `preset-${el.dataset.ms}` : el.textContent.trim()) : '';
    }));
  }
  return controls.filter((c) => !seen.has(c));
}

// ------------------------------------------------------------------ suite

const profile = tmpDir('velmora-web-chromium-');
tempDirs.push(profile);

before(async () => {
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});


suite('pages', 'control page', () => {
  const server = new Server('control');
  before(() => server.start());
  after(() => server.stop());

  test('loads without console errors, one h1, fits 1200x800 and 800x600; nothing can be commanded before the first status; the pill keeps its size', async () => {
    // The first status reply is held back, so the page is seen as it is before it knows anything.
    let release;
    const held = new Promise((r) => { release = r; });
    let passed;
    const firstPassed = new Promise((r) => { passed = r; });
    const page = await openPage(server.base + '/', {
      setup: (p) => p.route('**/api/status', async (route) => {
        await held;
        await route.continue();
        passed();
      }),
    });
    await waitText(page, '#mode .mode-label', /Connecting/);
    const before = await page.evaluate(() => {
      const pill = document.querySelector('#mode');
      return {
        start: document.querySelector('#start-btn').getAttribute('aria-disabled'),
        stop: document.querySelector('#stop-btn').getAttribute('aria-disabled'),
        skip: document.querySelector('#skip-live').getAttribute('aria-disabled'),
        position: document.querySelector('#overlay-position').value,
        size: document.querySelector('#overlay-size').value,
        preview: document.querySelector('#preview-badge').className,
        fontSize: getComputedStyle(pill).fontSize,
        height: pill.getBoundingClientRect().height,
      };
    });
    assert.equal(before.start, 'true', 'Start is enabled before the state is known');
    assert.equal(before.stop, 'true', 'Stop is enabled before the state is known');
    assert.equal(before.skip, 'true');
    assert.match(before.preview, new RegExp(`pos-${before.position}\\b`), 'the position select and the preview differ');
    assert.match(before.preview, new RegExp(`size-${before.size}\\b`), 'the size select and the preview differ');
    release();
    await firstPassed;
    await page.unroute('**/api/status');

    await waitState(page, 'disconnected');
    assert.equal((await page.locator('#mode .mode-label').textContent()).trim(), 'Disconnected');
    await waitText(page, '#mode-hint', /Next stream starts live\./);
    await waitText(page, '#key-masked', /none/);
    await waitText(page, '#server-effective', /^rtmp:\/\/.+\/app$/);
    await sleep(2200);
    const after = await page.evaluate(() => {
      const pill = document.querySelector('#mode');
      return { fontSize: getComputedStyle(pill).fontSize, height: pill.getBoundingClientRect().height, cls: pill.className };
    });
    assert.equal(after.fontSize, before.fontSize, `the pill changed size (${after.cls})`);
    assert.equal(after.height, before.height, `the pill changed height (${after.cls})`);
    assert.equal(await page.locator('h1').count(), 1);
    assert.equal(await page.locator('#offline-banner').isVisible(), false);
    assert.equal(await page.title(), 'Velmora');
    assert.equal(await page.getAttribute('#start-btn', 'aria-disabled'), 'true');
    assert.equal(await page.getAttribute('#stop-btn', 'aria-disabled'), 'false');
    await shot(page, 'control-1200x800');

    await page.setViewportSize({ width: 800, height: 600 });
    await sleep(200);
    const layout = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      return {
        scrollWidth: document.documentElement.scrollWidth,
        skipBottom: box('skip-live').bottom,
        applyBottom: box('delay-apply').bottom,
        presetsBottom: box('presets').bottom,
      };
    });
    assert.ok(layout.scrollWidth <= 800, `horizontal overflow at 800 px: ${layout.scrollWidth}`);
    for (const [what, bottom] of Object.entries(layout)) {
      if (what !== 'scrollWidth') assert.ok(bottom <= 600, `${what} is below the fold at 800x600 (${bottom})`);
    }
    await shot(page, 'control-800x600');
    await shot(page, 'control-800x600-full', { fullPage: true });
    assertNoProblems(page);
    await page.close();
  });

  test('the delay input takes seconds and minutes, shows what the server holds, and refuses more than the maximum', async () => {
    const page = await openPage(server.base + '/');
    await waitState(page, 'disconnected');
    const sent = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/set_delay')) sent.push(r.postData()); });
    const cases = [
      ['90', 90000, '1 min 30 s'],
      ['1:30', 90000, '1 min 30 s'],
      ['2m', 120000, '2 min'],
      ['1m30s', 90000, '1 min 30 s'],
      ['0.25', 250, '0.25 s'],
      ['12.5', 12500, '12.5 s'],
      ['1 h', 3600000, '1 h'],
      ['4', 4000, '4 s'],
    ];
    for (const [typed, ms, shown] of cases) {
      await page.fill('#delay-input', typed);
      await page.press('#delay-input', 'Enter');
      await server.waitStatus(`target ${ms} ms after "${typed}"`, (s) => s.target_delay_ms === ms);
      await waitText(page, '#target-delay', new RegExp(`^${shown}$`));
      await waitText(page, '#delay-msg', new RegExp(`Delay set to ${shown}\\.`));
      await page.locator('#presets button').first().focus();
      await page.waitForFunction((t) => document.querySelector('#delay-input').value === t, shown);
    }
    // Number and unit stay on one line: the figures use no-break spaces, the box plain ones.
    await page.fill('#delay-input', '1m30s');
    await page.press('#delay-input', 'Enter');
    await waitText(page, '#target-delay', /^1 min 30 s$/);
    assert.equal(await page.textContent('#target-delay'), '1\u00a0min\u00a030\u00a0s');
    assert.deepEqual(await breakableFigures(page), []);

    // A server value the page would round must read back as it is.
    await server.post('/api/set_delay', { delay_ms: 2999 });
    await waitText(page, '#target-delay', /^2\.999 s$/);
    await waitText(page, '#mode-hint', /Next stream starts 2\.999 s delayed\./);

    // Above the API's maximum, and not a delay: the page says why and sends nothing.
    const before = sent.length;
    for (const [typed, why] of [['3601', /maximum delay is 1 h \(3600 s\)/], ['1:00:01', /maximum/], ['soon', /Enter a delay such as 90, 1:30, 2m or 1m30s/]]) {
      await page.fill('#delay-input', typed);
      await page.click('#delay-apply');
      await waitText(page, '#delay-msg', why);
      assert.equal(await page.getAttribute('#delay-input', 'aria-invalid'), 'true');
    }
    await sleep(300);
    assert.equal(sent.length, before, 'a refused delay was sent');
    assert.equal((await server.status()).target_delay_ms, 2999);

    await page.click('#presets button[data-ms="30000"]');
    await server.waitStatus('target 30000 ms', (s) => s.target_delay_ms === 30000);
    await page.waitForFunction(() => document.querySelector('#presets button[data-ms="30000"]').getAttribute('aria-pressed') === 'true');
    assertNoProblems(page);
    await page.close();
  });

  test('a failed delay change says why once, leaves the input on the delay in force, and clears on the next success', async () => {
    await server.post('/api/set_delay', { delay_ms: 30000 });
    const page = await openPage(server.base + '/');
    await waitText(page, '#target-delay', /^30 s$/);
    let answer = { status: 500, body: { success: false, error: 'Error setting delay: the buffer is gone' } };
    await page.route('**/api/set_delay', (route) => route.fulfill({
      status: answer.status,
      contentType: 'application/json',
      body: JSON.stringify(answer.body),
    }));
    await page.click('#presets button[data-ms="60000"]');
    await waitText(page, '#delay-msg', /Could not set the delay: Error setting delay: the buffer is gone\. The delay in force is still 30 s\./);
    assert.equal(await page.inputValue('#delay-input'), '30 s', 'the input shows a delay that is not in force');
    assert.equal(await page.getAttribute('#presets button[data-ms="60000"]', 'aria-pressed'), 'false');
    assert.equal(await page.locator('#errors .error-item').count(), 0, 'the failure is shown twice');
    assert.equal(await page.locator('text=the buffer is gone').count(), 1);

    // The server's own refusal text reaches the streamer.
    answer = { status: 400, body: { success: false, error: 'delay_ms too large: the maximum is 3600000 ms (1 hour)' } };
    await page.fill('#delay-input', '45');
    await page.press('#delay-input', 'Enter');
    await waitText(page, '#delay-msg', /the maximum is 3600000 ms \(1 hour\)/);
    await page.locator('#presets button').first().focus();
    await page.waitForFunction(() => document.querySelector('#delay-input').value === '30 s');

    await page.unroute('**/api/set_delay');
    await page.click('#presets button[data-ms="15000"]');
    await waitText(page, '#delay-msg', /^Delay set to 15 s\.$/);
    assert.equal((await server.status()).target_delay_ms, 15000);
    assert.deepEqual(page.problems.filter((p) => !networkNoise(p)), []);
    await page.close();
  });

  test('the headline names why nothing reaches viewers, keeps the last error, tells a filling delay from an outage, the overlay stays for viewers, and the recent loss alone sets the loss colour', async () => {
    // The server's own report with the forwarding figures of each case laid over it.
    let patch = {};
    const mock = statusPatch(() => patch);
    const control = await openPage(server.base + '/', { setup: mock });
    const dock = await openPage(server.base + '/dock', { width: 300, height: 600, setup: mock });
    const overlay = await openPage(server.base + '/stream', { width: 1280, height: 720, setup: mock });
    await recordBadge(overlay);
    const encoderOn = {
      is_connected: true, is_running: true, mode: 'delayed', overlay_mode: 'delayed', is_building: false, target_delay_ms: 5000, current_delay_ms: 5000,
    };
    // A stream that started 6 s ago with a 20 s delay, the destination connected: nothing to
    // send yet, and no alarm.
    const filling = {
      ...encoderOn, mode: 'building_delay', target_delay_ms: 20000, current_delay_ms: 0, is_forwarding: false, destination_connected: true,
      packets_sent: 0, uptime_seconds: 6.2, buffer_duration_ms: 5400, last_connection_error: null,
    };
    patch = filling;
    for (const page of [control, dock]) {
      await waitState(page, 'starting', 5000);
      await waitText(page, '#mode-hint', /^Connected — viewers see the stream in 15 s$/);
      assert.equal(await textOf(page, '#mode .mode-label'), 'Connected');
    }
    await waitText(overlay, '#badge-text', /^Stream delayed 20 s$/, 5000);
    // Released but never written long after the delay: the destination is not taking the stream.
    patch = { ...filling, packets_sent: 900, uptime_seconds: 60, buffer_duration_ms: 20000 };
    for (const page of [control, dock]) {
      await waitText(page, '#mode-hint', /^Not reaching viewers — connected to the destination, but nothing reaches it$/, 5000);
    }
    const cases = [
      [{ is_forwarding: false, is_reconnecting: true, reconnect_attempts: 3, last_connection_error: 'Connection refused' },
        'Not reaching viewers — reconnecting (attempt 3), last error: Connection refused'],
      // A new attempt that clears the server's error keeps the last one on the page.
      [{ is_forwarding: false, is_reconnecting: false, reconnect_attempts: 0, last_connection_error: null },
        'Not reaching viewers — connecting to the destination, last error: Connection refused'],
      [{ is_forwarding: false, is_reconnecting: false, reconnect_attempts: 0, last_connection_error: 'Destination refused the stream key' },
        'Not reaching viewers — not connected to the destination, last error: Destination refused the stream key'],
      [{ is_forwarding: true, is_running: false, last_connection_error: null },
        'Not reaching viewers — stream processing is stopped, last error: Destination refused the stream key'],
    ];
    for (const [fields, sentence] of cases) {
      patch = { ...encoderOn, ...fields };
      for (const page of [control, dock]) {
        await page.waitForFunction((t) => document.querySelector('#mode-hint').textContent === t, sentence, { timeout: 5000 })
          .catch(async (e) => { throw new Error(`${e.message}: shows "${await page.textContent('#mode-hint')}"`); });
        assert.equal(await page.locator('#mode').getAttribute('data-mode'), 'not_reaching');
      }
    }
    // Forwarding again: the normal state, and the remembered error is gone from the headline.
    patch = { ...encoderOn, is_forwarding: true, last_connection_error: null };
    for (const page of [control, dock]) await waitText(page, '#mode-hint', /^Viewers see the stream 5 s late\.$/, 5000);
    await waitText(overlay, '#badge-text', /^Stream delayed 5 s$/, 5000);
    // Stopped: the dock, which has no Start button, does not point to one.
    patch = { ...encoderOn, is_connected: false, is_running: false, is_forwarding: false };
    await waitText(control, '#mode-hint', /^Stream processing is stopped: press Start to accept the encoder again\./, 5000);
    await waitText(dock, '#mode-hint', /^Stream processing is stopped: start it again on the Velmora control page\./, 5000);
    await overlay.locator('#badge').waitFor({ state: 'hidden', timeout: 5000 });
    // Viewers never read the streamer's alarms; with processing stopped no stream goes out at all.
    const shown = await assertBadgeForViewers(overlay);
    assert.ok(shown.includes('Stream delayed 5 s'), JSON.stringify(shown));

    // The percentage covers the last seconds and alone picks the colour: after an outage it turns
    // back while the stream's total stays beside it, in words and uncoloured.
    for (const [figures, tone, words] of [
      [{ packet_loss_pct: 0.0, packets_lost_total: 0 }, 'good', '0 lost this stream'],
      [{ packet_loss_pct: 0.4, packets_lost_total: 5 }, 'warn', '5 lost this stream'],
      [{ packet_loss_pct: 42.0, packets_lost_total: 1234 }, 'bad', '1,234 lost this stream'],
      [{ packet_loss_pct: 0.0, packets_lost_total: 1234 }, 'good', '1,234 lost this stream'],
      // Nothing lost while nothing goes out is no good news: no colour.
      [{ packet_loss_pct: 0.0, packets_lost_total: 7, is_forwarding: false }, '', '7 lost this stream'],
      // Delay changes' cuts are said apart and change no colour.
      [{ packet_loss_pct: 0.0, packets_lost_total: 0, packets_cut_total: 56 }, 'good',
        '0 lost this stream · 56 cut by delay changes'],
    ]) {
      patch = { ...encoderOn, is_forwarding: true, ...figures };
      await waitText(control, '#h-lost', new RegExp(`^${words}$`), 5000);
      await waitText(control, '#h-loss', new RegExp(`^${figures.packet_loss_pct.toFixed(1)} %$`), 5000);
      // The figures may already read so from the case before: wait for this case's colour.
      await control
        .waitForFunction((t) => document.getElementById('h-loss').className === t, tone, { timeout: 5000 })
        .catch(() => {});
      const tones = await control.evaluate(() => ['h-loss', 'h-lost'].map((id) => document.getElementById(id).className));
      assert.deepEqual(tones, [tone, 'aside'], `loss ${JSON.stringify(figures)}`);
    }
    // The Health card leads with what matters most mid-broadcast.
    const lead = await control.evaluate(() =>
      [...document.querySelectorAll('.health-card dt')].slice(0, 5).map((dt) => dt.textContent.replace(/\u00a0/g, ' ')),
    );
    assert.deepEqual(lead, ['Forwarding', 'Packet loss, last 10 s', 'This stream', 'Last connection error', 'Reconnection attempts']);
    for (const page of [control, dock, overlay]) {
      assertNoProblems(page);
      await page.close();
    }
  });

  test('both pages say "Delay limited by memory" while the server reports it, and that viewers get nothing once the rate outgrows the delay', async () => {
    let limited = false;
    let over = {};
    const mock = (p) => p.route('**/api/status', async (route) => {
      try {
        const real = await (await route.fetch()).json();
        assert.equal(real.delay_limited_by_memory, false);
        assert.equal(real.longest_delay_held_ms, null, 'a rate measured without an encoder');
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...real, delay_limited_by_memory: limited, ...over }) });
      } catch {
        // The page or the server went away mid-request (a failed test's clean-up).
      }
    });
    const control = await openPage(server.base + '/', { setup: mock });
    const dock = await openPage(server.base + '/dock', { width: 300, height: 600, setup: mock });
    const shown = (page) => page.locator('#memory-limit').isVisible();
    for (const page of [control, dock]) {
      await page.waitForFunction(() => document.querySelector('#mode').dataset.mode !== 'unknown');
      assert.equal(await shown(page), false);
    }
    limited = true;
    for (const page of [control, dock]) {
      await page.waitForSelector('#memory-limit', { state: 'visible', timeout: 5000 });
      assert.equal((await page.textContent('#memory-limit')).trim(), 'Delay limited by memory');
    }
    await shot(control, 'control-memory-limit');
    await shot(dock, 'dock-memory-limit');
    await assertAccessible(control, 'the control page with the memory note');
    await assertAccessible(dock, 'the dock with the memory note');

    // The encoder's rate grew past what a 1 min delay needs: first a warning, then, once the
    // buffer cuts what the delay needs, the truth that nothing goes out.
    const onAirAt1Min = {
      is_connected: true, is_running: true, is_forwarding: true, destination_connected: true, mode: 'delayed', overlay_mode: 'delayed',
      target_delay_ms: 60000, current_delay_ms: 60000, longest_delay_held_ms: 45000,
    };
    limited = false;
    over = onAirAt1Min;
    const warning = "At the stream's current rate memory holds at most 45 s of delay: once it is full, viewers get nothing until the delay is lowered to 45 s or less.";
    const starved = "Viewers get nothing: at the stream's current rate memory holds at most 45 s of delay. Lower the delay to 45 s or less.";
    for (const page of [control, dock]) {
      await page.waitForFunction((t) => document.querySelector('#memory-limit').textContent.replace(/\u00a0/g, ' ') === t, warning, { timeout: 5000 });
      assert.equal(await page.getAttribute('#memory-limit', 'class'), 'msg warn');
    }
    // A delay set too long before the stream began: nothing has ever gone out.
    limited = true;
    over = { ...onAirAt1Min, is_forwarding: false, first_seconds_held: true };
    for (const [page, name] of [[control, 'control'], [dock, 'dock']]) {
      await page.waitForFunction((t) => document.querySelector('#memory-limit').textContent.replace(/\u00a0/g, ' ') === t, starved, { timeout: 5000 });
      assert.equal(await page.getAttribute('#memory-limit', 'class'), 'msg bad');
      await waitState(page, 'not_reaching', 5000);
      await waitText(page, '#mode-hint', /^Not reaching viewers — memory holds at most 45 s of delay at the stream's current rate: lower the delay$/);
      await assertAccessible(page, `${name} (delay past what memory holds)`);
    }
    await shot(control, 'control-memory-starved');
    await shot(dock, 'dock-300-memory-starved');
    over = {};
    limited = false;
    for (const page of [control, dock]) {
      await page.waitForSelector('#memory-limit', { state: 'hidden', timeout: 5000 });
      assertNoProblems(page);
      await page.close();
    }
  });

  test('a delay box nobody typed in follows the delay set elsewhere, also with the focus, and Enter on it changes nothing', async () => {
    await server.post('/api/set_delay', { delay_ms: 0 });
    for (const [route, size, name] of [['/dock', { width: 300, height: 600 }, 'dock'], ['/', {}, 'control']]) {
      const page = await openPage(server.base + route, { ...size, setup: onAir });
      await waitState(page, 'live');
      const sent = [];
      page.on('request', (r) => { if (/set_delay|skip_to_live/.test(r.url())) sent.push(r.url()); });
      await page.click('#delay-input');
      await page.waitForFunction(() => document.querySelector('#delay-input').value === '0 s');
      // Set elsewhere (another page, a preset on the control page) while this box has the focus.
      await server.post('/api/set_delay', { delay_ms: 5000 });
      await page.waitForFunction(() => document.querySelector('#delay-input').value === '5 s', null, { timeout: 5000 });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'delay-input', `${name}: the focus moved`);
      assert.equal(await page.locator('#delay-pending').isVisible(), false, `${name}: an untouched box marked not applied`);
      await shot(page, `${name}-box-follows`);
      await assertAccessible(page, `${name} (delay box focused)`);
      // Enter on it, and Apply: the delay set stays, nothing is sent, nothing asks.
      await page.keyboard.press('Enter');
      await page.click('#delay-apply');
      await sleep(500);
      assert.deepEqual(sent, [], `${name}: an untouched box sent a command`);
      assert.equal((await server.status()).target_delay_ms, 5000);
      assert.equal(await textOf(page, '#delay-apply'), 'Apply');
      assertNoProblems(page);
      await page.close();
      await server.post('/api/set_delay', { delay_ms: 0 });
    }
  });

  test('0 asks twice from every control on both pages, below the threshold for lowering too, and the question waits for its answer', async () => {
    const typedZero = 'Set the delay to 0? Viewers jump 5 s ahead to the present and never see that part of the stream. ' +
      'Click again or press Enter to confirm; Escape cancels.';
    const skipping = 'Skip to live? Viewers jump 5 s ahead and never see that part of the stream. Click again or press Enter to confirm; Escape cancels.';
    // Each way to 0: how it is asked, the armed button and its words, and how it is confirmed.
    const ways = [
      { name: 'typed 0 and Enter', button: '#delay-apply', armed: 'Skip to live?', message: typedZero,
        ask: (p) => p.fill('#delay-input', '0').then(() => p.press('#delay-input', 'Enter')), confirm: (p) => p.press('#delay-input', 'Enter') },
      { name: 'typed 0 and Apply', button: '#delay-apply', armed: 'Skip to live?', message: typedZero,
        ask: (p) => p.fill('#delay-input', '0').then(() => p.click('#delay-apply')), confirm: (p) => p.click('#delay-apply') },
      { name: 'Skip to live', button: '#skip-live', armed: 'Viewers jump 5 s ahead — click again', message: skipping,
        ask: (p) => p.click('#skip-live'), confirm: (p) => p.click('#skip-live') },
    ];
    for (const [route, size, name] of [['/', {}, 'control'], ['/dock', { width: 300, height: 600 }, 'dock']]) {
      const page = await openPage(server.base + route, { ...size, setup: onAir });
      for (const [i, way] of ways.entries()) {
        const what = `${name}, ${way.name}`;
        // 5 s: below the 10 s from which lowering asks, yet 0 still shows viewers the present.
        await server.post('/api/set_delay', { delay_ms: 5000 });
        await waitText(page, '#skip-live', /^Skip 5 s → live$/);
        await page.waitForFunction(() => document.querySelector('#delay-input').value === '5 s');
        await way.ask(page);
        await waitText(page, way.button, new RegExp(`^${way.armed.replace(/[?]/g, '\\$&')}$`), 2000)
          .catch((e) => { throw new Error(`${what}: not asked (${e.message})`); });
        await waitText(page, '#delay-msg', new RegExp(`^${way.message.replace(/[?.]/g, '\\$&')}$`));
        if (i === 0) {
          // The question stays while it is read; Escape and a click elsewhere answer no.
          await sleep(6000);
          assert.equal(await textOf(page, way.button), way.armed, `${what}: the question went away by itself`);
          await shot(page, `${name}-zero-asked`);
          await assertAccessible(page, `${what} (asked)`);
          await page.keyboard.press('Escape');
          await waitText(page, way.button, /^Apply$/, 1000);
          await waitText(page, '#delay-msg', /^$/);
          await way.ask(page);
          await waitText(page, way.button, /^Skip to live\?$/, 2000);
          await page.click('#mode-hint');
          await waitText(page, way.button, /^Apply$/, 1000);
          await waitText(page, '#delay-msg', /^$/);
          assert.equal((await server.status()).target_delay_ms, 5000, `${what}: Escape or a click elsewhere applied 0`);
          await way.ask(page);
          await waitText(page, way.button, /^Skip to live\?$/, 2000);
        }
        await sleep(300);
        assert.equal((await server.status()).target_delay_ms, 5000, `${what}: one action sent viewers to the present`);
        await way.confirm(page);
        await server.waitStatus(`${what}: 0 after the second`, (st) => st.target_delay_ms === 0, 5000);
        await waitText(page, '#delay-msg', /^(Delay set to 0 s|Skipped to live)\.$/);
      }
      assertNoProblems(page);
      await page.close();
    }
  });

  test('while the destination accepts the stream, its first seconds held are no alarm; losing them or failing is', async () => {
    let patch = {};
    const mock = statusPatch(() => patch);
    const control = await openPage(server.base + '/', { setup: mock });
    const dock = await openPage(server.base + '/dock', { width: 300, height: 600, setup: mock });
    const starting = {
      is_connected: true, is_running: true, is_forwarding: false, destination_connected: false, first_seconds_held: true,
      is_reconnecting: false, reconnect_attempts: 0, last_connection_error: null, target_delay_ms: 0, current_delay_ms: 0,
      mode: 'live', overlay_mode: 'live', packet_loss_pct: 0.0, packets_lost_total: 0,
    };
    patch = starting;
    for (const [page, name] of [[control, 'control'], [dock, 'dock']]) {
      await waitState(page, 'starting', 5000);
      assert.equal(await textOf(page, '#mode .mode-label'), 'Connecting');
      await waitText(page, '#mode-hint', /^Connecting to the destination — the first seconds are held$/);
      assert.doesNotMatch(await page.getAttribute('#mode-hint', 'class'), /alert/);
      await assertAccessible(page, `${name} (first seconds held)`);
    }
    await waitText(control, '#h-forwarding', /^Not yet \(first seconds held\)$/);
    assert.doesNotMatch((await control.getAttribute('#h-forwarding', 'class')) ?? '', /bad|warn/, 'the held start is coloured as a fault');
    await shot(control, 'control-first-seconds-held');
    await shot(dock, 'dock-300-first-seconds-held');
    // Accepted, with nothing written yet: still no alarm.
    patch = { ...starting, destination_connected: true };
    for (const page of [control, dock]) {
      await waitText(page, '#mode-hint', /^Connected — the stream's first seconds are on their way$/, 5000);
      assert.equal(await textOf(page, '#mode .mode-label'), 'Connected');
    }
    await waitText(control, '#h-forwarding', /^Not yet \(first seconds on their way\)$/);
    assert.doesNotMatch((await control.getAttribute('#h-forwarding', 'class')) ?? '', /bad|warn/);
    // The hold had to let go of the oldest pictures: viewers miss them.
    patch = { ...starting, first_seconds_held: false, packets_lost_total: 40 };
    for (const page of [control, dock]) await waitText(page, '#mode-hint', /^Not reaching viewers — connecting to the destination$/, 5000);
    await waitTone(control, '#h-forwarding', 'bad');
    // The first connection failed.
    patch = { ...starting, first_seconds_held: false, is_reconnecting: true, reconnect_attempts: 1, last_connection_error: 'Connection refused' };
    for (const page of [control, dock]) {
      await waitText(page, '#mode-hint', /^Not reaching viewers — reconnecting \(attempt 1\), last error: Connection refused$/, 5000);
      assertNoProblems(page);
      await page.close();
    }
  });

  test('skip to live is off while there is nothing to skip', async () => {
    await server.post('/api/set_delay', { delay_ms: 20000 });
    const page = await openPage(server.base + '/');
    await waitText(page, '#target-delay', /^20 s$/);
    await waitText(page, '#mode-hint', /Next stream starts 20 s delayed\./);
    assert.equal(await page.getAttribute('#skip-live', 'aria-disabled'), 'true');
    assert.equal((await page.textContent('#skip-live')).trim(), 'Skip to live');
    const sent = [];
    page.on('request', (r) => { if (r.url().includes('/api/skip_to_live')) sent.push(r.url()); });
    // Forced: a switched-off button still takes clicks (it keeps its focus), and must ignore them.
    await page.click('#skip-live', { force: true });
    await sleep(300);
    assert.deepEqual(sent, []);
    assert.equal((await server.status()).target_delay_ms, 20000);
    assertNoProblems(page);
    await page.close();
  });

  test('stop takes a second click; start resumes; the focus stays on the button', async () => {
    const page = await openPage(server.base + '/');
    await waitText(page, '#running-text', /^Running/);
    assert.equal(await page.locator('text=Processing on').count(), 0, 'the state of processing is shown twice');
    assert.equal(await page.getAttribute('#start-btn', 'aria-disabled'), 'true');
    await page.focus('#stop-btn');
    await page.keyboard.press('Enter');
    await waitText(page, '#stop-btn', /Click again/);
    assert.equal((await server.status()).is_running, true, 'one click must not stop processing');
    await page.keyboard.press('Enter');
    await server.waitStatus('processing stopped', (s) => s.is_running === false);
    await waitText(page, '#running-text', /^Stopped/);
    await waitState(page, 'stopped');
    await waitText(page, '#mode-hint', /press Start/);
    await page.waitForFunction(() => document.querySelector('#start-btn').getAttribute('aria-disabled') === 'false');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'stop-btn', 'the focus left the stop button');
    await page.focus('#start-btn');
    await page.keyboard.press('Enter');
    await server.waitStatus('processing running', (s) => s.is_running === true);
    await waitText(page, '#running-text', /^Running/);
    await page.waitForFunction(() => document.querySelector('#start-btn').getAttribute('aria-disabled') === 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'start-btn', 'the focus fell off the disabled start button');
    assertNoProblems(page);
    await page.close();
  });

  test('settings round-trip through the API and survive a reload; the key is shown only masked', async () => {
    const secret = 'live_424242_Zq9xSecretKey';
    const page = await openPage(server.base + '/');
    await waitText(page, '#key-masked', /none/);

    await page.fill('#server-input', 'ingest.example.test');
    await page.click('#server-form button[type="submit"]');
    await waitText(page, '#server-effective', /^rtmp:\/\/ingest\.example\.test\/app$/);
    await waitText(page, '#server-msg', /Destination saved/);
    assert.equal((await server.get('/api/twitch_server')).server, 'ingest.example.test');

    await page.fill('#key-input', secret);
    await page.click('#key-save');
    await waitText(page, '#key-masked', /^\*\*\*tKey$/);
    assert.equal(await page.inputValue('#key-input'), '', 'the key must not stay in the field');
    assert.deepEqual(await server.get('/api/stream_key'), { stream_key_masked: '***tKey', has_key: true });

    // Said in the words of the choices, not the stored values.
    await page.selectOption('#overlay-position', 'bottom-left');
    await waitText(page, '#overlay-msg', /^Saved: Bottom left, medium\.$/);
    await page.selectOption('#overlay-size', 'large');
    await waitText(page, '#overlay-msg', /^Saved: Bottom left, large\.$/);
    const overlay = await server.get('/api/overlay_settings');
    assert.equal(overlay.position, 'bottom-left');
    assert.equal(overlay.size, 'large');

    await page.reload();
    await waitText(page, '#key-masked', /^\*\*\*tKey$/);
    assert.equal(await page.inputValue('#server-input'), 'ingest.example.test');
    assert.equal(await page.inputValue('#overlay-position'), 'bottom-left');
    assert.equal(await page.inputValue('#overlay-size'), 'large');
    assert.ok(!(await page.content()).includes(secret), 'the full key appears in the page');

    const doc = JSON.parse(fs.readFileSync(path.join(server.settingsFolder, 'velmora_config.json'), 'utf8'));
    assert.equal(doc.twitch_server, 'ingest.example.test');
    assert.deepEqual(doc.overlay, { position: 'bottom-left', size: 'large' });
    assert.ok(!JSON.stringify(doc).includes(secret), 'the key reached the settings file');

    // Clearing both brings back the automatic destination and no key.
    await page.click('#key-clear');
    await waitText(page, '#key-masked', /^none$/);
    assert.equal((await server.get('/api/stream_key')).has_key, false);
    await page.fill('#server-input', '');
    await page.click('#server-form button[type="submit"]');
    await waitText(page, '#server-msg', /automatic/);
    assert.equal((await server.get('/api/twitch_server')).server, '');

    // A change the server applied but could not write down says so.
    await page.route('**/api/twitch_server', (route) => (route.request().method() === 'POST'
      ? route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ success: true, server: 'x.example.test', effective_server: 'rtmp://x.example.test/app', saved: false, error: 'No space left on device' }),
      })
      : route.continue()));
    await page.fill('#server-input', 'x.example.test');
    await page.click('#server-form button[type="submit"]');
    await waitText(page, '#server-msg', /^Applied, but not saved \(No space left on device\): it is lost when Velmora restarts\.$/);
    assert.equal(await page.getAttribute('#server-msg', 'class'), 'msg warn');
    await page.unroute('**/api/twitch_server');
    assertNoProblems(page);
    await page.close();
  });

  test('the encoder address is the ingest in use, and Copy puts it on the clipboard or selects it', async () => {
    // This suite's server takes the encoder on a port of its own, not on 1935.
    assert.notEqual(server.ingestPort, 1935);
    const address = `rtmp://127.0.0.1:${server.ingestPort}/live`;
    assert.equal((await server.status()).ingest_address, address);
    const exactly = new RegExp(`^${address.replace(/[./]/g, '\\$&')}$`);
    const copyEnabled = (page) => page.waitForFunction(() => document.querySelector('#ingest-copy').getAttribute('aria-disabled') === 'false');

    await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
    const page = await openPage(server.base + '/');
    await waitText(page, '#ingest-address', exactly);
    assert.ok(!(await page.textContent('.links')).includes(':1935/'), 'the page still names port 1935');
    assert.equal(await page.locator('#ingest-every-interface').isVisible(), false);
    await copyEnabled(page);
    await page.click('#ingest-copy');
    await waitText(page, '#ingest-copy-msg', /^Address copied\.$/);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
    assertNoProblems(page);
    await page.close();
    await browser.clearPermissions();

    // Without a clipboard the page may write to, the address is selected for Ctrl+C.
    const bare = await openPage(server.base + '/', {
      setup: (p) => p.addInitScript(() => {
        Object.defineProperty(navigator, 'clipboard', { configurable: true, value: undefined });
        document.execCommand = () => false;
      }),
    });
    await waitText(bare, '#ingest-address', exactly);
    await copyEnabled(bare);
    await bare.click('#ingest-copy');
    await waitText(bare, '#ingest-copy-msg', /^Address selected: press Ctrl\+C to copy it\.$/);
    assert.equal(await bare.evaluate(() => String(window.getSelection())), address);
    assertNoProblems(bare);
    await bare.close();

    // A server on every interface (as --host 0.0.0.0 reports it: tests listen on loopback only)
    // offers the loopback address and says other machines use this one's own.
    const everywhere = await openPage(server.base + '/', {
      setup: statusPatch(() => ({ ingest_address: `rtmp://127.0.0.1:${server.ingestPort}/live`, ingest_every_interface: true })),
    });
    await waitText(everywhere, '#ingest-address', exactly);
    await everywhere.locator('#ingest-every-interface').waitFor({ state: 'visible', timeout: 5000 });
    assert.equal(await everywhere.evaluate(() => document.querySelector('#ingest-every-interface').textContent.replace(/\s+/g, ' ').trim()),
      "Velmora listens on every interface: an encoder on another machine streams to this machine's network address in place of the one above.");
    await assertAccessible(everywhere, 'control (every interface)');
    assertNoProblems(everywhere);
    await everywhere.close();
  });

  test('the start-with-system switch and Quit appear only with the desktop bridge', async () => {
    const plain = await openPage(server.base + '/');
    await waitState(plain, 'disconnected');
    assert.equal(await plain.locator('#app-card').isVisible(), false);
    assert.equal(await plain.locator('#quit-btn').isVisible(), false);
    assertNoProblems(plain);
    await plain.close();

    const stubBridge = () => {
      let enabled = true;
      window.__bridgeCalls = [];
      window.velmora = {
        get_startup_enabled: () => { window.__bridgeCalls.push(['get']); return Promise.resolve(enabled); },
        set_startup_enabled: (v) => { window.__bridgeCalls.push(['set', v]); enabled = v; return Promise.resolve(null); },
        request_quit: () => { window.__bridgeCalls.push(['quit']); return Promise.resolve(null); },
      };
    };
    const page = await openPage(server.base + '/', { setup: (p) => p.addInitScript(stubBridge) });
    await page.locator('#app-card').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.querySelector('#startup-toggle').checked === true);
    await page.getByText('Start with the system', { exact: true }).click();
    await page.waitForFunction(() => window.__bridgeCalls.some((c) => c[0] === 'set' && c[1] === false));
    await waitText(page, '#startup-msg', /will not start/);
    assert.equal(await page.isChecked('#startup-toggle'), false);
    await page.getByText('Start with the system', { exact: true }).click();
    await page.waitForFunction(() => window.__bridgeCalls.some((c) => c[0] === 'set' && c[1] === true));
    await page.click('#quit-btn');
    await page.waitForFunction(() => window.__bridgeCalls.some((c) => c[0] === 'quit'));
    assertNoProblems(page);
    await page.close();

    // A bridge that arrives after the page's script ran announces itself with an event.
    const late = await openPage(server.base + '/');
    await waitState(late, 'disconnected');
    await late.evaluate(stubBridge);
    await late.evaluate(() => window.dispatchEvent(new Event('velmoraready')));
    await late.locator('#app-card').waitFor({ state: 'visible' });
    assertNoProblems(late);
    await late.close();
  });

  test('the overlay page is transparent, follows position and size, and shows viewers the delay or nothing', async () => {
    await server.post('/api/overlay_settings', { position: 'bottom-left', size: 'small' });
    // No encoder: nothing goes out, so viewers see no badge either.
    const idle = await openPage(server.base + '/stream', { width: 1280, height: 720, setup: countPolls });
    // The page handles one reply before it asks again: after the second, the first is shown.
    await waitUntil('two status polls', () => idle.polls >= 2);
    assert.equal(await idle.locator('#badge').isVisible(), false, 'a badge without a stream');
    assert.equal(await idle.getAttribute('#badge', 'data-mode'), 'off');
    assertNoProblems(idle);
    await idle.close();

    // An encoder on air (laid over the server's report).
    const page = await openPage(server.base + '/stream', {
      width: 1280,
      height: 720,
      setup: statusPatch(() => ({ is_connected: true, is_running: true, is_forwarding: true, target_delay_ms: 0 })),
    });
    const badge = page.locator('#badge');
    await badge.waitFor({ state: 'visible' });
    await waitText(page, '#badge-text', /^LIVE$/);
    const transparent = await page.evaluate(() => [document.documentElement, document.body]
      .map((el) => getComputedStyle(el).backgroundColor));
    assert.deepEqual(transparent, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);

    await page.waitForFunction(() => document.querySelector('#badge').classList.contains('pos-bottom-left'));
    const small = await badge.boundingBox();
    assert.ok(small.x < 640 && small.y > 360, `bottom-left badge at ${JSON.stringify(small)}`);

    await server.post('/api/overlay_settings', { position: 'top-right', size: 'large' });
    await page.waitForFunction(() => document.querySelector('#badge').classList.contains('pos-top-right'), null, { timeout: 9000 });
    const large = await badge.boundingBox();
    assert.ok(large.x > 640 && large.y < 360, `top-right badge at ${JSON.stringify(large)}`);
    assert.ok(large.height > small.height * 1.5, `large (${large.height}) is not clearly bigger than small (${small.height})`);
    assert.ok(large.x + large.width <= 1280 && large.y >= 0, 'the badge leaves the frame');

    // A value the page does not know falls back to the default placement.
    await server.post('/api/overlay_settings', { position: 42, size: 'medium' });
    await page.waitForFunction(() => document.querySelector('#badge').classList.contains('size-medium'), null, { timeout: 9000 });
    assert.ok(await page.evaluate(() => document.querySelector('#badge').classList.contains('pos-top-right')));

    // One request at a time: the placement is read in the same loop as the state.
    const inFlight = await page.evaluate(async () => {
      let now = 0;
      let most = 0;
      const original = window.fetch;
      window.fetch = async (...args) => {
        now += 1;
        most = Math.max(most, now);
        try {
          return await original(...args);
        } finally {
          now -= 1;
        }
      };
      await new Promise((r) => setTimeout(r, 6500));
      window.fetch = original;
      return most;
    });
    assert.equal(inFlight, 1, 'the overlay had more than one request in flight');

    await page.evaluate(() => { document.documentElement.style.background = 'linear-gradient(135deg, #05070d, #1e293b)'; });
    await shot(page, 'overlay-on-dark');
    await page.evaluate(() => { document.documentElement.style.background = 'linear-gradient(135deg, #ffffff, #e2e8f0)'; });
    await shot(page, 'overlay-on-light');
    assertNoProblems(page);
    await page.close();
    await server.post('/api/overlay_settings', { position: 'top-right', size: 'medium' });
  });

  test('the dock works at 300 px with the control page\'s presets: custom delay and preset', async () => {
    const control = await openPage(server.base + '/');
    const page = await openPage(server.base + '/dock', { width: 300, height: 480 });
    await waitState(page, 'disconnected');
    await waitState(control, 'disconnected');
    assert.equal((await page.locator('#mode .mode-label').textContent()).trim(), 'Disconnected');
    assert.equal(await page.locator('h1').count(), 1);
    const presets = (p) => p.$$eval('#presets button', (bs) => bs.map((b) => `${b.dataset.ms}=${b.textContent}`));
    assert.deepEqual(await presets(page), await presets(control), 'the dock and the control page offer different presets');
    // One vocabulary: the dock's figures and buttons are named as on the control page.
    const words = (p) => p.evaluate(() => ({
      figures: Object.fromEntries([...document.querySelectorAll('dd#current-delay, dd#target-delay, dd#buffered')]
        .map((dd) => [dd.id, dd.previousElementSibling.textContent.trim()])),
      apply: document.querySelector('#delay-apply').textContent.trim(),
      skip: document.querySelector('#skip-live').textContent.trim(),
    }));
    const [dockWords, controlWords] = [await words(page), await words(control)];
    for (const [id, name] of Object.entries(dockWords.figures)) assert.equal(name, controlWords.figures[id], `${id} is named differently`);
    assert.equal(dockWords.apply, controlWords.apply);
    assert.equal(dockWords.skip, controlWords.skip);
    await control.close();
    const overflow = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      widest: Math.max(...[...document.querySelectorAll('button, input')].map((e) => e.getBoundingClientRect().right)),
    }));
    assert.ok(overflow.scroll <= 300 && overflow.widest <= 300, `dock overflows 300 px: ${JSON.stringify(overflow)}`);

    await page.click('#presets button[data-ms="10000"]');
    await server.waitStatus('dock preset 10 s', (s) => s.target_delay_ms === 10000);
    await waitText(page, '#target-delay', /^10 s$/);
    await page.fill('#delay-input', '1m30s');
    await page.press('#delay-input', 'Enter');
    await server.waitStatus('dock custom 90 s', (s) => s.target_delay_ms === 90000);
    await waitText(page, '#target-delay', /^1 min 30 s$/);
    await waitText(page, '#mode-hint', /Next stream starts 1 min 30 s delayed\./);
    await page.fill('#delay-input', '2h');
    await page.press('#delay-input', 'Enter');
    await waitText(page, '#delay-msg', /maximum delay is 1 h/);
    await shot(page, 'dock-300');
    await server.post('/api/set_delay', { delay_ms: 0 });
    assertNoProblems(page);
    await page.close();
  });

  test('every control is reachable by keyboard, and a preset works from the keyboard', async () => {
    for (const [route, size] of [['/', { width: 1200, height: 800 }], ['/dock', { width: 300, height: 600 }]]) {
      const page = await openPage(server.base + route, size);
      await waitState(page, 'disconnected');
      // The settings fields are switched on once the settings are read.
      await page.waitForFunction(() => !document.querySelector('#overlay-position')?.disabled);
      const missed = await unreachableByTab(page);
      assert.deepEqual(missed, [], `${route}: controls the Tab key never reaches`);
      await page.focus('#presets button[data-ms="5000"]');
      await page.keyboard.press('Enter');
      await server.waitStatus(`${route}: 5 s from the keyboard`, (s) => s.target_delay_ms === 5000);
      await page.focus('#presets button[data-ms="10000"]');
      await page.keyboard.press(' ');
      await server.waitStatus(`${route}: 10 s from the keyboard`, (s) => s.target_delay_ms === 10000);
      assertNoProblems(page);
      await page.close();
    }
    await server.post('/api/set_delay', { delay_ms: 0 });
  });

  test('in forced-colours mode the progress bar and the state dots stay visible', async () => {
    for (const route of ['/', '/dock', '/stream']) {
      const onAir = route === '/stream' ? statusPatch(() => ({ is_connected: true, is_running: true, is_forwarding: true })) : undefined;
      const page = await openPage(server.base + route, { setup: onAir });
      await page.emulateMedia({ forcedColors: 'active' });
      await waitState(page, route === '/stream' ? 'live' : 'disconnected');
      const look = await page.evaluate(() => {
        const colour = (el) => getComputedStyle(el).backgroundColor;
        const dot = document.querySelector('.dot');
        const out = { forced: matchMedia('(forced-colors: active)').matches, dot: colour(dot), dotBehind: colour(dot.parentElement) };
        const build = document.querySelector('#build');
        if (build) {
          build.hidden = false;
          document.querySelector('#build-bar').style.width = '50%';
          out.bar = colour(document.querySelector('#build-bar'));
          out.track = colour(document.querySelector('#build-progress'));
        }
        return out;
      });
      assert.equal(look.forced, true);
      const invisible = (c) => c === 'rgba(0, 0, 0, 0)' || c === 'transparent';
      assert.ok(!invisible(look.dot) && look.dot !== look.dotBehind, `${route}: the state dot vanishes (${JSON.stringify(look)})`);
      if (look.bar !== undefined) {
        assert.ok(!invisible(look.bar) && look.bar !== look.track, `${route}: the progress bar vanishes (${JSON.stringify(look)})`);
      }
      if (route !== '/stream') await shot(page, `forced-colours${route === '/' ? '-control' : '-dock'}`);
      assertNoProblems(page);
      await page.close();
    }
  });

  test('axe finds nothing on the three pages while disconnected', async () => {
    for (const [route, size, name] of [['/', {}, 'control'], ['/dock', { width: 300, height: 600 }, 'dock'], ['/stream', { width: 1280, height: 720 }, 'overlay']]) {
      const page = await openPage(server.base + route, { ...size, setup: countPolls });
      await waitUntil('two status polls', () => page.polls >= 2);
      if (route !== '/stream') await waitState(page, 'disconnected');
      await assertAccessible(page, `${name} (disconnected)`);
      assertNoProblems(page);
      await page.close();
    }
  });
});

suite('pages', 'failures', () => {
  const server = new Server('failures');
  before(() => server.start());
  after(() => server.stop());

  test('a settings save that fails on the server reaches the streamer, once', async () => {
    const page = await openPage(server.base + '/');
    await waitText(page, '#key-masked', /none/);
    // A file where the settings folder belongs makes every settings save fail on the server:
    // refused (500), or applied but not saved, depending on what the server makes of it.
    fs.rmSync(server.settingsFolder, { recursive: true, force: true });
    fs.writeFileSync(server.settingsFolder, 'not a folder');
    const outcome = /^(Not changed: \S.*|Applied, but not saved \(.+\): it is lost when Velmora restarts\.)$/;
    try {
      await page.fill('#server-input', 'ingest.example.test');
      await page.click('#server-form button[type="submit"]');
      await waitText(page, '#server-msg', outcome);
      await page.selectOption('#overlay-position', 'bottom-right');
      await waitText(page, '#overlay-msg', outcome);
      await shot(page, 'control-api-error');
      assert.equal(await page.locator('#errors .error-item').count(), 0, 'a failure is shown twice');
    } finally {
      fs.rmSync(server.settingsFolder, { force: true });
    }
    assert.deepEqual(page.problems.filter((p) => !networkNoise(p)), []);
    await page.close();
  });

  test('a body past the server\'s limit is answered 413, not a reset, while the browser is still sending it', async () => {
    const page = await openPage(server.base + '/');
    const statuses = await page.evaluate(async () => {
      const out = [];
      for (const size of [1 << 20, 8 << 20]) {
        try {
          const r = await fetch('/api/set_delay', { method: 'POST', body: new Uint8Array(size) });
          out.push(r.status);
        } catch (e) {
          out.push(String(e));
        }
      }
      return out;
    });
    assert.deepEqual(statuses, [413, 413]);
    await page.close();
  });

  test('a failing status looks stale, is said once, and clears when the status is back', async () => {
    const pages = [
      await openPage(server.base + '/'),
      await openPage(server.base + '/dock', { width: 300, height: 480 }),
    ];
    for (const page of pages) {
      await waitState(page, 'disconnected');
      await watchAnnouncements(page);
      await page.route('**/api/status', (route) => route.fulfill({
        status: 500,
        contentType: 'application/json',
        body: JSON.stringify({ success: false, error: 'status report failed' }),
      }));
    }
    for (const page of pages) {
      await page.locator('#offline-banner').waitFor({ state: 'visible', timeout: 5000 });
      await waitText(page, '#offline-banner', /Velmora answered with an error: status report failed\. The figures shown are out of date\./);
      await waitState(page, 'unknown');
    }
    assert.ok(await pages[0].evaluate(() => document.querySelector('#layout').classList.contains('stale')));
    await shot(pages[0], 'control-status-error');
    await sleep(4000);
    for (const page of pages) {
      const said = await announcements(page);
      assert.equal(said.filter((t) => /status report failed/.test(t)).length, 1, `the failure was said more than once:\n${said.join('\n')}`);
      await page.unroute('**/api/status');
    }
    for (const page of pages) {
      await page.locator('#offline-banner').waitFor({ state: 'hidden', timeout: 10000 });
      await waitState(page, 'disconnected');
      assert.deepEqual(page.problems.filter((p) => !networkNoise(p)), []);
      await page.close();
    }
  });

  test('unreachable: the pages say so once, switch the delay controls off, back off to 5 s, pass axe, and re-read the settings when the server is back', async () => {
    await server.post('/api/twitch_server', { server: 'before.example.test' });
    const control = await openPage(server.base + '/');
    const dock = await openPage(server.base + '/dock', { width: 300, height: 480 });
    // The overlay as if on air, so that what it shows when Velmora goes away can be seen.
    const overlay = await openPage(server.base + '/stream', {
      width: 1280,
      height: 720,
      setup: statusPatch(() => ({ is_connected: true, is_running: true, is_forwarding: true, target_delay_ms: 30000 })),
    });
    await waitState(control, 'disconnected');
    await waitState(dock, 'disconnected');
    await waitText(overlay, '#badge-text', /^Stream delayed 30 s$/);
    await recordBadge(overlay);
    await control.waitForFunction(() => document.querySelector('#server-input').value === 'before.example.test');
    for (const page of [control, dock]) {
      await watchAnnouncements(page);
      const on = await delayControls(page);
      assert.equal(on.apply, 'false');
      assert.ok(on.presets.every((v) => v === 'false'));
      assert.equal(on.inputReadOnly, false);
      await page.focus('#presets button[data-ms="5000"]');
    }
    const polls = [];
    control.on('request', (r) => { if (r.url().endsWith('/api/status')) polls.push(Date.now()); });
    const commands = [];
    for (const page of [control, dock]) page.on('request', (r) => { if (r.url().endsWith('/api/set_delay')) commands.push(r.url()); });

    await server.stop();
    const down = Date.now();
    await control.locator('#offline-banner').waitFor({ state: 'visible', timeout: 10000 });
    assert.match(await control.locator('#offline-banner').textContent(), /Cannot reach Velmora/);
    assert.equal(await control.locator('#mode').getAttribute('data-mode'), 'unknown');
    await dock.locator('#offline-banner').waitFor({ state: 'visible', timeout: 10000 });
    // The delay box, Apply, the presets and Skip look and are unusable; the focus stays put.
    for (const page of [control, dock]) {
      const off = await delayControls(page);
      assert.deepEqual(off, {
        apply: 'true', presets: off.presets.map(() => 'true'), skip: 'true', inputReadOnly: true, input: 'true', focus: '5000',
      });
      await page.keyboard.press('Enter');
      await page.click('#presets button[data-ms="10000"]', { force: true });
      await page.click('#delay-apply', { force: true });
    }
    // Viewers are not shown that Velmora is away: the badge goes, it does not turn into an alarm.
    await overlay.locator('#badge').waitFor({ state: 'hidden', timeout: 10000 });
    await assertBadgeForViewers(overlay);
    await shot(control, 'control-unreachable');
    await shot(dock, 'dock-300-unreachable');
    await shot(overlay, 'overlay-unreachable', { omitBackground: true });
    for (const [page, name] of [[control, 'control'], [dock, 'dock'], [overlay, 'overlay']]) {
      await assertAccessible(page, `${name} (unreachable)`);
    }

    // The settings change while the server is away; the page must show them when it is back.
    const file = path.join(server.settingsFolder, 'velmora_config.json');
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    doc.twitch_server = 'after.example.test';
    fs.writeFileSync(file, JSON.stringify(doc));

    await sleep(Math.max(0, down + 13000 - Date.now()));
    const downPolls = polls.filter((t) => t >= down);
    const gaps = downPolls.slice(1).map((t, i) => t - downPolls[i]);
    assert.ok(downPolls.length <= 6, `${downPolls.length} status requests in 13 s while unreachable (gaps ${gaps})`);
    assert.ok(gaps.some((g) => g >= 4500), `no 5 s back-off between requests (gaps ${gaps})`);
    for (const page of [control, dock]) {
      const said = await announcements(page);
      assert.equal(said.filter((t) => /Cannot reach Velmora/.test(t)).length, 1, `unreachable said more than once:\n${said.join('\n')}`);
      assert.equal(said.filter((t) => /No connection/.test(t)).length, 1, `the state was said more than once:\n${said.join('\n')}`);
    }
    for (const page of [control, dock, overlay]) {
      const errors = page.problems.filter((p) => !networkNoise(p));
      assert.deepEqual(errors, []);
      assert.ok(page.problems.length <= 7, `console noise while unreachable: ${page.problems.length} lines`);
    }

    assert.deepEqual(commands, [], 'a command was sent while the controls were off');

    // A settings change sent meanwhile cannot reach Velmora, and says so until Velmora answers again.
    await control.fill('#key-input', 'a_key_while_away');
    await control.click('#key-save');
    await waitText(control, '#key-msg', /^Not changed: Cannot reach Velmora \(connection failed\)\.$/);

    await server.start();
    await control.locator('#offline-banner').waitFor({ state: 'hidden', timeout: 10000 });
    await waitState(control, 'disconnected');
    for (const page of [control, dock]) {
      await page.waitForFunction(() => document.querySelector('#delay-apply').getAttribute('aria-disabled') === 'false');
      assert.equal((await delayControls(page)).inputReadOnly, false);
    }
    await control.waitForFunction(() => document.querySelector('#server-input').value === 'after.example.test', null, { timeout: 5000 });
    // Velmora is reached again: the message that it could not be is gone; the typed key stays to be sent.
    await waitText(control, '#key-msg', /^$/, 5000);
    assert.equal(await control.inputValue('#key-input'), 'a_key_while_away');
    await waitText(control, '#server-effective', /after\.example\.test/);
    await dock.locator('#offline-banner').waitFor({ state: 'hidden', timeout: 10000 });
    await waitText(overlay, '#badge-text', /^Stream delayed 30 s$/);
    await assertBadgeForViewers(overlay);
    for (const page of [control, dock, overlay]) {
      assert.deepEqual(page.problems.filter((p) => !networkNoise(p)), []);
      await page.close();
    }
  });
});

suite('stream', 'a destination port past 65535', () => {
  const server = new Server('port');
  const reached = [];
  let listener;
  let encoder;
  before(async () => {
    await server.start();
    // Where the port number taken modulo 65536 would lead.
    listener = net.createServer((sock) => {
      reached.push(sock.remotePort);
      sock.destroy();
    });
    await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  });
  after(async () => {
    if (encoder && encoder.exitCode === null) encoder.kill('SIGKILL');
    await new Promise((resolve) => listener.close(resolve));
    await server.stop();
  });

  test('is refused before any connection: nothing reaches the wrapped port and the page says why', async () => {
    const wrapped = listener.address().port + 65536;
    await server.post('/api/twitch_server', { server: `127.0.0.1:${wrapped}` });
    const control = await openPage(server.base + '/');
    await waitState(control, 'disconnected');
    encoder = startEncoder(server.ingestPort);
    const why = `invalid port in destination URL: ${wrapped}`;
    await waitText(control, '#h-error', new RegExp(`^${why}$`), 20000);
    await waitText(control, '#mode-hint', new RegExp(`last error: ${why}$`));
    const s = await server.status();
    assert.equal(s.last_connection_error, why);
    assert.equal(s.is_forwarding, false);
    assert.deepEqual(reached, [], 'the stream went to the port the number wraps to');
    await shot(control, 'control-invalid-port');
    assertNoProblems(control);
    await control.close();
  });
});

suite('stream', 'with a real encoder and destination', () => {
  const server = new Server('stream');
  let destination;
  let encoder;
  before(async () => {
    await server.start();
    destination = new Nginx(await freePort());
    await destination.start();
    await server.post('/api/twitch_server', { server: `127.0.0.1:${destination.port}` });
  });
  after(async () => {
    if (encoder && encoder.exitCode === null) encoder.kill('SIGKILL');
    if (destination) await destination.kill();
    await server.stop();
  });

  test('live, a build changed midway counting down to its switch, delayed, the lowering guard during a build, the destination lost and back, skip to live, disconnected', async () => {
    const control = await openPage(server.base + '/', { setup: countPolls });
    const dock = await openPage(server.base + '/dock', { width: 300, height: 600 });
    const overlay = await openPage(server.base + '/stream', { width: 1280, height: 720 });
    const all = [control, dock, overlay];
    const pages = [control, dock];
    await waitState(control, 'disconnected');
    await recordBadge(overlay);
    const pillBefore = await control.evaluate(() => {
      const pill = document.querySelector('#mode');
      return { fontSize: getComputedStyle(pill).fontSize, height: pill.getBoundingClientRect().height };
    });
    // Skip to live sits in one place whatever the state.
    const skipPlaces = { control: new Set(), dock: new Set() };
    const noteSkipPlace = async () => {
      skipPlaces.control.add(JSON.stringify(await skipPlace(control)));
      skipPlaces.dock.add(JSON.stringify(await skipPlace(dock)));
    };
    await noteSkipPlace();
    for (const page of pages) await recordStates(page);

    encoder = startEncoder(server.ingestPort);

    // Live means forwarded. While the destination accepts the stream its first seconds are held
    // for it and nothing is lost (nginx records from the first frame): no alarm meanwhile.
    for (const page of pages) await waitState(page, 'live', 20000);
    for (const [page, name] of [[control, 'control'], [dock, 'dock']]) {
      const states = await statesOf(page);
      assert.deepEqual(states.filter(([, mode]) => mode === 'not_reaching'), [],
        `${name} raised an alarm at the start:\n${states.map((e) => e.join(' ')).join('\n')}`);
      for (const [, mode, hint] of states.filter(([, m]) => m === 'starting')) {
        assert.match(hint, /^(Connecting to the destination — the first seconds are held|Connected — the stream's first seconds are on their way)$/, `${name}: ${mode}`);
      }
      console.log(`# the start on the ${name}: ${JSON.stringify(states.map(([, mode]) => mode))}`);
    }
    assert.equal(await textOf(control, '#mode .mode-label'), 'Live');
    await waitText(overlay, '#badge-text', /^LIVE$/, 5000);
    await waitText(control, '#h-received', /[1-9]/);
    await waitText(control, '#h-destination-sent', /[1-9]/);
    await waitText(control, '#h-released', /[1-9]/);
    await waitText(control, '#h-uptime', /\d+:\d\d/);
    await waitText(control, '#key-masked', /^\*\*\*mkey$/, 15000);
    await waitText(control, '#h-forwarding', /^Yes$/);
    assert.equal((await control.textContent('#h-destination-label')).trim(), 'Sending to');
    const pillAfter = await control.evaluate(() => {
      const pill = document.querySelector('#mode');
      return { fontSize: getComputedStyle(pill).fontSize, height: pill.getBoundingClientRect().height };
    });
    assert.deepEqual(pillAfter, pillBefore, 'the state pill changed size');
    await noteSkipPlace();
    await shot(control, 'control-live');
    await shot(dock, 'dock-300-live');
    await shot(overlay, 'overlay-live', { omitBackground: true });
    for (const [page, name] of [[control, 'control'], [dock, 'dock'], [overlay, 'overlay']]) {
      await assertAccessible(page, `${name} (live)`);
    }

    // A steady state is not announced again and again.
    for (const page of pages) await watchAnnouncements(page);
    await sleep(3000);
    for (const page of pages) assert.deepEqual(await announcements(page), [], 'a steady live state was announced');

    // A build changed midway: 1 min asked for first, 12 s once some 5 s of it are gathered. The
    // server starts its build clock again at the change, so 12 s are left then (not 12 s minus
    // what the buffer holds), and the countdown on both pages runs down to the real switch.
    const sample = (page) => page.evaluate(() => new Promise((resolve) => {
      const seen = [];
      const started = Date.now();
      const timer = setInterval(() => {
        const mode = document.querySelector('#mode').dataset.mode;
        const text = document.querySelector('#build-text').textContent.replace(/\u00a0/g, ' ');
        const m = /while 12 s builds — in force in (\d+) s$/.exec(text);
        if (mode === 'building_delay' && m) seen.push([Date.now(), Number(m[1]), text]);
        if (mode === 'delayed' || Date.now() - started > 30000) {
          clearInterval(timer);
          resolve({ seen, switched: mode === 'delayed' ? Date.now() : null });
        }
      }, 50);
    }));
    await control.click('#presets button[data-ms="60000"]');
    for (const page of pages) await waitState(page, 'building_delay', 5000);
    await waitText(control, '#build-text', /^Viewers see the stream live while 1 min builds — in force in (1 min|\d+ s)$/);
    await waitText(overlay, '#badge-text', /^LIVE$/, 5000);
    await server.waitStatus('5 s of the build gathered', (st) => st.buffer_duration_ms >= 5000, 15000);
    const sampling = [sample(control), sample(dock)];
    // Viewers get no delay yet (the build started from none), so lowering the target asks nothing.
    await control.fill('#delay-input', '12');
    await control.press('#delay-input', 'Enter');
    await waitText(control, '#delay-msg', /^Delay set to 12 s\.$/);
    await waitText(control, '#build-text', /^Viewers see the stream live while 12 s builds — in force in \d+ s$/);
    // Viewers watch live until the switch: the overlay and the figure say so.
    await waitText(overlay, '#badge-text', /^LIVE$/, 5000);
    await waitText(control, '#current-delay', /^0 s$/);
    await waitText(dock, '#current-delay', /^0 s$/);
    await noteSkipPlace();
    await shot(control, 'control-building');
    await shot(dock, 'dock-300-building');
    await shot(overlay, 'overlay-building', { omitBackground: true });
    for (const [page, name] of [[control, 'control'], [dock, 'dock'], [overlay, 'overlay']]) {
      await assertAccessible(page, `${name} (building)`);
    }
    for (const [page, result] of [[control, await sampling[0]], [dock, await sampling[1]]]) {
      const name = page === control ? 'control' : 'dock';
      const { seen, switched } = result;
      assert.ok(switched, `${name}: the build never switched`);
      assert.ok(seen.length >= 5, `${name}: too few countdown readings (${seen.length})`);
      const figures = seen.map((r) => r[1]);
      assert.ok(figures[0] <= 12, `${name}: the countdown starts above the target: ${figures}`);
      for (let i = 1; i < figures.length; i += 1) {
        assert.ok(figures[i] <= figures[i - 1] + 1, `${name}: the countdown went up: ${figures}`);
      }
      assert.ok(figures.at(-1) <= 1, `${name}: the countdown ended at ${figures.at(-1)} s, not at the switch: ${figures}`);
      // Every reading says when the switch comes, give or take the second of polling.
      for (const [at, left, text] of seen) {
        const error = switched - (at + left * 1000);
        assert.ok(Math.abs(error) <= 2000, `${name}: "${text}" was off by ${error} ms`);
      }
    }

    for (const page of all) await waitState(page, 'delayed', 5000);
    // Once, after the switch: the stretch sent live during the build comes again.
    for (const page of pages) {
      await waitText(page, '#delay-msg', /^Delay of 12 s in force: viewers now see again, delayed, the 12 s that went out live while it built\.$/, 5000);
    }
    await waitText(overlay, '#badge-text', /^Stream delayed 12 s$/);
    await waitText(control, '#mode-hint', /^Viewers see the stream 12 s late\.$/);
    await waitText(control, '#current-delay', /^1[12](\.\d)? s$/, 10000);
    await waitText(control, '#skip-live', /^Skip 1[12] s → live$/);
    await waitText(dock, '#skip-live', /^Skip 1[12] s → live$/);
    assert.equal(await control.getAttribute('#skip-live', 'aria-disabled'), 'false');
    for (const page of pages) assert.deepEqual(await breakableFigures(page), []);
    await noteSkipPlace();
    await shot(control, 'control-delayed');
    await shot(dock, 'dock-300-delayed');
    await shot(overlay, 'overlay-delayed-transparent', { omitBackground: true });
    for (const [page, name] of [[control, 'control'], [dock, 'dock'], [overlay, 'overlay']]) {
      await assertAccessible(page, `${name} (delayed)`);
    }

    // Raising from a delay shows viewers the present while the new one builds: it asks first, and
    // the question stays while it is read. Space is no confirmation, a click elsewhere and Escape
    // answer no, and the focus leaving marks the typed value.
    const raising = /^Raise to 2 min\?$/;
    await control.fill('#delay-input', '120');
    await control.press('#delay-input', 'Enter');
    await waitText(control, '#delay-apply', raising);
    await waitText(control, '#delay-msg', /^Raise the delay from 12 s to 2 min\? Viewers see the stream live for 1 min 48 s while 2 min builds — click again or press Enter to confirm; Escape cancels\. Then they get the 12 s they jumped over and see the live part again\.$/);
    await shot(control, 'control-raise-guard');
    await assertAccessible(control, 'control (raising guard)');
    await control.focus('#delay-apply');
    await control.keyboard.press('Space');
    await control.locator('#delay-pending').waitFor({ state: 'visible', timeout: 2000 });
    assert.equal(await control.getAttribute('#delay-input', 'class'), 'pending');
    await sleep(6000);
    assert.match(await textOf(control, '#delay-apply'), raising, 'the question went away by itself');
    await waitText(control, '#delay-msg', /^Raise the delay from/);
    await control.click('#delay-title');
    await waitText(control, '#delay-apply', /^Apply$/, 1000);
    await waitText(control, '#delay-msg', /^$/);
    assert.equal((await server.status()).target_delay_ms, 12000, 'Space or a click elsewhere raised the delay');
    await control.focus('#delay-input');
    await control.press('#delay-input', 'Enter');
    await waitText(control, '#delay-apply', raising);
    await control.keyboard.press('Escape');
    await waitText(control, '#delay-apply', /^Apply$/, 1000);
    await waitText(control, '#delay-msg', /^$/);
    assert.equal((await server.status()).target_delay_ms, 12000, 'Escape raised the delay');
    // A second Enter confirms: viewers watch live while it builds, and Skip now drops the build.
    await control.press('#delay-input', 'Enter');
    await waitText(control, '#delay-apply', raising);
    await control.press('#delay-input', 'Enter');
    await server.waitStatus('a build toward 2 min', (st) => st.target_delay_ms === 120000 && st.is_building);
    for (const page of pages) await waitState(page, 'building_delay', 5000);
    await waitText(overlay, '#badge-text', /^LIVE$/, 5000);
    await waitText(control, '#current-delay', /^0 s$/);
    await waitText(control, '#skip-live', /^Skip to live$/);
    // Lowering during the build takes viewers from live back to the new delay: they skip
    // nothing, and nothing is asked.
    await control.fill('#delay-input', '1');
    await control.press('#delay-input', 'Enter');
    await server.waitStatus('delay lowered to 1 s', (st) => st.target_delay_ms === 1000);
    await waitText(control, '#delay-apply', /^Apply$/);
    await waitText(control, '#delay-msg', /^(Delay set to 1 s\.|Delay of 1 s in force: viewers now see again, delayed, the 1 s that went out live while it built\.)$/);
    assert.equal(await control.locator('#delay-pending').isVisible(), false);
    await waitText(overlay, '#badge-text', /^Stream delayed 1 s$/, 5000);
    for (const page of all) await waitState(page, 'delayed', 5000);

    // The destination goes away mid-stream: within 3 s the control page and the dock say
    // nothing reaches viewers; viewers' badge stays as it was.
    await destination.kill();
    const lost = Date.now();
    await Promise.all([waitState(control, 'not_reaching', 3000), waitState(dock, 'not_reaching', 3000)]);
    const noticed = Date.now() - lost;
    for (const page of pages) {
      await waitText(page, '#mode-hint', /^Not reaching viewers — .+, last error: \S/, 5000);
      assert.equal(await textOf(page, '#mode .mode-label'), 'Not reaching viewers');
    }
    await waitText(control, '#h-error', /\S/);
    assert.equal((await control.textContent('#h-destination-label')).trim(), 'Destination');
    await noteSkipPlace();
    await waitTone(control, '#h-loss', 'bad', 5000);
    await shot(control, 'control-not-reaching');
    await shot(dock, 'dock-300-not-reaching');
    await shot(overlay, 'overlay-not-reaching', { omitBackground: true });
    await assertAccessible(control, 'control (not reaching viewers)');
    await assertAccessible(dock, 'dock (not reaching viewers)');
    // "Sent to destination" stands still through the outage, also once a reconnection attempt
    // has put a fresh relay (counting from 0) in place; what the buffer releases goes on.
    await waitText(control, '#h-error', /\S/);
    const sentAtLoss = await numberOf(control, '#h-destination-sent');
    const releasedAtLoss = await numberOf(control, '#h-released');
    await server.waitStatus('a reconnection attempt', (st) => Number(st.reconnect_attempts) >= 1, 15000);
    const pollsThen = control.polls;
    await waitUntil('two more status polls of the control page', () => control.polls >= pollsThen + 2, 10000);
    assert.equal(await numberOf(control, '#h-destination-sent'), sentAtLoss, '"Sent to destination" moved while nothing reached it');
    assert.ok(await numberOf(control, '#h-released') > releasedAtLoss, 'the buffer released nothing during the outage');
    assert.equal(await textOf(overlay, '#badge-text'), 'Stream delayed 1 s');

    // Back: the relay's own reconnection finds the destination again.
    await destination.start();
    const back = Date.now();
    for (const page of all) await waitState(page, 'delayed', 45000);
    await waitText(overlay, '#badge-text', /^Stream delayed 1 s$/);
    await waitText(control, '#mode-hint', /^Viewers see the stream 1 s late\.$/);
    await control.waitForFunction((n) => Number(document.querySelector('#h-destination-sent').textContent.replace(/\D/g, '')) > n, sentAtLoss);
    // The loss figure covers the last seconds: once the stream flows again it returns to the
    // normal colour, while what the outage cost stays beside it.
    await waitTone(control, '#h-loss', 'good', 15000);
    await waitText(control, '#h-loss', /^0\.0 %$/);
    await waitText(control, '#h-lost', /^[1-9][\d,]* lost this stream( · [\d,]+ cut by delay changes)?$/);
    await shot(control, 'control-after-outage');
    console.log(`# destination lost: pages said so after ${noticed} ms; back to normal ${Date.now() - back} ms after it returned`);

    // Skip to live takes a second click.
    await waitText(control, '#skip-live', /^Skip 1(\.\d)? s → live$/);
    await control.click('#skip-live');
    await waitText(control, '#skip-live', /^Viewers jump 1(\.\d)? s ahead — click again$/);
    await noteSkipPlace();
    await sleep(300);
    assert.equal((await server.status()).target_delay_ms, 1000, 'one click skipped to live');
    await control.click('#skip-live');
    await server.waitStatus('skipped to live', (st) => st.target_delay_ms === 0);
    for (const page of pages) await waitState(page, 'live', 5000);
    await waitText(overlay, '#badge-text', /^LIVE$/, 5000);
    await waitText(control, '#delay-msg', /^Skipped to live\.$/);

    encoder.kill('SIGINT');
    for (const page of pages) await waitState(page, 'disconnected', 15000);
    await overlay.locator('#badge').waitFor({ state: 'hidden', timeout: 15000 });
    await waitText(control, '#mode-hint', /Next stream starts live\./);
    const st = await server.status();
    assert.equal(st.is_connected, false);
    await noteSkipPlace();
    for (const [name, places] of Object.entries(skipPlaces)) {
      assert.equal(places.size, 1, `${name}: Skip to live moved between states: ${[...places].join(' ')}`);
    }
    const shown = await assertBadgeForViewers(overlay);
    console.log(`# the overlay showed: ${JSON.stringify(shown)}`);
    for (const page of all) {
      assertNoProblems(page);
      await page.close();
    }
  });

  test('a stream that starts with a 20 s delay is no alarm while the delay fills; skip to live takes two presses and Escape cancels', async () => {
    await server.post('/api/set_delay', { delay_ms: 20000 });
    const control = await openPage(server.base + '/');
    const dock = await openPage(server.base + '/dock', { width: 300, height: 600 });
    const overlay = await openPage(server.base + '/stream', { width: 1280, height: 720 });
    const pages = [control, dock];
    for (const page of pages) {
      await waitState(page, 'disconnected');
      await waitText(page, '#mode-hint', /Next stream starts 20 s delayed\./);
      await recordStates(page);
    }
    await recordBadge(overlay);

    // When the server first says the destination is connected.
    let connectedAt = null;
    let watching = true;
    const watcher = (async () => {
      while (watching) {
        const st = await server.status().catch(() => null);
        if (st && st.destination_connected === true && connectedAt === null) connectedAt = Date.now();
        await sleep(100);
      }
    })();
    encoder = startEncoder(server.ingestPort);
    try {
      for (const page of pages) {
        await waitState(page, 'starting', 15000);
        await waitText(page, '#mode-hint', /^Connected — viewers see the stream in \d+ s$/);
      }
      await waitText(overlay, '#badge-text', /^Stream delayed 20 s$/, 5000);
      await waitText(control, '#h-forwarding', /^Not yet \(delay filling\)$/);
      assert.doesNotMatch((await control.getAttribute('#h-forwarding', 'class')) ?? '', /bad|warn/, 'a filling delay coloured as a fault');
      await shot(control, 'control-starting');
      await shot(dock, 'dock-300-starting');
      await shot(overlay, 'overlay-starting', { omitBackground: true });
      for (const [page, name] of [[control, 'control'], [dock, 'dock'], [overlay, 'overlay']]) {
        await assertAccessible(page, `${name} (delay filling)`);
      }
      for (const page of pages) await waitState(page, 'delayed', 40000);
    } finally {
      watching = false;
      await watcher;
    }
    assert.ok(connectedAt, 'the server never said the destination was connected');
    for (const [page, name] of [[control, 'control'], [dock, 'dock']]) {
      const states = await statesOf(page);
      // Nothing is lost while the destination accepts the stream and the delay fills: no alarm at all.
      const alarms = states.filter(([, mode]) => mode === 'not_reaching');
      assert.deepEqual(alarms, [], `${name} raised an alarm at the start:\n${states.map((e) => e.join(' ')).join('\n')}`);
      const countdown = states.filter(([, mode, hint]) => mode === 'starting' && hint.startsWith('Connected — '))
        .map(([, , hint]) => Number(/in (\d+) s$/.exec(hint)[1]));
      assert.ok(countdown.length >= 5, `${name}: too few countdown readings: ${countdown}`);
      for (let i = 1; i < countdown.length; i += 1) assert.ok(countdown[i] <= countdown[i - 1], `${name}: the countdown went up: ${countdown}`);
      assert.ok(countdown[0] >= 15 && countdown.at(-1) <= 2, `${name}: the countdown did not run from the delay to 0: ${countdown}`);
    }
    await assertBadgeForViewers(overlay);
    await waitText(overlay, '#badge-text', /^Stream delayed 20 s$/);

    // Skip to live: one click arms it with what viewers lose, Escape cancels.
    await waitText(control, '#skip-live', /^Skip (19|20|21) s → live$/, 5000);
    await control.click('#skip-live');
    await waitText(control, '#skip-live', /^Viewers jump (19|20|21) s ahead — click again$/);
    await waitText(control, '#delay-msg', /^Skip to live\? Viewers jump (19|20|21) s ahead and never see that part of the stream\. Click again or press Enter to confirm; Escape cancels\.$/);
    await shot(control, 'control-skip-armed');
    await assertAccessible(control, 'control (skip armed)');
    await control.keyboard.press('Escape');
    await waitText(control, '#skip-live', /^Skip (19|20|21) s → live$/, 1000);
    await waitText(control, '#delay-msg', /^$/);
    await dock.click('#skip-live');
    await waitText(dock, '#skip-live', /^Viewers jump (19|20|21) s ahead — click again$/);
    await shot(dock, 'dock-300-skip-armed');
    await dock.keyboard.press('Escape');
    await waitText(dock, '#skip-live', /^Skip (19|20|21) s → live$/, 1000);
    assert.equal((await server.status()).target_delay_ms, 20000, 'a single click or Escape skipped to live');
    // From the keyboard: Enter arms it, a held key's repeats do not confirm, a second Enter does.
    await control.focus('#skip-live');
    await control.keyboard.down('Enter');
    await waitText(control, '#skip-live', /^Viewers jump/);
    await control.keyboard.down('Enter');
    await control.keyboard.down('Enter');
    await control.keyboard.up('Enter');
    await sleep(300);
    assert.equal((await server.status()).target_delay_ms, 20000, 'a held Enter key skipped to live');
    await control.keyboard.press('Enter');
    await server.waitStatus('skipped to live', (st) => st.target_delay_ms === 0);
    for (const page of pages) await waitState(page, 'live', 5000);
    await waitText(overlay, '#badge-text', /^LIVE$/, 5000);
    assert.equal(await control.evaluate(() => document.activeElement.id), 'skip-live', 'the focus left the skip button');

    encoder.kill('SIGINT');
    for (const page of pages) await waitState(page, 'disconnected', 15000);
    await assertBadgeForViewers(overlay);
    for (const page of [control, dock, overlay]) {
      assertNoProblems(page);
      await page.close();
    }
  });
});

// ------------------------------------------------------------------ where viewers are

// An encoder that publishes to the ingest under `key` and writes the very same encoded messages
// to `copy` (ffmpeg's tee muxer): x264 pictures under moving noise, so that no two pictures are
// alike, and AAC of noise, in real time. The copy is flushed after every message, so it is never
// behind what the ingest got (without that it is written in 256 KB blocks, seconds apart).
function startEncoderWithCopy(ingestPort, key, copy, log) {
  const out = fs.openSync(log, 'a');
  const proc = spawn(ffmpegPath, [
    '-nostdin', '-hide_banner', '-loglevel', 'error',
    '-re', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30',
    '-re', '-f', 'lavfi', '-i', 'anoisesrc=sample_rate=48000:color=pink:amplitude=0.2',
    '-map', '0:v', '-map', '1:a', '-vf', 'noise=alls=12:allf=t',
    '-c:v', 'libx264', '-preset', 'veryfast', '-tune', 'zerolatency', '-g', '30',
    '-b:v', '600k', '-maxrate', '600k', '-bufsize', '600k', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-b:a', '64k', '-ac', '2',
    '-flags', '+global_header', '-f', 'tee',
    `[f=flv:onfail=ignore]rtmp://127.0.0.1:${ingestPort}/live/${key}|[f=flv:flush_packets=1]${copy}`,
  ], { stdio: ['ignore', out, out] });
  fs.closeSync(out);
  return proc;
}

// The tags of an FLV file that is still being written, read on from where the last read()
// stopped: header (9 bytes + the first previous-tag size), then tags of type (1 byte), data size
// (3, big-endian), timestamp (3 + 1 upper byte), stream id (3), data, previous-tag size (4). An
// incomplete last tag is left for the next read. A file that shrank was started again (nginx
// truncates its recording when a stream is published anew): it is read from its start.
class FlvFollower {
  constructor(file) {
    this.file = file;
    this.offset = 0;
  }

  read() {
    let fd;
    try {
      fd = fs.openSync(this.file, 'r');
    } catch (err) {
      if (err.code === 'ENOENT') return [];
      throw err;
    }
    try {
      const size = fs.fstatSync(fd).size;
      if (size < this.offset) this.offset = 0;
      if (size === this.offset) return [];
      const buf = Buffer.alloc(size - this.offset);
      const got = fs.readSync(fd, buf, 0, buf.length, this.offset);
      let at = 0;
      if (this.offset === 0) {
        if (got < 13) return [];
        assert.equal(buf.toString('latin1', 0, 3), 'FLV', `${this.file} is no FLV file`);
        at = buf.readUInt32BE(5) + 4;
      }
      const tags = [];
      while (at + 11 <= got) {
        const dataSize = buf.readUIntBE(at + 1, 3);
        const end = at + 11 + dataSize + 4;
        if (end > got) break;
        tags.push({
          type: buf[at] & 0x1f,
          timestamp: (buf.readUIntBE(at + 4, 3) + buf[at + 7] * 0x1000000),
          data: buf.subarray(at + 11, at + 11 + dataSize),
        });
        at = end;
      }
      this.offset += at;
      return tags;
    } finally {
      fs.closeSync(fd);
    }
  }
}

// A coded picture: an AVC video tag that is not a sequence header (or end of sequence).
const isPicture = (tag) => tag.type === 9 && tag.data.length > 2 && (tag.data[0] & 0x0f) === 7 && tag.data[1] === 1;
const payloadKey = (data) => createHash('sha1').update(data).digest('base64');

// How far behind the encoder viewers are, from what the destination recorded. The recorded
// timestamps are Velmora's own (it stamps what it sends), so they say nothing about which moment
// of the stream a picture shows: the newest recorded picture is found in the encoder's copy by its
// payload, which gives its encoder timestamp, and viewers are behind by the copy's newest
// timestamp minus that one.
//
// Both files are written as each message passes (nginx writes every message as it gets it; the
// copy is flushed per message), so a reading is off by the way through Velmora to nginx and by
// one picture, tens of milliseconds. The pages read the server's status once a second, so what
// they say may be up to about a second old: readings are compared with it within VIEWERS_TOLERANCE_MS.
const VIEWERS_TOLERANCE_MS = 1500;
// After a jump in the content (a build switching, a skip, a build starting from a delay) Velmora
// resumes the pictures at a keyframe: until then viewers see the last picture, which grows older.
// The encoder makes one every second (-g 30 at 30 fps).
const KEYFRAME_INTERVAL_MS = 1000;

const viewersAgree = (ms, expectedMs) => ms !== null && Math.abs(ms - expectedMs) < VIEWERS_TOLERANCE_MS;

// Waits until the recording has viewers `expectedMs` behind (0: live), which after a jump takes
// up to a keyframe interval; returns how long it took.
async function viewersReach(meter, expectedMs, what) {
  const since = Date.now();
  const deadline = since + KEYFRAME_INTERVAL_MS + VIEWERS_TOLERANCE_MS;
  for (;;) {
    const ms = meter.behindMs();
    if (viewersAgree(ms, expectedMs)) return Date.now() - since;
    assert.ok(Date.now() < deadline, `${what}: viewers are ${ms} ms behind in the recording, not ${expectedMs} ms`);
    await sleep(50);
  }
}

class ViewersMeter {
  constructor(copy, recording) {
    this.copy = new FlvFollower(copy);
    this.recording = new FlvFollower(recording);
    this.encoderTs = new Map();
    this.duplicates = 0;
    this.newestEncoderTs = null;
    // Every recorded picture in recorded order: its encoder timestamp, and whether the
    // destination got that picture before (the stretch a build sends live, sent again).
    this.pictures = [];
    this.recorded = new Set();
  }

  // The recording is read first: whatever picture it holds is then in the copy read after it.
  update() {
    const fresh = this.recording.read().filter(isPicture).map((tag) => payloadKey(tag.data));
    for (const tag of this.copy.read()) {
      if (!isPicture(tag)) continue;
      const key = payloadKey(tag.data);
      if (this.encoderTs.has(key)) this.duplicates += 1;
      this.encoderTs.set(key, tag.timestamp);
      this.newestEncoderTs = Math.max(this.newestEncoderTs ?? 0, tag.timestamp);
    }
    for (const key of fresh) {
      const enc = this.encoderTs.get(key);
      assert.ok(enc !== undefined, 'the destination recorded a picture the encoder never made');
      this.pictures.push({ enc, repeat: this.recorded.has(key) });
      this.recorded.add(key);
    }
  }

  // Milliseconds; null before the destination has recorded a picture.
  behindMs() {
    this.update();
    if (this.pictures.length === 0) return null;
    return this.newestEncoderTs - this.pictures.at(-1).enc;
  }

  // The recording cut where its content jumps (back, or ahead by more than pictures' spacing
  // allows): [first, last] pictures of each stretch that runs on without a jump.
  stretches() {
    this.update();
    const out = [];
    for (const p of this.pictures) {
      const last = out.at(-1)?.last;
      if (last && p.enc > last.enc && p.enc - last.enc <= CONTENT_JUMP_MS) out.at(-1).last = p;
      else out.push({ first: p, last: p });
    }
    return out;
  }
}

// Pictures come 33 ms apart; one further apart than this in the recording is a jump in the content.
const CONTENT_JUMP_MS = 500;

// Summary of the readings, printed at the end of the part.
const viewersReadings = [];

// What the pages say about viewers, checked against the recording at the moment it is read:
// each claim is [page, selector, pattern, where its words put viewers (ms behind, or a function of
// the match)]. Waits for the words, then takes `rounds` readings: each reads every claim's text
// (which must still say it) and then the recording. Around a change the words may come before the
// picture that resumes at a keyframe, or a status poll after it: readings may disagree only until
// the first that agrees, and for at most a keyframe interval plus the tolerance.
async function checkViewers(meter, what, claims, { rounds = 3, stepMs = 200 } = {}) {
  for (const [page, selector, pattern] of claims) await waitText(page, selector, pattern, 15000);
  const since = Date.now();
  const readings = [];
  let agreed = 0;
  while (agreed < rounds) {
    const texts = [];
    for (const [page, selector] of claims) texts.push(await textOf(page, selector));
    const ms = meter.behindMs();
    readings.push(ms);
    let all = true;
    for (const [i, [, selector, pattern, expected]] of claims.entries()) {
      const m = pattern.exec(texts[i]);
      assert.ok(m, `${what}: ${selector} changed to "${texts[i]}" while it was read (recording: ${readings.join(', ')} ms)`);
      const want = typeof expected === 'function' ? expected(m) : expected;
      if (!viewersAgree(ms, want)) {
        all = false;
        assert.ok(agreed === 0 && Date.now() - since < KEYFRAME_INTERVAL_MS + VIEWERS_TOLERANCE_MS,
          `${what}: ${selector} says "${texts[i]}" (${want} ms behind), the recording has viewers ${ms} ms behind ` +
          `(readings ${readings.join(', ')})`);
      }
    }
    if (all) agreed += 1;
    await sleep(all ? stepMs : 50);
  }
  const shown = readings.length > 8 ? `${readings.length} readings, ${Math.min(...readings)}..${Math.max(...readings)}` : readings.join(', ');
  viewersReadings.push(`${what}: ${shown}`);
  return readings.at(-1);
}

// The figure of a delay as the pages write it ("10 s", "4.9 s"), in ms.
const secondsOf = (text) => Math.round(Number(text) * 1000);

suite('viewers', 'where viewers are, against the destination\'s recording', () => {
  const server = new Server('viewers');
  const key = 'viewerskey';
  let destination;
  let encoder;
  let meter;
  let work;
  before(async () => {
    await server.start();
    destination = new Nginx(await freePort(), { record: true });
    await destination.start();
    await server.post('/api/twitch_server', { server: `127.0.0.1:${destination.port}` });
    work = tmpDir('velmora-web-viewers-');
    tempDirs.push(work);
  });
  after(async () => {
    if (encoder && encoder.exitCode === null) encoder.kill('SIGKILL');
    if (destination) await destination.kill();
    await server.stop();
  });

  test('the FLV reader leaves an incomplete last tag for the next read', () => {
    const file = path.join(work, 'partial.flv');
    const tag = (type, ts, data) => {
      const head = Buffer.alloc(11);
      head[0] = type;
      head.writeUIntBE(data.length, 1, 3);
      head.writeUIntBE(ts & 0xffffff, 4, 3);
      head[7] = Math.floor(ts / 0x1000000);
      const prev = Buffer.alloc(4);
      prev.writeUInt32BE(11 + data.length);
      return Buffer.concat([head, data, prev]);
    };
    const header = Buffer.from([0x46, 0x4c, 0x56, 1, 5, 0, 0, 0, 9, 0, 0, 0, 0]);
    const first = tag(9, 40, Buffer.from([0x17, 1, 0, 0, 0, 1, 2, 3]));
    const second = tag(8, 0x1234567, Buffer.from([0xaf, 1, 9, 9]));
    const reader = new FlvFollower(file);
    assert.deepEqual(reader.read(), [], 'a file not yet there has no tags');
    fs.writeFileSync(file, Buffer.concat([header, first, second.subarray(0, 12)]));
    const got = reader.read();
    assert.deepEqual(got.map((t) => [t.type, t.timestamp, t.data.length]), [[9, 40, 8]]);
    assert.equal(isPicture(got[0]), true);
    fs.appendFileSync(file, second.subarray(12));
    assert.deepEqual(reader.read().map((t) => [t.type, t.timestamp, [...t.data]]), [[8, 0x1234567, [0xaf, 1, 9, 9]]]);
    assert.deepEqual(reader.read(), []);
    // Written anew, shorter: read from the start again.
    fs.writeFileSync(file, Buffer.concat([header, first]));
    assert.deepEqual(reader.read().map((t) => t.timestamp), [40]);
  });

  test('the recording measures where viewers are: live at 0, live while a delay builds, 4 s behind once it is built, live after skipping', async () => {
    const copy = path.join(work, 'encoder-copy.flv');
    encoder = startEncoderWithCopy(server.ingestPort, key, copy, path.join(work, 'ffmpeg.log'));
    meter = new ViewersMeter(copy, destination.recording(key));
    await waitUntil('the destination to record pictures', () => meter.behindMs() !== null, 20000);
    await server.waitStatus('forwarding', (st) => st.is_forwarding === true && st.mode === 'live');

    // How far the two files lag one another while viewers are live, and how steadily the copy
    // follows the wall clock (a copy written in blocks would jump by their length).
    const live = [];
    const wallMinusCopy = [];
    for (let i = 0; i < 20; i += 1) {
      live.push(meter.behindMs());
      wallMinusCopy.push(Date.now() - meter.newestEncoderTs);
      await sleep(100);
    }
    const spread = Math.max(...wallMinusCopy) - Math.min(...wallMinusCopy);
    console.log(`# live: viewers behind ${Math.min(...live)}..${Math.max(...live)} ms; the copy's lag on the wall clock moves by ${spread} ms`);
    for (const ms of live) assert.ok(ms < VIEWERS_TOLERANCE_MS, `live, yet viewers are ${ms} ms behind: ${live}`);

    // A short build: the pages' part below checks the longer ones.
    await server.post('/api/set_delay', { delay_ms: 4000 });
    const building = [];
    await waitUntil('the build to switch', async () => {
      const st = await server.status();
      if (st.is_building) {
        building.push(meter.behindMs());
        return false;
      }
      return st.mode === 'delayed';
    }, 20000, 500);
    console.log(`# building 0 -> 4 s: viewers behind ${building.join(', ')} ms`);
    assert.ok(building.length >= 4, `too few readings during the build: ${building}`);
    for (const ms of building) assert.ok(ms < VIEWERS_TOLERANCE_MS, `viewers ${ms} ms behind during the build: ${building}`);

    const settled = await viewersReach(meter, 4000, 'the build switched');
    console.log(`# the build switched: the recording had viewers 4 s behind ${settled} ms after the status said so`);
    const delayed = [];
    for (let i = 0; i < 10; i += 1) {
      delayed.push(meter.behindMs());
      await sleep(200);
    }
    console.log(`# 4 s in force: viewers behind ${delayed.join(', ')} ms`);
    for (const ms of delayed) assert.ok(Math.abs(ms - 4000) < VIEWERS_TOLERANCE_MS, `4 s in force, yet viewers are ${ms} ms behind: ${delayed}`);

    await server.post('/api/skip_to_live');
    await server.waitStatus('live again', (st) => st.mode === 'live');
    const back = await viewersReach(meter, 0, 'skipped to live');
    console.log(`# skipped to live: viewers at the present ${back} ms after the status said so, then ${meter.behindMs()} ms behind`);
    assert.equal(meter.duplicates, 0, 'the encoder made the same picture twice: a payload names no single moment');
  });

  test('what the pages say about viewers is what the destination recorded: builds from 0 and from a delay, a target lowered during a build, skips during a build and while delayed', async () => {
    assert.ok(meter, 'the measuring test did not start the stream');
    const control = await openPage(server.base + '/');
    const dock = await openPage(server.base + '/dock', { width: 300, height: 600 });
    const overlay = await openPage(server.base + '/stream', { width: 1280, height: 720 });
    const all = [[control, 'control'], [dock, 'dock'], [overlay, 'overlay']];
    const N = '(\\d+(?:\\.\\d)?)';
    const building = (target) => new RegExp(`^Viewers see the stream live while ${target} s builds — in force in \\d+ s$`);
    const late = (target) => new RegExp(`^Viewers see the stream ${target} s late\\.$`);
    const switched = (target) => new RegExp(`^Delay of ${target} s in force: viewers now (?:get the ${N} s they missed when it began, then )?` +
      `see again, delayed, the ${N} s that went out live while it built\\.$`);
    const liveClaims = [
      [control, '#mode-hint', /^No delay: viewers see you in real time\.$/, 0],
      [dock, '#mode-hint', /^No delay: viewers see you in real time\.$/, 0],
      [overlay, '#badge-text', /^LIVE$/, 0],
    ];
    // During any build viewers are live, whatever it builds from.
    const buildClaims = (target) => [
      [control, '#build-text', building(target), 0],
      [control, '#mode-hint', building(target), 0],
      [control, '#current-delay', /^0 s$/, 0],
      [dock, '#build-text', building(target), 0],
      [dock, '#current-delay', /^0 s$/, 0],
      [overlay, '#badge-text', /^LIVE$/, 0],
    ];
    const delayedClaims = (target) => [
      [control, '#mode-hint', late(target), target * 1000],
      [control, '#current-delay', new RegExp(`^${N} s$`), (m) => secondsOf(m[1])],
      [control, '#skip-live', new RegExp(`^Skip ${N} s → live$`), (m) => secondsOf(m[1])],
      [dock, '#mode-hint', late(target), target * 1000],
      [dock, '#current-delay', new RegExp(`^${N} s$`), (m) => secondsOf(m[1])],
      [overlay, '#badge-text', new RegExp(`^Stream delayed ${target} s$`), target * 1000],
    ];
    // What the message after a switch says viewers get, against the recording: the stretch before
    // the last jump back went out live during the build; the replay after it starts with what
    // viewers missed when the build began (never sent before), then sends the live stretch again.
    const checkSwitchMessage = async (target) => {
      await viewersReach(meter, target * 1000, `${target} s in force`);
      const pattern = switched(target);
      for (const page of [control, dock]) await waitText(page, '#delay-msg', pattern);
      const m = pattern.exec(await textOf(control, '#delay-msg'));
      const said = { missed: m[1] === undefined ? 0 : secondsOf(m[1]), again: secondsOf(m[2]) };
      const [before, live, replay] = meter.stretches().slice(-3);
      assert.ok(replay.first.enc < live.last.enc, `${target} s in force, yet the recording did not go back`);
      const seen = {
        missed: Math.max(0, live.first.enc - replay.first.enc),
        again: live.last.enc - Math.max(replay.first.enc, live.first.enc),
      };
      // The live stretch starts at the first keyframe after the build began: up to a keyframe
      // interval that the page counts as sent live goes out only in the replay.
      for (const part of ['missed', 'again']) {
        assert.ok(Math.abs(said[part] - seen[part]) < VIEWERS_TOLERANCE_MS + KEYFRAME_INTERVAL_MS,
          `"${m[0]}": the recording has ${seen[part]} ms ${part}, not ${said[part]}`);
      }
      // Missed: jumped over when the build began (what viewers saw last before it came earlier);
      // with nothing missed, the replay starts with a picture the destination got live.
      if (seen.missed > 0) {
        assert.ok(replay.first.enc > before.last.enc, `"${m[0]}": the replay starts at ${replay.first.enc} ms of the stream, which viewers saw before the build (up to ${before.last.enc} ms)`);
      } else {
        assert.equal(replay.first.repeat, true, `"${m[0]}": the replay starts with a picture never sent`);
      }
      viewersReadings.push(`switch to ${target} s: said missed ${said.missed} / again ${said.again} ms; recorded ${seen.missed} / ${seen.again} ms`);
    };
    const accessible = async (state, pages = all) => {
      for (const [page, name] of pages) await assertAccessible(page, `${name} (${state})`);
    };
    const target = async () => (await server.status()).target_delay_ms;

    await waitState(control, 'live', 15000);
    await checkViewers(meter, 'live at 0', liveClaims);

    // A build from 0 asks nothing; viewers stay live until it is in force, then see 10 s late.
    await control.click('#presets button[data-ms="10000"]');
    await server.waitStatus('building 10 s', (st) => st.is_building && st.target_delay_ms === 10000, 3000);
    await checkViewers(meter, 'building 0 -> 10 s', buildClaims(10));
    await waitText(control, '#skip-live', /^Skip to live$/);
    assert.equal(await control.getAttribute('#skip-live', 'aria-disabled'), 'false', 'Skip is off during a build');
    await accessible('building');
    for (const [page] of all) await waitState(page, 'delayed', 15000);
    await checkSwitchMessage(10);
    await checkViewers(meter, '10 s in force', delayedClaims(10));
    await accessible('delayed');

    // Raising from 10 s asks first, and changes nothing until the answer.
    await dock.fill('#delay-input', '20');
    await dock.click('#delay-apply');
    const raising = /^Raise to 20 s\?$/;
    const raiseQuestion = /^Raise the delay from 10 s to 20 s\? Viewers see the stream live for 10 s while 20 s builds — click again or press Enter to confirm; Escape cancels\. Then they get the 10 s they jumped over and see the live part again\.$/;
    await waitText(dock, '#delay-apply', raising, 2000);
    await waitText(dock, '#delay-msg', raiseQuestion, 2000);
    await accessible('raise asked', [[dock, 'dock']]);
    await dock.keyboard.press('Escape');
    await waitText(dock, '#delay-apply', /^Apply$/, 1000);
    await control.fill('#delay-input', '20');
    await control.press('#delay-input', 'Enter');
    await waitText(control, '#delay-apply', raising, 2000);
    await accessible('raise asked', [[control, 'control']]);
    await checkViewers(meter, 'raise to 20 s asked', [
      [control, '#delay-apply', raising, 10000],
      [control, '#delay-msg', raiseQuestion, 10000],
      [control, '#mode-hint', late(10), 10000],
      [overlay, '#badge-text', /^Stream delayed 10 s$/, 10000],
    ]);
    assert.equal(await target(), 10000, 'the first Enter raised the delay');
    await control.press('#delay-input', 'Enter');
    await server.waitStatus('building 20 s', (st) => st.is_building && st.target_delay_ms === 20000, 3000);
    await checkViewers(meter, 'building 10 -> 20 s', buildClaims(20));
    for (const [page] of all) await waitState(page, 'delayed', 20000);
    await checkSwitchMessage(20);
    // The stretch sent live is what the question said viewers would get live.
    const [liveStretch] = meter.stretches().slice(-2);
    assert.ok(Math.abs(liveStretch.last.enc - liveStretch.first.enc - 10000) < VIEWERS_TOLERANCE_MS,
      `asked "live for 10 s", viewers were live for ${liveStretch.last.enc - liveStretch.first.enc} ms`);
    await checkViewers(meter, '20 s in force', delayedClaims(20));

    // Lowering the target during a build asks nothing: viewers are live and only go back, to 5 s.
    await control.click('#presets button[data-ms="30000"]');
    await waitText(control, '#presets button[data-ms="30000"]', /^Confirm$/, 2000);
    await waitText(control, '#delay-msg', /^Raise the delay from 20 s to 30 s\? Viewers see the stream live for 10 s while 30 s builds — click again/, 2000);
    await control.click('#presets button[data-ms="30000"]');
    await server.waitStatus('building 30 s', (st) => st.is_building && st.target_delay_ms === 30000, 3000);
    await checkViewers(meter, 'building 20 -> 30 s', buildClaims(30).slice(0, 3));
    await control.fill('#delay-input', '5');
    await control.press('#delay-input', 'Enter');
    await server.waitStatus('5 s in force', (st) => !st.is_building && st.target_delay_ms === 5000, 3000);
    assert.equal(await textOf(control, '#delay-apply'), 'Apply', 'lowering during a build asked');
    for (const [page] of all) await waitState(page, 'delayed', 5000);
    await checkSwitchMessage(5);
    await checkViewers(meter, '5 s in force after lowering during the build', delayedClaims(5));

    // Skip while delayed: the button names how far viewers jump, and the recording jumps that far.
    const skipLabel = new RegExp(`^Skip ${N} s → live$`);
    await waitText(control, '#skip-live', skipLabel);
    await control.click('#skip-live');
    const jumpAsked = new RegExp(`^Viewers jump ${N} s ahead — click again$`);
    const asked = await checkViewers(meter, 'skip asked while 5 s delayed', [[control, '#skip-live', jumpAsked, (m) => secondsOf(m[1])]], { rounds: 2 });
    await accessible('skip asked', [[control, 'control']]);
    const jump = secondsOf(jumpAsked.exec(await textOf(control, '#skip-live'))[1]);
    assert.equal(await target(), 5000, 'one click skipped to live');
    await control.click('#skip-live');
    await server.waitStatus('skipped to live', (st) => st.target_delay_ms === 0, 3000);
    await checkViewers(meter, 'skipped from 5 s', liveClaims);
    const [before, after] = meter.stretches().slice(-2);
    const jumped = after.first.enc - before.last.enc;
    assert.ok(Math.abs(jumped - jump) < VIEWERS_TOLERANCE_MS, `asked "jump ${jump} ms ahead" (${asked} ms behind), viewers jumped ${jumped} ms`);
    viewersReadings.push(`skip from 5 s: said jump ${jump} ms, recorded ${jumped} ms`);

    // Skip during a build drops it: viewers stay live, also past when it would have been in force.
    const stretchesBefore = meter.stretches().length;
    await control.click('#presets button[data-ms="10000"]');
    const buildStart = Date.now();
    await server.waitStatus('building 10 s again', (st) => st.is_building && st.target_delay_ms === 10000, 3000);
    await checkViewers(meter, 'building 0 -> 10 s again', buildClaims(10).slice(0, 3), { rounds: 2 });
    await dock.click('#skip-live');
    await waitText(dock, '#skip-live', /^Drop the delay being built — click again$/, 2000);
    await accessible('dropping the build asked', [[dock, 'dock']]);
    assert.equal(await target(), 10000, 'one click dropped the build');
    await dock.click('#skip-live');
    await server.waitStatus('the build dropped', (st) => st.target_delay_ms === 0 && !st.is_building, 3000);
    const rounds = Math.ceil((buildStart + 11000 - Date.now()) / 200);
    await checkViewers(meter, 'build dropped, live on', liveClaims, { rounds: Math.max(rounds, 3) });
    assert.equal(meter.stretches().length, stretchesBefore, 'the content jumped although viewers were live throughout');

    console.log(`# viewers behind (ms), read with what the pages said:\n#   ${viewersReadings.join('\n#   ')}`);
    for (const [page] of all) {
      assertNoProblems(page);
      await page.close();
    }
  });
});
