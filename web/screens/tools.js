// Card tools: the PSP folder layout, the CFW master folder, and golden card images.
import {announce, keepFocus, openModal} from '../a11y.js';
import {api} from '../http.js';
import {launch} from '../jobs.js';
import {cardFromPath, cardLabel, confirmWrite, on, requireCard, state} from '../state.js';
import {ask, busy, el, emptyState, field, formatBytes, formatDate, nextId, plural, setStatus,
        statusLine} from '../ui.js';

export const title = 'Card tools';

let imagesBody;
let imagesHeading;
let imagesStatus;
let imageLines;
let savedImages = [];
let cfwNote;
let cardNote;

export function init(root) {
  cardNote = el('p', {class: 'lede'});

  // --- layout ---
  const prep = el('button', {type: 'button', class: 'primary', text: 'Prepare folders'});
  const prepStatus = statusLine();
  const prepResult = el('div', {class: 'prep-result'});
  prep.addEventListener('click', () => busy(prep, prepStatus, async () => {
    const card = requireCard();
    if (!(await confirmWrite(card))) return;
    prepResult.replaceChildren();
    const {result} = await api.post('/api/prep', {card: card.path});
    setStatus(prepStatus, 'ok', result.created.length
        ? `Created ${plural(result.created.length, 'folder')} on ${cardLabel(card)}.`
        : `${cardLabel(card)} already had the whole layout.`);
    prepResult.append(folderList('Created', result.created), folderList('Already there', result.existed));
  }));

  // --- CFW ---
  cfwNote = el('p', {class: 'hint'});
  const prov = el('button', {type: 'button', class: 'primary', text: 'Copy CFW to card'});
  const provStatus = statusLine();
  prov.addEventListener('click', () => busy(prov, provStatus, async () => {
    const card = requireCard();
    if (!(await confirmWrite(card))) return;
    await launch(provStatus, {
      title: 'Copy CFW', card: card.path,
      start: () => api.post('/api/provision', {card: card.path}),
    });
  }));

  // --- golden images ---
  const name = field('Image name', {maxlength: 120, placeholder: 'For example: PSP 3000 base'});
  // Under the row rather than in the field, so that the button stays level with the input.
  const nameHint = el('p', {class: 'hint', id: name.input.id + '-hint', 'aria-live': 'polite'});
  // Its live region says where a capture would go as the name is typed; a missing name is
  // said at once.
  name.input.setAttribute('aria-describedby', nameHint.id);
  name.input.required = true;
  const sayWhereTo = () => {
    name.input.removeAttribute('aria-invalid');
    nameHint.classList.remove('field-error');
    const same = existingImage(name.input.value);
    const adds = 'files at the same paths are replaced, the others stay in it.';
    if (same?.exact) nameHint.textContent = `Adds to the existing image “${same.image.name}”: ${adds}`;
    else if (same) {
      nameHint.textContent = `May add to the existing image “${same.image.name}”: names that differ only ` +
                             `in letter case share one image on most Mac disks, and then ${adds}`;
    } else nameHint.textContent = name.input.value.trim() ? 'Makes a new image.' : 'Name the image to capture.';
  };
  name.input.addEventListener('input', sayWhereTo);
  const capture = el('button', {type: 'button', class: 'primary', text: 'Capture card'});
  const captureStatus = statusLine();
  capture.addEventListener('click', () => busy(capture, captureStatus, async () => {
    const imageName = name.input.value.trim();
    if (!imageName) {
      name.input.setAttribute('aria-invalid', 'true');
      nameHint.classList.add('field-error');
      nameHint.textContent = 'Give the image a name first.';
      announce(nameHint.textContent, {assertive: true});
      name.input.focus();
      return;
    }
    const card = requireCard();
    const {finished} = await launch(captureStatus, {
      title: `Capture “${imageName}”`, card: card.path,
      start: () => api.post('/api/clone/capture', {card: card.path, name: imageName}),
    });
    finished.then(() => refreshImages().then(sayWhereTo));
  }));
  sayWhereTo();
  imagesStatus = statusLine();
  imageLines = el('div', {class: 'image-lines'});
  imagesBody = el('tbody');
  imagesHeading = el('h3', {text: 'Saved images', tabindex: '-1'});
  const table = el('table', {class: 'data images'},
      el('caption', {class: 'sr-only', text: 'Saved golden images'}),
      el('thead', {}, el('tr', {}, ['Name', 'Size', 'Captured', 'Actions'].map(
          (h) => el('th', {scope: 'col', text: h})))),
      imagesBody);

  root.append(
      el('header', {class: 'screen-head'}, el('div', {}, el('h1', {text: 'Card tools'}), cardNote)),
      el('div', {class: 'two-col'},
         el('section', {class: 'panel', 'aria-labelledby': 'prep-title'},
            el('h2', {id: 'prep-title', text: 'PSP folder layout'}),
            el('p', {class: 'hint', text: 'Creates ISO, SEPLUGINS and the PSP folders the console ' +
                                          'expects. Folders already there are left as they are.'}),
            el('div', {class: 'actions-row'}, prep), prepStatus, prepResult),
         el('section', {class: 'panel', 'aria-labelledby': 'cfw-title'},
            el('h2', {id: 'cfw-title', text: 'Custom firmware'}),
            cfwNote,
            el('div', {class: 'actions-row'}, prov), provStatus)),
      el('section', {class: 'panel', 'aria-labelledby': 'images-title'},
         el('h2', {id: 'images-title', text: 'Golden images'}),
         el('p', {class: 'hint', text: 'Capture a fully prepared card once, then write it onto ' +
                                       'as many cards as you like.'}),
         el('div', {class: 'inline-form'}, name.row, capture), nameHint,
         el('p', {class: 'hint', text: 'Images are kept in ~/.tessarine/card-images. Capturing ' +
                                       'again under the same name adds to that image.'}),
         captureStatus,
         imagesHeading, imagesStatus, el('div', {class: 'table-wrap'}, table),
         imageLines));

  on('config', renderCfw);
  on('card', renderCard);
  renderCard(state.card);
}

function renderCard(card) {
  cardNote.textContent = card ? `Working on ${cardLabel(card)} (${card.path}).`
                              : 'Choose a card under Cards first.';
}

function renderCfw(cfg) {
  cfwNote.replaceChildren();
  if (cfg?.cfw_dir) {
    cfwNote.append('Merges the CFW master folder ', el('span', {class: 'path', text: cfg.cfw_dir}),
                   ' onto the card root. Files of the same name are replaced; nothing else is removed.');
  } else {
    cfwNote.append('No CFW master folder is set. ', el('a', {href: '#settings', text: 'Set one in Settings'}), '.');
  }
}

function folderList(label, items) {
  return el('div', {class: 'folder-list'},
            el('h3', {text: `${label} (${items.length})`}),
            items.length ? el('ul', {class: 'chips'}, items.map((f) => el('li', {class: 'chip', text: f})))
                         : el('p', {class: 'hint', text: 'None'}));
}

export function show() {
  return refreshImages();
}

// The image that a capture under `name` would add to: the one whose folder name the server
// would make from it (ASCII letters, digits, "_" and "-" kept, spaces made "-"), as
// {image, exact}; exact is false when the folder names differ in letter case only, which
// a case-insensitive disk takes as one folder.
function existingImage(name) {
  if (!name.trim()) return null;
  const slug = name.replace(/[^A-Za-z0-9 _-]/g, '').replace(/^ +| +$/g, '').replace(/ /g, '-') || 'image';
  const exact = savedImages.find((img) => img.slug === slug);
  if (exact) return {image: exact, exact: true};
  const folded = savedImages.find((img) => String(img.slug).toLowerCase() === slug.toLowerCase());
  return folded ? {image: folded, exact: false} : null;
}

// A status line under the images table for one action on one image, newest last. Lines of
// earlier actions on the same image and card go.
function imageLine(key) {
  for (const old of imageLines.querySelectorAll('[data-key]')) {
    if (old.dataset.key === key) old.remove();
  }
  const line = statusLine();
  line.dataset.key = key;
  imageLines.append(line);
  return line;
}

async function refreshImages() {
  try {
    const {images} = await api.get('/api/clone/list');
    savedImages = images || [];
    renderImages(savedImages);
    setStatus(imagesStatus, 'info', '');
  } catch (err) {
    setStatus(imagesStatus, 'error', err.message);
  }
}

// The table is drawn again after every change; the focus stays on the same button, or goes to
// the table's heading when its image is gone.
function renderImages(images) {
  keepFocus(imagesBody, () => drawImages(images), imagesHeading);
}

function drawImages(images) {
  imagesBody.replaceChildren();
  if (!images.length) {
    imagesBody.append(el('tr', {}, el('td', {colspan: 4},
        emptyState('No golden images yet', 'Prepare a card completely, then capture it above.'))));
    return;
  }
  for (const img of images) {
    // Out of its row, the button is told apart by the image it belongs to.
    const nameId = nextId('image');
    const write = el('button', {type: 'button', class: 'small', text: 'Write to cards…',
                                'aria-describedby': nameId, dataset: {focusKey: 'write ' + img.slug}});
    const del = el('button', {type: 'button', class: 'small danger-quiet', text: 'Delete',
                              'aria-label': `Delete image ${img.name}`,
                              dataset: {focusKey: 'delete ' + img.slug}});
    write.addEventListener('click', () => busy(write, null, () => writeImage(img).catch((err) =>
        setStatus(imageLine(`write ${img.slug}`), 'error', `“${img.name}”: ${err.message}`))));
    del.addEventListener('click', () => busy(del, null, async () => {
      const sure = await ask({title: `Delete “${img.name}”?`, danger: true, confirm: 'Delete image',
                              lines: [`Its ${plural(img.files ?? 0, 'file')} (${formatBytes(img.bytes)}) ` +
                                      'are removed from this computer. Cards written from it keep their files.']});
      if (!sure) return;
      const line = imageLine(`delete ${img.slug}`);
      const res = await api.post('/api/clone/delete', {slug: img.slug}).catch((err) => ({error: err}));
      if (res.error) setStatus(line, 'error', `“${img.name}” was not deleted: ${res.error.message}`);
      else if (!res.ok) setStatus(line, 'error', `The image “${img.name}” was not found; it may be gone already.`);
      else setStatus(line, 'ok', `Deleted the image “${img.name}”.`);
      await refreshImages();
    }));
    imagesBody.append(el('tr', {},
        el('th', {scope: 'row'}, el('div', {class: 'image-name', id: nameId, text: img.name}),
           el('div', {class: 'hint path', text: img.source ? `from ${img.source}` : ''})),
        el('td', {class: 'nowrap'}, formatBytes(img.bytes),
           el('div', {class: 'hint', text: plural(img.files ?? 0, 'file')})),
        el('td', {class: 'nowrap', text: formatDate(img.created)}),
        el('td', {class: 'row-actions'}, write, del)));
  }
}

// Picks the target cards (the chosen card and any mounted volume) and starts one job per card.
async function writeImage(img) {
  const targets = new Map();
  if (state.card) targets.set(state.card.path, state.card);
  for (const v of state.volumes) targets.set(v.path, v);
  const picked = await pickCards(img, [...targets.values()]);
  for (const card of picked) {
    if (!(await confirmWrite(card, [], img.bytes))) continue;
    // One line per card, since the writes run side by side.
    launch(imageLine(`write ${img.slug} ${card.path}`), {
      title: `Write “${img.name}”`, card: card.path,
      start: () => api.post('/api/clone/apply', {card: card.path, slug: img.slug}),
      doneText: (job) => `“${img.name}” written to ${cardLabel(cardFromPath(card.path))}: ` +
                         `${plural(job.result?.files ?? 0, 'file')}.`,
    });
  }
}

function pickCards(img, cards) {
  return new Promise((resolve) => {
    const titleId = nextId('dlg');
    const dialog = el('dialog', {class: 'modal', 'aria-labelledby': titleId});
    const list = el('ul', {class: 'pick-list'});
    const boxes = [];
    const addRow = (card, checked) => {
      const id = nextId('t');
      const box = el('input', {type: 'checkbox', id, checked});
      const free = typeof card.free === 'number' ? ` · ${formatBytes(card.free)} free` : '';
      boxes.push({card, box});
      list.append(el('li', {class: 'check'}, box,
          el('label', {for: id}, el('span', {text: cardLabel(card)}),
             el('span', {class: 'hint', text: card.path + free}))));
    };
    // Nothing is ticked for the user: writing replaces files on every card ticked.
    for (const card of cards) addRow(card, false);
    // Cards mounted elsewhere than /Volumes can be added by their folder.
    const extraId = nextId('x');
    const extra = el('input', {type: 'text', id: extraId, placeholder: '/path/to/another/card',
                               spellcheck: 'false'});
    const add = el('button', {type: 'button', text: 'Add'});
    const addExtra = () => {
      const path = extra.value.trim();
      if (!path) return;
      if (!boxes.some((b) => b.card.path === cardFromPath(path).path)) addRow(cardFromPath(path), true);
      ok.disabled = !boxes.some((b) => b.box.checked);
      extra.value = '';
      extra.focus();
    };
    add.addEventListener('click', addExtra);
    extra.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        addExtra();
      }
    });
    const ok = el('button', {type: 'button', class: 'primary', text: 'Write image', disabled: true});
    list.addEventListener('change', () => {
      ok.disabled = !boxes.some((b) => b.box.checked);
    });
    const no = el('button', {type: 'button', text: 'Cancel'});
    dialog.append(el('h2', {id: titleId, text: `Write “${img.name}” to…`}),
                  el('p', {class: 'hint', text: `${formatBytes(img.bytes)} each. Files of the same path ` +
                                                'on a card are replaced; nothing is deleted. The cards’ ' +
                                                'saves (PSP/SAVEDATA) are not touched.'}),
                  list,
                  el('div', {class: 'field'}, el('label', {for: extraId, text: 'Another card folder'}),
                     el('div', {class: 'path-input'}, extra, add)),
                  el('div', {class: 'actions'}, no, ok));
    const finish = (value) => {
      close();
      resolve(value);
    };
    ok.addEventListener('click', () => finish(boxes.filter((b) => b.box.checked).map((b) => b.card)));
    no.addEventListener('click', () => finish([]));
    const close = openModal(dialog, {focus: boxes[0]?.box || extra, dismiss: () => finish([])});
  });
}
