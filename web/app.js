// Start-up: the navigation between screens, the chosen-card chip, the jobs panel and the
// first-run guide.
import {initLiveRegions} from './a11y.js';
import {initJobs, restoreJobs} from './jobs.js';
import {openGuide} from './guide.js';
import {cardFromPath, cardLabel, emit, loadConfig, loadVolumes, on, state} from './state.js';
import {el, formatBytes, setStatus, statusLine} from './ui.js';
import * as cards from './screens/cards.js';
import * as card from './screens/card.js';
import * as saves from './screens/saves.js';
import * as library from './screens/library.js';
import * as tools from './screens/tools.js';
import * as recipes from './screens/recipes.js';
import * as organize from './screens/organize.js';
import * as ps1 from './screens/ps1.js';
import * as settings from './screens/settings.js';

const SCREENS = {cards, card, saves, library, tools, recipes, organize, ps1, settings};
const sections = {};
const links = {};
let current = null;

function buildNav() {
  const nav = document.getElementById('nav');
  const main = document.getElementById('main');
  for (const [key, screen] of Object.entries(SCREENS)) {
    const link = el('a', {href: '#' + key, class: 'nav-' + key},
                    el('span', {class: 'nav-icon', 'aria-hidden': 'true'}), el('span', {text: screen.title}));
    links[key] = link;
    nav.append(el('li', {}, link));
    const section = el('section', {class: 'screen', id: 'screen-' + key, 'aria-label': screen.title});
    section.hidden = true;
    sections[key] = section;
    main.append(section);
    screen.init(section);
  }
}

function route() {
  const key = location.hash.slice(1) in SCREENS ? location.hash.slice(1) : 'cards';
  if (key === current) return;
  const first = current === null;
  current = key;
  for (const [k, section] of Object.entries(sections)) section.hidden = k !== key;
  for (const [k, link] of Object.entries(links)) {
    if (k === key) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.title = `${SCREENS[key].title} · Tessarine`;
  SCREENS[key].show?.();
  if (!first) focusScreen();
  window.scrollTo(0, 0);
}

// Puts the focus at the start of the screen shown, its heading, which a screen reader then
// reads: after a move to another screen, and for the skip link.
function focusScreen() {
  const heading = sections[current]?.querySelector('h1');
  const target = heading || document.getElementById('main');
  if (heading) heading.tabIndex = -1;
  target.focus({preventScroll: true});
}

function renderChip(card) {
  const name = document.getElementById('card-chip-name');
  const chip = document.getElementById('card-chip');
  name.textContent = cardLabel(card);
  // The heading around the chip names the card for a screen reader's list of headings.
  chip.setAttribute('aria-label', `Card in use: ${cardLabel(card)}`);
  chip.classList.toggle('no-card', !card);
  chip.classList.toggle('warn', !!card?.warn_fs);
  chip.title = card ? card.path + (typeof card.free === 'number' ? ` — ${formatBytes(card.free)} free` : '') : '';
}

async function start() {
  initLiveRegions();
  initJobs(document.getElementById('jobs'));
  restoreJobs();
  buildNav();
  // The skip link goes to the content without changing the screen, which the address names.
  document.querySelector('.skip-link').addEventListener('click', (e) => {
    e.preventDefault();
    focusScreen();
  });
  on('card', renderChip);
  on('volumes', () => renderChip(state.card));
  window.addEventListener('hashchange', route);

  const bootStatus = statusLine();
  document.getElementById('main').prepend(bootStatus);
  try {
    await loadConfig();
  } catch (err) {
    setStatus(bootStatus, 'error', `Could not read the settings: ${err.message}`);
  }
  try {
    await loadVolumes();
  } catch (err) {
    setStatus(bootStatus, 'error', `Could not list the cards: ${err.message}`);
  }
  const last = state.config?.last_card;
  if (typeof last === 'string' && last) {
    state.card = cardFromPath(last);
  }
  renderChip(state.card);
  // The screens drew themselves before the card was known.
  emit('card', state.card);
  route();
  if (state.config && !state.config.first_run_done) openGuide();
}

start();
