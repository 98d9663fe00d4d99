// Saves: the game saves on the chosen card, their backups on this computer, and putting a
// backup back on the card. Which copy is newer is the server's call (each card save's
// "backup" tells how it stands against its newest backup).
//
// Each save reads as a heading with its facts and buttons; each backup as a table row named
// by when it was taken. Both lists are drawn afresh after every reading, and the focus stays
// on the same button (or, when its backup is gone, on its save's heading).
import {focusOwner, keepFocus} from '../a11y.js';
import {api} from '../http.js';
import {launch} from '../jobs.js';
import {cardLabel, on, state} from '../state.js';
import {ask, baseName, busy, el, emptyState, formatBytes, formatDate, nextId, plural, setStatus,
        statusLine} from '../ui.js';

export const title = 'Saves';

let root;
let head;
let listStatus;
let cardPanel;
let cardHeading;
let storeHeading;
let cardList;
let backupAll;
let backupStatus;
let storeList;
let storeNote;
let storeStatus;
// The latest readings: the card's saves ({card, saves} or {card, error}) and the store.
let onCard = null;
let stored = null;
let reading = 0;  // readings under way

// How a card's save stands against its newest backup: badge text, badge kind and a sentence.
const STANDING = {
  none: ['Not backed up', 'warn', 'No backup of this save yet.'],
  same: ['Backed up', 'ok', 'The newest backup holds this save.'],
  card: ['Changed since the last backup', 'warn', 'The save on the card is newer than its newest backup.'],
  store: ['Backup is newer', 'accent', 'The newest backup is newer than the save on the card.'],
};

export function init(section) {
  root = section;
  head = el('p', {class: 'lede'});
  listStatus = statusLine();
  const refresh = el('button', {type: 'button', text: 'Refresh'});
  refresh.addEventListener('click', () => busy(refresh, listStatus, load));

  backupAll = el('button', {type: 'button', class: 'primary', text: 'Back up all'});
  backupStatus = statusLine();
  backupAll.addEventListener('click', async () => {
    await busy(backupAll, backupStatus, () => backUp(null, backupStatus));
    backupAll.disabled = !onCard?.saves?.length;
  });
  cardList = el('ul', {class: 'save-list', 'aria-label': 'Saves on the card'});
  cardHeading = el('h2', {id: 'saves-card-title', text: 'On the card', tabindex: '-1'});
  cardPanel = el('section', {class: 'panel saves-card', 'aria-labelledby': 'saves-card-title'},
      el('div', {class: 'panel-head-row'},
         el('div', {}, cardHeading,
            el('p', {class: 'hint', text: 'The folders in PSP/SAVEDATA, with the titles the games gave them.'})),
         backupAll),
      backupStatus, cardList);

  storeNote = el('p', {class: 'hint'});
  storeStatus = statusLine();
  storeList = el('ul', {class: 'store-list', 'aria-label': 'Backups on this computer'});
  storeHeading = el('h2', {id: 'saves-store-title', text: 'Backups on this computer', tabindex: '-1'});
  const storePanel = el('section', {class: 'panel saves-store', 'aria-labelledby': 'saves-store-title'},
      storeHeading, storeNote, storeStatus, storeList);

  root.append(
      el('header', {class: 'screen-head'},
         el('div', {}, el('h1', {text: 'Saves'}), head), el('div', {class: 'toolbar'}, refresh)),
      listStatus, cardPanel, storePanel);

  on('card', () => load().catch((err) => setStatus(listStatus, 'error', err.message)));
}

export function show() {
  return busy([], listStatus, load);
}

async function loadCard() {
  const card = state.card;
  if (!card) {
    onCard = null;
    return;
  }
  try {
    const data = await api.get('/api/card/saves?card=' + encodeURIComponent(card.path));
    if (state.card === card) onCard = {card: card.path, saves: data.saves};
  } catch (err) {
    if (state.card === card) onCard = {card: card.path, saves: [], error: err.message};
  }
}

async function loadStore() {
  stored = await api.get('/api/saves');
}

// Reads the card's saves and the store, and draws them. While a reading runs the screen is
// marked busy, so that a screen reader waits for the lists that it brings.
async function load() {
  reading++;
  root.setAttribute('aria-busy', 'true');
  try {
    await Promise.all([loadCard(), loadStore()]);
    render();
  } finally {
    if (--reading === 0) root.removeAttribute('aria-busy');
  }
}

// Whether the status line `node` shows `text` as `kind` now.
function shows(node, kind, text) {
  return !node.hidden && node.classList.contains('status-' + kind) &&
         node.querySelector('.status-text')?.textContent === text;
}

function render() {
  const card = state.card;
  head.replaceChildren();
  if (card) {
    head.append('Saves on ', el('strong', {text: cardLabel(card)}), ' and their backups on this computer.');
  } else {
    head.append('No card chosen yet: ', el('a', {href: '#cards', text: 'choose one under Cards'}),
                ' to see its saves. The backups on this computer are below.');
  }
  cardPanel.hidden = !card;
  backupAll.disabled = !onCard?.saves?.length;
  // A card that cannot be read is said once, and the line goes once a reading works.
  const problem = onCard?.error;
  if (problem && !shows(listStatus, 'error', problem)) setStatus(listStatus, 'error', problem);
  if (!problem && listStatus.classList.contains('status-error')) setStatus(listStatus, 'info', '');
  // The focus leaves a button that is gone for its save's heading, else the panel's.
  const folder = focusOwner()?.closest?.('[data-folder]')?.dataset.folder;
  const headingIn = (list, fallback) => () =>
    (folder && list.querySelector(`[data-folder="${CSS.escape(folder)}"] h3`)) || fallback;
  keepFocus(cardList, renderCard, headingIn(cardList, cardHeading));
  keepFocus(storeList, renderStore, headingIn(storeList, storeHeading));
}

function renderCard() {
  cardList.replaceChildren();
  if (!onCard || onCard.error) return;
  if (!onCard.saves.length) {
    cardList.append(el('li', {class: 'save-empty'},
        emptyState('No saves on this card', 'Games write their saves into PSP/SAVEDATA once played.')));
    return;
  }
  for (const s of onCard.saves) cardList.append(saveRow(s));
}

// Backups of one save are often minutes apart: their times show the seconds.
function takenAt(epochSeconds) {
  return new Date(epochSeconds * 1000).toLocaleString(undefined, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit'});
}

function art(icon) {
  const box = el('div', {class: 'art save-art'});
  const placeholder = () => {
    box.classList.add('placeholder');
    box.append(el('span', {class: 'ph-ext', 'aria-hidden': 'true', text: 'SAVE'}));
  };
  if (icon) {
    const img = el('img', {src: icon, alt: '', loading: 'lazy', width: 144, height: 80});
    img.addEventListener('error', () => {
      img.remove();
      placeholder();
    });
    box.append(img);
  } else {
    placeholder();
  }
  return box;
}

function standing(s) {
  return STANDING[s.backup ? s.backup.newer : 'none'];
}

// A save's heading, for its article's name and as a place for the focus to land.
function saveHeading(label) {
  return el('h3', {class: 'save-title', id: nextId('save'), tabindex: '-1', text: label});
}

// Each panel has one status line: the rows are drawn afresh once a job ends.
function saveRow(s) {
  const [badgeText, badgeKind, sentence] = standing(s);
  const label = s.title || s.folder;
  const btn = el('button', {type: 'button', class: 'small', text: 'Back up',
                            'aria-label': `Back up ${label}`, dataset: {focusKey: 'backup ' + s.folder}});
  btn.addEventListener('click', () => busy(btn, backupStatus, () => backUp(s, backupStatus)));
  const heading = saveHeading(label);
  return el('li', {}, el('article', {class: 'save-row', 'aria-labelledby': heading.id, dataset: {folder: s.folder}},
      art(s.icon),
      el('div', {class: 'save-text'},
         heading,
         s.detail ? el('span', {class: 'save-detail', text: s.detail}) : null,
         el('span', {class: 'g-meta'},
            el('span', {class: 'g-id', text: s.folder}),
            el('span', {text: formatBytes(s.size)}),
            el('span', {text: `changed ${formatDate(s.modified)}`}))),
      el('div', {class: 'save-side'},
         el('span', {class: `badge badge-${badgeKind}`, title: sentence, text: badgeText}), btn)));
}

// Backs up one save, or all of them when `save` is null.
async function backUp(save, status) {
  const card = state.card;
  if (!card) return;
  const what = save ? (save.title || save.folder) : `every save on ${cardLabel(card)}`;
  const {finished} = await launch(status, {
    title: `Back up ${what}`, card: card.path,
    start: () => api.post('/api/saves/backup', save ? {card: card.path, folders: [save.folder]} : {card: card.path}),
  });
  if (await finished) await load();
}

function renderStore() {
  storeList.replaceChildren();
  if (!stored) return;
  storeNote.replaceChildren('Kept in ', el('span', {class: 'path', text: stored.store}),
      ' (change it under Settings). Every backup stays until you delete it.');
  if (!stored.saves.length) {
    storeList.append(el('li', {class: 'save-empty'},
        emptyState('No backups yet', 'Back up the saves of a card above.')));
    return;
  }
  const cardSaves = new Map((onCard?.saves || []).map((s) => [s.folder, s]));
  for (const entry of stored.saves) storeList.append(storedEntry(entry, cardSaves.get(entry.folder)));
}

// Where the card's copy stands against this save's backups, in words.
function cardSide(entry, cardSave) {
  if (!state.card) return null;
  if (!cardSave) return el('span', {class: 'badge', text: 'Not on the card'});
  const [text, kind] = STANDING[cardSave.backup?.newer || 'none'];
  const words = {same: 'On the card: the same as the newest backup', card: 'The card’s copy is newer',
                 store: 'The newest backup is newer than the card’s copy'};
  return el('span', {class: `badge badge-${kind}`, title: text, text: words[cardSave.backup?.newer] || text});
}

function storedEntry(entry, cardSave) {
  const label = entry.title || entry.folder;
  const rows = entry.snapshots.map((snap, i) => snapshotRow(entry, snap, i === 0, cardSave, storeStatus));
  const heading = saveHeading(label);
  return el('li', {class: 'stored-save', dataset: {folder: entry.folder}}, el('article', {'aria-labelledby': heading.id},
      el('div', {class: 'stored-head'},
         art(entry.icon),
         el('div', {class: 'save-text'},
            heading,
            entry.detail ? el('span', {class: 'save-detail', text: entry.detail}) : null,
            el('span', {class: 'g-meta'}, el('span', {class: 'g-id', text: entry.folder}),
               el('span', {text: plural(entry.snapshots.length, 'backup')}))),
         el('div', {class: 'save-side'}, cardSide(entry, cardSave))),
      el('div', {class: 'table-wrap'},
         el('table', {class: 'data snapshots'},
            el('caption', {class: 'sr-only', text: `Backups of ${label}`}),
            el('thead', {}, el('tr', {},
                el('th', {scope: 'col', text: 'Taken'}), el('th', {scope: 'col', class: 'num', text: 'Size'}),
                el('th', {scope: 'col', text: 'From'}), el('th', {scope: 'col'}, el('span', {class: 'sr-only', text: 'Actions'})))),
            el('tbody', {}, rows)))));
}

// A backup reads as a row named by when it was taken; its buttons name the save and that time,
// starting with the words they show.
function snapshotRow(entry, snap, newest, cardSave, status) {
  const label = entry.title || entry.folder;
  const when = takenAt(snap.taken);
  const key = `${entry.folder} ${snap.id}`;
  const restore = el('button', {type: 'button', class: 'small', text: 'Restore to card',
                                'aria-label': `Restore to card: ${label}, backup of ${when}`,
                                disabled: !state.card, dataset: {focusKey: 'restore ' + key}});
  const del = el('button', {type: 'button', class: 'small danger-quiet', text: 'Delete',
                            'aria-label': `Delete backup of ${label} from ${when}`,
                            dataset: {focusKey: 'delete ' + key}});
  restore.addEventListener('click', () => busy(restore, status, () => restoreSnapshot(entry, snap, cardSave, status)));
  del.addEventListener('click', () => busy(del, status, async () => {
    const sure = await ask({title: `Delete this backup of ${label}?`, danger: true, confirm: 'Delete backup',
                            lines: [`The backup taken ${takenAt(snap.taken)} (${formatBytes(snap.size)}) is ` +
                                    'removed from this computer. The save on any card stays as it is.']});
    if (!sure) return;
    const res = await api.post('/api/saves/delete', {folder: entry.folder, snapshot: snap.id});
    // Told once the list shows it.
    await load();
    setStatus(status, res.ok ? 'ok' : 'error', res.ok ? 'Backup deleted.' : 'That backup was not found; it may be gone already.');
  }));
  const onCardNow = cardSave?.backup?.snapshot === snap.id && cardSave.backup.newer === 'same';
  return el('tr', {dataset: {snapshot: snap.id}},
      el('th', {scope: 'row', class: 'taken'}, el('span', {class: 'nowrap', text: when}),
         newest ? el('span', {class: 'badge small badge-accent', text: 'newest'}) : null,
         onCardNow ? el('span', {class: 'badge small badge-ok', text: 'on the card'}) : null),
      el('td', {class: 'num', text: formatBytes(snap.size)}),
      el('td', {class: 'source', title: snap.source, text: baseName(snap.source)}),
      el('td', {class: 'row-actions'}, restore, del));
}

async function restoreSnapshot(entry, snap, cardSave, status) {
  const card = state.card;
  if (!card) return;
  const label = entry.title || entry.folder;
  const facts = [
    cardSave
      ? `The save now on the card (changed ${formatDate(cardSave.modified)}) is first kept here as a backup, ` +
        'so this can be undone.'
      : 'The card has no save in this folder yet.',
    'The backup is written beside the save and then swapped in: a card pulled out midway ' +
    'holds the old save or the new one, never a mix.',
  ];
  const lines = [];
  if (cardSave && cardSave.modified > snap.taken) {
    lines.push(`The save on the card changed after this backup was taken (${takenAt(snap.taken)}).`);
  }
  const sure = await ask({title: `Restore ${label} to ${cardLabel(card)}?`, facts, lines,
                          confirm: 'Restore to card'});
  if (!sure) return;
  const {finished} = await launch(status, {
    title: `Restore ${label}`, card: card.path,
    start: () => api.post('/api/saves/restore', {card: card.path, items: [{folder: entry.folder, snapshot: snap.id}]}),
    doneText: () => `${label} restored to ${cardLabel(card)} (backup of ${takenAt(snap.taken)}).`,
  });
  if (await finished) await load();
}
