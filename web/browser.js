// The folder browser: a dialog that walks the computer's folders through GET /api/browse, for
// hosts without a native chooser. Keyboard: arrows move in the list, Enter or → opens a folder
// (or chooses a file), Backspace or ← goes up, Esc cancels. Resolves with the chosen path, or
// null when the user cancels.
import {openModal} from './a11y.js';
import {api} from './http.js';
import {el, formatBytes, nextId, setStatus, statusLine} from './ui.js';

export function browseFor({kind = 'folder', title, start = ''}) {
  return new Promise((resolve) => {
    const titleId = nextId('browse');
    const dialog = el('dialog', {class: 'modal browser', 'aria-labelledby': titleId});
    const where = el('p', {class: 'browser-where', 'aria-live': 'polite'});
    const goInput = el('input', {type: 'text', spellcheck: 'false', autocomplete: 'off',
                                 'aria-label': 'Go to folder', placeholder: '/path/to/folder'});
    const goBtn = el('button', {type: 'button', text: 'Go'});
    const up = el('button', {type: 'button', class: 'browser-up', text: '↑ Up',
                             'aria-label': 'Up to the folder above'});
    const places = el('ul', {class: 'browser-places', 'aria-label': 'Places'});
    const listId = nextId('entries');
    const list = el('ul', {class: 'browser-list', id: listId, role: 'listbox', tabindex: '0',
                           'aria-label': kind === 'file' ? 'Folders and files' : 'Folders'});
    const status = statusLine();
    const choose = el('button', {type: 'button', class: 'primary'});
    const cancel = el('button', {type: 'button', text: 'Cancel'});
    dialog.append(
        el('h2', {id: titleId, text: title || (kind === 'file' ? 'Choose a file' : 'Choose a folder')}),
        where,
        el('div', {class: 'browser-bar'}, up, el('div', {class: 'path-input'}, goInput, goBtn)),
        el('div', {class: 'browser-body'},
           el('nav', {class: 'browser-side', 'aria-label': 'Places'}, places), list),
        status,
        el('div', {class: 'actions'}, cancel, choose));

    let current = null;  // the answer of /api/browse being shown
    let options = [];    // [{entry, node}]
    let active = -1;

    let close = null;
    const finish = (value) => {
      close();
      resolve(value);
    };

    function selected() {
      return active >= 0 ? options[active].entry : null;
    }

    function updateChoose() {
      const entry = selected();
      if (kind === 'file') {
        choose.textContent = 'Choose file';
        choose.disabled = !(entry && !entry.dir);
      } else {
        const target = entry?.dir ? entry : current && {name: current.path, path: current.path};
        choose.textContent = entry?.dir ? `Choose “${entry.name}”` : 'Choose this folder';
        choose.disabled = !target;
      }
    }

    function focusOption(i, {scroll = true} = {}) {
      if (!options.length) return;
      active = Math.max(0, Math.min(options.length - 1, i));
      options.forEach(({node}, n) => {
        node.setAttribute('aria-selected', String(n === active));
        node.classList.toggle('active', n === active);
      });
      list.setAttribute('aria-activedescendant', options[active].node.id);
      if (scroll) options[active].node.scrollIntoView({block: 'nearest'});
      updateChoose();
    }

    function activate(entry) {
      if (entry.dir) open(entry.path);
      else if (kind === 'file') finish(entry.path);
    }

    // Only the folder asked for last is shown, however the answers arrive.
    let asked = 0;
    async function open(path, {focusList = true} = {}) {
      const mine = ++asked;
      setStatus(status, 'busy', 'Reading the folder…');
      let data;
      try {
        data = await api.get('/api/browse' + (path ? '?path=' + encodeURIComponent(path) : ''));
      } catch (err) {
        if (mine !== asked) return true;
        setStatus(status, 'error', err.message);
        return false;
      }
      if (mine !== asked) return true;
      setStatus(status, 'info', '');
      current = data;
      where.replaceChildren('In ', el('span', {class: 'path', text: data.path}));
      goInput.value = data.path;
      up.disabled = !data.parent;
      places.replaceChildren(...data.places.map((p) => {
        const btn = el('button', {type: 'button', class: 'place' + (p.path === data.path ? ' here' : ''),
                                  text: p.name, title: p.path});
        if (p.path === data.path) btn.setAttribute('aria-current', 'location');
        btn.addEventListener('click', () => open(p.path));
        return el('li', {}, btn);
      }));
      options = data.entries.map((entry) => {
        const usable = entry.dir || kind === 'file';
        const node = el('li', {role: 'option', id: nextId('entry'), class: entry.dir ? 'dir' : 'file',
                               'aria-selected': 'false', 'aria-disabled': String(!usable)},
                        el('span', {class: 'entry-icon', 'aria-hidden': 'true'}),
                        el('span', {class: 'entry-name', text: entry.name}),
                        el('span', {class: 'entry-size hint',
                                    text: entry.dir ? '' : (entry.size == null ? '' : formatBytes(entry.size))}));
        return {entry, node};
      });
      options.forEach(({entry, node}, i) => {
        node.addEventListener('click', () => focusOption(i, {scroll: false}));
        node.addEventListener('dblclick', () => activate(entry));
      });
      list.replaceChildren(...options.map((o) => o.node));
      if (!options.length) {
        list.append(el('li', {class: 'browser-empty hint', text: 'This folder is empty.'}));
      }
      active = -1;
      list.removeAttribute('aria-activedescendant');
      list.scrollTop = 0;
      updateChoose();
      if (focusList) list.focus();
      return true;
    }

    list.addEventListener('keydown', (e) => {
      const entry = selected();
      switch (e.key) {
        case 'ArrowDown': focusOption(active + 1); break;
        case 'ArrowUp': focusOption(active < 0 ? 0 : active - 1); break;
        case 'Home': focusOption(0); break;
        case 'End': focusOption(options.length - 1); break;
        case 'PageDown': focusOption(active + 10); break;
        case 'PageUp': focusOption(active - 10); break;
        case 'Enter':
        case 'ArrowRight':
          if (entry) activate(entry);
          else if (e.key === 'Enter' && kind === 'folder' && current) finish(current.path);
          break;
        case 'Backspace':
        case 'ArrowLeft':
          if (current?.parent) open(current.parent);
          break;
        default: {
          // Typing a letter jumps to the next name that starts with it.
          if (e.key.length !== 1 || e.ctrlKey || e.metaKey || e.altKey) return;
          const letter = e.key.toLowerCase();
          const n = options.length;
          for (let k = 1; k <= n; k++) {
            const i = (active + k) % n;
            if (options[i].entry.name.toLowerCase().startsWith(letter)) {
              focusOption(i);
              break;
            }
          }
        }
      }
      e.preventDefault();
    });
    list.addEventListener('focus', () => {
      if (active < 0 && options.length) focusOption(0);
    });
    up.addEventListener('click', () => current?.parent && open(current.parent));
    const go = () => goInput.value.trim() && open(goInput.value.trim());
    goBtn.addEventListener('click', go);
    goInput.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        go();
      }
    });
    choose.addEventListener('click', () => {
      const entry = selected();
      if (kind === 'file') {
        if (entry && !entry.dir) finish(entry.path);
      } else {
        finish(entry?.dir ? entry.path : current?.path ?? null);
      }
    });
    cancel.addEventListener('click', () => finish(null));

    close = openModal(dialog, {focus: list, dismiss: () => finish(null)});
    updateChoose();
    // Start where the field points, else at home; a start that is gone falls back to home.
    open(start).then((ok) => ok || open(''));
  });
}
