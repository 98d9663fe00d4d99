// Keyboard and screen-reader plumbing that every screen shares: modal dialogs that take the
// focus, keep it and give it back; the live regions through which the page speaks; focus
// that survives a list being drawn again; arrow keys in a grid of tiles.
//
// Interactive elements in lists that are drawn again carry `data-focus-key`, a key that names
// the same control in the next drawing (the Eject button of one card, say), so that the focus
// can find it again.

// ---- where the focus is ----

// The element that had the focus last. A button disabled while its work runs drops the focus
// to the page; this still names it.
let lastFocused = null;
document.addEventListener('focusin', (e) => {
  lastFocused = e.target;
});
// A click on the page itself puts the focus there on purpose.
document.addEventListener('pointerdown', () => {
  lastFocused = null;
}, true);

function focusIsLost() {
  const active = document.activeElement;
  return !active || active === document.body || active === document.documentElement;
}

// The element that has the focus, or had it last when the focus fell back to the page.
export function focusOwner() {
  return focusIsLost() ? lastFocused : document.activeElement;
}

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

function canTakeFocus(node) {
  return !!node && node.isConnected && !node.disabled && !node.closest('[inert]') &&
         node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
}

// The controls inside `root` that Tab reaches, in order.
export function tabStops(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((n) => n.tabIndex >= 0 && canTakeFocus(n));
}

// `node` itself while it is on the page, else the control that carries its focus key now.
function sameControl(node) {
  if (!node) return null;
  if (node.isConnected) return node;
  const key = node.dataset?.focusKey;
  return key ? document.querySelector(`[data-focus-key="${CSS.escape(key)}"]`) : null;
}

// Puts the focus back on `node` (or on the control that took its key). A control that is
// disabled for now (its work still runs) gets it once it is enabled again, unless the user
// has put the focus somewhere else meanwhile.
export function giveFocusBack(node, fallback = null) {
  const target = sameControl(node);
  if (target && canTakeFocus(target)) {
    target.focus();
    return;
  }
  if (target?.isConnected && target.disabled) {
    // Until then the focus counts as its: a list drawn again meanwhile (keepFocus) puts it on
    // the same control in the new drawing.
    lastFocused = target;
    const watch = new MutationObserver(() => {
      if (target.disabled) return;
      watch.disconnect();
      if (focusIsLost() && canTakeFocus(target)) target.focus();
    });
    watch.observe(target, {attributes: true, attributeFilter: ['disabled']});
    return;
  }
  if (fallback && focusIsLost()) focusInto(fallback);
}

// Focuses `node`, or its first control when it cannot take the focus itself.
export function focusInto(node) {
  if (!node?.isConnected) return;
  if (node.matches(FOCUSABLE) && canTakeFocus(node)) node.focus();
  else (tabStops(node)[0] ?? node).focus();
}

// Draws `container` again through `draw` and keeps the focus where it was: on the control
// with the same focus key, or, when that control is gone, on `fallback` (an element, or a
// function that gives one).
export function keepFocus(container, draw, fallback = null) {
  const owner = focusOwner();
  const inside = owner && (container.contains(owner) || (!owner.isConnected && lastFocused === owner));
  const key = inside ? owner.dataset?.focusKey : null;
  draw();
  if (!inside || !focusIsLost()) return;
  const again = key && container.querySelector(`[data-focus-key="${CSS.escape(key)}"]`);
  if (again && canTakeFocus(again)) again.focus();
  else {
    const other = typeof fallback === 'function' ? fallback() : fallback;
    if (other) focusInto(other);
  }
}

// Tab and Shift+Tab go round inside `root` rather than leave it.
export function keepTabInside(root, e) {
  if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
  const stops = tabStops(root);
  if (!stops.length) {
    e.preventDefault();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  const active = document.activeElement;
  if (e.shiftKey && (active === first || !root.contains(active) || active === root)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (active === last || !root.contains(active))) {
    e.preventDefault();
    first.focus();
  }
}

// ---- modal dialogs ----

// Shows `dialog` (a <dialog> element, not yet on the page) as a modal dialog: the focus goes
// to `focus` (else its first control), Tab keeps to the dialog, and Escape calls `dismiss`,
// which should close it as its Cancel button would. Returns `close`, which takes the dialog
// away and gives the focus back to what had it before the dialog opened.
export function openModal(dialog, {focus = null, dismiss}) {
  const opener = focusOwner();
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    if (dialog.open) dialog.close();
    dialog.remove();
    giveFocusBack(opener);
  };
  dialog.addEventListener('keydown', (e) => keepTabInside(dialog, e));
  dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    dismiss();
  });
  // A second Escape may close the dialog without asking first ("cancel"): that is a
  // dismissal all the same.
  dialog.addEventListener('close', () => {
    if (!closed) dismiss();
  });
  document.body.append(dialog);
  dialog.showModal();
  focusInto(focus ?? dialog);
  return close;
}

// ---- what the page says ----

// The live regions: one polite, one assertive. While a modal dialog is open the rest of the
// page is inert and silent, so the dialog gets regions of its own.
function region(host, politeness) {
  let node = host.querySelector(`:scope > .live-${politeness}`);
  if (!node) {
    node = document.createElement('div');
    node.className = `sr-only live live-${politeness}`;
    node.setAttribute('aria-live', politeness);
    node.setAttribute('aria-relevant', 'additions');
    host.append(node);
  }
  return node;
}

const KEEP_LINES = 6;

// Says `text` to a screen reader: politely (after what it is saying now) or, with
// `assertive`, at once. Each message is a line of its own, so that two in a row are both
// said.
export function announce(text, {assertive = false} = {}) {
  if (!text) return;
  const host = document.querySelector('dialog[open]') || document.body;
  const node = region(host, assertive ? 'assertive' : 'polite');
  // A region that has just been made is not yet heard: the line goes in a moment later.
  setTimeout(() => {
    const line = document.createElement('p');
    line.textContent = text;
    node.append(line);
    while (node.children.length > KEEP_LINES) node.firstElementChild.remove();
  }, 60);
}

// Makes the page's own regions, so that they are there before anything is said.
export function initLiveRegions() {
  region(document.body, 'polite');
  region(document.body, 'assertive');
}

// ---- a grid of tiles ----

// Arrow keys move the focus between the controls of `container` that match `selector`
// (Left/Right by one, Up/Down to the nearest one in the row above or below, Home/End to the
// ends); only one of them is in the Tab order, so that Tab enters and leaves the grid in one
// step. Call `refresh()` after drawing the grid again.
export function gridKeys(container, selector) {
  let current = null;  // the focus key of the control that Tab enters on
  const items = () => [...container.querySelectorAll(selector)];

  const refresh = () => {
    const all = items();
    const active = all.find((n) => n.dataset.focusKey === current) ?? all[0];
    for (const n of all) n.tabIndex = n === active ? 0 : -1;
  };

  const move = (from, key) => {
    const all = items();
    const i = all.indexOf(from);
    if (i < 0) return null;
    if (key === 'ArrowRight') return all[i + 1];
    if (key === 'ArrowLeft') return all[i - 1];
    if (key === 'Home') return all[0];
    if (key === 'End') return all[all.length - 1];
    // Up and down: the nearest tile, by its middle, in the next row that way.
    const box = (n) => n.closest('li')?.getBoundingClientRect() ?? n.getBoundingClientRect();
    const here = box(from);
    const mid = here.left + here.width / 2;
    const down = key === 'ArrowDown';
    const rows = all.map((n) => ({n, r: box(n)}))
        .filter(({r}) => (down ? r.top >= here.bottom - 1 : r.bottom <= here.top + 1));
    if (!rows.length) return null;
    const rowTop = down ? Math.min(...rows.map(({r}) => r.top)) : Math.max(...rows.map(({r}) => r.top));
    const row = rows.filter(({r}) => Math.abs(r.top - rowTop) < 2);
    row.sort((a, b) => Math.abs(a.r.left + a.r.width / 2 - mid) - Math.abs(b.r.left + b.r.width / 2 - mid));
    return row[0].n;
  };

  container.addEventListener('keydown', (e) => {
    if (!['ArrowRight', 'ArrowLeft', 'ArrowDown', 'ArrowUp', 'Home', 'End'].includes(e.key)) return;
    if (e.altKey || e.ctrlKey || e.metaKey || !e.target.matches(selector)) return;
    const next = move(e.target, e.key);
    e.preventDefault();
    if (!next) return;
    current = next.dataset.focusKey;
    refresh();
    next.focus();
  });
  container.addEventListener('focusin', (e) => {
    if (!e.target.matches(selector)) return;
    current = e.target.dataset.focusKey;
    refresh();
    // The browser brings the control into view; the whole tile it stands for should be.
    (e.target.closest('li') ?? e.target).scrollIntoView({block: 'nearest'});
  });
  return {refresh};
}
