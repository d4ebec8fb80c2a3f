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
requireOrExit(
  fs.existsSync(path.join(path.dirname(opts.server), 'index.html')),
  `no index.html beside ${opts.server}: the build copies web/ there`,
);
const ffmpegPath = ['/usr/bin/ffmpeg', '/usr/local/bin/ffmpeg'].find((p) => fs.existsSync(p));
requireOrExit(ffmpegPath, 'ffmpeg is missing: install Debian\'s ffmpeg package (scripts/install-deps.sh)');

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

const modeOf = (page) => page.locator('#mode').getAttribute('data-mode');

async function waitMode(page, mode, timeoutMs = 10000) {
  await page.waitForFunction((m) => document.querySelector('#mode')?.dataset.mode === m, mode, { timeout: timeoutMs });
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

  test('loads without console errors, shows "Disconnected" with no encoder, fits 1200x800 and 800x600', async () => {
    const page = await openPage(server.base + '/');
    await waitMode(page, 'disconnected');
    assert.equal((await page.locator('#mode .mode-label').textContent()).trim(), 'Disconnected');
    await waitText(page, '#key-masked', /none/);
    await waitText(page, '#server-effective', /^rtmp:\/\/.+\/app$/);
    assert.equal(await page.locator('#offline-banner').isVisible(), false);
    assert.equal(await page.title(), 'Velmora');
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

  test('the delay input and presets change the target that /api/status reports', async () => {
    const page = await openPage(server.base + '/');
    await waitMode(page, 'disconnected');

    await page.fill('#delay-input', '12.5');
    await page.click('#delay-apply');
    await server.waitStatus('target 12500 ms', (s) => s.target_delay_ms === 12500);
    await waitText(page, '#target-delay', /^12\.5 s$/);
    await waitText(page, '#delay-msg', /Delay set to 12\.5 s/);

    await page.fill('#delay-input', '4');
    await page.press('#delay-input', 'Enter');
    await server.waitStatus('target 4000 ms', (s) => s.target_delay_ms === 4000);

    await page.click('#presets button[data-ms="30000"]');
    await server.waitStatus('target 30000 ms', (s) => s.target_delay_ms === 30000);
    await waitText(page, '#target-delay', /^30 s$/);
    await page.waitForFunction(() => document.querySelector('#presets button[data-ms="30000"]').classList.contains('active'));

    // Not a delay: the page says so and sends nothing.
    await page.fill('#delay-input', 'soon');
    await page.click('#delay-apply');
    await waitText(page, '#delay-msg', /Enter a delay in seconds/);
    assert.equal(await page.getAttribute('#delay-input', 'aria-invalid'), 'true');
    await sleep(300);
    assert.equal((await server.status()).target_delay_ms, 30000);
    assertNoProblems(page);
    await page.close();
  });

  test('skip to live sets the target back to zero', async () => {
    await server.post('/api/set_delay', { delay_ms: 20000 });
    const page = await openPage(server.base + '/');
    await waitText(page, '#target-delay', /^20 s$/);
    await page.click('#skip-live');
    await server.waitStatus('target 0 after skip', (s) => s.target_delay_ms === 0);
    await waitText(page, '#target-delay', /^0 s$/);
    await waitText(page, '#delay-msg', /Skipped to live/);
    assert.equal(await modeOf(page), 'disconnected');
    assertNoProblems(page);
    await page.close();
  });

  test('stop takes a second click; start resumes stream processing', async () => {
    const page = await openPage(server.base + '/');
    await waitText(page, '#processing-pill', /Processing on/);
    assert.equal(await page.isDisabled('#start-btn'), true);
    await page.click('#stop-btn');
    await waitText(page, '#stop-btn', /Click again/);
    assert.equal((await server.status()).is_running, true, 'one click must not stop processing');
    await page.click('#stop-btn');
    await server.waitStatus('processing stopped', (s) => s.is_running === false);
    await waitText(page, '#processing-pill', /Processing stopped/);
    await page.waitForFunction(() => !document.querySelector('#start-btn').disabled);
    await page.click('#start-btn');
    await server.waitStatus('processing running', (s) => s.is_running === true);
    await waitText(page, '#processing-pill', /Processing on/);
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
    assertNoProblems(page);
    await page.close();
  });

  test('the start-with-system switch and Quit appear only with the desktop bridge', async () => {
    const plain = await openPage(server.base + '/');
    await waitMode(plain, 'disconnected');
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
    await waitMode(late, 'disconnected');
    await late.evaluate(stubBridge);
    await late.evaluate(() => window.dispatchEvent(new Event('velmoraready')));
    await late.locator('#app-card').waitFor({ state: 'visible' });
    assertNoProblems(late);
    await late.close();
  });

  test('the overlay page is transparent, follows position and size, and shows the mode', async () => {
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
    await page.waitForFunction(() => document.querySelector('#badge').classList.contains('pos-top-right'), null, { timeout: 8000 });
    const large = await badge.boundingBox();
    assert.ok(large.x > 640 && large.y < 360, `top-right badge at ${JSON.stringify(large)}`);
    assert.ok(large.height > small.height * 1.5, `large (${large.height}) is not clearly bigger than small (${small.height})`);
    assert.ok(large.x + large.width <= 1280 && large.y >= 0, 'the badge leaves the frame');

    // A value the page does not know falls back to the default placement.
    await server.post('/api/overlay_settings', { position: 42, size: 'medium' });
    await page.waitForFunction(() => document.querySelector('#badge').classList.contains('size-medium'), null, { timeout: 8000 });
    assert.ok(await page.evaluate(() => document.querySelector('#badge').classList.contains('pos-top-right')));

    await page.evaluate(() => { document.documentElement.style.background = 'linear-gradient(135deg, #05070d, #1e293b)'; });
    await shot(page, 'overlay-on-dark');
    await page.evaluate(() => { document.documentElement.style.background = 'linear-gradient(135deg, #ffffff, #e2e8f0)'; });
    await shot(page, 'overlay-on-light');
    assertNoProblems(page);
    await page.close();
    await server.post('/api/overlay_settings', { position: 'top-right', size: 'medium' });
  });

  test('the dock page works at 300 px: mode, presets, custom delay and skip to live', async () => {
    const page = await openPage(server.base + '/dock', { width: 300, height: 480 });
    await waitMode(page, 'disconnected');
    assert.equal((await page.locator('#mode .mode-label').textContent()).trim(), 'Disconnected');
    const overflow = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      widest: Math.max(...[...document.querySelectorAll('button, input')].map((e) => e.getBoundingClientRect().right)),
    }));
    assert.ok(overflow.scroll <= 300 && overflow.widest <= 300, `dock overflows 300 px: ${JSON.stringify(overflow)}`);

    await page.click('#presets button[data-ms="10000"]');
    await server.waitStatus('dock preset 10 s', (s) => s.target_delay_ms === 10000);
    await waitText(page, '#target-delay', /^10 s$/);
    await page.fill('#delay-input', '45');
    await page.press('#delay-input', 'Enter');
    await server.waitStatus('dock custom 45 s', (s) => s.target_delay_ms === 45000);
    await waitText(page, '#target-delay', /^45 s$/);
    await shot(page, 'dock-300');
    await page.click('#skip-live');
    await server.waitStatus('dock skip to live', (s) => s.target_delay_ms === 0);
    await waitText(page, '#target-delay', /^0 s$/);
    assertNoProblems(page);
    await page.close();
  });
});

describe('failures', () => {
  const server = new Server('failures');
  before(() => server.start());
  after(() => server.stop());

  test('an API error reaches the streamer instead of being swallowed', async () => {
    const page = await openPage(server.base + '/');
    await waitText(page, '#key-masked', /none/);
    // A file where the settings folder belongs makes every settings save fail on the server.
    fs.rmSync(server.settingsFolder, { recursive: true, force: true });
    fs.writeFileSync(server.settingsFolder, 'not a folder');
    try {
      await page.fill('#server-input', 'ingest.example.test');
      await page.click('#server-form button[type="submit"]');
      await page.locator('#errors .error-item').first().waitFor({ state: 'visible' });
      const shown = await page.locator('#errors .error-item').first().textContent();
      assert.match(shown, /Could not save the destination server: \S/);
      await waitText(page, '#server-msg', /Not saved: \S/);

      await page.selectOption('#overlay-position', 'bottom-right');
      await waitText(page, '#errors', /Could not save the overlay settings: \S/);
      await shot(page, 'control-api-error');
      await page.click('#errors .error-item .error-close');
      assert.equal(await page.locator('#errors .error-item').count(), 1);
    } finally {
      fs.rmSync(server.settingsFolder, { force: true });
    }
    assert.deepEqual(page.problems.filter((p) => !networkNoise(p)), []);
    await page.close();
  });

  test('the pages say so when the server cannot be reached, and recover when it is back', async () => {
    const control = await openPage(server.base + '/');
    const dock = await openPage(server.base + '/dock', { width: 300, height: 480 });
    const overlay = await openPage(server.base + '/stream', { width: 1280, height: 720 });
    await waitMode(control, 'disconnected');
    await waitMode(dock, 'disconnected');
    await waitText(overlay, '#badge-text', /DISCONNECTED/);

    await server.stop();
    await control.locator('#offline-banner').waitFor({ state: 'visible', timeout: 10000 });
    assert.match(await control.locator('#offline-banner').textContent(), /Cannot reach Velmora/);
    assert.equal(await modeOf(control), 'unknown');
    await dock.locator('#offline-banner').waitFor({ state: 'visible', timeout: 10000 });
    await waitText(overlay, '#badge-text', /OFFLINE/);
    await shot(control, 'control-unreachable');

    await server.start();
    await control.locator('#offline-banner').waitFor({ state: 'hidden', timeout: 10000 });
    await waitMode(control, 'disconnected');
    await dock.locator('#offline-banner').waitFor({ state: 'hidden', timeout: 10000 });
    await waitText(overlay, '#badge-text', /DISCONNECTED/);
    for (const page of [control, dock, overlay]) {
      assert.deepEqual(page.problems.filter((p) => !networkNoise(p)), []);
      await page.close();
    }
  });
});

describe('with a real encoder', () => {
  const server = new Server('stream');
  let destination;
  let encoder;
  before(async () => {
    await server.start();
    // ffmpeg in listening mode stands in for the streaming service.
    const destPort = await freePort();
    destination = spawn(ffmpegPath, [
      '-hide_banner', '-loglevel', 'error', '-listen', '1', '-i', `rtmp://127.0.0.1:${destPort}/app/streamkey`,
      '-c', 'copy', '-f', 'null', '-',
    ], { stdio: 'ignore' });
    await server.post('/api/twitch_server', { server: `127.0.0.1:${destPort}` });
  });
  after(async () => {
    for (const p of [encoder, destination]) if (p && p.exitCode === null) p.kill('SIGKILL');
    await server.stop();
  });

  test('an ffmpeg publish switches the pages to live, a delay builds, and disconnecting goes back', async () => {
    const control = await openPage(server.base + '/');
    const overlay = await openPage(server.base + '/stream', { width: 1280, height: 720 });
    const dock = await openPage(server.base + '/dock', { width: 300, height: 480 });
    await waitMode(control, 'disconnected');

    encoder = spawn(ffmpegPath, [
      '-hide_banner', '-loglevel', 'error', '-re',
      '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '30', '-pix_fmt', 'yuv420p',
      '-c:a', 'aac', '-b:a', '64k',
      '-f', 'flv', `rtmp://127.0.0.1:${server.ingestPort}/live/streamkey`,
    ], { stdio: 'ignore' });

    await waitMode(control, 'live', 15000);
    assert.equal((await control.locator('#mode .mode-label').textContent()).trim(), 'Live');
    await waitText(overlay, '#badge-text', /^LIVE$/);
    await waitText(control, '#h-received', /[1-9]/);
    await waitText(control, '#h-uptime', /\d+:\d\d/);
    await waitText(control, '#key-masked', /^\*\*\*mkey$/, 15000);
    await waitText(control, '#h-forwarding', /Yes/, 15000);
    await waitMode(dock, 'live');
    await shot(control, 'control-live');
    await shot(dock, 'dock-300-live');

    // A short delay: the page shows the build, then the delayed state.
    await control.fill('#delay-input', '3');
    await control.click('#delay-apply');
    await waitMode(control, 'building_delay', 5000);
    await control.locator('#build').waitFor({ state: 'visible' });
    await waitText(overlay, '#badge-text', /^BUILDING \d+ %$/, 5000);
    await shot(control, 'control-building');
    await waitMode(control, 'delayed', 15000);
    await waitText(overlay, '#badge-text', /^DELAYED 3 s$/);
    await waitMode(dock, 'delayed');
    await waitText(control, '#current-delay', /^(2\.\d|3(\.\d)?) s$/, 10000);
    await shot(control, 'control-delayed');
    await shot(overlay, 'overlay-delayed-transparent', { omitBackground: true });

    encoder.kill('SIGINT');
    await waitMode(control, 'disconnected', 15000);
    await waitText(overlay, '#badge-text', /DISCONNECTED/, 15000);
    await waitMode(dock, 'disconnected');
    const s = await server.status();
    assert.equal(s.is_connected, false);
    for (const page of [control, overlay, dock]) {
      assertNoProblems(page);
      await page.close();
    }
  });
});
