// Library: the games of the library folder, filtered, selected and sent to the chosen card.
import {gridKeys, keepFocus} from '../a11y.js';
import {api, iconUrl} from '../http.js';
import {launch, transferCounts} from '../jobs.js';
import {cardLabel, confirmWrite, emit, loadLibrary, on, onCardById, onCardExactly, requireCard, state}
  from '../state.js';
import {ask, busy, checkbox, el, emptyState, formatBytes, nextId, plural, setStatus, statusLine}
  from '../ui.js';
import {dumpBadge, dumpFilter, dumpTools} from '../dumps.js';

export const title = 'Library';

const selected = new Set();
let grid;
let filterInput;
let info;
let summary;
let sendBtn;
let sendStatus;
let listStatus;
let opts;
let problemsNode;
let problemsStatus;  // outlives the list of problems, which a new listing redraws
let dumps;
let dumpCheck;
let view = 'grid';
let keys;

export function init(root) {
  filterInput = el('input', {type: 'search', id: 'library-filter', placeholder: 'Title, game id or file name',
                             autocomplete: 'off'});
  filterInput.addEventListener('input', render);
  const viewGroup = el('div', {class: 'segmented', role: 'group', 'aria-label': 'Layout'});
  for (const [value, label] of [['grid', 'Grid'], ['list', 'List']]) {
    const b = el('button', {type: 'button', text: label, 'aria-pressed': String(value === view)});
    b.addEventListener('click', () => {
      view = value;
      for (const other of viewGroup.children) other.setAttribute('aria-pressed', String(other === b));
      render();
    });
    viewGroup.append(b);
  }
  const refresh = el('button', {type: 'button', text: 'Refresh'});
  listStatus = statusLine();
  refresh.addEventListener('click', () => busy(refresh, listStatus, loadLibrary));
  const selectAll = el('button', {type: 'button', class: 'link', text: 'Select all shown'});
  selectAll.addEventListener('click', () => {
    for (const g of visibleGames()) selected.add(g.path);
    render();
  });
  const clear = el('button', {type: 'button', class: 'link', text: 'Clear selection'});
  clear.addEventListener('click', () => {
    selected.clear();
    render();
  });

  dumps = dumpFilter(render);
  dumpCheck = dumpTools();
  info = el('p', {class: 'lede'});
  problemsNode = el('section', {class: 'callout callout-warn library-problems', 'aria-label': 'Images some consoles cannot read'});
  problemsNode.hidden = true;
  problemsStatus = statusLine();
  grid = el('ul', {class: 'games grid', 'aria-label': 'Games'});
  // One Tab stop for the whole grid: the arrow keys move in it, Space ticks a game.
  const gridHelp = el('p', {class: 'sr-only', id: 'library-grid-help',
                            text: 'Arrow keys move between the games; Space selects or unselects one.'});
  grid = el('ul', {class: 'games grid', 'aria-label': 'Games', 'aria-describedby': gridHelp.id});
  keys = gridKeys(grid, '.game-check');

  opts = {
    compress: checkbox('Compress ISO images', false),
    verify: checkbox('Verify each copy (SHA-256)', true),
    skip: checkbox('Skip games already on the card', true),
  };
  summary = el('p', {class: 'selection-summary', 'aria-live': 'polite'});
  sendBtn = el('button', {type: 'button', class: 'primary', text: 'Send to card'});
  sendBtn.addEventListener('click', send);
  sendStatus = statusLine();

  root.append(
      el('header', {class: 'screen-head'},
         el('div', {}, el('h1', {text: 'Library'}), info),
         el('div', {class: 'toolbar'}, viewGroup, refresh)),
      el('div', {class: 'filter-row'},
         el('label', {for: 'library-filter', class: 'sr-only', text: 'Filter games'}), filterInput,
         dumps.node, selectAll, clear),
      listStatus, dumpCheck.node, problemsNode, problemsStatus, gridHelp, grid,
      el('section', {class: 'send-bar', 'aria-label': 'Send the selection to the card'},
         el('div', {class: 'send-main'}, summary,
            el('div', {class: 'send-opts'}, opts.compress.row, opts.verify.row, opts.skip.row)),
         el('div', {class: 'send-go'}, sendBtn), sendStatus));

  on('library', forgetOldFilter);
  on('library', render);
  on('library', renderProblems);
  on('config', applyDefaults);
  on('config', render);
  on('card', render);
  on('cardContents', render);
  opts.compress.input.addEventListener('change', render);
  opts.skip.input.addEventListener('change', updateSummary);
}

let defaultsApplied = false;
function applyDefaults(cfg) {
  // Only maxcso, when the user chose it over the built-in compressor, can be missing.
  opts.compress.input.disabled = !state.compress.ready;
  opts.compress.row.querySelector('.hint').textContent =
      state.compress.ready ? `to ${state.compress.ext.slice(1).toUpperCase()}`
                           : 'maxcso is chosen in Settings but not installed';
  if (defaultsApplied || !cfg) return;
  defaultsApplied = true;
  opts.compress.input.checked = !!cfg.compress_to_cso && state.compress.ready;
  opts.verify.input.checked = !!cfg.verify_after_copy;
  opts.skip.input.checked = !!cfg.skip_existing;
}

// A filter typed for one library folder means nothing in another.
let filteredDir = null;
function forgetOldFilter(lib) {
  if (filteredDir !== null && lib.library_dir !== filteredDir) filterInput.value = '';
  filteredDir = lib.library_dir;
}

export function show() {
  return busy([], listStatus, loadLibrary);
}

function visibleGames() {
  const q = filterInput.value.trim().toLowerCase();
  const games = state.library.games.filter(dumps.matches);
  if (!q) return games;
  return games.filter((g) => [g.title, g.game_id, g.name].some((v) => v && v.toLowerCase().includes(q)));
}

function render() {
  const lib = state.library;
  // Forget selected games that are no longer in the library.
  const present = new Set(lib.games.map((g) => g.path));
  for (const p of [...selected]) if (!present.has(p)) selected.delete(p);

  info.replaceChildren();
  if (lib.library_dir) {
    info.append(`${plural(lib.games.length, 'game')} in `, el('span', {class: 'path', text: lib.library_dir}));
  } else {
    info.append('No library folder is set yet. ', el('a', {href: '#settings', text: 'Choose one in Settings'}), '.');
  }
  // The error goes once a reading of the library succeeds.
  setStatus(listStatus, lib.error ? 'error' : 'info', lib.error || '');

  dumps.update();
  dumpCheck.update();
  grid.className = 'games ' + view;
  keepFocus(grid, drawGames, () => grid.querySelector('.game-check') ?? filterInput);
  keys.refresh();
  updateSummary();
}

function drawGames() {
  const lib = state.library;
  grid.replaceChildren();
  const games = visibleGames();
  if (!lib.games.length) {
    grid.append(el('li', {class: 'games-empty'},
        emptyState(lib.library_dir ? 'No games here yet' : 'No library yet',
                   lib.library_dir ? 'Put .iso, .cso or .zso images in the library folder, or ingest fresh dumps under Organize.'
                                   : 'Set the folder that holds your game images in Settings.')));
  } else if (!games.length) {
    const showAll = el('button', {type: 'button', text: 'Clear the filter'});
    showAll.addEventListener('click', () => {
      filterInput.value = '';
      dumps.clear();
      render();
    });
    const typed = filterInput.value.trim();
    const why = typed ? `“${typed}” is not in the title, game id or file name of any of the ` +
                        `${plural(lib.games.length, 'game')}` : `None of the ${plural(lib.games.length, 'game')}`;
    grid.append(el('li', {class: 'games-empty'},
                   emptyState('No game matches the filter',
                              why + (dumps.active() ? ` with the dump check “${dumps.active()}”.` : '.'),
                              showAll)));
  }
  for (const g of games) grid.append(gameTile(g));
}

// A game reads as its title, with its id, size, kind and whether the card holds it as the
// description.
function gameTile(g) {
  const id = nextId('g');
  const box = el('input', {type: 'checkbox', id, checked: selected.has(g.path), class: 'game-check',
                           'aria-labelledby': id + '-title',
                           dataset: {focusKey: 'game ' + g.path}});
  box.addEventListener('change', () => {
    if (box.checked) selected.add(g.path);
    else selected.delete(g.path);
    box.closest('li').classList.toggle('selected', box.checked);
    updateSummary();
  });
  const img = el('img', {src: iconUrl(g.path), alt: '', loading: 'lazy', width: 144, height: 80});
  const art = el('div', {class: 'art'}, img);
  const mark = cardMark(g);
  if (mark) mark.id = id + '-mark';
  box.setAttribute('aria-describedby', ['id', 'size', 'kind', ...(mark ? ['mark'] : []),
                                        ...(g.cso_problem ? ['cso'] : [])]
      .map((k) => `${id}-${k}`).join(' '));
  img.addEventListener('error', () => {
    img.remove();
    art.classList.add('placeholder');
    art.append(el('span', {class: 'ph-ext', text: g.ext.toUpperCase()}));
  });
  return el('li', {class: 'game' + (selected.has(g.path) ? ' selected' : ''), title: g.name},
            box,
            el('label', {for: id},
               art,
               el('span', {class: 'g-text'},
                  el('span', {class: 'g-title', id: id + '-title', text: g.title}),
                  el('span', {class: 'g-meta'},
                     el('span', {class: 'g-id', id: id + '-id', text: g.game_id || 'no game id'}),
                     el('span', {class: 'g-size', id: id + '-size', text: formatBytes(g.size)}),
                     el('span', {class: 'badge small', id: id + '-kind', text: g.ext.toUpperCase()})),
                  dumpBadge(g), mark,
                  g.cso_problem ? el('span', {class: 'cso-problem', id: id + '-cso', title: g.cso_problem,
                                              text: 'Some consoles cannot read it'})
                                : null)));
}

// The library's CSO and ZSO images that some console firmware cannot read, with an offer to
// write them again in the form every console reads.
function renderProblems() {
  const bad = state.library.games.filter((g) => g.cso_problem);
  problemsNode.replaceChildren();
  problemsNode.hidden = !bad.length;
  if (!bad.length) return;
  const again = el('button', {type: 'button', text: `Re-compress ${bad.length === 1 ? 'it' : 'them'}`});
  const status = problemsStatus;
  again.addEventListener('click', () => busy(again, status, async () => {
    const ok = await ask({title: `Re-compress ${plural(bad.length, 'image')}?`,
                          lines: [...bad.map((g) => `${g.name}: ${g.cso_problem}`),
                                  'Each is written again with 2048-byte blocks by the built-in ' +
                                  'compressor and replaces the old file once it is whole.'],
                          confirm: 'Re-compress'});
    if (!ok) {
      setStatus(status, 'info', 'Nothing was re-compressed.');
      return;
    }
    const {finished} = await launch(status, {
      title: `Re-compress ${plural(bad.length, 'image')}`,
      start: () => api.post('/api/cso/recompress', {paths: bad.map((g) => g.path)}),
      doneText: (job) => `Re-compressed ${plural(job.result?.images ?? 0, 'image')}: ` +
                         `${formatBytes(job.result?.before)} before, ${formatBytes(job.result?.after)} now.`,
    });
    if (await finished) loadLibrary();
  }));
  const SHOWN = 5;
  problemsNode.append(
      el('p', {}, el('strong', {text: `${plural(bad.length, 'compressed image')} that some consoles cannot read:`})),
      el('ul', {class: 'library-problem-list'},
         bad.slice(0, SHOWN).map((g) => el('li', {}, el('span', {class: 'path', text: g.name}), ' — ',
                                           g.cso_problem)),
         bad.length > SHOWN ? el('li', {text: `and ${bad.length - SHOWN} more`}) : null),
      el('div', {class: 'actions-row'}, again));
}

// Whether the chosen card holds the game: as the transfer's skip test finds it, or by its
// game id under another name or form.
function cardMark(g) {
  const exact = onCardExactly(g, opts.compress.input.checked);
  if (exact) return el('span', {class: 'on-card on-card-exact', text: 'On the card'});
  const other = onCardById(g);
  if (other.length) {
    return el('span', {class: 'on-card on-card-other', title: other.map((o) => o.path).join('\n'),
                       text: `On the card as ${other[0].name}`});
  }
  return null;
}

function selectedGames() {
  return state.library.games.filter((g) => selected.has(g.path));
}

// What the selection would write: the games the transfer would not skip, at their full size
// (a compressed ISO takes less, so this is the most it can take).
function bytesToWrite(games) {
  const compress = opts.compress.input.checked;
  const skip = opts.skip.input.checked;
  return games.filter((g) => !(skip && onCardExactly(g, compress))).reduce((s, g) => s + g.size, 0);
}

function updateSummary() {
  const games = selectedGames();
  const bytes = games.reduce((s, g) => s + g.size, 0);
  state.selection = games;
  emit('selection', games);
  let fit = null;
  const contents = state.cardContents;
  if (games.length && state.card && contents && !contents.error && contents.card === state.card.path &&
      typeof contents.free === 'number') {
    const need = bytesToWrite(games);
    fit = need <= contents.free
      ? el('span', {class: 'fit fit-ok', text: `Fits: ${formatBytes(need)} of ${formatBytes(contents.free)} free`})
      : el('span', {class: 'fit fit-over',
                    text: `Does not fit: needs ${formatBytes(need)}, ${formatBytes(contents.free)} free`});
  }
  summary.replaceChildren(
      el('strong', {text: games.length ? plural(games.length, 'game') + ' selected' : 'Nothing selected'}),
      games.length ? ` · ${formatBytes(bytes)}` : '',
      fit ? ' · ' : '', fit || '',
      el('br'),
      el('span', {class: 'hint', text: state.card ? 'To ' + cardLabel(state.card)
                                                 : 'No card chosen yet: choose one under Cards.'}));
  sendBtn.disabled = !games.length;
  forgetOldSend(games);
}

// What the last send said is about the games selected then: it goes when they are no longer
// the selection (a running send keeps its line).
let sentFor = null;
const selectionKey = (games) => games.map((g) => g.path).join('\n');
function forgetOldSend(games) {
  if (sentFor === null || sendStatus.classList.contains('status-busy')) return;
  if (selectionKey(games) !== sentFor) {
    setStatus(sendStatus, 'info', '');
    sentFor = null;
  }
}

// Asks before sending games that the card already holds; true when the send may go on.
async function confirmHeld(games, compress, skip) {
  const held = [];
  for (const g of games) {
    const exact = onCardExactly(g, compress);
    if (exact) {
      held.push(`${g.title}: ${exact.name} is on the card` + (skip ? ' and will be skipped.' : ' and will be written again.'));
      continue;
    }
    const other = onCardById(g);
    if (other.length) held.push(`${g.title}: on the card already as ${other.map((o) => o.name).join(', ')}.`);
  }
  if (!held.length) return true;
  return ask({title: 'The card already holds some of these games', lines: held, confirm: 'Send anyway'});
}

async function send() {
  sentFor = selectionKey(selectedGames());
  await busy(sendBtn, sendStatus, async () => {
    const card = requireCard();
    const games = selectedGames();
    if (!games.length) throw new Error('Select at least one game.');
    const compress = opts.compress.input.checked;
    // A compressed game takes less room than its ISO, so the checks count only what is
    // copied as it is.
    const plain = games.filter((g) => !(compress && g.ext === 'iso'))
                       .map((g) => ({name: g.name, size: g.size}));
    if (!(await confirmHeld(games, compress, opts.skip.input.checked)) ||
        !(await confirmWrite(card, plain))) {
      setStatus(sendStatus, 'info', 'Nothing was sent.');
      return;
    }
    await launch(sendStatus, {
      title: `Send ${plural(games.length, 'game')}`,
      card: card.path,
      start: () => api.post('/api/transfer', {
        card: card.path, paths: games.map((g) => g.path), compress,
        verify: opts.verify.input.checked, skip_existing: opts.skip.input.checked}),
      doneText: (job) => 'Transfer finished: ' + (transferCounts(job.result?.outcomes) ??
                                                   `${plural(job.result?.files ?? 0, 'game')} on ${cardLabel(card)}.`),
    });
  });
}
