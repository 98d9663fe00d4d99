// Settings: the DAT files that the library's dumps are checked against. Adding one has the
// server read it (a file that is not a DAT is refused with what was wrong); removing one only
// takes it out of the setting "dat_files".
import {api} from './http.js';
import {pathField} from './pickers.js';
import {loadConfig, loadLibrary, on, saveConfig, state} from './state.js';
import {busy, el, plural, setStatus, statusLine} from './ui.js';

export function datPanel() {
  const list = el('ul', {class: 'dat-list', 'aria-label': 'DAT files in use'});
  const file = pathField('DAT file', {kind: 'file', prompt: 'Choose a DAT file',
                                      hint: 'A Logiqx XML or clrmamepro DAT of PSP discs, as the preservation projects publish them.'});
  const add = el('button', {type: 'button', text: 'Add DAT'});
  const status = statusLine();
  add.addEventListener('click', () => busy(add, status, async () => {
    const path = file.input.value.trim();
    if (!path) throw new Error('Choose a DAT file first.');
    const dat = await api.post('/api/dat', {path});
    file.input.value = '';
    setStatus(status, 'ok', `${dat.name}${dat.version ? ' (' + dat.version + ')' : ''}: ${plural(dat.games, 'game')}.`);
    await loadConfig();
    loadLibrary();
  }));

  async function refresh() {
    let dats = [];
    try {
      dats = (await api.get('/api/dat')).dats;
    } catch (err) {
      list.replaceChildren(el('li', {class: 'hint', text: err.message}));
      return;
    }
    list.replaceChildren(...(dats.length ? dats.map(row)
                                         : [el('li', {class: 'hint', text: 'No DAT file yet: the dump check needs one.'})]));
  }

  function row(d) {
    const remove = el('button', {type: 'button', class: 'link small', text: 'Remove',
                                 'aria-label': `Remove ${d.name || d.path}`});
    remove.addEventListener('click', async () => {
      const files = (state.config?.dat_files || []).filter((p) => p !== d.path);
      await saveConfig({dat_files: files});
      loadLibrary();
    });
    const what = d.name ? `${d.name}${d.version ? ' · ' + d.version : ''} · ${plural(d.games, 'game')}`
                        : 'Not read yet: add it again.';
    return el('li', {}, el('span', {class: 'dat-name', text: what}),
              el('span', {class: 'path', text: d.path}), remove);
  }

  on('config', () => { refresh(); });
  return el('section', {class: 'panel dat-panel', 'aria-labelledby': 'set-dats'},
      el('h2', {id: 'set-dats', text: 'DAT files'}),
      el('p', {class: 'hint', text: 'Lists of known good dumps. Check dumps in the Library tells each game’s verdict.'}),
      list, file.row, el('div', {class: 'actions-row'}, add), status);
}
