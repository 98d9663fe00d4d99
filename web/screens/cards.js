// Cards: the mounted volumes, the chosen card, eject, and any folder used as the card.
import {announce, focusOwner, keepFocus} from '../a11y.js';
import {api} from '../http.js';
import {cardFolder} from '../paths.js';
import {pathField} from '../pickers.js';
import {cardFromPath, chooseCard, hostInfo, jobsOnCard, loadVolumes, on, state} from '../state.js';
import {aboutField, ask, busy, el, emptyState, FieldError, formatBytes, progressBar, setStatus, statusLine}
  from '../ui.js';

export const title = 'Cards';

let listNode;
let listStatus;
let refresh;

// Where each kind of host mounts the cards it is given, as the user sees it.
const WHERE_CARDS_APPEAR = {
  linux: 'Cards you open in your file manager appear here: plug the card in, open it once in ' +
         'your file manager (it is then mounted under /media or /run/media), and press Refresh.',
  macos: 'Cards that your Mac mounts appear here: plug the card in and press Refresh.',
};
const FOLDER_HINT = {
  linux: 'For cards mounted somewhere else (under /mnt, for example), or any folder you want to prepare.',
  macos: 'For cards mounted somewhere other than /Volumes, or any folder you want to prepare.',
};

export function init(root) {
  refresh = el('button', {type: 'button', text: 'Refresh'});
  listStatus = statusLine();
  refresh.addEventListener('click', () => busy(refresh, listStatus, refreshVolumes));
  listNode = el('div', {class: 'card-grid'});

  const folder = pathField('Card folder', {
    prompt: 'Choose the card (or the folder to use as one)',
    hint: 'For cards mounted elsewhere, or any folder you want to prepare.',
  });
  const where = el('p', {class: 'hint where-cards'});
  hostInfo().then((host) => {
    where.textContent = WHERE_CARDS_APPEAR[host?.os] || '';
    where.hidden = !where.textContent;
    const hint = folder.row.querySelector('.hint');
    if (hint && FOLDER_HINT[host?.os]) hint.textContent = FOLDER_HINT[host.os];
    render();
  });
  const use = el('button', {type: 'button', class: 'primary', text: 'Use this folder'});
  const folderStatus = statusLine();
  const useFolder = () => busy(use, folderStatus, async () => {
    setStatus(folder.status, 'info', '');
    setStatus(folderStatus, 'info', '');
    const path = folder.input.value.trim();
    if (!path) throw new FieldError('Type or choose a folder first.', folder.input);
    const found = await cardFolder(path).catch(aboutField(folder.input));
    folder.input.value = found.path;
    await chooseCard(cardFromPath(found.path));
    setStatus(folderStatus, 'ok', `Using ${found.path} as the card` +
              (found.local ? ': a folder on this computer.' : ` (on ${found.volume.name}).`));
  });
  use.addEventListener('click', useFolder);
  folder.input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') useFolder();
  });

  const current = el('div', {class: 'current-card'});
  root.append(
      el('header', {class: 'screen-head'},
         el('div', {}, el('h1', {text: 'Cards'}),
            el('p', {class: 'lede', text: 'Choose the memory card to prepare. Everything you send ' +
                                          'to a card goes to the one chosen here.'}), where),
         refresh),
      listStatus, listNode,
      el('section', {class: 'panel', 'aria-labelledby': 'folder-card-title'},
         el('h2', {id: 'folder-card-title', text: 'Use a folder as the card'}),
         current, folder.row, el('div', {class: 'actions-row'}, use), folderStatus));

  on('volumes', render);
  on('card', (card) => {
    render();
    const isFolder = card && !state.volumes.some((v) => v.path === card.path);
    if (isFolder) folder.input.value = card.path;
    // "Using … as the card" is about the folder chosen here: another card makes it stale.
    if (!isFolder) setStatus(folderStatus, 'info', '');
    current.replaceChildren();
    if (isFolder) current.append(folderCardNote(card));
  });
}

// The chosen folder card, and what it is: a folder on this computer, on a mounted card, or
// no longer there (a card unplugged since it was chosen).
function folderCardNote(card) {
  const what = el('span', {class: 'folder-kind'});
  const note = el('p', {class: 'callout callout-ok'}, 'Chosen card: ',
                  el('span', {class: 'path', text: card.path}), what, ' · ',
                  el('a', {href: '#card', text: 'See what is on it'}));
  cardFolder(card.path).then((found) => {
    what.textContent = found.local ? ' · a folder on this computer' : ` · on ${found.volume.name}`;
  }, (err) => {
    note.className = 'callout callout-warn';
    what.textContent = ' · ' + err.message;
  });
  return note;
}

export function show() {
  busy([], listStatus, refreshVolumes);
}

async function refreshVolumes() {
  setStatus(listStatus, 'info', '');
  await loadVolumes();
}

// The list is drawn again whenever the cards or the choice change: the focus stays on the same
// button of the same card, or goes to the next card (or Refresh) when its card is gone.
function render() {
  const tiles = [...listNode.querySelectorAll('article.vol')];
  const at = tiles.findIndex((t) => t.contains(focusOwner()));
  keepFocus(listNode, draw, () => {
    const now = listNode.querySelectorAll('article.vol');
    return now[Math.min(Math.max(at, 0), now.length - 1)] ?? refresh;
  });
}

// Each card's status line, kept from one drawing to the next: what came of using a card
// (and an answer still on its way to it) stays with the card however often the list is drawn.
const tileStatus = new Map();

function draw() {
  listNode.replaceChildren();
  const present = new Set(state.volumes.map((v) => v.path));
  for (const path of tileStatus.keys()) if (!present.has(path)) tileStatus.delete(path);
  if (!state.volumes.length) {
    const how = state.host?.os === 'linux'
      ? 'Insert a memory card, open it in your file manager, and press Refresh, or use a folder as the card below.'
      : 'Insert a memory card and press Refresh, or use a folder as the card below.';
    listNode.append(emptyState('No cards mounted', how));
    return;
  }
  for (const vol of state.volumes) listNode.append(volumeTile(vol));
}

function volumeTile(vol) {
  const chosen = state.card?.path === vol.path;
  if (!tileStatus.has(vol.path)) tileStatus.set(vol.path, statusLine());
  const status = tileStatus.get(vol.path);
  const headingId = 'vol-' + btoa(unescape(encodeURIComponent(vol.path))).replace(/[^a-z0-9]/gi, '');
  const tile = el('article', {class: 'vol' + (chosen ? ' chosen' : ''), 'aria-labelledby': headingId});
  const badges = el('div', {class: 'badges'});
  if (vol.fs) badges.append(el('span', {class: 'badge' + (vol.warn_fs ? ' badge-warn' : ''), text: vol.fs}));
  if (vol.is_psp_card) badges.append(el('span', {class: 'badge badge-accent', text: 'PSP layout'}));
  if (chosen) badges.append(el('span', {class: 'badge badge-ok', text: 'Chosen'}));

  let capacity;
  if (typeof vol.total === 'number' && vol.total > 0) {
    const used = vol.total - vol.free;
    const bar = progressBar(`${vol.name}: space used`);
    bar.classList.add('capacity');
    bar.set((used / vol.total) * 100);
    capacity = el('div', {class: 'capacity-box'}, bar,
                  el('p', {class: 'hint'}, `${formatBytes(used)} used · `,
                     el('strong', {text: formatBytes(vol.free)}), ` free of ${formatBytes(vol.total)}`));
  } else {
    capacity = el('p', {class: 'hint', text: 'Capacity unknown'});
  }

  const warn = vol.warn_fs
    ? el('p', {class: 'callout callout-warn', role: 'note',
               text: `${vol.fs} is not FAT32 or exFAT. The PSP reads only FAT32 and exFAT cards: ` +
                     'format this card as one of them before use.'})
    : null;

  const use = el('button', {type: 'button', class: chosen ? '' : 'primary',
                            text: chosen ? 'Chosen' : 'Use this card', 'aria-pressed': String(chosen),
                            dataset: {focusKey: 'use ' + vol.path}});
  use.addEventListener('click', () => busy(use, status, async () => {
    setStatus(status, 'info', '');
    await chooseCard(vol);
    announce(`${vol.name} is the card in use.`);
  }));
  const canEject = !state.host || !!state.host.eject;
  const eject = el('button', {type: 'button', text: 'Eject', disabled: !canEject,
                              title: canEject ? null : 'No eject tool was found on this computer',
                              dataset: {focusKey: 'eject ' + vol.path}});
  eject.addEventListener('click', () => busy(eject, status, async () => {
    const jobs = jobsOnCard(vol.path);
    if (jobs.length) {
      const sure = await ask({
        title: `Eject ${vol.name} while a job is writing to it?`,
        lines: [`Still running on this card: ${jobs.join(', ')}.`,
                'Ejecting now stops that work midway and can leave unfinished files on the card.'],
        confirm: 'Eject anyway', danger: true, cancel: 'Keep the card'});
      if (!sure) {
        setStatus(status, 'info', 'Not ejected.');
        return;
      }
    }
    setStatus(status, 'busy', 'Ejecting…');
    try {
      const res = await api.post('/api/eject', {card: vol.path});
      setStatus(status, 'ok', res.message);
      if (state.card?.path === vol.path) await chooseCard(null).catch(() => {});
      setTimeout(() => loadVolumes().catch(() => {}), 1200);
    } catch (err) {
      setStatus(status, 'error', err.message);
    }
  }));

  const contents = chosen ? el('a', {href: '#card', class: 'button-link', text: 'See what is on it',
                                     dataset: {focusKey: 'contents ' + vol.path}}) : null;
  tile.append(...[el('div', {class: 'vol-head'}, el('div', {class: 'vol-icon', 'aria-hidden': 'true'}),
                 el('div', {}, el('h2', {id: headingId, text: vol.name}),
                    el('p', {class: 'hint path', text: vol.path}))),
              badges, capacity, warn, el('div', {class: 'actions-row'}, use, eject, contents), status]
      .filter(Boolean));
  return tile;
}
