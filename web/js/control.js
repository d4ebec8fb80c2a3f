// The control page: state at a glance, delay commands, health figures and settings.
import {
  api,
  MODES,
  DELAY_PRESETS_S,
  MAX_DELAY_SECONDS,
  displayMode,
  formatDelay,
  formatDuration,
  formatCount,
  formatBytes,
  parseDelaySeconds,
  pollStatus,
  errorText,
  OVERLAY_POSITIONS,
  OVERLAY_SIZES,
  overlayPosition,
  overlaySize,
} from './common.js';
import { $, makeErrorList, withBusy, setText, setMode, renderDelayControls } from './ui.js';

const errors = makeErrorList($('errors'));
let lastStatus = null;
let delayDirty = false;
let settingsLoaded = false;
let keyShownHas = null;
let keyRefreshCountdown = 0;

// Confirmations fade after a few seconds; failures stay until the next attempt.
const flashTimers = new Map();
function flash(id, text, kind) {
  const el = $(id);
  el.textContent = text;
  el.className = `msg${kind ? ' ' + kind : ''}`;
  clearTimeout(flashTimers.get(id));
  if (kind === 'ok') {
    flashTimers.set(id, setTimeout(() => {
      if (el.textContent === text) el.textContent = '';
    }, 8000));
  }
}

// ---------------------------------------------------------------- status

function renderStatus(s) {
  lastStatus = s;
  const mode = displayMode(s);
  const info = MODES[mode];
  const target = Number(s.target_delay_ms) || 0;
  setMode($('mode'), mode, info.label);
  let hint = info.hint;
  if (mode === 'delayed') hint = `Viewers see the stream ${formatDelay(target)} late.`;
  if (mode === 'building_delay') {
    hint = `Still live while ${formatDelay(target)} of stream is gathered; then the output switches to the delay.`;
  }
  if (mode === 'disconnected') {
    hint = s.is_running === false
      ? 'Stream processing is stopped: press Start to accept the encoder again.'
      : `Waiting for the encoder to publish.${target > 0 ? ` A delay of ${formatDelay(target)} is set.` : ''}`;
  }
  setText('mode-hint', hint);

  setText('target-delay', formatDelay(target));
  setText('current-delay', formatDelay(s.current_delay_ms));
  setText('buffered', formatDelay(s.buffer_duration_ms));

  if (mode === 'building_delay') setText('build-target', formatDelay(target));
  renderDelayControls(s, mode, target, delayDirty);

  const running = s.is_running !== false;
  const pill = $('processing-pill');
  pill.textContent = running ? 'Processing on' : 'Processing stopped';
  pill.className = `pill ${running ? 'on' : 'off'}`;
  const runningText = $('running-text');
  runningText.textContent = running ? 'Running: the encoder can connect.' : 'Stopped: the encoder cannot connect.';
  runningText.className = `running-text ${running ? 'on' : 'off'}`;
  $('start-btn').disabled = running;
  $('stop-btn').disabled = !running && !stopArmed;
  if (s.version) setText('version', `v${s.version}`);

  renderHealth(s);

  if (typeof s.twitch_server === 'string') setText('server-effective', s.twitch_server);

  // The encoder's publishing name replaces the key, so re-read the mask when it may have
  // changed, and now and then anyway.
  keyRefreshCountdown -= 1;
  if (settingsLoaded && (s.has_stream_key !== keyShownHas || keyRefreshCountdown <= 0)) {
    keyRefreshCountdown = 10;
    refreshKey().catch(() => {});
  }
}

function setFigure(id, text, tone) {
  const el = $(id);
  if (el.textContent !== text) el.textContent = text;
  el.classList.remove('good', 'warn', 'bad');
  if (tone) el.classList.add(tone);
}

function renderHealth(s) {
  setFigure('h-received', formatCount(s.packets_received));
  setFigure('h-sent', formatCount(s.packets_sent));
  const loss = Number(s.packet_loss_pct);
  const lossTone = !Number.isFinite(loss) ? null : loss === 0 ? 'good' : loss < 1 ? 'warn' : 'bad';
  setFigure('h-loss', Number.isFinite(loss) ? `${loss.toFixed(1)} %` : '—', lossTone);
  const lost = Number(s.packets_lost_total) || 0;
  setFigure('h-lost', formatCount(lost), lost > 0 ? 'warn' : null);
  setFigure('h-buffer', formatDelay(s.buffer_duration_ms));
  setFigure('h-bytes', formatBytes(s.bytes_received));
  setFigure('h-frames', `${formatCount(s.video_frames)} / ${formatCount(s.audio_frames)}`);
  setFigure('h-uptime', s.is_connected && s.start_time != null ? formatDuration(s.uptime_seconds) : '—');

  const hasRelay = Object.prototype.hasOwnProperty.call(s, 'forward_server');
  let forwarding = 'No';
  let forwardingTone = null;
  if (s.is_reconnecting) {
    forwarding = 'Reconnecting…';
    forwardingTone = 'warn';
  } else if (s.is_forwarding) {
    forwarding = 'Yes';
    forwardingTone = 'good';
  } else if (hasRelay) {
    forwardingTone = 'bad';
  }
  setFigure('h-forwarding', forwarding, forwardingTone);
  const attempts = Number(s.reconnect_attempts) || 0;
  setFigure('h-attempts', s.is_reconnecting ? `${attempts} of 5` : String(attempts), attempts > 0 ? 'warn' : null);
  const lastError = s.last_connection_error;
  setFigure('h-error', lastError ? String(lastError) : 'None', lastError ? 'bad' : null);
  setFigure('h-destination', String(s.forward_server || s.twitch_server || '—'));
}

function setUnreachable(down) {
  $('offline-banner').hidden = !down;
  $('layout').classList.toggle('stale', down);
  if (down) {
    const pill = $('processing-pill');
    pill.textContent = 'Processing: unknown';
    pill.className = 'pill';
    setMode($('mode'), 'unknown', 'No connection');
    setText('mode-hint', 'Velmora is not answering. Is the program still running?');
  }
}

const poller = pollStatus({
  onStatus: (s) => {
    renderStatus(s);
    if (!settingsLoaded) loadSettings();
  },
  onUnreachable: setUnreachable,
  onError: (err) => errors.show('Could not read the status', err),
});

// ---------------------------------------------------------------- delay

async function applyDelay(ms, button) {
  return withBusy(button, async () => {
    try {
      const reply = await api.setDelay(ms);
      delayDirty = false;
      $('delay-input').removeAttribute('aria-invalid');
      const mode = MODES[reply.mode] ? MODES[reply.mode].label.toLowerCase() : reply.mode;
      flash('delay-msg', `Delay set to ${formatDelay(reply.delay_ms)} (${mode}).`, 'ok');
      errors.clear('Could not set the delay');
    } catch (err) {
      flash('delay-msg', `Could not set the delay: ${errorText(err)}`, 'bad');
      errors.show('Could not set the delay', err);
    }
    poller.refresh();
  });
}

function setupDelay() {
  const presets = $('presets');
  for (const seconds of DELAY_PRESETS_S) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn preset';
    button.dataset.ms = String(seconds * 1000);
    button.textContent = `${seconds} s`;
    button.addEventListener('click', () => {
      $('delay-input').value = String(seconds);
      applyDelay(seconds * 1000, button);
    });
    presets.append(button);
  }

  const input = $('delay-input');
  input.addEventListener('input', () => {
    delayDirty = true;
    input.removeAttribute('aria-invalid');
  });
  $('delay-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const ms = parseDelaySeconds(input.value);
    if (ms === null) {
      input.setAttribute('aria-invalid', 'true');
      flash('delay-msg', `Enter a delay in seconds, from 0 to ${MAX_DELAY_SECONDS}.`, 'bad');
      input.focus();
      return;
    }
    applyDelay(ms, $('delay-apply'));
  });

  const skip = $('skip-live');
  skip.addEventListener('click', () => withBusy(skip, async () => {
    try {
      await api.skipToLive();
      delayDirty = false;
      $('delay-input').value = '0';
      flash('delay-msg', 'Skipped to live.', 'ok');
      errors.clear('Could not skip to live');
    } catch (err) {
      flash('delay-msg', `Could not skip to live: ${errorText(err)}`, 'bad');
      errors.show('Could not skip to live', err);
    }
    poller.refresh();
  }));
}

// ---------------------------------------------------------------- processing

let stopArmed = null;

function disarmStop() {
  clearTimeout(stopArmed);
  stopArmed = null;
  $('stop-btn').textContent = 'Stop';
  if (lastStatus && lastStatus.is_running === false) $('stop-btn').disabled = true;
}

function setupProcessing() {
  const start = $('start-btn');
  start.addEventListener('click', () => withBusy(start, async () => {
    try {
      await api.start();
      errors.clear('Could not start stream processing');
    } catch (err) {
      errors.show('Could not start stream processing', err);
    }
    poller.refresh();
  }));

  // Stopping mid-broadcast drops the stream, so it takes a second click.
  const stop = $('stop-btn');
  stop.addEventListener('click', () => {
    if (!stopArmed) {
      stop.textContent = 'Click again to stop';
      stopArmed = setTimeout(disarmStop, 4000);
      return;
    }
    disarmStop();
    withBusy(stop, async () => {
      try {
        await api.stop();
        errors.clear('Could not stop stream processing');
      } catch (err) {
        errors.show('Could not stop stream processing', err);
      }
      poller.refresh();
    });
  });
}

// ---------------------------------------------------------------- settings

function selectValue(select, value, known) {
  // A value stored by hand or by another client stays visible rather than being replaced.
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  if (value === undefined) return;
  if (!known.includes(text) && ![...select.options].some((o) => o.value === text)) {
    const option = document.createElement('option');
    option.value = text;
    option.textContent = `${text} (custom)`;
    select.append(option);
  }
  select.value = text;
}

function renderPreview() {
  const badge = $('preview-badge');
  badge.className = `preview-badge pos-${overlayPosition($('overlay-position').value)} size-${overlaySize($('overlay-size').value)}`;
}

async function refreshKey() {
  const reply = await api.getStreamKey();
  keyShownHas = Boolean(reply.has_key);
  setText('key-masked', reply.has_key ? String(reply.stream_key_masked) : 'none');
  return reply;
}

let settingsLoading = false;
async function loadSettings() {
  if (settingsLoading) return;
  settingsLoading = true;
  try {
    const [server, overlay] = await Promise.all([api.getServer(), api.getOverlay(), refreshKey()]);
    if (typeof server.server === 'string') $('server-input').value = server.server;
    selectValue($('overlay-position'), overlay.position, OVERLAY_POSITIONS);
    selectValue($('overlay-size'), overlay.size, OVERLAY_SIZES);
    renderPreview();
    settingsLoaded = true;
    keyRefreshCountdown = 10;
  } catch (err) {
    errors.show('Could not load the settings', err);
  } finally {
    settingsLoading = false;
  }
}

function setupSettings() {
  $('overlay-url').textContent = `${location.origin}/stream`;
  $('dock-url').textContent = `${location.origin}/dock`;

  const serverForm = $('server-form');
  serverForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const button = serverForm.querySelector('button[type="submit"]');
    withBusy(button, async () => {
      const value = $('server-input').value.trim();
      try {
        const reply = await api.setServer(value);
        $('server-input').value = reply.server;
        setText('server-effective', String(reply.effective_server));
        flash('server-msg', reply.server ? 'Destination saved.' : 'Destination set to automatic.', 'ok');
        errors.clear('Could not save the destination server');
      } catch (err) {
        flash('server-msg', `Not saved: ${errorText(err)}`, 'bad');
        errors.show('Could not save the destination server', err);
      }
    });
  });

  const keyInput = $('key-input');
  async function sendKey(key, button, done) {
    await withBusy(button, async () => {
      try {
        const reply = await api.setStreamKey(key);
        keyInput.value = '';
        await refreshKey();
        flash('key-msg', done(reply), 'ok');
        errors.clear('Could not change the stream key');
      } catch (err) {
        flash('key-msg', `Not changed: ${errorText(err)}`, 'bad');
        errors.show('Could not change the stream key', err);
      }
    });
  }
  $('key-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const key = keyInput.value.trim();
    if (!key) {
      flash('key-msg', 'Paste a key first, or use Clear to remove the current one.', 'bad');
      keyInput.focus();
      return;
    }
    sendKey(key, $('key-save'), () => 'Stream key set.');
  });
  $('key-clear').addEventListener('click', () => {
    sendKey('', $('key-clear'), () => 'Stream key cleared.');
  });

  // Overlay choices save as soon as they change: the overlay follows within seconds.
  let overlaySaving = Promise.resolve();
  async function saveOverlay() {
    renderPreview();
    const body = { position: $('overlay-position').value, size: $('overlay-size').value };
    try {
      const reply = await api.setOverlay(body);
      const saved = reply.settings || {};
      flash('overlay-msg', `Saved: ${String(saved.position)}, ${String(saved.size)}.`, 'ok');
      errors.clear('Could not save the overlay settings');
    } catch (err) {
      flash('overlay-msg', `Not saved: ${errorText(err)}`, 'bad');
      errors.show('Could not save the overlay settings', err);
    }
  }
  for (const id of ['overlay-position', 'overlay-size']) {
    $(id).addEventListener('change', () => {
      overlaySaving = overlaySaving.then(saveOverlay);
    });
  }
  $('overlay-form').addEventListener('submit', (event) => event.preventDefault());
}

// ---------------------------------------------------------------- desktop bridge
//
// The desktop window exposes its script bridge (JsApi) to this page as `window.velmora`,
// with three methods that each return a Promise:
//   get_startup_enabled()            -> true or false (is the start-up shortcut there)
//   set_startup_enabled(enabled)     -> null
//   request_quit()                   -> null (the window then goes away)
// The shell may add the object after this script has run; it then dispatches a
// `velmoraready` event on window. In a plain browser there is no bridge and the
// Application card stays hidden.

function bridge() {
  const b = window.velmora;
  if (!b) return null;
  const ok = ['get_startup_enabled', 'set_startup_enabled', 'request_quit'].every((m) => typeof b[m] === 'function');
  return ok ? b : null;
}

let bridgeReady = false;
async function setupBridge() {
  const b = bridge();
  if (!b || bridgeReady) return;
  bridgeReady = true;
  $('app-card').hidden = false;
  const toggle = $('startup-toggle');

  async function readStartup() {
    try {
      toggle.checked = Boolean(await b.get_startup_enabled());
    } catch (err) {
      errors.show('Could not read the start-with-system setting', err);
    }
  }

  toggle.addEventListener('change', async () => {
    const wanted = toggle.checked;
    toggle.disabled = true;
    try {
      await b.set_startup_enabled(wanted);
      await readStartup();
      if (toggle.checked !== wanted) {
        flash('startup-msg', wanted ? 'The system did not accept the start-up entry.' : 'The start-up entry could not be removed.', 'bad');
      } else {
        flash('startup-msg', wanted ? 'Velmora will start with the system.' : 'Velmora will not start with the system.', 'ok');
      }
    } catch (err) {
      toggle.checked = !wanted;
      flash('startup-msg', `Not changed: ${errorText(err)}`, 'bad');
      errors.show('Could not change the start-with-system setting', err);
    } finally {
      toggle.disabled = false;
    }
  });

  const quit = $('quit-btn');
  quit.addEventListener('click', () => withBusy(quit, async () => {
    try {
      quit.textContent = 'Quitting…';
      await b.request_quit();
    } catch (err) {
      errors.show('Could not quit', err);
    } finally {
      // Still here: the quit was refused (for example at the close confirmation).
      quit.textContent = 'Quit Velmora';
    }
  }));

  await readStartup();
}

setupDelay();
setupProcessing();
setupSettings();
setupBridge();
window.addEventListener('velmoraready', setupBridge);
