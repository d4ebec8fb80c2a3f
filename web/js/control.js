// The control page: state at a glance, delay commands, health figures and settings.
import {
  api,
  deriveState,
  noStatusState,
  errorText,
  unsavedText,
  formatDelay,
  formatMeasured,
  viewersBehindMs,
  formatDuration,
  formatCount,
  formatBytes,
  lossTone,
  NBSP,
  lostText,
  pollStatus,
  OVERLAY_POSITIONS,
  OVERLAY_SIZES,
  overlayPosition,
  overlaySize,
} from './common.js';
import {
  $,
  setText,
  setEnabled,
  isEnabled,
  withBusy,
  arm,
  disarm,
  isArmed,
  makeMessage,
  makeErrorList,
  renderTrouble,
  renderHeadline,
  serverReached,
} from './ui.js';
import { setupDelayControls } from './delay.js';

const errors = makeErrorList($('errors'));
const memory = {};
// Settings are read after the first status and again after any failed poll: a restarted
// server may hold other values than the page shows.
let settingsStale = true;
let keyShownHas = null;
let keyRefreshCountdown = 0;

const messages = {};
function message(id) {
  if (!messages[id]) messages[id] = makeMessage($(id));
  return messages[id];
}

// ---------------------------------------------------------------- status

function renderStatus(s) {
  const state = deriveState(s, memory);
  renderHeadline(state);
  delay.render(s, state);

  const target = Number(s.target_delay_ms) || 0;
  setText('target-delay', formatDelay(target));
  setText('current-delay', formatMeasured(viewersBehindMs(s) ?? s.current_delay_ms));
  setText('buffered', formatMeasured(s.buffer_duration_ms));

  const running = s.is_running !== false;
  const runningText = $('running-text');
  setText(runningText, running ? 'Running: the encoder can connect.' : 'Stopped: the encoder cannot connect.');
  runningText.className = `running-text ${running ? 'on' : 'off'}`;
  setEnabled($('start-btn'), !running);
  setEnabled($('stop-btn'), running || isArmed($('stop-btn')));
  if (s.version) setText('version', `v${s.version}`);

  renderHealth(s, state);
  if (typeof s.twitch_server === 'string') setText('server-effective', s.twitch_server);
  if (typeof s.ingest_address === 'string' && s.ingest_address) {
    setText('ingest-address', s.ingest_address);
    setEnabled($('ingest-copy'), true);
  }
  $('ingest-every-interface').hidden = s.ingest_every_interface !== true;
}

function setFigure(id, text, tone) {
  const el = $(id);
  setText(el, text);
  for (const t of ['good', 'warn', 'bad']) el.classList.toggle(t, t === tone);
}

// What reached the destination this stream. Each relay (a new one comes with every
// reconnection attempt) counts from 0, so the counts of the relays seen so far are added up;
// a new encoder connection starts a new stream.
const destinationSent = { stream: undefined, before: 0, relay: 0 };
function sentToDestination(s) {
  const stream = s.start_time ?? null;
  if (stream !== destinationSent.stream) Object.assign(destinationSent, { stream, before: 0, relay: 0 });
  if (Object.prototype.hasOwnProperty.call(s, 'forward_packets_sent')) {
    const n = Math.max(0, Number(s.forward_packets_sent) || 0);
    if (n < destinationSent.relay) destinationSent.before += destinationSent.relay;
    destinationSent.relay = n;
  }
  return destinationSent.before + destinationSent.relay;
}

function renderHealth(s, state) {
  setFigure('h-received', formatCount(s.packets_received));
  setFigure('h-released', formatCount(s.packets_sent));
  setFigure('h-destination-sent', formatCount(sentToDestination(s)));
  const tone = lossTone(s);
  const loss = Number(s.packet_loss_pct);
  setFigure('h-loss', Number.isFinite(loss) ? `${loss.toFixed(1)}${NBSP}%` : '—', tone);
  setText('h-lost', lostText(s));
  setFigure('h-bytes', formatBytes(s.bytes_received));
  // Counted for the encoder connected now; the packet figures above cover every stream since start.
  setFigure('h-frames', s.is_connected ? `${formatCount(s.video_frames)} / ${formatCount(s.audio_frames)}` : '—');
  setFigure('h-uptime', s.is_connected && s.start_time != null ? formatDuration(s.uptime_seconds) : '—');

  const hasRelay = Object.prototype.hasOwnProperty.call(s, 'forward_server');
  const attempts = Number(s.reconnect_attempts) || 0;
  let forwarding = 'No';
  let forwardingTone = s.is_connected ? 'bad' : null;
  if (s.is_forwarding) {
    forwarding = 'Yes';
    forwardingTone = 'good';
  } else if (state.kind === 'starting') {
    // The destination still accepting the stream, with what goes out held for it, or connected
    // with nothing old enough to send yet: no fault.
    forwarding = state.forwarding || 'Not yet (delay filling)';
    forwardingTone = null;
  } else if (s.is_reconnecting) {
    forwarding = `Reconnecting (attempt ${attempts || 1})`;
  } else if (!hasRelay && !s.is_connected) {
    forwarding = 'No (no encoder)';
  }
  setFigure('h-forwarding', forwarding, forwardingTone);
  setFigure('h-attempts', String(attempts), attempts > 0 ? 'warn' : null);
  const lastError = s.last_connection_error || memory.lastError;
  setFigure('h-error', lastError ? String(lastError) : 'None', lastError ? 'bad' : null);
  setText('h-destination-label', s.is_forwarding ? 'Sending to' : 'Destination');
  setFigure('h-destination', String(s.forward_server || s.twitch_server || '—'));
}

// No report: the figures stay but look stale, and nothing can be commanded.
function renderTroubleState(err) {
  renderTrouble(err, {
    banner: $('offline-banner'),
    stale: $('layout'),
    unreachableText: 'Cannot reach Velmora. The figures below are out of date; retrying…',
    errorPrefix: 'Velmora answered with an error: ',
  });
  if (!err) return;
  settingsStale = true;
  const state = noStatusState(err);
  renderHeadline(state);
  delay.render(null, state);
  setEnabled($('start-btn'), false);
  setEnabled($('stop-btn'), false);
}

// Further reads after a status reply, one at a time: the settings when they may be out of
// date, and the masked key when the encoder may have replaced it (and now and then anyway).
async function afterStatus(s) {
  if (settingsStale) {
    await loadSettings();
    return;
  }
  keyRefreshCountdown -= 1;
  if (s.has_stream_key !== keyShownHas || keyRefreshCountdown <= 0) {
    keyRefreshCountdown = 10;
    await refreshKey().catch(() => {});
  }
}

const poller = pollStatus({
  onStatus: (s, askedAt) => {
    serverReached(askedAt);
    renderStatus(s);
    return afterStatus(s);
  },
  onTrouble: renderTroubleState,
});
const refresh = () => poller.refresh();
const delay = setupDelayControls({ refresh });

// ---------------------------------------------------------------- processing

function setupProcessing() {
  const msg = message('processing-msg');
  const start = $('start-btn');
  start.addEventListener('click', () => {
    if (!isEnabled(start)) return;
    withBusy(start, async () => {
      try {
        await api.start();
        msg.show('Stream processing started.', 'ok');
      } catch (err) {
        msg.show(`Could not start stream processing: ${errorText(err)}.`, 'bad', err);
      }
      refresh();
    });
  });

  // Stopping mid-broadcast drops the stream, so it takes a second click.
  const stop = $('stop-btn');
  stop.addEventListener('click', () => {
    if (!isEnabled(stop)) return;
    if (!arm(stop, 'Click again to stop')) return;
    disarm(stop);
    withBusy(stop, async () => {
      try {
        await api.stop();
        msg.show('Stream processing stopped.', 'ok');
      } catch (err) {
        msg.show(`Could not stop stream processing: ${errorText(err)}.`, 'bad', err);
      }
      refresh();
    });
  });
}

// ---------------------------------------------------------------- settings

function selectValue(select, value, known) {
  // A value stored by hand or by another client stays visible rather than being replaced.
  if (value === undefined) return;
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  if (!known.includes(text) && ![...select.options].some((o) => o.value === text)) {
    const option = document.createElement('option');
    option.value = text;
    option.textContent = `${text} (custom)`;
    select.append(option);
  }
  select.value = text;
}

// The words a select shows for a stored value ("Bottom left" for "bottom-left"); a value of its
// own (stored by hand or by another client) as it is.
function optionLabel(select, value) {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  const known = [...select.options].find((o) => o.value === text && !o.textContent.endsWith('(custom)'));
  return known ? known.textContent : String(text);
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

async function loadSettings() {
  try {
    const server = await api.getServer();
    const overlay = await api.getOverlay();
    await refreshKey();
    const input = $('server-input');
    if (typeof server.server === 'string' && document.activeElement !== input) input.value = server.server;
    if (typeof server.effective_server === 'string') setText('server-effective', server.effective_server);
    for (const id of ['overlay-position', 'overlay-size']) $(id).disabled = false;
    selectValue($('overlay-position'), overlay.position, OVERLAY_POSITIONS);
    selectValue($('overlay-size'), overlay.size, OVERLAY_SIZES);
    renderPreview();
    settingsStale = false;
    keyRefreshCountdown = 10;
    errors.clear('Could not load the settings');
  } catch (err) {
    errors.show('Could not load the settings', err);
  }
}

// The outcome of a settings change: saved, applied but not saved, or refused.
function settingsOutcome(msg, reply, done) {
  const unsaved = unsavedText(reply);
  if (unsaved) msg.show(unsaved, 'warn');
  else msg.show(done, 'ok');
}

// The clipboard where the page may write to it; otherwise the text is selected for Ctrl+C.
async function copyAddress(el) {
  const text = el.textContent;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // Refused (no permission, or the window lacks focus): select it instead.
    }
  }
  const range = document.createRange();
  range.selectNodeContents(el);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  try {
    return document.execCommand('copy');
  } catch {
    return false;
  }
}

function setupSettings() {
  $('overlay-url').textContent = `${location.origin}/stream`;
  $('dock-url').textContent = `${location.origin}/dock`;

  const copy = $('ingest-copy');
  const copyMsg = message('ingest-copy-msg');
  copy.addEventListener('click', () => {
    if (!isEnabled(copy)) return;
    withBusy(copy, async () => {
      if (await copyAddress($('ingest-address'))) copyMsg.show('Address copied.', 'ok');
      else copyMsg.show('Address selected: press Ctrl+C to copy it.');
    });
  });

  const serverForm = $('server-form');
  const serverMsg = message('server-msg');
  serverForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const button = serverForm.querySelector('button[type="submit"]');
    withBusy(button, async () => {
      const value = $('server-input').value.trim();
      try {
        const reply = await api.setServer(value);
        $('server-input').value = reply.server;
        setText('server-effective', String(reply.effective_server));
        settingsOutcome(serverMsg, reply, reply.server ? 'Destination saved.' : 'Destination set to automatic.');
      } catch (err) {
        serverMsg.show(`Not changed: ${errorText(err)}.`, 'bad', err);
      }
    });
  });

  const keyInput = $('key-input');
  const keyMsg = message('key-msg');
  async function sendKey(key, button, done) {
    await withBusy(button, async () => {
      try {
        const reply = await api.setStreamKey(key);
        keyInput.value = '';
        await refreshKey();
        settingsOutcome(keyMsg, reply, done);
      } catch (err) {
        keyMsg.show(`Not changed: ${errorText(err)}.`, 'bad', err);
      }
    });
  }
  $('key-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const key = keyInput.value.trim();
    if (!key) {
      keyMsg.show('Paste a key first, or use Clear to remove the current one.', 'bad');
      keyInput.focus();
      return;
    }
    sendKey(key, $('key-save'), 'Stream key set.');
  });
  $('key-clear').addEventListener('click', () => {
    sendKey('', $('key-clear'), 'Stream key cleared.');
  });

  // Overlay choices save as soon as they change: the overlay follows within seconds.
  const overlayMsg = message('overlay-msg');
  let overlaySaving = Promise.resolve();
  async function saveOverlay() {
    renderPreview();
    const body = { position: $('overlay-position').value, size: $('overlay-size').value };
    try {
      const reply = await api.setOverlay(body);
      const saved = reply.settings || {};
      const position = optionLabel($('overlay-position'), saved.position);
      const size = optionLabel($('overlay-size'), saved.size).toLowerCase();
      settingsOutcome(overlayMsg, reply, `Saved: ${position}, ${size}.`);
    } catch (err) {
      overlayMsg.show(`Not changed: ${errorText(err)}.`, 'bad', err);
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

  // The switch stays enabled (and focused) while the shell answers; a change meanwhile is
  // put back.
  let changing = false;
  toggle.addEventListener('change', async () => {
    const wanted = toggle.checked;
    if (changing) {
      toggle.checked = !wanted;
      return;
    }
    changing = true;
    toggle.setAttribute('aria-busy', 'true');
    try {
      await b.set_startup_enabled(wanted);
      await readStartup();
      if (toggle.checked !== wanted) {
        message('startup-msg').show(wanted ? 'The system did not accept the start-up entry.' : 'The start-up entry could not be removed.', 'bad');
      } else {
        message('startup-msg').show(wanted ? 'Velmora will start with the system.' : 'Velmora will not start with the system.', 'ok');
      }
    } catch (err) {
      toggle.checked = !wanted;
      message('startup-msg').show(`Not changed: ${errorText(err)}.`, 'bad');
    } finally {
      changing = false;
      toggle.removeAttribute('aria-busy');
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

setupProcessing();
setupSettings();
setupBridge();
window.addEventListener('velmoraready', setupBridge);
