// The dock page: the state, the delay, the presets and skip to live, for a narrow dock. The
// delay controls are the control page's own (delay.js).
import { deriveState, noStatusState, formatDelay, formatMeasured, pollStatus, viewersBehindMs } from './common.js';
import { setText, renderHeadline, renderTrouble, serverReached, $ } from './ui.js';
import { setupDelayControls } from './delay.js';

const memory = {};

function render(s, askedAt) {
  serverReached(askedAt);
  // The dock has no Start button: its Stopped line points to the control page.
  const state = deriveState(s, memory, { startButton: false });
  renderHeadline(state);
  delay.render(s, state);
  setText('target-delay', formatDelay(Number(s.target_delay_ms) || 0));
  setText('current-delay', formatMeasured(viewersBehindMs(s) ?? s.current_delay_ms));
}

function trouble(err) {
  renderTrouble(err, {
    banner: $('offline-banner'),
    stale: $('dock'),
    unreachableText: 'Cannot reach Velmora. Retrying…',
    errorPrefix: 'Velmora answered with an error: ',
  });
  if (!err) return;
  const state = noStatusState(err);
  renderHeadline(state);
  delay.render(null, state);
}

const poller = pollStatus({ onStatus: render, onTrouble: trouble });
const delay = setupDelayControls({ refresh: () => poller.refresh() });
