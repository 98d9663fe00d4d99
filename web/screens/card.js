// On the card: what the chosen card holds, its free space, its problems, removing games
// from it, and checking its real capacity and speed.
import {keepFocus} from '../a11y.js';
import {api, checkCard, iconUrl} from '../http.js';
import {launch} from '../jobs.js';
import {cardLabel, loadCardContents, loadVolumes, on, state} from '../state.js';
import {ask, busy, el, emptyState, formatBytes, formatDuration, nextId, plural, setStatus,
        statusLine} from '../ui.js';

export const title = 'On the card';

let head;
let space;
let grid;
let gamesHeading;
let problems;
let listStatus;
let refreshBtn;
let check;

const KIND_LABEL = {iso: 'ISO', cso: 'CSO', zso: 'ZSO', eboot: 'EBOOT'};

export function init(root) {
  head = el('p', {class: 'lede'});
  refreshBtn = el('button', {type: 'button', text: 'Refresh'});
  listStatus = statusLine();
  refreshBtn.addEventListener('click', () => busy(refreshBtn, listStatus, loadCardContents));
  space = el('section', {class: 'panel card-space', 'aria-labelledby': 'card-space-title'});
  grid = el('ul', {class: 'games grid card-games', 'aria-label': 'Games on the card'});
  gamesHeading = el('h2', {class: 'section-title', text: 'Games', tabindex: '-1'});
  problems = el('section', {class: 'panel card-problems', 'aria-labelledby': 'card-problems-title'});
  check = checkPanel();
  root.append(
      el('header', {class: 'screen-head'},
         el('div', {}, el('h1', {text: 'On the card'}), head), el('div', {class: 'toolbar'}, refreshBtn)),
      listStatus, space, check.node, gamesHeading, grid, problems);

  on('card', () => loadCardContents());
  // Jobs refresh the volumes when they end: what they wrote shows here too.
  on('volumes', () => {
    if (state.card) loadCardContents();
  });
  on('cardContents', render);
  on('selection', renderSpace);
  render();
}

export function show() {
  return busy([], listStatus, loadCardContents);
}

// Drawn again after every reading of the card: the focus stays on the same game's button, or,
// when that game is gone (removed), goes to the games' heading.
function render() {
  keepFocus(grid, draw, gamesHeading);
}

function draw() {
  const card = state.card;
  const contents = state.cardContents;
  head.replaceChildren();
  grid.replaceChildren();
  problems.replaceChildren();
  problems.hidden = true;
  check.node.hidden = !card;
  if (!card) {
    head.append('No card chosen yet. ', el('a', {href: '#cards', text: 'Choose one under Cards'}), '.');
    space.hidden = true;
    return;
  }
  head.append(el('strong', {text: cardLabel(card)}), ' · ', el('span', {class: 'path', text: card.path}));
  if (!contents || contents.card !== card.path) {
    space.hidden = true;
    return;
  }
  if (contents.error) {
    setStatus(listStatus, 'error', contents.error);
    space.hidden = true;
    return;
  }
  setStatus(listStatus, 'info', '');
  renderSpace();
  if (!contents.games.length) {
    grid.append(el('li', {class: 'games-empty'},
        emptyState('No games on this card', 'Send games from the Library.')));
  }
  for (const g of contents.games) grid.append(gameTile(g));
  renderProblems(contents);
}

function renderSpace() {
  const contents = state.cardContents;
  if (!state.card || !contents || contents.error || contents.card !== state.card.path) return;
  space.hidden = false;
  space.replaceChildren(el('h2', {id: 'card-space-title', text: 'Space'}));
  const adds = state.selection.reduce((sum, g) => sum + g.size, 0);
  if (typeof contents.total !== 'number' || typeof contents.free !== 'number' || !contents.total) {
    space.append(el('p', {class: 'hint', text: 'The card’s capacity is unknown.'}));
    return;
  }
  const used = contents.total - contents.free;
  const pct = (n) => `${Math.max(0, Math.min(100, (n / contents.total) * 100))}%`;
  const fits = adds <= contents.free;
  const bar = el('div', {class: 'space-bar', role: 'img',
                         'aria-label': `${formatBytes(used)} used, ${formatBytes(contents.free)} free` +
                                       (adds ? `, the selection adds ${formatBytes(adds)}` : '')},
                 el('span', {class: 'space-used', style: `width: ${pct(used)}`}),
                 el('span', {class: 'space-adds' + (fits ? '' : ' over'),
                             style: `width: ${pct(Math.min(adds, contents.free))}`}));
  const legend = el('p', {class: 'space-legend'},
      el('span', {class: 'key key-used'}), `${formatBytes(used)} used · `,
      el('span', {class: 'key key-free'}), el('strong', {text: formatBytes(contents.free)}),
      ` free of ${formatBytes(contents.total)}`);
  if (adds) {
    legend.append(' · ', el('span', {class: 'key key-adds'}),
                  `the library selection adds ${formatBytes(adds)}`);
  }
  space.append(bar, legend);
  if (adds && !fits) {
    space.append(el('p', {class: 'callout callout-warn', role: 'note',
                          text: `The selection needs ${formatBytes(adds)}: ${formatBytes(adds - contents.free)} ` +
                                'more than the card has free.'}));
  }
  if (contents.fs) space.append(el('p', {class: 'hint', text: `File system: ${contents.fs}`}));
}

function gameTile(g) {
  const status = statusLine();
  const img = el('img', {src: iconUrl(g.path), alt: '', loading: 'lazy', width: 144, height: 80});
  const art = el('div', {class: 'art'}, img);
  img.addEventListener('error', () => {
    img.remove();
    art.classList.add('placeholder');
    art.append(el('span', {class: 'ph-ext', text: KIND_LABEL[g.kind] || g.kind}));
  });
  const label = g.title || g.name;
  const remove = el('button', {type: 'button', class: 'danger small', text: 'Remove',
                               'aria-label': `Remove ${label} from the card`,
                               dataset: {focusKey: 'remove ' + g.id}});
  remove.addEventListener('click', () => busy(remove, status, async () => {
    const yes = await ask({
      title: 'Remove this game from the card?',
      lines: [`${label} (${g.name}, ${formatBytes(g.size)}) will be deleted from ${cardLabel(state.card)}. ` +
              'Its copy in your library, if any, stays.'],
      confirm: 'Remove', danger: true});
    if (!yes) return;
    setStatus(status, 'busy', 'Removing…');
    // The id names the file's exact bytes; two files can share a shown path.
    const res = await api.post('/api/card/remove', {card: state.card.path, ids: [g.id]});
    setStatus(status, 'ok', `Removed: ${formatBytes(res.freed)} freed.`);
    await loadVolumes().catch(() => {});
    await loadCardContents();
  }));
  // A game on the card reads as a heading under "Games", with its facts and its button.
  const titleId = nextId('card-game');
  return el('li', {class: 'game card-game', title: g.path},
            el('article', {class: 'tile', 'aria-labelledby': titleId},
               art,
               el('div', {class: 'g-text'},
                  el('h3', {class: 'g-title', id: titleId, text: label}),
                  el('span', {class: 'g-meta'},
                     el('span', {class: 'g-id', text: g.game_id || 'no game id'}),
                     el('span', {class: 'g-size', text: formatBytes(g.size)}),
                     el('span', {class: 'badge small', text: KIND_LABEL[g.kind] || g.kind}))),
               el('div', {class: 'tile-actions'}, remove), status));
}

// A path on the card as the card sees it: from the card's root.
function onCardPath(contents, path) {
  const root = contents.card.replace(/\/+$/, '');
  return path.startsWith(root + '/') ? path.slice(root.length) : path;
}

function renderProblems(contents) {
  if (!contents.problems.length) return;
  problems.hidden = false;
  const cleanable = contents.problems.filter((p) => ['macos', 'temp', 'check'].includes(p.kind));
  const status = statusLine();
  const list = el('ul', {class: 'problem-list'},
      contents.problems.map((p) => el('li', {class: 'problem problem-' + p.kind},
          el('span', {class: 'problem-text', text: p.text}), ' ',
          p.path === contents.card ? null : el('span', {class: 'path', text: onCardPath(contents, p.path)}),
          p.size ? el('span', {class: 'hint', text: ` · ${formatBytes(p.size)}`}) : null)));
  problems.append(el('h2', {id: 'card-problems-title', text: `Problems (${contents.problems.length})`}), list);
  if (cleanable.length) {
    const bytes = cleanable.reduce((s, p) => s + p.size, 0);
    const clean = el('button', {type: 'button', class: 'primary', text: 'Clean up'});
    clean.addEventListener('click', () => busy(clean, status, async () => {
      setStatus(status, 'busy', 'Cleaning up…');
      const res = await api.post('/api/card/clean', {card: state.card.path});
      await loadVolumes().catch(() => {});
      await loadCardContents();
      setStatus(listStatus, 'ok', `Cleaned up: ${plural(res.removed.length, 'item')} removed, ` +
                                  `${formatBytes(res.freed)} freed.`);
    }));
    problems.append(el('div', {class: 'actions-row'}, clean,
        el('span', {class: 'hint', text: `Removes ${plural(cleanable.length, 'leftover')} of macOS and of ` +
                                         `unfinished copies and checks (${formatBytes(bytes)}). Games stay.`})),
                    status);
  }
  const unreadable = contents.problems.filter((p) => p.kind === 'cso');
  if (unreadable.length) {
    const again = el('button', {type: 'button', text: 'Re-compress for every console'});
    const againStatus = statusLine();
    again.addEventListener('click', () => busy(again, againStatus, async () => {
      const card = state.card;
      const ok = await ask({title: `Re-compress ${plural(unreadable.length, 'image')} on the card?`,
                            lines: ['Each is written again with 2048-byte blocks by the built-in ' +
                                    'compressor and replaces the old file once it is whole. The card ' +
                                    'needs room for one more copy of the largest.'],
                            confirm: 'Re-compress'});
      if (!ok) {
        setStatus(againStatus, 'info', 'Nothing was re-compressed.');
        return;
      }
      await launch(againStatus, {
        title: `Re-compress ${plural(unreadable.length, 'image')}`,
        card: card.path,
        start: () => api.post('/api/cso/recompress', {paths: unreadable.map((p) => p.path)}),
        doneText: (job) => `Re-compressed ${plural(job.result?.images ?? 0, 'image')}.`,
      });
    }));
    problems.append(el('div', {class: 'actions-row'}, again,
        el('span', {class: 'hint', text: `Writes ${plural(unreadable.length, 'compressed image')} ` +
                                         'again in the form every console reads.'})),
                    againStatus);
  }
}

// "Check this card": writes test data into the free space, reads it back, removes it.
function checkPanel() {
  const status = statusLine();
  const estimate = el('p', {class: 'hint check-estimate'});
  const verdict = el('div', {class: 'check-verdict', 'aria-live': 'polite'});
  estimate.hidden = true;
  const full = el('button', {type: 'button', class: 'primary', text: 'Full check'});
  const speed = el('button', {type: 'button', text: 'Speed test'});
  const node = el('section', {class: 'panel card-check', 'aria-labelledby': 'card-check-title'},
      el('h2', {id: 'card-check-title', text: 'Check this card'}),
      el('p', {text: 'Some cards hold less than they claim and lose what is written past their real ' +
                     'size. The check writes test data into the free space, reads it back and then ' +
                     'removes it: nothing on the card is changed.'}),
      el('ul', {class: 'hint check-modes'},
         el('li', {}, el('strong', {text: 'Full check'}), ': fills all the free space; finds a fake card.'),
         el('li', {}, el('strong', {text: 'Speed test'}), ': writes and reads up to 1 GB; measures the speed.')),
      el('div', {class: 'actions-row'}, full, speed), status, estimate, verdict);

  async function start(mode) {
    const card = state.card;
    if (!card) return;
    full.disabled = speed.disabled = true;
    verdict.replaceChildren();
    estimate.hidden = true;
    const free = state.cardContents?.card === card.path ? state.cardContents.free : null;
    let writingSince = null;
    const title = mode === 'full' ? 'Full check' : 'Speed test';
    const {finished} = await launch(status, {
      title: `${title} of ${cardLabel(card)}`, card: card.path,
      start: () => checkCard(card.path, mode),
      doneText: (job) => `${title} finished: ${verdictWords(job.result.verdict)}`,
      onUpdate: (job) => {
        if (job.status !== 'running' || job.phase !== 'Writing') return;
        const now = performance.now() / 1000;
        writingSince ??= {at: now, done: Number(job.overall_done) || 0};
        const seconds = now - writingSince.at;
        const rate = (Number(job.overall_done) - writingSince.done) / seconds;
        // The first seconds of writing give the card's own speed, past any cache.
        if (seconds < 3 || !(rate > 0) || typeof free !== 'number') return;
        estimate.hidden = false;
        estimate.textContent = `The card writes at about ${formatBytes(rate)}/s: a full check of its ` +
            `${formatBytes(free)} free takes about ${formatDuration((2 * free) / rate)} ` +
            '(writing, then reading back; reading is usually faster).';
      },
    });
    const job = await finished;
    full.disabled = speed.disabled = false;
    if (job?.status === 'done' && job.result) showVerdict(verdict, job.result);
  }
  full.addEventListener('click', () => start('full'));
  speed.addEventListener('click', () => start('speed'));
  return {node};
}

function verdictWords(v) {
  if (v === 'ok') return 'the card holds what it claims.';
  if (v === 'fake') return 'the card is fake.';
  return 'the card is damaged.';
}

function showVerdict(node, r) {
  const kind = r.verdict === 'ok' ? 'ok' : (r.verdict === 'fake' ? 'error' : 'warn');
  const head = r.verdict === 'ok' ? 'This card holds what it claims.'
    : (r.verdict === 'fake' ? 'This card is fake.' : 'This card is damaged.');
  const figures = [
    `Tested ${formatBytes(r.bytes_tested)}`,
    `read back whole ${formatBytes(r.bytes_ok)}`,
    `writing ${formatBytes(r.write_speed)}/s`,
    `reading ${formatBytes(r.read_speed)}/s`,
  ];
  if (r.verdict !== 'ok') {
    if (r.first_bad !== null) figures.push(`first bad data after ${formatBytes(r.first_bad)}`);
    figures.push(`${plural(r.sectors_bad, 'sector')} bad`);
    if (r.sectors_overwritten) figures.push(`${plural(r.sectors_overwritten, 'sector')} overwritten by others`);
    if (r.sectors_changed) figures.push(`${plural(r.sectors_changed, 'sector')} changed`);
  }
  const advice = r.verdict === 'ok' ? null
    : el('p', {text: r.verdict === 'fake'
      ? 'Do not trust it with more than the size it really holds; a genuine card is safer.'
      : 'Copy off what matters and replace the card.'});
  node.replaceChildren(el('div', {class: `callout callout-${kind} check-result`, role: 'note'},
      el('p', {}, el('strong', {text: head}), ' ', r.message),
      el('p', {class: 'check-figures', text: figures.join(' · ')}), advice));
}
