// Shared by the control, dock and overlay pages: calls to the local control API and the
// words and figures a streamer reads. Plain ES module, no framework, nothing fetched from
// outside this folder.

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

// The four modes in the streamer's words. `badge` is the overlay's short form.
export const MODES = {
  live: { label: 'Live', badge: 'LIVE', hint: 'No delay: viewers see you in real time.' },
  delayed: { label: 'Delayed', badge: 'DELAYED', hint: 'Viewers see the stream after the delay.' },
  building_delay: {
    label: 'Building delay',
    badge: 'BUILDING',
    hint: 'Still live while the new delay is gathered, then the output switches over.',
  },
  disconnected: {
    label: 'Disconnected',
    badge: 'DISCONNECTED',
    hint: 'Waiting for the encoder to publish.',
  },
};

// The state to show: `overlay_mode` is recomputed from the buffer at every request, so it
// is the freshest; `mode` is the fallback for a reply without it.
export function displayMode(status) {
  const mode = status && (status.overlay_mode || status.mode);
  return Object.prototype.hasOwnProperty.call(MODES, mode) ? mode : 'disconnected';
}

// Share of the target delay gathered so far, 0..99 while a build runs.
export function buildPercent(status) {
  const target = Number(status && status.target_delay_ms) || 0;
  const buffered = Number(status && status.buffer_duration_ms) || 0;
  if (target <= 0) return 0;
  return Math.max(0, Math.min(99, Math.floor((buffered / target) * 100)));
}

function trimNumber(value, digits) {
  return String(Number(value.toFixed(digits)));
}

// 0 -> "0 s", 2500 -> "2.5 s", 90000 -> "1 min 30 s", 3720000 -> "1 h 2 min".
export function formatDelay(ms) {
  const value = Number(ms);
  if (!Number.isFinite(value) || value < 0) return '—';
  const seconds = Math.round(value / 100) / 10;
  if (seconds < 60) return `${trimNumber(seconds, 1)} s`;
  if (seconds < 3600) {
    const minutes = Math.floor(seconds / 60);
    const rest = Math.round(seconds - minutes * 60);
    return rest ? `${minutes} min ${rest} s` : `${minutes} min`;
  }
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.round((seconds - hours * 3600) / 60);
  return minutes ? `${hours} h ${minutes} min` : `${hours} h`;
}

export function formatDuration(totalSeconds) {
  const value = Number(totalSeconds);
  if (!Number.isFinite(value) || value < 0) return '—';
  const s = Math.floor(value);
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  const pad = (n) => String(n).padStart(2, '0');
  if (hours >= 24) return `${Math.floor(hours / 24)} d ${hours % 24}:${pad(minutes)}:${pad(seconds)}`;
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
  return `${trimNumber(size, unit === 0 ? 0 : 1)} ${units[unit]}`;
}

// Seconds typed by the streamer -> whole milliseconds, or null when it is not a delay.
export function parseDelaySeconds(text) {
  const cleaned = String(text).trim().replace(',', '.').replace(/\s*s$/i, '');
  if (cleaned === '' || !/^\d*\.?\d*$/.test(cleaned)) return null;
  const seconds = Number(cleaned);
  if (!Number.isFinite(seconds) || seconds < 0 || seconds > MAX_DELAY_SECONDS) return null;
  return Math.round(seconds * 1000);
}

// A day; the API takes more, but anything longer is a typing slip.
export const MAX_DELAY_SECONDS = 86400;

export const DELAY_PRESETS_S = [5, 10, 15, 30, 60, 90, 120];

// Polls /api/status about once a second. `onStatus` gets each reply; `onUnreachable(true)`
// fires after two failures in a row and `onUnreachable(false)` on the next success, so a
// single lost request does not flash the warning.
export function pollStatus({ onStatus, onUnreachable, onError, intervalMs = 1000 }) {
  let timer = null;
  let running = false;
  let again = false;
  let failures = 0;
  let unreachable = false;

  async function tick() {
    clearTimeout(timer);
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      const status = await api.status();
      failures = 0;
      if (unreachable) {
        unreachable = false;
        onUnreachable && onUnreachable(false);
      }
      onStatus(status);
    } catch (err) {
      if (err instanceof ApiError && err.unreachable) {
        failures += 1;
        if (!unreachable && failures >= 2) {
          unreachable = true;
          onUnreachable && onUnreachable(true, err);
        }
      } else {
        // The server answered, but not with a report: say so instead of "unreachable".
        failures = 0;
        onError && onError(err);
      }
    } finally {
      running = false;
      if (again) {
        again = false;
        tick();
      } else {
        timer = setTimeout(tick, intervalMs);
      }
    }
  }

  tick();
  return { refresh: tick };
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
