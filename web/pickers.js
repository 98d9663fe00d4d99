// Path fields with a "Browse…" button: the computer's own folder or file chooser where the
// host has one, else the in-browser folder browser.
import {browseFor} from './browser.js';
import {api} from './http.js';
import {hostInfo} from './state.js';
import {el, nextId, setFieldStatus, setStatus, statusLine} from './ui.js';

export function pathField(label, {kind = 'folder', prompt, value = '', hint, placeholder} = {}) {
  const id = nextId('p');
  const input = el('input', {type: 'text', id, value: value ?? '', spellcheck: 'false',
                             autocomplete: 'off', placeholder: placeholder || '/path/to/' + kind});
  const status = statusLine();
  const browse = el('button', {type: 'button', class: 'browse', text: 'Browse…',
                               'aria-label': `Browse for ${label.toLowerCase()}`});
  browse.addEventListener('click', async () => {
    browse.disabled = true;
    try {
      const host = await hostInfo();
      let path;
      if (host?.native_choosers) {
        setStatus(status, 'busy', `Waiting for the ${kind} chooser…`);
        const route = kind === 'file' ? '/api/choose-file' : '/api/choose-folder';
        path = (await api.post(route, {prompt: prompt || label})).path;
      } else {
        setStatus(status, 'info', '');
        path = await browseFor({kind, title: prompt || label, start: input.value.trim()});
      }
      if (path) {
        input.value = path;
        input.dispatchEvent(new Event('input', {bubbles: true}));
        input.dispatchEvent(new Event('change', {bubbles: true}));
        setStatus(status, 'info', '');
      } else {
        setStatus(status, 'info', `No ${kind} chosen. You can also type the path.`);
      }
    } catch (err) {
      setFieldStatus(input, status, 'error', err.message);
    } finally {
      browse.disabled = false;
      browse.focus();
    }
  });
  // What the status says is about the path that was there: a new one makes it stale.
  input.addEventListener('input', () => setStatus(status, 'info', ''));
  const hintNode = hint ? el('p', {class: 'hint', id: id + '-hint', text: hint}) : null;
  if (hintNode) input.setAttribute('aria-describedby', hintNode.id);
  const row = el('div', {class: 'field'}, el('label', {for: id, text: label}),
                 el('div', {class: 'path-input'}, input, browse), hintNode, status);
  return {row, input, status};
}
