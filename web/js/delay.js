// The delay controls of the control page and the dock, one implementation for both: presets,
// the typed delay, skip to live, the build countdown, the memory note and the message beside
// them. Both pages use the same element ids (presets, delay-form, delay-input, delay-apply,
// skip-live, delay-msg, build, build-text, build-progress, build-bar, memory-limit).
import {
  api,
  DELAY_PRESETS_S,
  LOWER_CONFIRM_MS,
  errorText,
  formatDelay,
  formatMeasured,
  parseDelay,
  buildRemainingMs,
} from './common.js';
import { $, setText, setEnabled, isEnabled, withBusy, arm, disarmAll, makeMessage } from './ui.js';

// Below this the current delay reads "0 s" and there is nothing to skip.
const SKIP_MIN_MS = 50;

export function setupDelayControls({ refresh }) {
  const input = $('delay-input');
  const apply = $('delay-apply');
  const skip = $('skip-live');
  const msg = makeMessage($('delay-msg'));
  let status = null;
  let dirty = false;

  const inForce = () => (status ? Number(status.target_delay_ms) || 0 : null);

  // The input shows the delay in force whenever the streamer is not editing it.
  function showInForce() {
    const target = inForce();
    if (target === null) return;
    const text = formatDelay(target);
    if (input.value !== text) input.value = text;
  }

  async function setDelay(ms, button) {
    const target = inForce();
    if (status && status.is_connected && target !== null && target - ms > LOWER_CONFIRM_MS) {
      const confirmLabel = button === apply ? `Lower to ${formatDelay(ms)}?` : 'Confirm';
      if (!arm(button, confirmLabel)) {
        msg.show(`Lower the delay from ${formatDelay(target)} to ${formatDelay(ms)}? Viewers skip ` +
          `${formatDelay(target - ms)} of the stream. Click again to confirm.`, 'warn');
        return;
      }
    } else {
      disarmAll();
    }
    await withBusy(button, async () => {
      try {
        const reply = await api.setDelay(ms);
        dirty = false;
        input.removeAttribute('aria-invalid');
        if (status) status.target_delay_ms = reply.delay_ms;
        showInForce();
        msg.show(`Delay set to ${formatDelay(reply.delay_ms)}.`, 'ok');
      } catch (err) {
        // The input must not claim a delay that is not in force.
        dirty = false;
        if (document.activeElement !== input) showInForce();
        const still = target === null ? '' : ` The delay in force is still ${formatDelay(target)}.`;
        msg.show(`Could not set the delay: ${errorText(err)}.${still}`, 'bad');
      }
    });
    refresh();
  }

  const presets = $('presets');
  for (const seconds of DELAY_PRESETS_S) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn preset';
    button.dataset.ms = String(seconds * 1000);
    button.textContent = formatDelay(seconds * 1000);
    button.addEventListener('click', () => setDelay(seconds * 1000, button));
    presets.append(button);
  }

  input.addEventListener('input', () => {
    dirty = true;
    input.removeAttribute('aria-invalid');
    disarmAll();
  });
  input.addEventListener('blur', () => {
    if (!dirty) showInForce();
  });
  $('delay-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const parsed = parseDelay(input.value);
    if (parsed.error) {
      input.setAttribute('aria-invalid', 'true');
      msg.show(parsed.error, 'bad');
      input.focus();
      return;
    }
    setDelay(parsed.ms, apply);
  });

  skip.addEventListener('click', () => {
    if (!isEnabled(skip)) return;
    disarmAll();
    withBusy(skip, async () => {
      try {
        await api.skipToLive();
        dirty = false;
        if (status) status.target_delay_ms = 0;
        if (document.activeElement !== input) showInForce();
        msg.show('Skipped to live.', 'ok');
      } catch (err) {
        msg.show(`Could not skip to live: ${errorText(err)}.`, 'bad');
      }
      refresh();
    });
  });

  // `s` is the latest status, or null while there is none (nothing may be commanded then).
  function render(s, state) {
    status = s;
    const target = inForce();
    for (const button of presets.querySelectorAll('.preset')) {
      const active = target !== null && Number(button.dataset.ms) === target;
      button.classList.toggle('active', active);
      button.setAttribute('aria-pressed', active ? 'true' : 'false');
    }
    if (!dirty && document.activeElement !== input) showInForce();

    const current = s && s.is_connected ? Number(s.current_delay_ms) || 0 : 0;
    const canSkip = current >= SKIP_MIN_MS;
    setText(skip, canSkip ? `Skip ${formatMeasured(current)} → live` : 'Skip to live');
    setEnabled(skip, canSkip);

    // The buffer's memory budget is cutting what the delay needs: the delay asked for is not held.
    $('memory-limit').hidden = !(s && s.delay_limited_by_memory === true);

    const building = Boolean(s) && state.kind === 'building_delay';
    $('build').hidden = !building;
    if (building) {
      setText('build-text', state.sentence);
      const total = Math.max(1, Number(s.target_delay_ms) || 0);
      const pct = Math.max(0, Math.min(100, Math.round((1 - buildRemainingMs(s) / total) * 100)));
      $('build-bar').style.width = `${pct}%`;
      const bar = $('build-progress');
      bar.setAttribute('aria-valuenow', String(pct));
      bar.setAttribute('aria-valuetext', state.sentence);
    }
  }

  return { render };
}
