// Recipes: saved card builds (a model, a CFW folder and a game set) run on a card in one click.
import {focusOwner, giveFocusBack, keepFocus} from '../a11y.js';
import {api} from '../http.js';
import {launch} from '../jobs.js';
import {pathField} from '../pickers.js';
import {cardLabel, loadLibrary, requireCard, state, writeWarnings} from '../state.js';
import {ask, baseName, busy, checkbox, el, emptyState, field, formatBytes, formatDate, nextId, plural,
        setStatus, statusLine} from '../ui.js';

export const title = 'Recipes';

let models = [];
let recipes = [];
let listNode;
let listStatus;
let editorNode;
let add;

export function init(root) {
  add = el('button', {type: 'button', class: 'primary', text: 'New recipe'});
  add.addEventListener('click', () => openEditor(null));
  listStatus = statusLine();
  listNode = el('div', {class: 'recipe-list'});
  editorNode = el('section', {class: 'panel editor', 'aria-labelledby': 'editor-title'});
  editorNode.hidden = true;
  root.append(
      el('header', {class: 'screen-head'},
         el('div', {}, el('h1', {text: 'Recipes'}),
            el('p', {class: 'lede', text: 'A recipe is a whole card build: folder layout, custom ' +
                                          'firmware and a set of games, run on a card in one go.'})),
         add),
      listStatus, editorNode, listNode);
}

export async function show() {
  try {
    const [m, r] = await Promise.all([
      models.length ? {models} : api.get('/api/models'), api.get('/api/recipes')]);
    models = m.models || [];
    recipes = r.recipes || [];
    renderList();
    setStatus(listStatus, 'info', '');
  } catch (err) {
    setStatus(listStatus, 'error', err.message);
  }
  if (!state.library.loaded) loadLibrary();
}

function modelName(id) {
  const m = models.find((x) => x.id === id);
  return m ? `${m.name} (${m.nick})` : id || 'Any model';
}

// Drawn again after every change: the focus stays on the same button of the same recipe, or
// goes to "New recipe" when the recipe is gone.
function renderList() {
  keepFocus(listNode, drawList, add);
}

function drawList() {
  listNode.replaceChildren();
  if (!recipes.length) {
    listNode.append(emptyState('No recipes yet', 'Create one to build cards the same way every time.'));
    return;
  }
  for (const r of recipes) listNode.append(recipeCard(r));
}

function recipeCard(r) {
  const status = statusLine();
  // The buttons are told apart, out of their card, by the recipe they belong to.
  const headingId = nextId('r');
  const button = (text, cls, key) => el('button', {type: 'button', class: cls, text,
                                                   'aria-describedby': headingId,
                                                   dataset: {focusKey: `${key} ${r.id}`}});
  const run = button('Run on card', 'primary', 'run');
  const edit = button('Edit', '', 'edit');
  const del = button('Delete', 'danger-quiet', 'delete');
  const games = Array.isArray(r.game_paths) ? r.game_paths : [];
  run.addEventListener('click', () => busy(run, status, () => runRecipe(r, status)));
  edit.addEventListener('click', () => openEditor(r));
  del.addEventListener('click', () => busy(del, status, async () => {
    if (!(await ask({title: `Delete the recipe “${r.name}”?`, danger: true, confirm: 'Delete recipe',
                     lines: ['The games and folders it names are not touched.']}))) return;
    await api.post('/api/recipes/delete', {id: r.id});
    await show();
  }));
  return el('article', {class: 'recipe', 'aria-labelledby': headingId},
      el('div', {class: 'recipe-head'},
         el('h2', {id: headingId, text: r.name || 'Untitled recipe'}),
         el('span', {class: 'badge', text: modelName(r.model)})),
      el('dl', {class: 'facts'},
         el('dt', {text: 'Games'}), el('dd', {text: games.length ? games.map(baseName).join(', ') : 'None'}),
         el('dt', {text: 'CFW folder'}), el('dd', {class: 'path', text: r.cfw_dir || 'The one in Settings'}),
         el('dt', {text: 'Compress'}), el('dd', {text: r.compress ? 'ISO to CSO' : 'No'}),
         el('dt', {text: 'Created'}), el('dd', {text: formatDate(r.created)})),
      el('div', {class: 'actions-row'}, run, edit, del), status);
}

// Asks before a build, naming the card and what will be written to it, with the warnings
// about the card that any write would get.
function confirmBuild(r, card) {
  const known = new Map(state.library.games.map((g) => [g.path, g]));
  const paths = Array.isArray(r.game_paths) ? r.game_paths : [];
  const files = paths.map((p) => known.get(p))
      .filter((g) => g && !(r.compress && g.ext === 'iso'))
      .map((g) => ({name: g.name, size: g.size}));
  const cfw = r.cfw_dir || state.config?.cfw_dir || '';
  const facts = [
    'The PSP folder layout (folders that are missing).',
    cfw ? `The custom firmware in ${cfw}.` : 'No custom firmware: no CFW folder is set.',
    paths.length
      ? `${plural(paths.length, 'game')}${r.compress ? ', ISO images compressed' : ''}: ` +
        `${paths.map(baseName).join(', ')}. Games already on the card are written again.`
      : 'No games.',
    'The card’s saves (PSP/SAVEDATA) are not touched, whatever the CFW folder holds there.',
  ];
  return ask({title: `Build “${r.name || 'Untitled recipe'}” on ${cardLabel(card)}?`, facts,
              lines: writeWarnings(card, files), confirm: 'Build card'});
}

async function runRecipe(r, status) {
  const card = requireCard();
  if (!(await confirmBuild(r, card))) return;
  await launch(status, {
    title: `Build “${r.name}”`, card: card.path,
    start: () => api.post('/api/recipes/run', {card: card.path, id: r.id}),
    doneText: (job) => `Built ${cardLabel(card)}: ${plural(job.result?.games ?? 0, 'game')}, ` +
                       `${plural(job.result?.cfw_files ?? 0, 'firmware file')}.`,
  });
}

// The editor opens above the list; closed (saved or cancelled), it gives the focus back to
// the button that opened it.
function openEditor(recipe) {
  const opener = focusOwner();
  const r = recipe || {name: '', model: models[1]?.id || '', cfw_dir: '', game_paths: [], compress: false};
  editorNode.hidden = false;
  editorNode.replaceChildren();
  const name = field('Name', {value: r.name, required: true, placeholder: 'e.g. Slim with favourites'});
  const modelId = nextId('m');
  const model = el('select', {id: modelId},
      el('option', {value: '', text: 'Any model'}),
      models.map((m) => el('option', {value: m.id, text: `${m.name} — ${m.nick}`})));
  model.value = r.model || '';
  const modelInfo = el('dl', {class: 'facts model-info', 'aria-live': 'polite'});
  const showModel = () => {
    const m = models.find((x) => x.id === model.value);
    modelInfo.replaceChildren();
    if (!m) return;
    for (const [k, label] of [['card', 'Card'], ['ram', 'Memory'], ['cfw', 'Firmware'],
                              ['permanent', 'Make permanent'], ['notes', 'Notes']]) {
      modelInfo.append(el('dt', {text: label}), el('dd', {text: m[k]}));
    }
  };
  model.addEventListener('change', showModel);
  showModel();
  const cfw = pathField('CFW folder', {value: r.cfw_dir, prompt: 'Choose the CFW master folder',
                                       placeholder: 'Leave empty to use the CFW folder from Settings'});
  const compress = checkbox('Compress ISO images', !!r.compress,
                            state.compress.ready ? ''
                                                 : 'maxcso is chosen in Settings but not installed: ' +
                                                   'the build will be refused');

  const chosen = new Set(r.game_paths || []);
  const gameFilter = el('input', {type: 'search', placeholder: 'Filter games', 'aria-label': 'Filter games'});
  const gameList = el('ul', {class: 'pick-list games-pick'});
  const count = el('p', {class: 'hint', 'aria-live': 'polite'});
  const renderGames = () => {
    const q = gameFilter.value.trim().toLowerCase();
    const lib = state.library.games;
    const inLib = new Set(lib.map((g) => g.path));
    const rows = [...lib.map((g) => ({path: g.path, label: g.title, sub: `${g.game_id || ''} · ${formatBytes(g.size)}`})),
                  ...[...chosen].filter((p) => !inLib.has(p))
                      .map((p) => ({path: p, label: baseName(p), sub: 'not in the library folder'}))];
    gameList.replaceChildren();
    for (const row of rows) {
      if (q && !`${row.label} ${row.sub} ${row.path}`.toLowerCase().includes(q)) continue;
      const id = nextId('rg');
      const box = el('input', {type: 'checkbox', id, checked: chosen.has(row.path)});
      box.addEventListener('change', () => {
        if (box.checked) chosen.add(row.path);
        else chosen.delete(row.path);
        count.textContent = plural(chosen.size, 'game') + ' in this recipe';
      });
      gameList.append(el('li', {class: 'check'}, box,
          el('label', {for: id}, el('span', {text: row.label}), el('span', {class: 'hint', text: row.sub}))));
    }
    if (!rows.length) gameList.append(el('li', {class: 'hint', text: 'The library is empty.'}));
    count.textContent = plural(chosen.size, 'game') + ' in this recipe';
  };
  gameFilter.addEventListener('input', renderGames);
  renderGames();

  const status = statusLine();
  const save = el('button', {type: 'submit', class: 'primary', text: 'Save recipe'});
  const cancel = el('button', {type: 'button', text: 'Cancel'});
  cancel.addEventListener('click', () => {
    editorNode.hidden = true;
    editorNode.replaceChildren();
    giveFocusBack(opener, add);
  });
  const form = el('form', {class: 'recipe-form'},
      name.row,
      el('div', {class: 'field'}, el('label', {for: modelId, text: 'PSP model'}), model), modelInfo,
      cfw.row, compress.row,
      el('fieldset', {class: 'games-field'}, el('legend', {text: 'Games'}), gameFilter, count, gameList),
      el('div', {class: 'actions-row'}, save, cancel), status);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    busy(save, status, async () => {
      const body = {name: name.input.value.trim(), model: model.value, cfw_dir: cfw.input.value.trim(),
                    game_paths: [...chosen], compress: compress.input.checked};
      if (recipe) {
        body.id = recipe.id;
        body.created = recipe.created;
      }
      await api.post('/api/recipes/save', body);
      editorNode.hidden = true;
      editorNode.replaceChildren();
      await show();
      giveFocusBack(opener, add);
      setStatus(listStatus, 'ok', `Saved the recipe “${body.name || 'Untitled recipe'}”.`);
    });
  });
  editorNode.append(el('h2', {id: 'editor-title', text: recipe ? `Edit “${recipe.name}”` : 'New recipe'}), form);
  name.input.focus();
}
