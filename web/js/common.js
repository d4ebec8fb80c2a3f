// Shared by the control, dock and overlay pages: calls to the local control API, the state a
// streamer reads, and the words and figures for it. Plain ES module, no framework, nothing
// fetched from outside this folder, no DOM access.

const REQUEST_TIMEOUT_MS = 4000;

// A failed API call. `unreachable` is true when no HTTP reply arrived at all.
export class ApiError extends Error {
  constructor(message, { status = 0, unreachable = false } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.unreachable = unreachable;
  }
}

async function request(method, path, body) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  const init = { method, cache: 'no-store', signal: controller.signal, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  let text;
  try {
    response = await fetch(path, init);
    text = await response.text();
  } catch (err) {
    const why = err && err.name === 'AbortError' ? 'no answer in time' : 'connection failed';
    throw new ApiError(`Cannot reach Velmora (${why})`, { unreachable: true });
  } finally {
    clearTimeout(timer);
  }
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  const failed = !response.ok || (data !== null && typeof data === 'object' && data.success === false);
  if (failed) {
    let message = data && typeof data.error === 'string' && data.error ? data.error : '';
    if (!message) message = `HTTP ${response.status}${response.statusText ? ' ' + response.statusText : ''}`;
    throw new ApiError(message, { status: response.status });
  }
  if (data === null || typeof data !== 'object') {
    throw new ApiError(`Unexpected reply from Velmora (HTTP ${response.status})`, { status: response.status });
  }
  return data;
}

export const api = {
  status: () => request('GET', '/api/status'),
  setDelay: (delayMs) => request('POST', '/api/set_delay', { delay_ms: delayMs }),
  skipToLive: () => request('POST', '/api/skip_to_live'),
  start: () => request('POST', '/api/start'),
  stop: () => request('POST', '/api/stop'),
  getServer: () => request('GET', '/api/twitch_server'),
  setServer: (server) => request('POST', '/api/twitch_server', { server }),
  getStreamKey: () => request('GET', '/api/stream_key'),
  setStreamKey: (streamKey) => request('POST', '/api/stream_key', { stream_key: streamKey }),
  getOverlay: () => request('GET', '/api/overlay_settings'),
  setOverlay: (settings) => request('POST', '/api/overlay_settings', settings),
};

// A settings change the server applied but could not write to disk: it holds until Velmora
// restarts. Returns the sentence to show, or null when the change was saved.
export function unsavedText(reply) {
  if (!reply || reply.saved !== false) return null;
  const why = typeof reply.error === 'string' && reply.error ? reply.error : 'the settings file could not be written';
  return `Applied, but not saved (${why}): it is lost when Velmora restarts.`;
}

// ------------------------------------------------------------------ delays

// The API refuses longer delays.
export const MAX_DELAY_MS = 3600000;
export const DELAY_PRESETS_S = [5, 10, 15, 30, 60, 120];
// Lowering the delay by more than this sends viewers content they were meant to see later, so
// it takes a second click, like Stop.
export const LOWER_CONFIRM_MS = 10000;

// Figures are written with no-break spaces between number and unit ("2 min 20 s"), so a line
// never breaks inside one. Where a figure is edited (the delay box) plain spaces read better.
export const NBSP = '\u00a0';
export const plainSpaces = (text) => String(text).replace(/\u00a0/g, ' ');

// Whole seconds with up to three decimals, as the server holds them: 250 -> "0.25".
function secondsText(ms) {
  return String(Number((ms / 1000).toFixed(3)));
}

// A delay the server holds, exactly: 250 -> "0.25 s", 90000 -> "1 min 30 s",
// 3725000 -> "1 h 2 min 5 s". The delay input reads these back unchanged.
export function formatDelay(ms) {
  const value = Math.trunc(Number(ms));
  if (!Number.isFinite(value) || value < 0) return '—';
  if (value < 60000) return `${secondsText(value)}${NBSP}s`;
  const hours = Math.floor(value / 3600000);
  const minutes = Math.floor((value % 3600000) / 60000);
  const rest = value % 60000;
  const parts = [];
  if (hours) parts.push(`${hours}${NBSP}h`);
  if (minutes) parts.push(`${minutes}${NBSP}min`);
  if (rest) parts.push(`${secondsText(rest)}${NBSP}s`);
  return parts.join(NBSP);
}

// A time left, in whole seconds rounded up, so it reads "0 s" only when the moment has come.
export function formatCountdown(ms) {
  return formatDelay(Math.ceil(Math.max(0, Number(ms) || 0) / 1000) * 1000);
}

// A measured delay, which moves a little at every reading: tenths of a second below ten
// seconds, whole seconds above, in the same words as formatDelay.
export function formatMeasured(ms) {
  const value = Number(ms);
  if (!Number.isFinite(value) || value < 0) return '—';
  const step = value < 9950 ? 100 : 1000;
  return formatDelay(Math.round(value / step) * step);
}

const UNIT_MS = { h: 3600000, m: 60000, s: 1000 };
const UNIT_WORDS = [
  [/^(h|hr|hrs|hour|hours)$/, 'h'],
  [/^(m|min|mins|minute|minutes)$/, 'm'],
  [/^(s|sec|secs|second|seconds)$/, 's'],
];

// What a streamer types -> { ms } or { error }. Accepts "90", "0.25", "1:30", "1:02:03",
// "2m", "1m30s", "1 min 30 s" (what formatDelay writes) and "1h".
export function parseDelay(text) {
  const t = String(text ?? '').trim().toLowerCase().replace(/,/g, '.');
  const invalid = { error: 'Enter a delay such as 90, 1:30, 2m or 1m30s.' };
  if (t === '') return invalid;
  let seconds = null;
  let m;
  if ((m = /^(\d+(?:\.\d*)?|\.\d+)$/.exec(t))) {
    seconds = Number(m[1]);
  } else if ((m = /^(\d+):([0-5]?\d)(?::([0-5]?\d))?(\.\d+)?$/.exec(t))) {
    const frac = m[4] ? Number(m[4]) : 0;
    seconds = m[3] !== undefined
      ? Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) + frac
      : Number(m[1]) * 60 + Number(m[2]) + frac;
  } else {
    const token = /(\d+(?:\.\d+)?|\.\d+)\s*([a-z]+)\s*/y;
    let total = 0;
    let seen = '';
    let pos = 0;
    while (pos < t.length) {
      token.lastIndex = pos;
      const tm = token.exec(t);
      if (!tm) return invalid;
      const unit = UNIT_WORDS.find(([re]) => re.test(tm[2]));
      if (!unit) return invalid;
      const u = unit[1];
      // Units once each, largest first: "30s 1m" is more likely a slip than a delay.
      if (seen.includes(u) || (seen && 'hms'.indexOf(u) < 'hms'.indexOf(seen.at(-1)))) return invalid;
      seen += u;
      total += Number(tm[1]) * UNIT_MS[u];
      pos = token.lastIndex;
    }
    seconds = total / 1000;
  }
  if (!Number.isFinite(seconds) || seconds < 0) return invalid;
  const ms = Math.round(seconds * 1000);
  if (ms > MAX_DELAY_MS) {
    return { error: `Too long: the maximum delay is ${formatDelay(MAX_DELAY_MS)} (${MAX_DELAY_MS / 1000} s).` };
  }
  return { ms };
}

// ------------------------------------------------------------------ figures

export function formatDuration(totalSeconds) {
  const value = Number(totalSeconds);
  if (!Number.isFinite(value) || value < 0) return '—';
  const s = Math.floor(value);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  const pad = (n) => String(n).padStart(2, '0');
  if (hours >= 24) return `${Math.floor(hours / 24)}${NBSP}d${NBSP}${hours % 24}:${pad(minutes)}:${pad(seconds)}`;
  return hours ? `${hours}:${pad(minutes)}:${pad(seconds)}` : `${minutes}:${pad(seconds)}`;
}

export function formatCount(n) {
  const value = Number(n);
  return Number.isFinite(value) ? value.toLocaleString('en-US') : '—';
}

export function formatBytes(n) {
  const value = Number(n);
  if (!Number.isFinite(value) || value < 0) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let size = value;
  let unit = 0;
  while (size >= 1000 && unit < units.length - 1) {
    size /= 1000;
    unit += 1;
  }
  return `${String(Number(size.toFixed(unit === 0 ? 0 : 1)))}${NBSP}${units[unit]}`;
}

// The colour of the loss percentage. It covers only the last few seconds, so it turns back once
// the stream flows again; the stream's total stays beside it in words, uncoloured. Nothing lost
// is good news only while something goes out: with nothing flowing it has no colour.
export function lossTone(status) {
  const pct = Number(status && status.packet_loss_pct) || 0;
  if (pct >= 1) return 'bad';
  if (pct > 0) return 'warn';
  return status && status.is_forwarding ? 'good' : null;
}

export function lostText(status) {
  const lost = `${formatCount(Number(status && status.packets_lost_total) || 0)} lost this stream`;
  // What the streamer's own delay changes discarded is no loss: said beside it, never coloured.
  const cut = Number(status && status.packets_cut_total) || 0;
  return cut > 0 ? `${lost} · ${formatCount(cut)} cut by delay changes` : lost;
}

// ------------------------------------------------------------------ the state

// Time left until a build switches over, by the server's own build clock (which restarts on
// every change made during the build).
export function buildRemainingMs(status) {
  return Math.max(0, Number(status.build_remaining_ms) || 0);
}

// How far behind live viewers are now: while a build runs every arriving message goes out at
// once, so they watch live whatever delay was in force before it; otherwise the delay measured
// on what goes out. null without an encoder.
export function viewersBehindMs(status) {
  if (!status || !status.is_connected) return null;
  if (status.is_building) return 0;
  return Math.max(0, Number(status.current_delay_ms) || 0);
}

// The delay viewers get now, as set: none during a build.
export function delayInForceMs(status) {
  return status.is_building ? 0 : Math.max(0, Number(status.target_delay_ms) || 0);
}

export function buildCountdownText(status) {
  const target = formatDelay(Number(status.target_delay_ms) || 0);
  return `Viewers see the stream live while ${target} builds — in force in ${formatCountdown(buildRemainingMs(status))}`;
}

function nextStreamText(target) {
  return target > 0 ? `Next stream starts ${formatDelay(target)} delayed.` : 'Next stream starts live.';
}

// Why nothing reaches viewers, from the forwarding figures.
function notReachingReason(s, lastError) {
  let why;
  const memory = memoryState(s);
  if (s.is_running === false) why = 'stream processing is stopped';
  else if (memory && memory.starved) {
    why = `memory holds at most ${formatDelay(s.longest_delay_held_ms)} of delay at the stream's current rate: lower the delay`;
  } else if (s.is_reconnecting) why = `reconnecting (attempt ${Number(s.reconnect_attempts) || 1})`;
  else if (s.destination_connected === true) why = 'connected to the destination, but nothing reaches it';
  else if (s.last_connection_error) why = 'not connected to the destination';
  else why = 'connecting to the destination';
  return lastError ? `${why}, last error: ${lastError}` : why;
}

// Released packets may take a moment to be written; a stream this young that has released
// something but not yet written it is not an outage.
const FIRST_WRITE_GRACE_MS = 3000;

// A stream that started with a delay has nothing to send until the delay has passed: with the
// destination connected that is no outage. It is one once packets were released and none was
// written (the destination is not taking the stream).
function delayFilling(s) {
  const target = Number(s.target_delay_ms) || 0;
  if (s.destination_connected !== true || s.is_forwarding || s.is_running === false) return false;
  if (target <= 0 || s.is_building) return false;
  const released = Number(s.packets_sent) || 0;
  const uptimeMs = (Number(s.uptime_seconds) || 0) * 1000;
  return released === 0 || uptimeMs < target + FIRST_WRITE_GRACE_MS;
}

// Nothing of the stream has reached the destination yet, and nothing is lost: its first
// connection is being made, with what is released meanwhile held for it, or has just been made and
// the first seconds are on their way (the server says once the hold had to let something go).
function firstSecondsHeld(s) {
  return Boolean(s.is_connected && s.first_seconds_held === true && !s.is_forwarding && s.is_running !== false);
}

// The state of the delay against the memory budget, or null when it fits: `longest` is the
// longest delay memory holds at the stream's current rate. `starved` when the buffer is already
// cutting what the delay needs, so that nothing goes out.
export function memoryState(s) {
  const longest = s && s.is_connected ? s.longest_delay_held_ms : null;
  const target = Number(s && s.target_delay_ms) || 0;
  const cutting = Boolean(s && s.delay_limited_by_memory === true);
  if (typeof longest === 'number' && target > longest) {
    const most = formatDelay(longest);
    return {
      starved: cutting,
      text: cutting
        ? `Viewers get nothing: at the stream's current rate memory holds at most ${most} of delay. ` +
          `Lower the delay to ${most} or less.`
        : `At the stream's current rate memory holds at most ${most} of delay: once it is full, viewers ` +
          `get nothing until the delay is lowered to ${most} or less.`,
    };
  }
  if (cutting) return { starved: false, text: 'Delay limited by memory' };
  return null;
}

// The one state the control page and the dock show. `memory` is a per-page object that keeps
// the last destination error seen while nothing reaches viewers, so a reconnection attempt
// that clears the server's copy does not make it vanish from the page. `startButton` says
// whether the page has a Start button to point to.
//
// Returns { kind, label, sentence } where kind is one of
//   not_reaching, starting, live, building_delay, delayed, disconnected, stopped;
// a start that is not held up by a delay filling also says what "Forwarding" reads (forwarding).
export function deriveState(s, memory = {}, { startButton = true } = {}) {
  const target = Number(s.target_delay_ms) || 0;
  const mode = s.overlay_mode || s.mode;
  const starved = Boolean(memoryState(s)?.starved);
  if (s.is_connected && !starved && delayFilling(s)) {
    memory.lastError = undefined;
    const left = Math.max(0, target - (Number(s.buffer_duration_ms) || 0));
    return {
      kind: 'starting',
      label: 'Connected',
      sentence: `Connected — viewers see the stream in ${formatCountdown(left)}`,
    };
  }
  if (!starved && firstSecondsHeld(s)) {
    // The destination takes a moment to accept the stream; what goes out meanwhile waits for it,
    // so viewers lose nothing: no alarm unless that wait overflows or the connection fails.
    memory.lastError = undefined;
    if (s.destination_connected === true) {
      return {
        kind: 'starting',
        label: 'Connected',
        sentence: "Connected — the stream's first seconds are on their way",
        forwarding: 'Not yet (first seconds on their way)',
      };
    }
    return {
      kind: 'starting',
      label: 'Connecting',
      sentence: 'Connecting to the destination — the first seconds are held',
      forwarding: 'Not yet (first seconds held)',
    };
  }
  if (s.is_connected && (!s.is_forwarding || s.is_running === false)) {
    if (s.last_connection_error) memory.lastError = String(s.last_connection_error);
    const reason = notReachingReason(s, memory.lastError);
    return {
      kind: 'not_reaching',
      label: 'Not reaching viewers',
      sentence: `Not reaching viewers — ${reason}`,
    };
  }
  memory.lastError = undefined;
  if (!s.is_connected) {
    if (s.is_running === false) {
      const how = startButton ? 'press Start to accept the encoder again' : 'start it again on the Velmora control page';
      return {
        kind: 'stopped',
        label: 'Stopped',
        sentence: `Stream processing is stopped: ${how}. ${nextStreamText(target)}`,
      };
    }
    return {
      kind: 'disconnected',
      label: 'Disconnected',
      sentence: `Waiting for the encoder to publish. ${nextStreamText(target)}`,
    };
  }
  if (mode === 'building_delay' || s.is_building) {
    return { kind: 'building_delay', label: 'Building delay', sentence: buildCountdownText(s) };
  }
  if (mode === 'delayed' && target > 0) {
    return { kind: 'delayed', label: 'Delayed', sentence: `Viewers see the stream ${formatDelay(target)} late.` };
  }
  return { kind: 'live', label: 'Live', sentence: 'No delay: viewers see you in real time.' };
}

// The overlay badge is part of the encoder's picture, so viewers read it, later, with the
// stream: it says only what is meant for them, never an alarm, and nothing while no stream
// goes out. Returns { kind, text } with kind live, delayed or off (no badge).
export function viewerBadge(s) {
  if (!s || !s.is_connected || s.is_running === false) return { kind: 'off', text: '' };
  const target = Number(s.target_delay_ms) || 0;
  // A build sends what arrives at once: viewers are live until it switches.
  if (target > 0 && !s.is_building) return { kind: 'delayed', text: `Stream delayed ${formatDelay(target)}` };
  return { kind: 'live', text: 'LIVE' };
}

// The states the pages show without a status reply.
export const NO_STATUS = {
  waiting: { kind: 'unknown', label: 'Connecting…', sentence: 'Asking Velmora for its state…' },
  unreachable: {
    kind: 'unknown',
    label: 'No connection',
    sentence: 'Velmora is not answering. Is the program still running?',
  },
};

// The state after `err` from pollStatus: Velmora unreachable, or an answer that is no report.
export function noStatusState(err) {
  if (err.unreachable) return NO_STATUS.unreachable;
  return { kind: 'unknown', label: 'No status', sentence: `Velmora answered with an error: ${errorText(err)}` };
}

// ------------------------------------------------------------------ polling

// Waits after a failed status request: quick at first so a restart is seen at once, then
// slower so a stopped server is not asked every second.
export const RETRY_DELAYS_MS = [1000, 2000, 5000];

// Polls /api/status, one request at a time per page: about once a second while it answers,
// backing off 1 s, 2 s, then 5 s while it does not. `onStatus(status, askedAt)` gets each reply
// with the time its request was made (ms since the epoch) and may return a promise (further
// reads of the page, awaited before the next poll so nothing else of this page's polling is in
// flight meanwhile). `onTrouble(null)` after a success;
// `onTrouble(err)` after a reply that is no report (an HTTP error) or after two unanswered
// requests in a row, so a single lost request does not flash the warning.
export function pollStatus({ onStatus, onTrouble, intervalMs = 1000 }) {
  let timer = null;
  let running = false;
  let again = false;
  let failures = 0;
  let troubled = false;

  async function tick() {
    clearTimeout(timer);
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    let wait = intervalMs;
    try {
      const askedAt = Date.now();
      const status = await api.status();
      failures = 0;
      if (troubled) {
        troubled = false;
        onTrouble && onTrouble(null);
      }
      await onStatus(status, askedAt);
    } catch (err) {
      failures += 1;
      wait = RETRY_DELAYS_MS[Math.min(failures, RETRY_DELAYS_MS.length) - 1];
      const unreachable = err instanceof ApiError && err.unreachable;
      if (!unreachable || failures >= 2) {
        troubled = true;
        onTrouble && onTrouble(err);
      }
    } finally {
      running = false;
      if (again && failures === 0) {
        again = false;
        tick();
      } else {
        again = false;
        timer = setTimeout(tick, wait);
      }
    }
  }

  tick();
  return { refresh: tick, failing: () => failures > 0 };
}

export function errorText(err) {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === 'string' && err) return err;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

// Overlay placement. The API stores any value; unknown ones fall back to the defaults.
export const OVERLAY_POSITIONS = ['top-left', 'top-center', 'top-right', 'bottom-left', 'bottom-center', 'bottom-right'];
export const OVERLAY_SIZES = ['small', 'medium', 'large'];

export function overlayPosition(value) {
  const v = typeof value === 'string' ? value.trim().toLowerCase().replace(/[\s_]+/g, '-').replace('centre', 'center') : '';
  return OVERLAY_POSITIONS.includes(v) ? v : 'top-right';
}

export function overlaySize(value) {
  const v = typeof value === 'string' ? value.trim().toLowerCase() : '';
  return OVERLAY_SIZES.includes(v) ? v : 'medium';
}
