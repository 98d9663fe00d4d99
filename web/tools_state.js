// What the tools this computer offers can do: maxcso for compression and the PS1 converter,
// as rows for Settings and the first-run guide.
import {state} from './state.js';
import {el} from './ui.js';

// How to install maxcso on this computer.
function installHint() {
  const how = INSTALL_MAXCSO[state.host?.os];
  return how ? ['Install it with ', el('code', {text: how}), ', then reload this page.']
             : ['Install it so that it is on the PATH, then reload this page.'];
}
const INSTALL_MAXCSO = {macos: 'brew install maxcso', linux: 'npm install -g maxcso'};

// `popsProblem`: why the converter that is set cannot be used, if it cannot.
export function toolRows(popsProblem = null) {
  const popsOk = state.pops && !popsProblem;
  return [
    el('div', {class: 'tool-row'},
       el('span', {class: 'dot ' + (state.maxcso ? 'dot-ok' : 'dot-warn'), 'aria-hidden': 'true'}),
       el('div', {},
          el('strong', {text: 'maxcso'}), ' ',
          el('span', {text: state.maxcso ? 'installed — ISO images can be compressed to CSO.' : 'not found on the PATH.'}),
          state.maxcso ? null : el('p', {class: 'hint'}, ...installHint()))),
    el('div', {class: 'tool-row'},
       el('span', {class: 'dot ' + (popsOk ? 'dot-ok' : 'dot-warn'), 'aria-hidden': 'true'}),
       el('div', {},
          el('strong', {text: 'PS1 converter'}), ' ',
          el('span', {text: popsOk ? 'set up.'
                              : popsProblem ? `set, but it cannot be used: ${popsProblem}`
                                            : 'not set up: PS1 conversion needs one (below).'}))),
  ];
}
