// The first-run guide: library folder, CFW folder, optional tools. Shown while the setting
// first_run_done is false; finishing (or skipping) sets it.
import {folderProblem, programProblem, showPathProblems} from './paths.js';
import {pathField} from './pickers.js';
import {loadConfig, loadLibrary, saveConfig, state} from './state.js';
import {openModal} from './a11y.js';
import {busy, el, setFieldStatus, setStatus, statusLine} from './ui.js';
import {toolRows} from './tools_state.js';

export function openGuide() {
  const cfg = state.config || {};
  const library = pathField('Library folder', {value: cfg.library_dir || '', prompt: 'Choose your game library folder',
                                               hint: 'Where your PSP game images (.iso, .cso, .zso) live.'});
  const cfw = pathField('CFW master folder', {value: cfg.cfw_dir || '', prompt: 'Choose the CFW master folder',
                                              hint: 'Optional. A folder laid out like a card’s root, copied onto cards.'});
  const pops = pathField('PS1 converter', {kind: 'file', value: cfg.pops_bin || '',
                                           prompt: 'Choose your popstation converter',
                                           hint: 'Optional. Only needed to put PS1 games on cards.'});
  const steps = [
    {title: 'Your game library', text: 'Tessarine lists the games of one folder and sends them to cards.',
     body: [library.row], path: {field: library, check: folderProblem}},
    {title: 'Custom firmware', text: 'Keep the custom firmware files in one folder that mirrors a card; ' +
                                     'Tessarine copies it onto each card you prepare.',
     body: [cfw.row], path: {field: cfw, check: folderProblem}},
    {title: 'Optional tools', text: 'Games are compressed with nothing to install; PS1 conversion needs an outside ' +
                                    'program. You can set it up later in Settings.',
     body: [el('div', {class: 'tools-state'}, ...toolRows()), pops.row],
     path: {field: pops, check: programProblem}},
  ];
  // The step's path as it was when its problem was shown: going on with it unchanged is the
  // user's choice (the disk may be unplugged now).
  let accepted = null;
  let at = 0;
  const dialog = el('dialog', {class: 'modal guide', 'aria-labelledby': 'guide-title'});
  const stepNo = el('p', {class: 'step-no'});
  const heading = el('h2', {id: 'guide-title'});
  const text = el('p', {class: 'lede'});
  const body = el('div', {class: 'guide-body'});
  const dots = el('ol', {class: 'step-dots', 'aria-hidden': 'true'}, steps.map(() => el('li')));
  const status = statusLine();
  const back = el('button', {type: 'button', text: 'Back'});
  const next = el('button', {type: 'button', class: 'primary'});
  const skip = el('button', {type: 'button', class: 'link', text: 'Skip setup'});

  const render = () => {
    const s = steps[at];
    stepNo.textContent = `Step ${at + 1} of ${steps.length}`;
    heading.textContent = s.title;
    text.textContent = s.text;
    body.replaceChildren(...s.body);
    [...dots.children].forEach((d, i) => d.classList.toggle('on', i <= at));
    back.hidden = at === 0;
    accepted = null;
    next.textContent = at === steps.length - 1 ? 'Finish' : 'Next';
    setStatus(status, 'info', '');
    body.querySelector('input')?.focus();
  };
  const finish = (changes) => busy([next, skip], status, async () => {
    await saveConfig({...changes, first_run_done: true});
    await loadConfig();
    close();
    loadLibrary();
  });
  back.addEventListener('click', () => {
    at--;
    render();
  });
  next.addEventListener('click', () => busy([next, skip], status, async () => {
    if (at === 0 && !library.input.value.trim()) {
      setFieldStatus(library.input, status, 'error',
                     'Choose your library folder, or skip the setup for now.');
      library.input.focus();
      return;
    }
    const {field, check} = steps[at].path;
    const value = field.input.value.trim();
    if (value !== accepted && (await showPathProblems([{field, value, check}])).length) {
      accepted = value;
      next.textContent = 'Use it anyway';
      setStatus(status, 'warn', 'Check the path above, or go on with it as it is.');
      return;
    }
    if (at < steps.length - 1) {
      at++;
      render();
      return;
    }
    await finish({library_dir: library.input.value.trim(), cfw_dir: cfw.input.value.trim(),
                  pops_bin: pops.input.value.trim()});
  }));
  // A changed path is checked afresh.
  body.addEventListener('input', () => {
    if (accepted === null) return;
    accepted = null;
    next.textContent = at === steps.length - 1 ? 'Finish' : 'Next';
    setStatus(status, 'info', '');
  });
  skip.addEventListener('click', () => finish({}));
  dialog.append(el('div', {class: 'guide-brand'}, el('span', {class: 'logo', 'aria-hidden': 'true'}),
                   el('span', {text: 'Welcome to Tessarine'})),
                dots, stepNo, heading, text, body, status,
                el('div', {class: 'actions'}, skip, el('span', {class: 'spacer'}), back, next));
  // Escape closes the guide for now, as "Skip setup" would but without marking it done: it
  // opens again at the next start until it is finished or skipped.
  const close = openModal(dialog, {dismiss: () => close()});
  render();
}
