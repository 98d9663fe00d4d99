// Settings: folders, copy options, the compressor, the PS1 converter, and the state of the
// outside tools.
import {folderProblem, insistButton, programProblem, showPathProblems, storeProblem} from '../paths.js';
import {pathField} from '../pickers.js';
import {loadConfig, loadLibrary, on, saveConfig, state} from '../state.js';
import {busy, checkbox, choice, el, field, setStatus, statusLine} from '../ui.js';
import {openGuide} from '../guide.js';
import {toolRows} from '../tools_state.js';
import {datPanel} from '../dat_panel.js';

export const title = 'Settings';

const DEFAULT_ARGS = '{bin} "{input}" "{output}"';
let inputs;
let toolsNode;
// Edits not yet saved: settings saved elsewhere (the chosen card) must not wipe them.
let dirty = false;

export function init(root) {
  inputs = {
    library_dir: pathField('Library folder', {prompt: 'Choose your game library folder',
                                              hint: 'The folder that holds your .iso, .cso and .zso game images.'}),
    cfw_dir: pathField('CFW master folder', {prompt: 'Choose the CFW master folder',
                                             hint: 'Laid out like a card’s root (PSP, SEPLUGINS, …); copied onto cards as it is.'}),
    saves_dir: pathField('Save backups folder', {prompt: 'Choose where save backups are kept',
                                                 hint: 'Where the Saves screen keeps backups of game saves. Empty means ' +
                                                       '“Saves” beside the settings folder. Created on the first backup.'}),
    verify_after_copy: checkbox('Verify each copy', true, 'Compares SHA-256 of the copy with the original'),
    compress_to_cso: checkbox('Compress ISO images', false, 'Saves space on the card'),
    skip_existing: checkbox('Skip games already on the card', true),
    compressor: choice('Compressor', [['built-in', 'Built in (nothing to install)'],
                                      ['maxcso', 'maxcso (an outside tool on the PATH)']]),
    compress_profile: choice('Made for', [['console', 'A console: CSO v1, 2048-byte blocks (every firmware reads it)'],
                                          ['emulator', 'An emulator: larger blocks, a little smaller']]),
    compress_format: choice('Format', [['cso', 'CSO (deflate)'],
                                       ['zso', 'ZSO (LZ4: faster to read, a little larger)']]),
    pops_bin: pathField('PS1 converter', {kind: 'file', prompt: 'Choose your popstation converter',
                                          hint: 'A popstation-style command-line program.'}),
    pops_args: field('Converter arguments', {spellcheck: 'false', placeholder: DEFAULT_ARGS},
                     'Placeholders: {bin} {input} {output} {gameid} {title}. Empty means the default.'),
  };
  toolsNode = el('div', {class: 'tools-state'});
  const save = el('button', {type: 'submit', class: 'primary', text: 'Save settings'});
  const status = statusLine();
  const guide = el('button', {type: 'button', class: 'link', text: 'Open the first-run guide'});
  guide.addEventListener('click', () => openGuide());
  const form = el('form', {class: 'settings-form', 'aria-label': 'Settings'},
      el('section', {class: 'panel', 'aria-labelledby': 'set-folders'},
         el('h2', {id: 'set-folders', text: 'Folders'}), inputs.library_dir.row, inputs.cfw_dir.row,
         inputs.saves_dir.row),
      el('section', {class: 'panel', 'aria-labelledby': 'set-copy'},
         el('h2', {id: 'set-copy', text: 'Copying games'}),
         el('p', {class: 'hint', text: 'Defaults for sending games to a card; each transfer can change them.'}),
         inputs.verify_after_copy.row, inputs.compress_to_cso.row, inputs.skip_existing.row),
      el('section', {class: 'panel', 'aria-labelledby': 'set-compress'},
         el('h2', {id: 'set-compress', text: 'Compression'}),
         el('p', {class: 'hint', text: 'How ISO images are compressed on their way to a card. ' +
                                       'maxcso uses its own settings.'}),
         inputs.compressor.row, inputs.compress_profile.row, inputs.compress_format.row),
      el('section', {class: 'panel', 'aria-labelledby': 'set-tools'},
         el('h2', {id: 'set-tools', text: 'Tools'}), toolsNode, inputs.pops_bin.row, inputs.pops_args.row),
      el('div', {class: 'actions-row sticky-actions'}, save, guide), status);
  inputs.compressor.input.addEventListener('change', syncCompression);
  form.addEventListener('input', () => {
    dirty = true;
    // "Not saved yet" was about the values before this edit.
    if (status.classList.contains('status-warn')) setStatus(status, 'info', '');
  });
  const store = (insist) => busy(save, status, async () => {
    const vals = values();
    const problems = await showPathProblems(pathChecks(vals));
    // A problem with a path saved before was accepted then; only a new one stops the save.
    if (!insist && problems.some((p) => p.changed)) {
      setStatus(status, 'warn', 'Not saved yet: check the paths marked above.',
                insistButton('Save anyway', () => store(true)));
      return;
    }
    await saveConfig(vals);
    dirty = false;
    await loadConfig();
    setStatus(status, 'ok', 'Settings saved.');
    loadLibrary();
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    store(false);
  });
  root.append(el('header', {class: 'screen-head'},
                 el('div', {}, el('h1', {text: 'Settings'}),
                    el('p', {class: 'lede', text: 'Saved in ~/.tessarine/config.json.'}))),
              form, datPanel());
  on('config', fill);
}

// The path settings, each with its check and whether it changed since it was saved.
function pathChecks(vals) {
  const saved = state.config || {};
  return [['library_dir', folderProblem], ['cfw_dir', folderProblem], ['saves_dir', storeProblem],
          ['pops_bin', programProblem]]
      .map(([key, check]) => ({field: inputs[key], value: vals[key], check,
                               changed: vals[key] !== saved[key]}));
}

function values() {
  return {
    library_dir: inputs.library_dir.input.value.trim(),
    cfw_dir: inputs.cfw_dir.input.value.trim(),
    saves_dir: inputs.saves_dir.input.value.trim(),
    verify_after_copy: inputs.verify_after_copy.input.checked,
    compress_to_cso: inputs.compress_to_cso.input.checked,
    skip_existing: inputs.skip_existing.input.checked,
    compressor: inputs.compressor.input.value,
    compress_profile: inputs.compress_profile.input.value,
    compress_format: inputs.compress_format.input.value,
    pops_bin: inputs.pops_bin.input.value.trim(),
    pops_args: inputs.pops_args.input.value.trim() || DEFAULT_ARGS,
  };
}

// The profile and format are the built-in compressor's; ZSO needs a build with LZ4.
function syncCompression() {
  const builtIn = inputs.compressor.input.value !== 'maxcso';
  inputs.compress_profile.input.disabled = !builtIn;
  inputs.compress_format.input.disabled = !builtIn;
  const zso = inputs.compress_format.input.querySelector('option[value="zso"]');
  zso.disabled = !state.compress.zso;
  zso.textContent = state.compress.zso ? 'ZSO (LZ4: faster to read, a little larger)'
                                       : 'ZSO (this build has no LZ4)';
}

function fill(cfg) {
  if (!cfg) return;
  toolsNode.replaceChildren(...toolRows());
  // A converter saved in spite of its problem is named but not usable: say so.
  if (state.pops && typeof cfg.pops_bin === 'string' && cfg.pops_bin) {
    programProblem(cfg.pops_bin).then((problem) => {
      if (problem && state.config === cfg) toolsNode.replaceChildren(...toolRows(problem));
    }, () => {});
  }
  if (dirty) return;
  const text = (v) => (typeof v === 'string' ? v : '');
  inputs.library_dir.input.value = text(cfg.library_dir);
  inputs.cfw_dir.input.value = text(cfg.cfw_dir);
  inputs.saves_dir.input.value = text(cfg.saves_dir);
  inputs.verify_after_copy.input.checked = !!cfg.verify_after_copy;
  inputs.compress_to_cso.input.checked = !!cfg.compress_to_cso;
  inputs.skip_existing.input.checked = !!cfg.skip_existing;
  inputs.compressor.input.value = cfg.compressor === 'maxcso' ? 'maxcso' : 'built-in';
  inputs.compress_profile.input.value = cfg.compress_profile === 'emulator' ? 'emulator' : 'console';
  inputs.compress_format.input.value = cfg.compress_format === 'zso' ? 'zso' : 'cso';
  syncCompression();
  inputs.pops_bin.input.value = text(cfg.pops_bin);
  inputs.pops_args.input.value = text(cfg.pops_args);
}

export function show() {
  return loadConfig().catch(() => {});
}
