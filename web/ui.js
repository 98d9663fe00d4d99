// Small DOM helpers. Everything that comes from the server (file names, titles, messages) is
// put on the page as text nodes, never parsed as markup.
import {announce, openModal} from './a11y.js';

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'on') for (const [ev, fn] of Object.entries(value)) node.addEventListener(ev, fn);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else if (key === 'value' || key === 'checked' || key === 'disabled') node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

let uid = 0;
export const nextId = (prefix) => `${prefix}-${++uid}`;

// A labelled text field: returns {row, input}.
export function field(label, props = {}, hint) {
  const id = props.id || nextId('f');
  const input = el('input', {type: 'text', ...props, id});
  const hintNode = hint ? el('p', {class: 'hint', id: id + '-hint', text: hint}) : null;
  if (hintNode) input.setAttribute('aria-describedby', hintNode.id);
  const row = el('div', {class: 'field'}, el('label', {for: id, text: label}), input, hintNode);
  return {row, input};
}

// A labelled check box: returns {row, input}.
export function checkbox(label, checked, hint) {
  const id = nextId('c');
  const input = el('input', {type: 'checkbox', id, checked: !!checked});
  const hintNode = el('span', {class: 'hint', id: id + '-hint', text: hint || ''});
  input.setAttribute('aria-describedby', hintNode.id);
  const row = el('div', {class: 'check'}, input,
                 el('div', {class: 'check-text'}, el('label', {for: id, text: label}), hintNode));
  return {row, input};
}

// A labelled list of choices, `options` being [value, text] pairs: returns {row, input}.
export function choice(label, options, hint) {
  const id = nextId('s');
  const input = el('select', {id}, options.map(([value, text]) => el('option', {value, text})));
  const hintNode = hint ? el('p', {class: 'hint', id: id + '-hint', text: hint}) : null;
  if (hintNode) input.setAttribute('aria-describedby', hintNode.id);
  const row = el('div', {class: 'field'}, el('label', {for: id, text: label}), input, hintNode);
  return {row, input};
}

export function button(label, onClick, cls = '') {
  return el('button', {type: 'button', class: cls, text: label, on: {click: onClick}});
}

// The message area that sits beside a control and tells what came of using it. What it
// shows is said to a screen reader too (see setStatus).
export function statusLine() {
  const node = el('div', {class: 'status', id: nextId('status')});
  node.hidden = true;
  return node;
}

// Shows `text` in the status line `node`, as `kind` (error, warn, ok, info, busy); an empty
// text hides the line. An error is an alert, said at once; anything else is said politely.
// `extra` are nodes shown after the text (a button, say).
export function setStatus(node, kind, text, ...extra) {
  unlinkField(node);
  showStatus(node, kind, text, extra, kind === 'error' ? 'assertive' : 'polite');
}

// As setStatus, but nothing is said: for lines that repeat what is said elsewhere (how a
// job ended, which the jobs panel says).
export function setQuietStatus(node, kind, text, ...extra) {
  unlinkField(node);
  showStatus(node, kind, text, extra, 'off');
}

// As setStatus, for a line about the field `input`: the field is described by the line and,
// while the line tells of a problem (error or warn), marked invalid; a problem is said at
// once.
export function setFieldStatus(input, node, kind, text, ...extra) {
  if (node.field !== input) unlinkField(node);
  const ids = (input.getAttribute('aria-describedby') || '').split(' ').filter(Boolean);
  if (!ids.includes(node.id)) input.setAttribute('aria-describedby', [...ids, node.id].join(' '));
  node.field = input;
  const problem = !!text && (kind === 'error' || kind === 'warn');
  showStatus(node, kind, text, extra, problem ? 'assertive' : 'polite');
}

// A line that was about a field and now tells of something else no longer describes it.
function unlinkField(node) {
  const input = node.field;
  if (!input) return;
  delete node.field;
  input.removeAttribute('aria-invalid');
  const ids = (input.getAttribute('aria-describedby') || '').split(' ').filter((id) => id && id !== node.id);
  if (ids.length) input.setAttribute('aria-describedby', ids.join(' '));
  else input.removeAttribute('aria-describedby');
}

function showStatus(node, kind, text, extra, say) {
  node.replaceChildren();
  node.className = 'status status-' + kind;
  // A status line about a field leaves the field valid once it tells of no problem.
  const problem = !!text && (kind === 'error' || kind === 'warn');
  if (node.field && !problem) node.field.removeAttribute('aria-invalid');
  if (node.field && problem) node.field.setAttribute('aria-invalid', 'true');
  // An alert is said by the browser itself when it shows; the rest through the live region.
  if (say === 'assertive') {
    node.setAttribute('role', 'alert');
    node.setAttribute('aria-live', 'assertive');
  } else {
    node.removeAttribute('role');
    node.removeAttribute('aria-live');
  }
  if (!text) {
    node.hidden = true;
    return;
  }
  node.hidden = false;
  const icon = {error: '!', ok: '✓', warn: '!', info: 'i', busy: ''}[kind] ?? '';
  node.append(el('span', {class: 'status-icon', 'aria-hidden': 'true', text: icon}),
              el('span', {class: 'status-text', text}), ...extra);
  if (say === 'polite') announce(text);
}

// A failure that is about one field: busy() shows it in its status line tied to the field,
// and puts the focus on the field.
export class FieldError extends Error {
  constructor(message, input) {
    super(message);
    this.input = input;
  }
}

// Rethrows `err` as a FieldError about `input`.
export function aboutField(input) {
  return (err) => {
    throw new FieldError(err.message || String(err), input);
  };
}

// Runs `fn` while `btn` shows that it is busy; a failure lands in `status` as an error.
export async function busy(btn, status, fn) {
  const buttons = Array.isArray(btn) ? btn : [btn];
  for (const b of buttons) {
    b.disabled = true;
    b.classList.add('is-busy');
  }
  try {
    return await fn();
  } catch (err) {
    if (status && err instanceof FieldError) {
      setFieldStatus(err.input, status, 'error', err.message);
      err.input.focus();
    } else if (status) {
      setStatus(status, 'error', err.message || String(err));
    }
    return undefined;
  } finally {
    for (const b of buttons) {
      b.disabled = false;
      b.classList.remove('is-busy');
    }
  }
}

const UNITS = ['bytes', 'KB', 'MB', 'GB', 'TB'];
export function formatBytes(n) {
  if (n === null || n === undefined || Number.isNaN(n)) return '—';
  if (n < 1000) return `${Math.round(n)} ${n === 1 ? 'byte' : 'bytes'}`;
  let i = 0;
  let v = n;
  while (v >= 1000 && i < UNITS.length - 1) {
    v /= 1000;
    i++;
  }
  return `${v >= 100 ? v.toFixed(0) : v.toFixed(1)} ${UNITS[i]}`;
}

export function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '—';
  const s = Math.round(seconds);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

export function formatDate(epochSeconds) {
  if (typeof epochSeconds !== 'number') return '—';
  return new Date(epochSeconds * 1000).toLocaleString(undefined, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit'});
}

export function plural(n, one, many = one + 's') {
  return `${n} ${n === 1 ? one : many}`;
}

export function baseName(path) {
  const parts = String(path).split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path);
}

export function stem(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// A progress bar with an accessible value.
export function progressBar(label) {
  const fill = el('div', {class: 'bar-fill'});
  const bar = el('div', {class: 'bar', role: 'progressbar', 'aria-label': label,
                         'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0'}, fill);
  bar.set = (pct) => {
    const v = Math.max(0, Math.min(100, Number(pct) || 0));
    fill.style.width = v + '%';
    bar.setAttribute('aria-valuenow', String(Math.round(v)));
  };
  return bar;
}

// A modal question. Resolves true when the user confirms. `facts` (plain) come before
// `lines` (warnings when there are several). The focus starts on the cancel button, so that
// Enter pressed without reading does nothing harmful.
export function ask({title, lines = [], facts = [], confirm = 'Continue', danger = false, cancel = 'Cancel'}) {
  return new Promise((resolve) => {
    const dialog = el('dialog', {class: 'modal', 'aria-labelledby': nextId('dlg')});
    const heading = el('h2', {id: dialog.getAttribute('aria-labelledby'), text: title});
    const factList = facts.length
      ? el('ul', {class: 'fact-list'}, facts.map((l) => el('li', {text: l}))) : null;
    let list = null;
    if (lines.length > 1 || (lines.length && facts.length)) {
      list = el('ul', {class: 'warn-list'}, lines.map((l) => el('li', {text: l})));
    } else if (!facts.length) {
      list = el('p', {text: lines[0] || ''});
    }
    if (list) {
      list.id = nextId('dlg-text');
      dialog.setAttribute('aria-describedby', list.id);
    }
    const ok = el('button', {type: 'button', class: danger ? 'danger' : 'primary', text: confirm});
    const no = el('button', {type: 'button', text: cancel});
    dialog.append(...[heading, factList, list].filter(Boolean), el('div', {class: 'actions'}, no, ok));
    const finish = (value) => {
      close();
      resolve(value);
    };
    ok.addEventListener('click', () => finish(true));
    no.addEventListener('click', () => finish(false));
    const close = openModal(dialog, {focus: no, dismiss: () => finish(false)});
  });
}

export function emptyState(title, text, ...extra) {
  return el('div', {class: 'empty'}, el('p', {class: 'empty-title', text: title}),
            text ? el('p', {class: 'hint', text}) : null, ...extra);
}
