// Organize and ingest: rename the library to "{title} [{game id}]{ext}", and move fresh dumps
// into it under that name. Both show the plan first; unticked items are left alone.
import {api} from '../http.js';
import {launch} from '../jobs.js';
import {pathField} from '../pickers.js';
import {loadLibrary, on} from '../state.js';
import {aboutField, busy, el, formatBytes, plural, setStatus, statusLine} from '../ui.js';

export const title = 'Organize';

export function init(root) {
  root.append(
      el('header', {class: 'screen-head'},
         el('div', {}, el('h1', {text: 'Organize'}),
            el('p', {class: 'lede', text: 'Keep the library tidy: every game named “Title [GAME-ID].iso”. ' +
                                          'Nothing changes until you apply a plan.'}))),
      organizePanel(), ingestPanel());
}

export function show() {}

// A plan table with a tick box per row. `columns` are [header, item => text, class].
// `noteOf(item)` gives what applying the plan would do to the item besides the plain rename
// or move: {skip: true, text} for an item that would be skipped (left unticked, since applying
// it does nothing), {text} for a remark, or null. A note stands under the new name.
function planTable(caption, items, columns, noteOf = () => null) {
  const boxes = [];
  const notes = items.map(noteOf);
  const all = el('input', {type: 'checkbox', 'aria-label': 'Select all'});
  const syncAll = () => {
    all.checked = boxes.every((b) => b.checked);
    all.indeterminate = !all.checked && boxes.some((b) => b.checked);
  };
  const body = el('tbody', {}, items.map((item, i) => {
    const box = el('input', {type: 'checkbox', checked: !notes[i]?.skip,
                             'aria-label': `Include ${item.current}`});
    boxes.push(box);
    box.addEventListener('change', syncAll);
    // The first column names the row: a screen reader reads it with every cell of the row.
    return el('tr', {class: notes[i]?.skip ? 'will-skip' : ''}, el('td', {class: 'tick'}, box),
              columns.map(([, get, cls], c) => (cls === 'name new'
                ? el('td', {class: cls}, el('span', {class: 'proposed', text: get(item)}), noteLine(notes[i]))
                : el(c === 0 ? 'th' : 'td',
                     {class: cls || '', text: get(item), scope: c === 0 ? 'row' : null}))));
  }));
  syncAll();
  all.addEventListener('change', () => {
    for (const b of boxes) b.checked = all.checked;
    all.indeterminate = false;
  });
  const table = el('table', {class: 'data plan'},
      el('caption', {class: 'sr-only', text: caption}),
      el('thead', {}, el('tr', {}, el('th', {scope: 'col', class: 'tick'}, all),
                         columns.map(([h]) => el('th', {scope: 'col', text: h})))),
      body);
  return {node: el('div', {class: 'table-wrap'}, table),
          chosen: () => items.filter((_, i) => boxes[i].checked),
          skips: notes.filter((n) => n?.skip).length};
}

function noteLine(note) {
  if (!note) return null;
  return el('div', {class: 'plan-note'},
            el('span', {class: note.skip ? 'badge badge-warn' : 'badge', text: note.skip ? 'Skipped' : 'Note'}),
            ' ', el('span', {class: 'plan-note-text', text: note.text}));
}

// What renaming the whole plan would do to an organize item, from the plan's marks.
function organizeNote(item) {
  if (item.skip === 'source missing') return {skip: true, text: 'The file is gone.'};
  if (item.skip && item.clash) return {skip: true, text: `“${item.clash}” gets this name first.`};
  if (item.skip) return {skip: true, text: 'A file with this name is already there.'};
  return null;
}

// What moving the whole plan would do to an ingest item, from the plan's marks.
function ingestNote(item) {
  if (item.skip && item.clash) return {skip: true, text: `Second dump of “${item.clash}”, which is moved first.`};
  if (item.skip) return {skip: true, text: 'Already in the library.'};
  if (item.same_game) return {text: `Same game as “${item.same_game}”.`};
  return null;
}

function skipText(table, noun) {
  return table.skips ? ` ${plural(table.skips, noun)} would be skipped: see the notes. ` : ' ';
}

function resultList(heading, rows, cls) {
  return el('div', {class: 'result-block ' + cls},
            el('h3', {text: `${heading} (${rows.length})`}),
            rows.length ? el('ul', {class: 'result-list'}, rows) : el('p', {class: 'hint', text: 'None'}));
}

function organizePanel() {
  const dir = pathField('Folder', {prompt: 'Choose the folder to organize',
                                   placeholder: 'The library folder from Settings'});
  on('config', (cfg) => {
    if (!dir.input.value) dir.input.placeholder = cfg?.library_dir || 'No library folder set';
  });
  // Verified dumps may take the name their DAT gives them; the others keep the convention.
  const naming = el('select', {id: 'organize-naming'},
                    el('option', {value: '', text: 'Title [GAME-ID]'}),
                    el('option', {value: 'dat', text: 'The DAT’s name for verified dumps'}));
  const namingRow = el('div', {class: 'field'}, el('label', {for: 'organize-naming', text: 'Names'}), naming);
  const preview = el('button', {type: 'button', class: 'primary', text: 'Preview renames'});
  const status = statusLine();
  const out = el('div', {class: 'plan-out'});
  preview.addEventListener('click', () => busy(preview, status, async () => {
    out.replaceChildren();
    setStatus(status, 'busy', 'Reading the library…');
    const {plan} = await api.post('/api/organize/plan', {dir: dir.input.value.trim(), naming: naming.value})
        .catch(aboutField(dir.input));
    if (!plan.length) {
      setStatus(status, 'ok', 'Every game already follows the naming convention.');
      return;
    }
    const table = planTable('Proposed renames', plan,
                            [['Current name', (i) => i.current, 'name'], ['New name', (i) => i.proposed, 'name new']],
                            organizeNote);
    setStatus(status, table.skips ? 'warn' : 'info',
              `${plural(plan.length - table.skips, 'file')} would be renamed.${skipText(table, 'file')}` +
              'Untick any to leave it as it is.');
    const apply = el('button', {type: 'button', class: 'primary', text: 'Rename ticked files'});
    const applyStatus = statusLine();
    apply.addEventListener('click', () => busy(apply, applyStatus, async () => {
      const items = table.chosen();
      if (!items.length) throw new Error('Tick at least one file to rename.');
      const {result} = await api.post('/api/organize/apply', {plan: items});
      out.replaceChildren(
          resultList('Renamed', result.renamed.map((r) => el('li', {}, el('span', {class: 'name', text: r.from}),
              el('span', {class: 'arrow', 'aria-label': 'to', text: '→'}), el('span', {class: 'name', text: r.to}))), 'ok'),
          resultList('Skipped', result.skipped.map((s) => el('li', {}, el('span', {class: 'name', text: s.name}),
              el('span', {class: 'reason', text: s.reason}))), 'warn'));
      setStatus(status, 'ok', `Renamed ${plural(result.renamed.length, 'file')}` +
                (result.skipped.length ? `, skipped ${result.skipped.length}.` : '.'));
      loadLibrary();
    }));
    out.append(table.node, el('div', {class: 'actions-row'}, apply), applyStatus);
  }));
  return el('section', {class: 'panel', 'aria-labelledby': 'org-title'},
      el('h2', {id: 'org-title', text: 'Rename the library'}),
      dir.row, namingRow, el('div', {class: 'actions-row'}, preview), status, out);
}

function ingestPanel() {
  const src = pathField('Dump folder', {prompt: 'Choose the folder with the fresh dumps',
                                        hint: 'Games are moved out of this folder into the library.'});
  const preview = el('button', {type: 'button', class: 'primary', text: 'Preview ingest'});
  const status = statusLine();
  const out = el('div', {class: 'plan-out'});
  preview.addEventListener('click', () => busy(preview, status, async () => {
    out.replaceChildren();
    setStatus(status, 'busy', 'Reading the dumps…');
    const {plan} = await api.post('/api/ingest/plan', {src: src.input.value.trim()})
        .catch(aboutField(src.input));
    if (!plan.length) {
      setStatus(status, 'ok', 'No game images in that folder.');
      return;
    }
    const table = planTable('Games to ingest', plan, [
      ['File', (i) => i.current, 'name'], ['Library name', (i) => i.proposed, 'name new'],
      ['Title', (i) => i.title], ['Game id', (i) => i.game_id || '—', 'mono'],
      ['Size', (i) => formatBytes(i.size), 'num']], ingestNote);
    setStatus(status, table.skips ? 'warn' : 'info',
              `${plural(plan.length, 'game')} found.${skipText(table, 'game')}Untick any to leave it where it is.`);
    const apply = el('button', {type: 'button', class: 'primary', text: 'Move ticked games into the library'});
    const applyStatus = statusLine();
    apply.addEventListener('click', () => busy(apply, applyStatus, async () => {
      const items = table.chosen();
      if (!items.length) throw new Error('Tick at least one game to move.');
      const {finished} = await launch(applyStatus, {
        title: `Ingest ${plural(items.length, 'game')}`,
        start: () => api.post('/api/ingest/apply', {plan: items}),
      });
      const job = await finished;
      if (!job) return;
      const skipped = job.log.filter((l) => l.startsWith('skip (exists): '))
          .map((l) => el('li', {}, el('span', {class: 'name', text: l.slice('skip (exists): '.length)}),
                         el('span', {class: 'reason', text: 'already in the library'})));
      const moved = (job.result?.moved || []).map((m) => el('li', {}, el('span', {class: 'name', text: m})));
      out.replaceChildren(resultList('Moved', moved, 'ok'), resultList('Skipped', skipped, 'warn'));
      if (job.status === 'error') out.append(el('p', {class: 'callout callout-error', text: job.error}));
      loadLibrary();
    }));
    out.append(table.node, el('div', {class: 'actions-row'}, apply), applyStatus);
  }));
  return el('section', {class: 'panel', 'aria-labelledby': 'ingest-title'},
      el('h2', {id: 'ingest-title', text: 'Ingest fresh dumps'}),
      src.row, el('div', {class: 'actions-row'}, preview), status, out);
}
