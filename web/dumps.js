// The dump check in the library view: each game's verdict by the user's DAT files as a badge,
// a filter by verdict, the button that starts the check, and the report's links. The server
// judges; this only shows its "dump" member of each game.
import {api} from './http.js';
import {launch} from './jobs.js';
import {loadLibrary, state} from './state.js';
import {busy, el, setStatus, statusLine} from './ui.js';

// Verdict -> how it shows.
const VERDICTS = {
  verified: {label: 'Verified', cls: 'dump-verified', title: (d) => `Good dump: ${d.dat_name}`},
  bad: {label: 'Bad dump', cls: 'dump-bad',
        title: (d) => `Damaged or modified: the DAT knows ${d.dat_name} with other contents`},
  unknown: {label: 'Unknown', cls: 'dump-unknown',
            title: () => 'Not in the DAT files, or not checked since it changed'},
};

// Whether the user has DAT files set, so that verdicts mean something.
export function datsInUse() {
  return Array.isArray(state.config?.dat_files) && state.config.dat_files.length > 0;
}

export function dumpBadge(g) {
  if (!datsInUse() || !g.dump) return null;
  const v = VERDICTS[g.dump.status] || VERDICTS.unknown;
  return el('span', {class: `dump-badge ${v.cls}`, title: v.title(g.dump), text: v.label});
}

// The filter by verdict: {node, matches(game)}; `onChange` runs when the choice changes.
export function dumpFilter(onChange) {
  const select = el('select', {id: 'dump-filter', 'aria-label': 'Filter by dump check'},
      el('option', {value: '', text: 'All dumps'}),
      Object.entries(VERDICTS).map(([value, v]) => el('option', {value, text: v.label})));
  select.addEventListener('change', onChange);
  const node = el('span', {class: 'dump-filter'}, select);
  return {
    node,
    update() {
      node.hidden = !datsInUse();
      if (node.hidden) select.value = '';
    },
    matches: (g) => !select.value || (g.dump?.status || 'unknown') === select.value,
    active: () => select.value ? VERDICTS[select.value].label : '',
    clear() {
      select.value = '';
    },
  };
}

// "Check dumps" and the report's links, shown while DAT files are in use.
export function dumpTools() {
  const status = statusLine();
  const check = el('button', {type: 'button', text: 'Check dumps'});
  check.addEventListener('click', () => busy(check, status, async () => {
    const {finished} = await launch(status, {
      title: 'Check the library’s dumps',
      start: () => api.post('/api/library/verify'),
      doneText: (job) => {
        const r = job.result || {};
        return `${r.verified ?? 0} verified, ${r.bad ?? 0} bad, ${r.unknown ?? 0} unknown` +
               ` (${r.hashed ?? 0} read, ${r.cached ?? 0} unchanged).`;
      },
    });
    if (await finished) await loadLibrary();
  }));
  const report = el('span', {class: 'dump-report'}, 'Report: ',
      el('a', {href: '/api/library/report?format=csv', download: 'dump-report.csv', text: 'CSV'}), ' · ',
      el('a', {href: '/api/library/report?format=json', target: '_blank', text: 'JSON'}));
  const node = el('div', {class: 'dump-tools'}, check, report, status);
  return {node, update: () => { node.hidden = !datsInUse(); }};
}
