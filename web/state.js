// What the screens share: the settings, the chosen card, the mounted volumes and the library.
// Screens listen for changes instead of reaching into each other.
import {api} from './http.js';
import {ask, baseName, formatBytes} from './ui.js';

const listeners = new Map();

export const state = {
  config: null,   // the settings map
  maxcso: false,  // whether maxcso is found on the PATH
  compress: {ready: true, ext: '.cso', zso: false},  // the chosen compressor, from the server
  pops: false,    // whether a PS1 converter is set up
  host: null,     // what the host offers (GET /api/host), once known
  card: null,     // {path, name, fs, total, free, warn_fs, is_psp_card} or {path, name} for a folder
  volumes: [],
  library: {games: [], library_dir: '', error: null, loaded: false},
};

// What the host offers: {os, native_choosers, eject}, asked once; null when it cannot be read.
let hostAnswer = null;
export function hostInfo() {
  hostAnswer ??= api.get('/api/host').then((h) => {
    state.host = h;
    return h;
  }, () => {
    hostAnswer = null;
    return null;
  });
  return hostAnswer;
}

// The cards that running jobs work on: card path -> titles of those jobs.
const cardJobs = new Map();
export function jobStarted(card, title) {
  cardJobs.set(card, [...(cardJobs.get(card) || []), title]);
}
export function jobEnded(card, title) {
  const titles = [...(cardJobs.get(card) || [])];
  const i = titles.indexOf(title);
  if (i >= 0) titles.splice(i, 1);
  if (titles.length) cardJobs.set(card, titles);
  else cardJobs.delete(card);
}
export function jobsOnCard(card) {
  return cardJobs.get(card) || [];
}

export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
}

export function emit(event, value) {
  for (const fn of listeners.get(event) || []) fn(value);
}

export async function loadConfig() {
  const [data] = await Promise.all([api.get('/api/config'), hostInfo()]);
  state.config = data.config;
  state.maxcso = !!data.maxcso;
  // Whether the chosen compressor can run, the extension it writes, and whether ZSO can be
  // chosen at all.
  state.compress = {ready: data.compress_ready !== false, ext: data.compress_ext || '.cso',
                    zso: !!data.zso};
  state.pops = !!data.pops;
  emit('config', state.config);
  return data;
}

export async function saveConfig(changes) {
  const data = await api.post('/api/config', changes);
  state.config = data.config;
  emit('config', state.config);
  return data.config;
}

export async function loadVolumes() {
  const data = await api.get('/api/volumes');
  state.volumes = Array.isArray(data.volumes) ? data.volumes : [];
  // Keep the chosen card's details fresh when it is one of the mounted volumes.
  if (state.card) {
    const match = state.volumes.find((v) => v.path === state.card.path);
    if (match) state.card = match;
  }
  emit('volumes', state.volumes);
  return state.volumes;
}

export async function loadLibrary() {
  try {
    const data = await api.get('/api/library');
    state.library = {games: data.games || [], library_dir: data.library_dir || '', error: null,
                     loaded: true};
  } catch (err) {
    state.library = {games: [], library_dir: state.config?.library_dir || '', error: err.message,
                     loaded: true};
  }
  emit('library', state.library);
  return state.library;
}

export function cardFromPath(path) {
  const clean = path.length > 1 ? path.replace(/\/+$/, '') : path;
  return state.volumes.find((v) => v.path === clean) || {path: clean, name: baseName(clean)};
}

// Chooses the card and remembers it in the settings.
export async function chooseCard(card) {
  state.card = card;
  emit('card', card);
  if (card && state.config?.last_card !== card.path) await saveConfig({last_card: card.path});
}

export function cardLabel(card) {
  return card ? card.name || card.path : 'No card chosen';
}

// ---- warnings before anything is written to a card ----

export const FOUR_GIB = 4 * 1024 * 1024 * 1024;

export function isFat32(fs) {
  if (typeof fs !== 'string') return false;
  const up = fs.toUpperCase();
  return up.includes('FAT') && !up.includes('EXFAT');
}

// `files` is a list of {name, size} about to be written (may be empty when unknown).
export function writeWarnings(card, files = [], bytes = null) {
  const out = [];
  if (!card) return out;
  if (card.warn_fs) {
    out.push(`${cardLabel(card)} uses the ${card.fs} file system. The PSP reads only FAT32 and ` +
             'exFAT cards, so it will not see what is written here.');
  }
  const total = bytes ?? files.reduce((sum, f) => sum + (Number(f.size) || 0), 0);
  if (typeof card.free === 'number' && total > card.free) {
    out.push(`This needs ${formatBytes(total)}, but ${cardLabel(card)} has only ` +
             `${formatBytes(card.free)} free.`);
  }
  if (isFat32(card.fs)) {
    const big = files.filter((f) => Number(f.size) >= FOUR_GIB);
    if (big.length) {
      out.push(`FAT32 cannot hold files of 4 GiB or more: ${big.map((f) => f.name).join(', ')}. ` +
               'Compress them to CSO or use an exFAT card.');
    }
  }
  return out;
}

// Asks the user to go on when the write would meet a problem; true when it may start.
export async function confirmWrite(card, files, bytes) {
  const warnings = writeWarnings(card, files, bytes);
  if (!warnings.length) return true;
  return ask({title: 'Before writing to the card', lines: warnings, confirm: 'Write anyway'});
}

export function requireCard() {
  if (!state.card) throw new Error('Choose a card first: pick one under Cards, or type a folder there.');
  return state.card;
}

// ---- what the chosen card holds ----

// The chosen card's contents as GET /api/card gives them, {error} when they could not be
// read, or null before the first reading (and when no card is chosen).
state.cardContents = null;
// The games selected in the library, for the card's space bar.
state.selection = [];

let contentsRequest = 0;
export async function loadCardContents() {
  const card = state.card;
  const ticket = ++contentsRequest;
  if (!card) {
    state.cardContents = null;
    emit('cardContents', null);
    return null;
  }
  let contents;
  try {
    contents = await api.get('/api/card?card=' + encodeURIComponent(card.path));
  } catch (err) {
    contents = {card: card.path, games: [], problems: [], error: err.message};
  }
  // A later request (another card, a newer reading) wins.
  if (ticket !== contentsRequest) return state.cardContents;
  state.cardContents = contents;
  emit('cardContents', contents);
  return contents;
}

// The card's image in its ISO folder that the transfer would find for a library game: the
// same name (and size) for a copy, the CSO name for a compressed ISO. Part of the skip rule.
export function onCardExactly(game, compress) {
  const contents = state.cardContents;
  if (!contents?.games) return null;
  const iso = contents.card.replace(/\/+$/, '') + '/ISO/';
  const byPath = new Map(contents.games.map((g) => [g.path, g]));
  if (compress && game.ext === 'iso') {
    const dot = game.name.lastIndexOf('.');
    const cso = byPath.get(iso + (dot > 0 ? game.name.slice(0, dot) : game.name) + state.compress.ext);
    if (cso) return cso;
  }
  const same = byPath.get(iso + game.name);
  return same && same.size === game.size ? same : null;
}

// The card's games with the library game's id, under another name or form.
export function onCardById(game) {
  const contents = state.cardContents;
  if (!contents?.games || !game.game_id) return [];
  return contents.games.filter((g) => g.game_id === game.game_id);
}
