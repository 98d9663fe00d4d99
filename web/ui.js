// Small DOM helpers. Everything that comes from the server (file names, titles, messages) is
// put on the page as text nodes, never parsed as markup.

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

// The message area that sits beside a control and tells what came of using it.
export function statusLine() {
  const node = el('div', {class: 'status', 'aria-live': 'polite'});
  node.hidden = true;
  return node;
}

export function setStatus(node, kind, text, ...extra) {
  node.replaceChildren();
  node.className = 'status status-' + kind;
  node.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  if (!text) {
    node.hidden = true;
    return;
  }
  node.hidden = false;
  const icon = {error: '!', ok: '✓', warn: '!', info: 'i', busy: ''}[kind] ?? '';
  node.append(el('span', {class: 'status-icon', 'aria-hidden': 'true', text: icon}),
              el('span', {class: 'status-text', text}), ...extra);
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
    if (status) setStatus(status, 'error', err.message || String(err));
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
// `lines` (warnings when there are several).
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
    const ok = el('button', {type: 'button', class: danger ? 'danger' : 'primary', text: confirm});
    const no = el('button', {type: 'button', text: cancel});
    dialog.append(...[heading, factList, list].filter(Boolean), el('div', {class: 'actions'}, no, ok));
    const finish = (value) => {
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    ok.addEventListener('click', () => finish(true));
    no.addEventListener('click', () => finish(false));
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      finish(false);
    });
    document.body.append(dialog);
    dialog.showModal();
    no.focus();
  });
}

export function emptyState(title, text, ...extra) {
  return el('div', {class: 'empty'}, el('p', {class: 'empty-title', text: title}),
            text ? el('p', {class: 'hint', text}) : null, ...extra);
}
