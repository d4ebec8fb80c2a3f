// Browser tests of the web pages: headless Chromium (Debian's /usr/bin/chromium) driven by
// playwright-core against the real velmora-server on free loopback ports, with the settings
// folder in a temporary APPDATA. Screenshots of every page go to --screenshots for people.
//
//   node run.mjs --server <path of velmora-server> [--screenshots <folder>]

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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

async function waitText(page, selector, pattern, timeoutMs = 10000) {
  await page.waitForFunction(
    ([sel, src, flags]) => {
      const el = document.querySelector(sel);
      return !!el && new RegExp(src, flags).test(el.textContent);
    },
    [selector, pattern.source, pattern.flags],
    { timeout: timeoutMs },
  );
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
  constructor(port) {
    this.port = port;
    this.dir = tmpDir('velmora-web-nginx-');
    tempDirs.push(this.dir);
    fs.mkdirSync(path.join(this.dir, 'logs'));
    this.conf = path.join(this.dir, 'nginx.conf');
    fs.writeFileSync(this.conf, [
      `load_module ${rtmpModule};`,
      process.getuid && process.getuid() === 0 ? 'user root;' : '',
      'worker_processes 1;',
      'daemon off;',
      `pid ${path.join(this.dir, 'nginx.pid')};`,
      `error_log ${path.join(this.dir, 'logs', 'error.log')} info;`,
      'events { worker_connections 256; }',
      `rtmp { server { listen 127.0.0.1:${port}; chunk_size 4096; application app { live on; } } }`,
      '',
    ].join('\n'));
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

// axe-core from node_modules, injected into the page: no serious or critical violation.
async function assertAccessible(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.help}\n    ${v.nodes.slice(0, 4).map((n) => `${n.target.join(' ')}: ${n.failureSummary}`).join('\n    ')}`);
  });
  assert.deepEqual(violations, [], `axe found serious/critical violations on ${what}:\n${violations.join('\n')}`);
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


describe('control page', () => {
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

  test('the headline names why nothing reaches viewers, keeps the last error, and the loss figures share one colour', async () => {
    // The server's own report with the forwarding figures of each case laid over it.
    let patch = {};
    const mock = (p) => p.route('**/api/status', async (route) => {
      try {
        const real = await (await route.fetch()).json();
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...real, ...patch }) });
      } catch {
        // The page or the server went away mid-request (a failed test's clean-up).
      }
    });
    const control = await openPage(server.base + '/', { setup: mock });
    const dock = await openPage(server.base + '/dock', { width: 300, height: 600, setup: mock });
    const overlay = await openPage(server.base + '/stream', { width: 1280, height: 720, setup: mock });
    const encoderOn = {
      is_connected: true, is_running: true, mode: 'delayed', overlay_mode: 'delayed', is_building: false, target_delay_ms: 5000, current_delay_ms: 5000,
    };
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
      await waitText(overlay, '#badge-text', /^NOT REACHING VIEWERS$/, 5000);
    }
    // Forwarding again: the normal state, and the remembered error is gone from the headline.
    patch = { ...encoderOn, is_forwarding: true, last_connection_error: null };
    for (const page of [control, dock]) await waitText(page, '#mode-hint', /^Viewers see the stream 5 s late\.$/, 5000);
    await waitText(overlay, '#badge-text', /^DELAYED 5 s$/, 5000);

    for (const [figures, tone] of [
      [{ packet_loss_pct: 0.0, packets_lost_total: 0 }, 'good'],
      [{ packet_loss_pct: 0.0, packets_lost_total: 5 }, 'warn'],
      [{ packet_loss_pct: 0.4, packets_lost_total: 5 }, 'warn'],
      [{ packet_loss_pct: 2.5, packets_lost_total: 40 }, 'bad'],
    ]) {
      patch = { ...encoderOn, is_forwarding: true, ...figures };
      await waitText(control, '#h-lost', new RegExp(`^${figures.packets_lost_total}$`), 5000);
      await waitText(control, '#h-loss', new RegExp(`^${figures.packet_loss_pct.toFixed(1)} %$`), 5000);
      const tones = await control.evaluate(() => ['h-loss', 'h-lost'].map((id) => document.getElementById(id).className));
      assert.deepEqual(tones, [tone, tone], `loss ${JSON.stringify(figures)}`);
    }
    for (const page of [control, dock, overlay]) {
      assertNoProblems(page);
      await page.close();
    }
  });

  test('both pages say "Delay limited by memory" while the server reports it, and only then', async () => {
    let limited = false;
    const mock = (p) => p.route('**/api/status', async (route) => {
      try {
        const real = await (await route.fetch()).json();
        assert.equal(real.delay_limited_by_memory, false);
        await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...real, delay_limited_by_memory: limited }) });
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
    limited = false;
    for (const page of [control, dock]) {
      await page.waitForSelector('#memory-limit', { state: 'hidden', timeout: 5000 });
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
    await waitText(page, '#processing-pill', /Processing on/);
    assert.equal(await page.getAttribute('#start-btn', 'aria-disabled'), 'true');
    await page.focus('#stop-btn');
    await page.keyboard.press('Enter');
    await waitText(page, '#stop-btn', /Click again/);
    assert.equal((await server.status()).is_running, true, 'one click must not stop processing');
    await page.keyboard.press('Enter');
    await server.waitStatus('processing stopped', (s) => s.is_running === false);
    await waitText(page, '#processing-pill', /Processing stopped/);
    await waitState(page, 'stopped');
    await waitText(page, '#mode-hint', /press Start/);
    await page.waitForFunction(() => document.querySelector('#start-btn').getAttribute('aria-disabled') === 'false');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'stop-btn', 'the focus left the stop button');
    await page.focus('#start-btn');
    await page.keyboard.press('Enter');
    await server.waitStatus('processing running', (s) => s.is_running === true);
    await waitText(page, '#processing-pill', /Processing on/);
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

    await page.selectOption('#overlay-position', 'bottom-left');
    await waitText(page, '#overlay-msg', /Saved: bottom-left/);
    await page.selectOption('#overlay-size', 'large');
    await waitText(page, '#overlay-msg', /Saved: bottom-left, large/);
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

  test('the overlay page is transparent, follows position and size, and shows the state', async () => {
    await server.post('/api/overlay_settings', { position: 'bottom-left', size: 'small' });
    const page = await openPage(server.base + '/stream', { width: 1280, height: 720 });
    const badge = page.locator('#badge');
    await badge.waitFor({ state: 'visible' });
    await waitText(page, '#badge-text', /DISCONNECTED/);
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
      const page = await openPage(server.base + route);
      await page.emulateMedia({ forcedColors: 'active' });
      await waitState(page, 'disconnected');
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

  test('axe finds nothing serious on the three pages while disconnected', async () => {
    for (const [route, size, name] of [['/', {}, 'control'], ['/dock', { width: 300, height: 600 }, 'dock'], ['/stream', { width: 1280, height: 720 }, 'overlay']]) {
      const page = await openPage(server.base + route, size);
      await waitState(page, 'disconnected');
      await assertAccessible(page, `${name} (disconnected)`);
      assertNoProblems(page);
      await page.close();
    }
  });
});

describe('failures', () => {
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

  test('unreachable: the pages say so once, back off to 5 s, pass axe, and re-read the settings when the server is back', async () => {
    await server.post('/api/twitch_server', { server: 'before.example.test' });
    const control = await openPage(server.base + '/');
    const dock = await openPage(server.base + '/dock', { width: 300, height: 480 });
    const overlay = await openPage(server.base + '/stream', { width: 1280, height: 720 });
    await waitState(control, 'disconnected');
    await waitState(dock, 'disconnected');
    await waitText(overlay, '#badge-text', /DISCONNECTED/);
    await control.waitForFunction(() => document.querySelector('#server-input').value === 'before.example.test');
    for (const page of [control, dock]) await watchAnnouncements(page);
    const polls = [];
    control.on('request', (r) => { if (r.url().endsWith('/api/status')) polls.push(Date.now()); });

    await server.stop();
    const down = Date.now();
    await control.locator('#offline-banner').waitFor({ state: 'visible', timeout: 10000 });
    assert.match(await control.locator('#offline-banner').textContent(), /Cannot reach Velmora/);
    assert.equal(await control.locator('#mode').getAttribute('data-mode'), 'unknown');
    await dock.locator('#offline-banner').waitFor({ state: 'visible', timeout: 10000 });
    await waitText(overlay, '#badge-text', /OFFLINE/);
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

    await server.start();
    await control.locator('#offline-banner').waitFor({ state: 'hidden', timeout: 10000 });
    await waitState(control, 'disconnected');
    await control.waitForFunction(() => document.querySelector('#server-input').value === 'after.example.test', null, { timeout: 5000 });
    await waitText(control, '#server-effective', /after\.example\.test/);
    await dock.locator('#offline-banner').waitFor({ state: 'hidden', timeout: 10000 });
    await waitText(overlay, '#badge-text', /DISCONNECTED/);
    for (const page of [control, dock, overlay]) {
      assert.deepEqual(page.problems.filter((p) => !networkNoise(p)), []);
      await page.close();
    }
  });
});

describe('a destination port past 65535', () => {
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

describe('with a real encoder and destination', () => {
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

  test('live, a build counting down to the switch, delayed, the destination lost and back, and disconnected', async () => {
    const control = await openPage(server.base + '/');
    const dock = await openPage(server.base + '/dock', { width: 300, height: 600 });
    const overlay = await openPage(server.base + '/stream', { width: 1280, height: 720 });
    const all = [control, dock, overlay];
    await waitState(control, 'disconnected');
    const pillBefore = await control.evaluate(() => {
      const pill = document.querySelector('#mode');
      return { fontSize: getComputedStyle(pill).fontSize, height: pill.getBoundingClientRect().height };
    });

    encoder = startEncoder(server.ingestPort);

    // Live means forwarded: until the destination takes the stream the pages say it is not
    // reaching viewers.
    for (const page of all) await waitState(page, 'live', 20000);
    assert.equal((await control.locator('#mode .mode-label').textContent()).trim(), 'Live');
    await waitText(overlay, '#badge-text', /^LIVE$/);
    await waitText(control, '#h-received', /[1-9]/);
    await waitText(control, '#h-uptime', /\d+:\d\d/);
    await waitText(control, '#key-masked', /^\*\*\*mkey$/, 15000);
    await waitText(control, '#h-forwarding', /^Yes$/);
    assert.equal((await control.textContent('#h-destination-label')).trim(), 'Sending to');
    const pillAfter = await control.evaluate(() => {
      const pill = document.querySelector('#mode');
      return { fontSize: getComputedStyle(pill).fontSize, height: pill.getBoundingClientRect().height };
    });
    assert.deepEqual(pillAfter, pillBefore, 'the state pill changed size');
    await shot(control, 'control-live');
    await shot(dock, 'dock-300-live');
    await shot(overlay, 'overlay-live', { omitBackground: true });
    for (const [page, name] of [[control, 'control'], [dock, 'dock'], [overlay, 'overlay']]) {
      await assertAccessible(page, `${name} (live)`);
    }

    // A steady state is not announced again and again.
    for (const page of [control, dock]) await watchAnnouncements(page);
    await sleep(3000);
    for (const page of [control, dock]) assert.deepEqual(await announcements(page), [], 'a steady live state was announced');

    // A build: the countdown on the control page and the dock runs down to the switch.
    const sample = (page) => page.evaluate(() => new Promise((resolve) => {
      const seen = [];
      const started = Date.now();
      const timer = setInterval(() => {
        const mode = document.querySelector('#mode').dataset.mode;
        const m = /in (\d+) s$/.exec(document.querySelector('#build-text').textContent);
        if (mode === 'building_delay' && m) seen.push([Date.now(), Number(m[1]), document.querySelector('#build-text').textContent]);
        if (mode === 'delayed' || Date.now() - started > 30000) {
          clearInterval(timer);
          resolve({ seen, switched: mode === 'delayed' ? Date.now() : null });
        }
      }, 50);
    }));
    await control.fill('#delay-input', '12');
    await control.press('#delay-input', 'Enter');
    await waitState(control, 'building_delay', 5000);
    const sampling = [sample(control), sample(dock)];
    await waitState(dock, 'building_delay', 5000);
    await waitText(overlay, '#badge-text', /^DELAY STARTS IN \d+ s$/, 5000);
    await waitText(control, '#build-text', /^Viewers \d+(\.\d)? s behind → 12 s in \d+ s$/);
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
      const figures = seen.map((s) => s[1]);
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

    for (const page of [control, dock, overlay]) await waitState(page, 'delayed', 5000);
    await waitText(overlay, '#badge-text', /^DELAYED 12 s$/);
    await waitText(control, '#mode-hint', /^Viewers see the stream 12 s late\.$/);
    await waitText(control, '#current-delay', /^1[12](\.\d)? s$/, 10000);
    await waitText(control, '#skip-live', /^Skip 1[12] s → live$/);
    await waitText(dock, '#skip-live', /^Skip 1[12] s → live$/);
    assert.equal(await control.getAttribute('#skip-live', 'aria-disabled'), 'false');
    await shot(control, 'control-delayed');
    await shot(dock, 'dock-300-delayed');
    await shot(overlay, 'overlay-delayed-transparent', { omitBackground: true });
    for (const [page, name] of [[control, 'control'], [dock, 'dock'], [overlay, 'overlay']]) {
      await assertAccessible(page, `${name} (delayed)`);
    }

    // Lowering by more than 10 s takes a second click.
    await control.fill('#delay-input', '1');
    await control.press('#delay-input', 'Enter');
    await waitText(control, '#delay-apply', /^Lower to 1 s\?$/);
    await waitText(control, '#delay-msg', /Viewers skip 11 s of the stream\. Click again to confirm\./);
    await sleep(500);
    assert.equal((await server.status()).target_delay_ms, 12000, 'one click lowered the delay');
    await control.click('#delay-apply');
    await server.waitStatus('delay lowered to 1 s', (s) => s.target_delay_ms === 1000);
    await waitText(control, '#delay-apply', /^Apply delay$/);
    await waitText(overlay, '#badge-text', /^DELAYED 1 s$/, 5000);

    // The destination goes away mid-stream: within 3 s every page says nothing reaches viewers.
    await destination.kill();
    const lost = Date.now();
    await Promise.all([
      waitState(control, 'not_reaching', 3000),
      waitState(dock, 'not_reaching', 3000),
      waitText(overlay, '#badge-text', /^NOT REACHING VIEWERS$/, 3000),
    ]);
    const noticed = Date.now() - lost;
    for (const page of [control, dock]) {
      await waitText(page, '#mode-hint', /^Not reaching viewers — .+, last error: \S/, 5000);
      assert.equal((await page.locator('#mode .mode-label').textContent()).trim(), 'Not reaching viewers');
    }
    await waitText(control, '#h-error', /\S/);
    assert.equal((await control.textContent('#h-destination-label')).trim(), 'Destination');
    await shot(control, 'control-not-reaching');
    await shot(dock, 'dock-300-not-reaching');
    await shot(overlay, 'overlay-not-reaching', { omitBackground: true });
    await assertAccessible(control, 'control (not reaching viewers)');
    await assertAccessible(dock, 'dock (not reaching viewers)');

    // Back: the relay's own reconnection finds the destination again.
    await destination.start();
    const back = Date.now();
    for (const page of all) await waitState(page, 'delayed', 45000);
    await waitText(overlay, '#badge-text', /^DELAYED 1 s$/);
    await waitText(control, '#mode-hint', /^Viewers see the stream 1 s late\.$/);
    console.log(`# destination lost: pages said so after ${noticed} ms; back to normal ${Date.now() - back} ms after it returned`);

    encoder.kill('SIGINT');
    for (const page of all) await waitState(page, 'disconnected', 15000);
    await waitText(control, '#mode-hint', /Next stream starts 1 s delayed\./);
    const s = await server.status();
    assert.equal(s.is_connected, false);
    for (const page of all) {
      assertNoProblems(page);
      await page.close();
    }
  });
});
