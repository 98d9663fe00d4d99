// PS1: list a folder's PS1 images, give them titles, and convert the ticked ones onto the card
// through the converter set in Settings.
import {api} from '../http.js';
import {launch} from '../jobs.js';
import {pathField} from '../pickers.js';
import {cardLabel, confirmWrite, on, requireCard, state} from '../state.js';
import {aboutField, busy, el, emptyState, FieldError, formatBytes, plural, setStatus, statusLine, stem}
  from '../ui.js';

export const title = 'PS1';

let converterNote;
let showTitleUse = null;  // updates the listed images' title note to the settings

export function init(root) {
  converterNote = el('div', {class: 'converter-note'});
  const src = pathField('PS1 folder', {prompt: 'Choose the folder with PS1 images',
                                       hint: 'Images ending in .bin, .cue, .img, .iso or .pbp. A .cue stands for its .bin.'});
  const list = el('button', {type: 'button', class: 'primary', text: 'List images'});
  const status = statusLine();
  const out = el('div', {class: 'plan-out'});
  const outcome = el('div', {class: 'ps1-outcome'});
  const doList = () => busy(list, status, async () => {
    out.replaceChildren();
    outcome.replaceChildren();
    const path = src.input.value.trim();
    if (!path) throw new FieldError('Type or choose a folder first.', src.input);
    const {items} = await api.post('/api/ps1/list', {src: path}).catch(aboutField(src.input));
    if (!items.length) {
      setStatus(status, 'info', 'No PS1 images in that folder.');
      return;
    }
    setStatus(status, 'info', `${plural(items.length, 'image')} found.` +
              (titlesUsed() ? ' Edit the titles as they should appear on the PSP.' : ''));
    out.append(...convertForm(items, outcome));
  });
  list.addEventListener('click', doList);
  src.input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') doList();
  });
  root.append(
      el('header', {class: 'screen-head'},
         el('div', {}, el('h1', {text: 'PS1 games'}),
            el('p', {class: 'lede', text: 'Turn PS1 disc images into EBOOT.PBP games on the card, ' +
                                          'one folder per game under PSP/GAME.'}))),
      converterNote,
      el('section', {class: 'panel', 'aria-labelledby': 'ps1-src-title'},
         el('h2', {id: 'ps1-src-title', text: 'Images'}),
         src.row, el('div', {class: 'actions-row'}, list), status, out),
      outcome);
  on('config', renderConverter);
  on('config', () => showTitleUse?.());
}

// Whether the converter is handed the titles: its arguments name {title} (a doubled brace
// stands for a brace of its own).
function titlesUsed() {
  const args = state.config?.pops_args || '{bin} "{input}" "{output}"';
  return args.replace(/\{\{|\}\}/g, '').includes('{title}');
}

// The size a row shows: for a cue sheet, that of the disc it describes when its files are
// there, else what it is.
function sizeText(item) {
  if (!item.name.toLowerCase().endsWith('.cue')) return formatBytes(item.size);
  return typeof item.disc_size === 'number' ? formatBytes(item.disc_size) : 'cue sheet';
}

export function show() {}

function renderConverter() {
  converterNote.replaceChildren();
  if (state.pops) {
    converterNote.append(el('p', {class: 'callout callout-ok'}, 'Converter: ',
                            el('span', {class: 'path', text: state.config.pops_bin})));
  } else {
    converterNote.append(el('p', {class: 'callout callout-warn'},
        'No PS1 converter is set up. Set the path of your popstation-style converter in ',
        el('a', {href: '#settings', text: 'Settings'}), ' first.'));
  }
}

function convertForm(items, outcome) {
  const rows = items.map((item) => {
    const box = el('input', {type: 'checkbox', checked: true, 'aria-label': `Convert ${item.name}`});
    const titleInput = el('input', {type: 'text', value: stem(item.name), 'aria-label': `Title for ${item.name}`,
                                    class: 'title-input'});
    return {item, box, titleInput};
  });
  const table = el('table', {class: 'data plan ps1-images'},
      el('caption', {class: 'sr-only', text: 'PS1 images'}),
      el('thead', {}, el('tr', {}, el('th', {scope: 'col'}, el('span', {class: 'sr-only', text: 'Convert'})),
                         ['File', 'Size', 'Title on the PSP'].map((h) => el('th', {scope: 'col', text: h})))),
      el('tbody', {}, rows.map((r) => el('tr', {}, el('td', {class: 'tick'}, r.box),
          el('th', {class: 'name', scope: 'row', text: r.item.name}),
          el('td', {class: 'num', text: sizeText(r.item)}),
          el('td', {}, r.titleInput)))));
  const titleNote = el('p', {class: 'callout callout-warn title-note'},
      'These titles are not used: the converter’s arguments in ',
      el('a', {href: '#settings', text: 'Settings'}),
      ' have no {title}, so the converter names the games itself.');
  showTitleUse = () => {
    const used = titlesUsed();
    titleNote.hidden = used;
    table.classList.toggle('titles-unused', !used);
  };
  showTitleUse();
  const go = el('button', {type: 'button', class: 'primary', text: 'Convert to card'});
  const status = statusLine();
  go.addEventListener('click', () => busy(go, status, async () => {
    const card = requireCard();
    const picked = rows.filter((r) => r.box.checked);
    if (!picked.length) throw new Error('Tick at least one image.');
    if (!(await confirmWrite(card))) return;
    const titles = {};
    for (const r of picked) {
      const t = r.titleInput.value.trim();
      if (t) titles[r.item.path] = t;
    }
    outcome.replaceChildren();
    const {finished} = await launch(status, {
      title: `Convert ${plural(picked.length, 'PS1 game')}`, card: card.path,
      start: () => api.post('/api/ps1/convert', {card: card.path, paths: picked.map((r) => r.item.path), titles}),
      doneText: (job) => `Converted ${plural(job.result?.converted?.length ?? 0, 'game')} of ${picked.length} onto ${cardLabel(card)}.`,
    });
    const job = await finished;
    if (job) showOutcome(outcome, job);
  }));
  return [titleNote, el('div', {class: 'table-wrap'}, table), el('div', {class: 'actions-row'}, go), status];
}

// One line per game from the job's log: "✓ name → ID/EBOOT.PBP" or "✗ name — reason".
function showOutcome(outcome, job) {
  const lines = job.log.filter((l) => l.startsWith('✓ ') || l.startsWith('✗ '));
  if (!lines.length && job.status !== 'error') {
    outcome.replaceChildren(emptyState('Nothing was converted'));
    return;
  }
  outcome.replaceChildren(el('section', {class: 'panel', 'aria-labelledby': 'ps1-out-title'},
      el('h2', {id: 'ps1-out-title', text: 'Outcome'}),
      el('ul', {class: 'result-list outcome'}, lines.map((l) => {
        const ok = l.startsWith('✓');
        return el('li', {class: ok ? 'ok' : 'bad'},
                  el('span', {class: 'mark', 'aria-label': ok ? 'Converted' : 'Failed', text: ok ? '✓' : '✗'}),
                  el('span', {text: l.slice(2)}));
      })),
      job.status === 'error' ? el('p', {class: 'callout callout-error', text: job.error}) : null));
}
