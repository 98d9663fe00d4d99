// What the tools this computer offers can do: the compressor (built in, or maxcso when the
// user prefers it) and the PS1 converter, as rows for Settings and the first-run guide.
import {state} from './state.js';
import {el} from './ui.js';

// How to install maxcso on this computer.
function installHint() {
  const how = INSTALL_MAXCSO[state.host?.os];
  return how ? ['Install it with ', el('code', {text: how}), ', then reload this page.']
             : ['Install it so that it is on the PATH, then reload this page.'];
}
const INSTALL_MAXCSO = {macos: 'brew install maxcso', linux: 'npm install -g maxcso'};

// The compressor that the settings choose: the built-in one needs nothing; maxcso, when the
// user prefers it, must be on the PATH.
function compressorRow() {
  if (state.config?.compressor !== 'maxcso') {
    return el('div', {class: 'tool-row'},
       el('span', {class: 'dot dot-ok', 'aria-hidden': 'true'}),
       el('div', {},
          el('strong', {text: 'Compressor'}), ' ',
          el('span', {text: 'built in — ISO images can be compressed with nothing to install.'})));
  }
  return el('div', {class: 'tool-row'},
     el('span', {class: 'dot ' + (state.maxcso ? 'dot-ok' : 'dot-warn'), 'aria-hidden': 'true'}),
     el('div', {},
        el('strong', {text: 'maxcso'}), ' ',
        el('span', {text: state.maxcso ? 'installed — ISO images can be compressed to CSO.'
                                       : 'chosen as the compressor, but not found on the PATH.'}),
        state.maxcso ? null : el('p', {class: 'hint'}, ...installHint(),
                                 ' Or choose the built-in compressor under Compression.')));
}

// `popsProblem`: why the converter that is set cannot be used, if it cannot.
export function toolRows(popsProblem = null) {
  const popsOk = state.pops && !popsProblem;
  return [
    compressorRow(),
    el('div', {class: 'tool-row'},
       el('span', {class: 'dot ' + (popsOk ? 'dot-ok' : 'dot-warn'), 'aria-hidden': 'true'}),
       el('div', {},
          el('strong', {text: 'PS1 converter'}), ' ',
          el('span', {text: popsOk ? 'set up.'
                              : popsProblem ? `set, but it cannot be used: ${popsProblem}`
                                            : 'not set up: PS1 conversion needs one (below).'}))),
  ];
}
