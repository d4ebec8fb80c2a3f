// Small DOM helpers shared by the control and dock pages.
import { errorText } from './common.js';

export const $ = (id) => document.getElementById(id);

export function setText(id, text) {
  const el = typeof id === 'string' ? $(id) : id;
  if (el && el.textContent !== text) el.textContent = text;
}

// The state pill: only its `mode-*` state class changes, so other classes (its size) stay.
export function setMode(el, kind, label) {
  const old = el.dataset.mode;
  if (old !== kind) {
    if (old) el.classList.remove(`mode-${old}`);
    el.classList.add(`mode-${kind}`);
    el.dataset.mode = kind;
  }
  setText(el.querySelector('.mode-label'), label);
}

// Buttons are switched off with aria-disabled rather than `disabled`: a focused button that
// turns off keeps the focus (instead of dropping it to the page) and stays reachable, and
// screen readers still say it is unavailable. Handlers check `isEnabled`.
export function setEnabled(button, on) {
  const value = on ? 'false' : 'true';
  if (button.getAttribute('aria-disabled') !== value) button.setAttribute('aria-disabled', value);
}

export const isEnabled = (button) => button.getAttribute('aria-disabled') !== 'true';

// Runs `action` with the button marked busy so a second click cannot fire it twice.
export async function withBusy(button, action) {
  if (button.classList.contains('busy')) return undefined;
  button.classList.add('busy');
  button.setAttribute('aria-busy', 'true');
  try {
    return await action();
  } finally {
    button.classList.remove('busy');
    button.removeAttribute('aria-busy');
  }
}

// A text box switched off the same way: read-only (a focused box keeps the focus) and
// announced as unavailable.
export function setInputEnabled(input, on) {
  if (input.readOnly === on) input.readOnly = !on;
  const value = on ? 'false' : 'true';
  if (input.getAttribute('aria-disabled') !== value) input.setAttribute('aria-disabled', value);
}

// The second click that risky commands ask for. `arm(button, text, onCancel)` returns true when
// the button was already armed (go ahead); otherwise it shows `text` on the button and returns
// false. The question stays until it is answered, however long the streamer takes to read it: a
// second click goes ahead; Escape, a click anywhere else, or another command cancels it, and
// `onCancel` runs then.
//
// From the keyboard only a second, separate press of Enter confirms: Space (easy to hit while
// moving through the page) and a held Enter key's repeats do not.
const armed = new Map();

function endArm(button, confirmed) {
  const entry = armed.get(button);
  if (!entry) return;
  armed.delete(button);
  button.textContent = entry.label;
  button.classList.remove('armed');
  if (!confirmed && entry.onCancel) entry.onCancel();
}

export function disarm(button) {
  endArm(button, false);
}

export function disarmAll() {
  for (const button of [...armed.keys()]) endArm(button, false);
}

export function arm(button, text, onCancel) {
  if (armed.has(button)) {
    endArm(button, true);
    return true;
  }
  disarmAll();
  armed.set(button, { label: button.textContent, onCancel });
  button.textContent = text;
  button.classList.add('armed');
  return false;
}

export const isArmed = (button) => armed.has(button);

let spaceUp = false;
document.addEventListener('keydown', (event) => {
  if (armed.size === 0) return;
  if (event.key === 'Escape') {
    disarmAll();
    event.preventDefault();
  } else if (event.repeat && (event.key === 'Enter' || event.key === ' ')) {
    event.preventDefault();
  }
}, true);
document.addEventListener('keyup', (event) => {
  if (event.key !== ' ') return;
  // The click that Space makes on a button follows this keyup at once.
  spaceUp = true;
  setTimeout(() => { spaceUp = false; }, 0);
}, true);
document.addEventListener('click', (event) => {
  if (armed.size === 0) return;
  const button = event.target instanceof Element ? event.target.closest('button') : null;
  if (button && armed.has(button)) {
    if (spaceUp) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
    return;
  }
  // A click anywhere else is an answer too: no.
  disarmAll();
}, true);

// A message line beside a control: the latest outcome, replaced in place (so a screen reader
// hears each outcome once), confirmations fading after a few seconds. A failure to reach Velmora
// (`show` given the ApiError) lasts only until Velmora answers again: see serverReached.
const unreachableMessages = new Map();

export function makeMessage(el) {
  let timer = null;
  const message = {
    show(text, kind, err) {
      clearTimeout(timer);
      el.className = `msg${kind ? ' ' + kind : ''}`;
      setText(el, text);
      if (err && err.unreachable) unreachableMessages.set(message, Date.now());
      else unreachableMessages.delete(message);
      if (kind === 'ok') {
        timer = setTimeout(() => setText(el, ''), 8000);
      }
    },
    clear() {
      clearTimeout(timer);
      unreachableMessages.delete(message);
      setText(el, '');
    },
  };
  return message;
}

// Velmora answered a request made at `askedAt` (ms since the epoch): messages saying it could not
// be reached before then no longer hold, and go.
export function serverReached(askedAt) {
  for (const [message, shownAt] of [...unreachableMessages]) {
    if (shownAt <= askedAt) message.clear();
  }
}

// Failures that have no control of their own to sit beside: one entry per kind of failure,
// updated in place while it lasts and removed when that call next succeeds.
export function makeErrorList(container) {
  const items = new Map();
  function show(what, err) {
    const text = `${what}: ${errorText(err)}`;
    let item = items.get(what);
    if (!item) {
      item = document.createElement('div');
      item.className = 'error-item';
      const span = document.createElement('span');
      span.className = 'error-text';
      const close = document.createElement('button');
      close.type = 'button';
      close.className = 'error-close';
      close.setAttribute('aria-label', `Dismiss: ${what}`);
      close.textContent = '×';
      close.addEventListener('click', () => clear(what));
      item.append(span, close);
      items.set(what, item);
      container.append(item);
    }
    setText(item.querySelector('.error-text'), text);
  }
  function clear(what) {
    const item = items.get(what);
    if (!item) return;
    item.remove();
    items.delete(what);
  }
  return { show, clear };
}

// The offline / stale banner: shown with a sentence while the status cannot be read.
export function renderTrouble(err, { banner, stale, unreachableText, errorPrefix }) {
  if (!err) {
    banner.hidden = true;
    if (stale) stale.classList.remove('stale');
    return;
  }
  const text = err.unreachable ? unreachableText : `${errorPrefix}${errorText(err)}. The figures shown are out of date.`;
  setText(banner, text);
  banner.hidden = false;
  if (stale) stale.classList.add('stale');
}

// The headline: the state pill (a polite live region, so each change of state is announced
// once) and the sentence under it. While a delay builds, the build box carries the sentence.
export function renderHeadline(state) {
  setMode($('mode'), state.kind, state.label);
  const hint = $('mode-hint');
  hint.hidden = state.kind === 'building_delay';
  setText(hint, state.sentence);
  hint.classList.toggle('alert-text', state.kind === 'not_reaching');
}
