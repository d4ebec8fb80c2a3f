// The delay controls of the control page and the dock, one implementation for both: presets,
// the typed delay, skip to live, the build countdown, the memory note and the message beside
// them. Both pages use the same element ids (presets, delay-form, delay-input, delay-apply,
// delay-pending, skip-live, delay-msg, build, build-text, build-progress, build-bar, memory-limit).
import {
  api,
  DELAY_PRESETS_S,
  LOWER_CONFIRM_MS,
  errorText,
  formatDelay,
  formatMeasured,
  parseDelay,
  plainSpaces,
  buildRemainingMs,
  delayInForceMs,
  viewersBehindMs,
  memoryState,
} from './common.js';
import {
  $,
  setText,
  setEnabled,
  setInputEnabled,
  isEnabled,
  withBusy,
  arm,
  disarm,
  disarmAll,
  isArmed,
  makeMessage,
} from './ui.js';

// Below this the current delay reads "0 s" and there is nothing to skip.
const SKIP_MIN_MS = 50;

// What setting the delay to 0 does to viewers, as a question.
function toLiveQuestion(s) {
  if (!s.is_connected) return 'Set the delay to 0? The next stream starts live.';
  if (s.is_building) return 'Set the delay to 0? The delay being built is dropped and viewers stay live.';
  const jump = formatMeasured(viewersBehindMs(s) || Number(s.target_delay_ms) || 0);
  return `Set the delay to 0? Viewers jump ${jump} ahead to the present and never see that part of the stream.`;
}

export function setupDelayControls({ refresh }) {
  const input = $('delay-input');
  const apply = $('delay-apply');
  const skip = $('skip-live');
  const pending = $('delay-pending');
  const msg = makeMessage($('delay-msg'));
  let status = null;
  let dirty = false;
  // The build seen at the last reading (its length, and since when viewers have watched live),
  // to say what they get once it has switched.
  let lastBuild = null;

  const target = () => (status ? Number(status.target_delay_ms) || 0 : null);
  const commandable = () => status !== null;

  // The input shows the delay set unless the streamer has typed in it, also while it has the
  // focus: a box that kept an old figure would apply it on Enter. A box whose text was all
  // selected (as Tab into it leaves it) stays so, ready to be typed over.
  function showInForce() {
    const t = target();
    if (t === null) return;
    const text = plainSpaces(formatDelay(t));
    if (input.value === text) return;
    const focused = document.activeElement === input;
    const allSelected = focused && input.selectionStart === 0 && input.selectionEnd === input.value.length;
    input.value = text;
    if (allSelected) input.select();
  }

  // A typed delay left in the box is marked as not applied once the focus leaves it (and
  // described so, only then: a hidden element named by aria-describedby is still read).
  const describedBy = input.getAttribute('aria-describedby') || '';
  function renderPending() {
    const show = dirty && document.activeElement !== input;
    if (pending.hidden === !show) return;
    pending.hidden = !show;
    input.classList.toggle('pending', show);
    input.setAttribute('aria-describedby', show ? `delay-pending ${describedBy}`.trim() : describedBy);
  }

  function settle() {
    dirty = false;
    input.removeAttribute('aria-invalid');
    renderPending();
  }

  async function setDelay(ms, button) {
    if (!commandable() || !isEnabled(button)) return;
    // Viewers lose what lies between the delay they get now and the new one; during a build
    // they are live, so a lower target only takes them back.
    const from = delayInForceMs(status);
    if (ms === 0 && (target() > 0 || status.is_building)) {
      // No delay at all sends viewers to the present: asked like Skip to live, whatever the jump.
      if (!arm(button, 'Skip to live?', () => msg.clear())) {
        msg.show(`${toLiveQuestion(status)} Click again or press Enter to confirm; Escape cancels.`, 'warn');
        return;
      }
    } else if (status.is_connected && from - ms > LOWER_CONFIRM_MS) {
      const confirmLabel = button === apply ? `Lower to ${formatDelay(ms)}?` : 'Confirm';
      if (!arm(button, confirmLabel, () => msg.clear())) {
        msg.show(`Lower the delay from ${formatDelay(from)} to ${formatDelay(ms)}? Viewers skip ` +
          `${formatDelay(from - ms)} of the stream. Click again or press Enter to confirm; Escape cancels.`, 'warn');
        return;
      }
    } else if (status.is_connected && from > 0 && ms > from) {
      // A build sends what arrives at once: viewers jump to the present until it is done.
      const to = formatDelay(ms);
      if (!arm(button, button === apply ? `Raise to ${to}?` : 'Confirm', () => msg.clear())) {
        msg.show(`Raise the delay from ${formatDelay(from)} to ${to}? Viewers see the stream live for ` +
          `${formatDelay(ms - from)} while ${to} builds — click again or press Enter to confirm; Escape cancels. ` +
          `Then they get the ${formatDelay(from)} they jumped over and see the live part again.`, 'warn');
        return;
      }
    } else {
      disarmAll();
    }
    const before = target();
    await withBusy(button, async () => {
      try {
        const reply = await api.setDelay(ms);
        settle();
        if (status) status.target_delay_ms = reply.delay_ms;
        showInForce();
        msg.show(`Delay set to ${formatDelay(reply.delay_ms)}.`, 'ok');
      } catch (err) {
        // The input must not claim a delay that is not in force.
        settle();
        showInForce();
        const still = before === null ? '' : ` The delay in force is still ${formatDelay(before)}.`;
        msg.show(`Could not set the delay: ${errorText(err)}.${still}`, 'bad', err);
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
  const presetButtons = [...presets.querySelectorAll('.preset')];

  input.addEventListener('input', () => {
    if (input.readOnly) return;
    dirty = true;
    input.removeAttribute('aria-invalid');
    disarmAll();
    // An outcome of an earlier command no longer describes what is in the box.
    msg.clear();
  });
  input.addEventListener('focus', renderPending);
  input.addEventListener('blur', () => {
    if (!dirty) showInForce();
    renderPending();
  });
  $('delay-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (!commandable()) return;
    // An untouched box shows the delay set: Enter on it changes nothing.
    if (!dirty) return;
    const parsed = parseDelay(input.value);
    if (parsed.error) {
      input.setAttribute('aria-invalid', 'true');
      msg.show(parsed.error, 'bad');
      input.focus();
      return;
    }
    setDelay(parsed.ms, apply);
  });

  // Skipping drops the whole delay at once and shows viewers the present: a second click.
  // During a build viewers are live already; what goes is the delay being built.
  skip.addEventListener('click', () => {
    if (!isEnabled(skip) || !commandable()) return;
    let label;
    let question;
    if (status.is_building) {
      label = 'Drop the delay being built — click again';
      question = `Skip to live? Viewers stay live and the ${formatDelay(target())} being built is dropped.`;
    } else {
      const jump = formatMeasured(viewersBehindMs(status) || 0);
      label = `Viewers jump ${jump} ahead — click again`;
      question = `Skip to live? Viewers jump ${jump} ahead and never see that part of the stream.`;
    }
    if (!arm(skip, label, () => msg.clear())) {
      msg.show(`${question} Click again or press Enter to confirm; Escape cancels.`, 'warn');
      return;
    }
    withBusy(skip, async () => {
      try {
        await api.skipToLive();
        settle();
        if (status) status.target_delay_ms = 0;
        showInForce();
        msg.show('Skipped to live.', 'ok');
      } catch (err) {
        msg.show(`Could not skip to live: ${errorText(err)}.`, 'bad', err);
      }
      refresh();
    });
  });

  // After a build the stream resumes from where the delay reaches back to: viewers get what
  // they jumped over when it began (building from a delay), then, a second time, what went out
  // live while it built. Said once, at the switch, also to a lowered target.
  function noteSwitch(s, state) {
    const t = target();
    if (s && state.kind === 'building_delay') {
      const remaining = buildRemainingMs(s);
      // During a build the measured delay is the one from before it.
      const before = Math.max(0, Number(s.current_delay_ms) || 0);
      // First seen mid-build: it has run for what its clock has used up.
      if (!lastBuild) lastBuild = { liveSince: Date.now() - Math.max(0, t - before - remaining) };
      return Math.max(remaining, t - before, 1);
    }
    if (lastBuild && s && state.kind === 'delayed') {
      const live = Math.round((Date.now() - lastBuild.liveSince) / 1000) * 1000;
      const again = Math.min(t, live);
      const missed = t - again;
      const first = missed >= 1000 ? `get the ${formatDelay(missed)} they missed when it began, then ` : '';
      msg.show(`Delay of ${formatDelay(t)} in force: viewers now ${first}see again, delayed, the ` +
        `${formatDelay(again)} that went out live while it built.`, 'ok');
    }
    if (s) lastBuild = null;
    return 0;
  }

  // `s` is the latest status, or null while there is none: nothing can be commanded then, and
  // the controls say so (keeping the focus where it is).
  function render(s, state) {
    status = s;
    const t = target();
    const on = commandable();
    setInputEnabled(input, on);
    setEnabled(apply, on);
    for (const button of presetButtons) {
      setEnabled(button, on);
      const active = t !== null && Number(button.dataset.ms) === t;
      button.classList.toggle('active', active);
      button.setAttribute('aria-pressed', active ? 'true' : 'false');
    }
    if (!on) disarmAll();
    if (!dirty) showInForce();
    renderPending();

    // During a build Skip drops the delay being built; otherwise it drops the delay viewers get.
    const behind = viewersBehindMs(s);
    const buildRuns = Boolean(s && s.is_connected && s.is_building);
    const canSkip = buildRuns || (behind !== null && behind >= SKIP_MIN_MS);
    if (!canSkip) disarm(skip);
    if (!isArmed(skip)) setText(skip, canSkip && !buildRuns ? `Skip ${formatMeasured(behind)} → live` : 'Skip to live');
    setEnabled(skip, canSkip);

    // The buffer's memory budget cannot hold the delay set at the stream's rate, or is cutting what
    // the delay needs: the delay asked for is not held.
    const memory = s ? memoryState(s) : null;
    const note = $('memory-limit');
    note.hidden = !memory;
    if (memory) {
      setText(note, memory.text);
      note.className = `msg ${memory.starved ? 'bad' : 'warn'}`;
    }

    const total = noteSwitch(s, state);
    const building = total > 0;
    $('build').hidden = !building;
    if (building) {
      setText('build-text', state.sentence);
      const pct = Math.max(0, Math.min(100, Math.round((1 - buildRemainingMs(s) / total) * 100)));
      $('build-bar').style.width = `${pct}%`;
      const bar = $('build-progress');
      bar.setAttribute('aria-valuenow', String(pct));
      bar.setAttribute('aria-valuetext', state.sentence);
    }
  }

  return { render };
}
