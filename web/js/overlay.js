// The overlay badge for the encoder's browser source. It follows the state once a second
// and its own placement settings every few seconds, with no interaction needed.
import { api, MODES, displayMode, buildPercent, formatDelay, pollStatus, overlayPosition, overlaySize } from './common.js';

const SETTINGS_INTERVAL_MS = 2000;

const badge = document.getElementById('badge');
const text = document.getElementById('badge-text');

let position = 'top-right';
let size = 'medium';
let mode = 'disconnected';

function render(label) {
  const className = `badge pos-${position} size-${size} mode-${mode}`;
  if (badge.className !== className) badge.className = className;
  badge.dataset.mode = mode;
  if (text.textContent !== label) text.textContent = label;
  badge.hidden = false;
}

function badgeLabel(status) {
  const m = displayMode(status);
  if (m === 'delayed') return `${MODES.delayed.badge} ${formatDelay(status.target_delay_ms)}`;
  if (m === 'building_delay') return `${MODES.building_delay.badge} ${buildPercent(status)} %`;
  return MODES[m].badge;
}

let label = '';
pollStatus({
  onStatus: (status) => {
    mode = displayMode(status);
    label = badgeLabel(status);
    render(label);
  },
  onUnreachable: (down) => {
    if (down) {
      mode = 'offline';
      label = 'VELMORA OFFLINE';
      render(label);
    }
  },
});

async function followSettings() {
  try {
    const settings = await api.getOverlay();
    position = overlayPosition(settings.position);
    size = overlaySize(settings.size);
    if (label) render(label);
  } catch {
    // The status poll already shows when Velmora is away; the last placement stays.
  } finally {
    setTimeout(followSettings, SETTINGS_INTERVAL_MS);
  }
}
followSettings();
