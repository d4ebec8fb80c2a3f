// The overlay badge for the encoder's browser source. It follows the state once a second and
// its own placement settings every few seconds, with no interaction needed; both reads share
// one polling loop, so the page has one request in flight at most.
import { api, deriveState, NO_STATUS, pollStatus, overlayPosition, overlaySize } from './common.js';

// Placement is read on every fifth status reply.
const SETTINGS_EVERY = 5;

const badge = document.getElementById('badge');
const text = document.getElementById('badge-text');
const memory = {};

let position = 'top-right';
let size = 'medium';
let kind = 'disconnected';
let label = '';
let sinceSettings = SETTINGS_EVERY;

function render() {
  const className = `badge pos-${position} size-${size} mode-${kind}`;
  if (badge.className !== className) badge.className = className;
  badge.dataset.mode = kind;
  if (text.textContent !== label) text.textContent = label;
  badge.hidden = label === '';
}

async function followSettings() {
  sinceSettings += 1;
  if (sinceSettings < SETTINGS_EVERY) return;
  try {
    const settings = await api.getOverlay();
    position = overlayPosition(settings.position);
    size = overlaySize(settings.size);
    sinceSettings = 0;
    render();
  } catch {
    // The status poll already shows when Velmora is away; the last placement stays.
  }
}

pollStatus({
  onStatus: (status) => {
    const state = deriveState(status, memory);
    kind = state.kind;
    label = state.badge;
    render();
    return followSettings();
  },
  onTrouble: (err) => {
    if (!err) return;
    kind = 'offline';
    label = err.unreachable ? NO_STATUS.unreachable.badge : 'STATUS UNKNOWN';
    sinceSettings = SETTINGS_EVERY;
    render();
  },
});
