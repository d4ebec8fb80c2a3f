// Small DOM helpers shared by the control and dock pages.
import { errorText, buildPercent } from './common.js';

export const $ = (id) => document.getElementById(id);

const MAX_ERRORS = 4;

// Shows an API failure in the page's error list until the streamer dismisses it. The same
// text again moves the existing entry to the top instead of stacking copies.
export function makeErrorList(container) {
  function show(what, err) {
    const text = `${what}: ${errorText(err)}`;
    for (const item of container.querySelectorAll('.error-item')) {
      if (item.dataset.text === text) item.remove();
    }
    const item = document.createElement('div');
    item.className = 'error-item';
    item.setAttribute('role', 'alert');
    item.dataset.text = text;
    const span = document.createElement('span');
    span.className = 'error-text';
    span.textContent = text;
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'error-close';
    close.setAttribute('aria-label', 'Dismiss');
    close.textContent = '×';
    close.addEventListener('click', () => item.remove());
    item.append(span, close);
    container.prepend(item);
    const items = container.querySelectorAll('.error-item');
    for (let i = MAX_ERRORS; i < items.length; i += 1) items[i].remove();
  }
  function clear(prefix) {
    for (const item of container.querySelectorAll('.error-item')) {
      if (!prefix || item.dataset.text.startsWith(prefix + ':')) item.remove();
    }
  }
  return { show, clear };
}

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

export function setText(id, text) {
  const el = $(id);
  if (el && el.textContent !== text) el.textContent = text;
}

export function setMode(el, mode, label) {
  el.className = el.className.replace(/\bmode-\S+/g, '').trim() + ` mode-${mode}`;
  el.dataset.mode = mode;
  const text = el.querySelector('.mode-label');
  if (text && text.textContent !== label) text.textContent = label;
}

// A build's progress bar, the highlighted preset and the delay input (left alone while the
// streamer is editing it).
export function renderDelayControls(s, mode, target, delayDirty) {
  const building = mode === 'building_delay';
  if (building) {
    const pct = buildPercent(s);
    setText('build-pct', `${pct} %`);
    $('build-bar').style.width = `${pct}%`;
    $('build-progress').setAttribute('aria-valuenow', String(pct));
  }
  $('build').hidden = !building;
  for (const button of $('presets').querySelectorAll('.preset')) {
    button.classList.toggle('active', Number(button.dataset.ms) === target);
  }
  const input = $('delay-input');
  if (!delayDirty && document.activeElement !== input) {
    const shown = String(target / 1000);
    if (input.value !== shown) input.value = shown;
  }
}
