// The overlay badge for the encoder's browser source. It follows the state once a second and
// its own placement settings every few seconds, with no interaction needed; both reads share
// one polling loop, so the page has one request in flight at most.
//
// Viewers see the badge (delayed, with the stream), so it shows only what is meant for them:
// "LIVE" or "Stream delayed 30 s". Outages, builds and a missing Velmora are the streamer's
// business and are shown on the control page and the dock; here the badge then keeps what
// viewers were told, or goes away while no stream goes out.
import { api, viewerBadge, pollStatus, overlayPosition, overlaySize } from './common.js';

// Placement is read on every fifth status reply.
const SETTINGS_EVERY = 5;

const badge = document.getElementById('badge');
const text = document.getElementById('badge-text');

let position = 'top-right';
let size = 'medium';
let kind = 'off';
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
    ({ kind, text: label } = viewerBadge(status));
    render();
    return followSettings();
  },
  onTrouble: (err) => {
    if (!err) return;
    // Without Velmora no stream reaches viewers either: no badge, rather than an alarm in the picture.
    kind = 'off';
    label = '';
    sinceSettings = SETTINGS_EVERY;
    render();
  },
});
