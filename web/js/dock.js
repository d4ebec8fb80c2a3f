// The dock page: the state, the delay, a few presets and skip to live, for a narrow dock.
import { api, MODES, displayMode, formatDelay, parseDelaySeconds, pollStatus, MAX_DELAY_SECONDS } from './common.js';
import { $, makeErrorList, withBusy, setText, setMode, renderDelayControls } from './ui.js';

const PRESETS_S = [5, 10, 15, 30, 60, 120];
const errors = makeErrorList($('errors'));
let delayDirty = false;

function render(s) {
  const mode = displayMode(s);
  const target = Number(s.target_delay_ms) || 0;
  setMode($('mode'), mode, MODES[mode].label);
  setText('target-delay', formatDelay(target));
  setText('current-delay', formatDelay(s.current_delay_ms));
  renderDelayControls(s, mode, target, delayDirty);
}

const poller = pollStatus({
  onStatus: render,
  onUnreachable: (down) => {
    $('offline-banner').hidden = !down;
    if (down) setMode($('mode'), 'unknown', 'No connection');
  },
  onError: (err) => errors.show('Status', err),
});

async function command(button, what, call) {
  return withBusy(button, async () => {
    try {
      await call();
      errors.clear(what);
    } catch (err) {
      errors.show(what, err);
    }
    poller.refresh();
  });
}

for (const seconds of PRESETS_S) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn preset';
  button.dataset.ms = String(seconds * 1000);
  button.textContent = `${seconds} s`;
  button.addEventListener('click', () => {
    delayDirty = false;
    $('delay-input').value = String(seconds);
    command(button, 'Could not set the delay', () => api.setDelay(seconds * 1000));
  });
  $('presets').append(button);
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
    errors.show('Delay', `enter seconds from 0 to ${MAX_DELAY_SECONDS}`);
    return;
  }
  delayDirty = false;
  input.blur();
  command($('delay-apply'), 'Could not set the delay', () => api.setDelay(ms));
});

$('skip-live').addEventListener('click', () => {
  delayDirty = false;
  $('delay-input').value = '0';
  command($('skip-live'), 'Could not skip to live', () => api.skipToLive());
});
