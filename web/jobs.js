// The jobs panel: every background job the client starts, with its progress, speed, time left,
// log and end. Each job is polled until it ends; several run side by side.
import {api, followJob} from './http.js';
import {cardLabel, cardFromPath, jobEnded, jobStarted, jobsOnCard, loadVolumes} from './state.js';
import {announce, focusInto, focusOwner, keepTabInside, tabStops} from './a11y.js';
import {ask, el, formatBytes, formatDuration, plural, progressBar, setQuietStatus, setStatus,
        statusLine} from './ui.js';

const KIND_LABELS = {
  'transfer': 'Game transfer',
  'provision': 'CFW provisioning',
  'recipe': 'Recipe build',
  'ingest': 'Ingest',
  'clone-capture': 'Golden image capture',
  'clone-apply': 'Golden image write',
  'ps1': 'PS1 conversion',
  'card check': 'Card check',
  'recompress': 'Re-compression',
  'saves backup': 'Save backup',
  'saves restore': 'Save restore',
  'verify library': 'Dump check',
};
const EJECT_AFTER = new Set(['transfer', 'recipe', 'clone-apply', 'recompress', 'saves restore']);
// Jobs that count items rather than bytes.
const COUNTS_ITEMS = new Set(['ps1']);
const ITEM_NOUN = {'transfer': 'game', 'ingest': 'game', 'ps1': 'game', 'clone-capture': 'file',
                   'clone-apply': 'file', 'recipe': 'item', 'recompress': 'image',
                   'saves backup': 'save', 'saves restore': 'save', 'verify library': 'game'};

// What stays when a job is stopped, told before the user confirms the stop.
const STOP_KEEPS = {
  'transfer': ['Games already copied stay on the card.',
               'The game being written now is removed, so nothing is left half-written.'],
  'provision': ['Firmware files already copied stay on the card.',
                'The file being written now is left as it was before.'],
  'recipe': ['What is already written (folders, firmware, games) stays on the card.',
             'The file being written now is left as it was before.'],
  'clone-apply': ['Files already written stay on the card.',
                  'The file being written now is left as it was before.'],
  'ps1': ['Games already converted stay on the card.',
          'The game being converted now is removed; the converter is stopped.'],
  'clone-capture': ['A new image is removed.',
                    'An image that existed keeps every file whole, and its listing counts what it holds.'],
  'ingest': ['Games already moved stay in the library; the others stay where they are.'],
  'card check': ['The test files are removed: the card stays as it was.'],
  'recompress': ['Images already re-compressed stay so.',
                 'The image being written now is left as it was before.'],
  'saves backup': ['Saves already backed up stay in the store.',
                   'The backup being written now is removed whole.'],
  'saves restore': ['Saves already restored stay on the card.',
                    'The save being written now stays on the card as it was.'],
  'verify library': ['Games already read keep their result; the next check reads only the rest.'],
};

// What a cancelled job had done, from the result it left.
function keptText(kind, result) {
  if (kind === 'card check') return 'The test files were removed; the card is as it was.';
  if (!result || typeof result !== 'object') return 'Nothing was finished.';
  switch (kind) {
    case 'transfer':
      return `${plural(result.files ?? 0, 'game')} finished and kept on the card.`;
    case 'provision':
      return `${plural(result.count ?? 0, 'firmware file')} copied before the stop.`;
    case 'recipe':
      return `${plural(result.cfw_files ?? 0, 'firmware file')} and ${plural(result.games ?? 0, 'game')} written before the stop.`;
    case 'ingest':
      return `${plural((result.moved || []).length, 'game')} moved into the library before the stop.`;
    case 'clone-capture':
      return result.image_removed ? 'The new image was removed.'
        : `The image keeps its files; ${plural(result.files ?? 0, 'file')} from this card were saved.`;
    case 'clone-apply':
      return `${plural(result.files ?? 0, 'file')} written (${formatBytes(result.bytes)}) before the stop.`;
    case 'ps1':
      return `${plural((result.converted || []).length, 'game')} converted before the stop.`;
    case 'recompress':
      return `${plural((result.images || []).length, 'image')} re-compressed before the stop.`;
    case 'saves backup':
      return `${plural((result.saves || []).length, 'save')} backed up before the stop.`;
    case 'saves restore':
      return `${plural((result.restored || []).length, 'save')} restored before the stop.`;
    case 'verify library':
      return `${plural(result.hashed ?? 0, 'game')} read before the stop; their results are kept.`;
    default:
      return '';
  }
}

let list;
let counter;
let emptyNote;
let running = 0;
let clearBtn;

export function initJobs(root) {
  panel = root;
  panel.tabIndex = -1;  // focused when it opens over the page
  // The jobs say themselves how they go (see jobView), so the count is not a live region.
  counter = el('span', {class: 'count'});
  emptyNote = el('p', {class: 'hint jobs-empty',
                       text: 'Transfers, builds and other long tasks show here while they run.'});
  list = el('ol', {class: 'job-list', 'aria-label': 'Jobs'});
  clearBtn = el('button', {type: 'button', class: 'link small', text: 'Clear finished'});
  clearBtn.hidden = true;
  clearBtn.addEventListener('click', () => {
    for (const node of [...list.children]) if (!node.classList.contains('running')) removeView(node);
    updateCounter();
  });
  const close = el('button', {type: 'button', class: 'link small jobs-close', text: 'Close'});
  close.addEventListener('click', () => openPanel(false));
  root.append(el('div', {class: 'panel-head'}, el('h2', {id: 'jobs-title'}, 'Jobs ', counter),
                 el('div', {}, clearBtn, close)),
              emptyNote, list);
  initToggle();
  updateCounter();
}

function updateCounter() {
  counter.textContent = running ? `${running} running` : '';
  counter.hidden = !running;
  clearBtn.hidden = list.children.length === running;
  emptyNote.hidden = list.children.length > 0;
  updateToggle();
}

// ---- the jobs panel on narrow screens ----
// Where the panel falls below the content, a button in the top bar keeps the running jobs in
// sight and opens the panel over the page.

let panel;
let toggle;
const progress = new Map();  // running job id -> its overall percentage

// Open, the panel covers the page: it is then a modal dialog, the rest of the page inert
// until it closes (Close, Escape, or a window wide enough to show it beside the content).
const NARROW = window.matchMedia('(max-width: 1180px)');

function initToggle() {
  toggle = el('button', {type: 'button', class: 'jobs-toggle', 'aria-controls': 'jobs',
                         'aria-expanded': 'false'});
  toggle.addEventListener('click', () => openPanel(!panel.classList.contains('open')));
  document.querySelector('.topbar')?.append(toggle);
  document.addEventListener('keydown', (e) => {
    if (!panel.classList.contains('open') || document.querySelector('dialog[open]')) return;
    if (e.key === 'Escape') openPanel(false);
    else keepTabInside(panel, e);
  });
  NARROW.addEventListener('change', () => {
    if (!NARROW.matches && panel.classList.contains('open')) openPanel(false);
  });
}

function openPanel(open) {
  panel.classList.toggle('open', open);
  toggle.setAttribute('aria-expanded', String(open));
  for (const node of document.querySelectorAll('.topbar, .sidenav, main')) node.inert = open;
  if (open) {
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-modal', 'true');
    panel.focus();
  } else {
    panel.setAttribute('role', 'complementary');
    panel.removeAttribute('aria-modal');
    if (panel.contains(document.activeElement) || document.activeElement === document.body) toggle.focus();
  }
}

function updateToggle() {
  if (!toggle) return;
  toggle.hidden = !list.children.length;
  const pcts = [...progress.values()];
  const pct = pcts.length ? Math.floor(pcts.reduce((a, b) => a + b, 0) / pcts.length) : null;
  // replaceChildren() would show a null as the text "null".
  toggle.replaceChildren(...[
    el('span', {class: 'jobs-toggle-icon', 'aria-hidden': 'true'}),
    el('span', {class: 'jobs-toggle-word', text: 'Jobs'}),
    running ? el('span', {class: 'count', text: `${running} running`}) : null,
    pct !== null ? el('span', {class: 'jobs-toggle-pct', text: `${pct}%`}) : null,
  ].filter(Boolean));
  toggle.classList.toggle('busy', running > 0);
}

// ---- the panel across a reload ----
// The server keeps this run's jobs; what the client knew of each (its title and card) is kept
// in the browser, with the jobs the user cleared away.

const SAVED = 'tessarine.jobs';

function savedJobs() {
  try {
    const saved = JSON.parse(localStorage.getItem(SAVED) || '{}');
    return saved && typeof saved === 'object' ? saved : {};
  } catch {
    return {};
  }
}

function saveJobs(saved) {
  try {
    localStorage.setItem(SAVED, JSON.stringify(saved));
  } catch {
    // Private windows may refuse: the panel is then only as good as this page's life.
  }
}

function remember(id, entry) {
  const saved = savedJobs();
  saved[id] = {...saved[id], ...entry};
  saveJobs(saved);
}

function removeView(node) {
  if (node.dataset.job) remember(node.dataset.job, {cleared: true});
  node.remove();
}

// Puts back the jobs of this run that the page showed before it was loaded again: finished
// ones as they ended, running ones followed again. Newest first, as the panel lists them.
export async function restoreJobs() {
  let jobs;
  try {
    jobs = (await api.get('/api/jobs')).jobs;
  } catch {
    return;  // an older server, or none: the panel starts empty
  }
  if (!Array.isArray(jobs)) return;
  const saved = savedJobs();
  // Ids of an earlier run of the server are gone for good.
  const live = new Set(jobs.map((j) => j.id));
  for (const id of Object.keys(saved)) if (!live.has(id)) delete saved[id];
  saveJobs(saved);
  for (const job of jobs) {
    const was = saved[job.id] || {};
    if (was.cleared || list.querySelector(`[data-job="${CSS.escape(job.id)}"]`)) continue;
    const title = was.title || KIND_LABELS[job.kind] || job.kind;
    if (job.status === 'running') {
      follow(job.id, title, was.card || null, {append: true}).catch(() => {});
    } else {
      // Ended before this page: shown, not said.
      const view = jobView(title, was.card || null, {speak: false});
      view.started(job.id);
      view.update(job);
      list.append(view.node);
    }
  }
  updateCounter();
}

// Asks before a job starts on a card that a running job works on; true when it may start.
async function confirmBusyCard(card) {
  const titles = jobsOnCard(card);
  if (!titles.length) return true;
  const name = cardLabel(cardFromPath(card));
  return ask({title: `Start while another job works on ${name}?`,
              lines: [`Still running on ${name}: ${titles.join(', ')}.`,
                      'Both would write to the card at once: each goes slower, and a file that ' +
                      'the other is writing is refused.'],
              confirm: 'Start anyway', cancel: 'Do not start'});
}

// What a job that ended well still left undone: what a recipe build left out, the discs a
// PS1 batch could not convert. Empty when there is nothing.
export function resultWarnings(kind, result) {
  if (!result || typeof result !== 'object') return [];
  if ((kind === 'recipe' || kind === 'saves restore') && Array.isArray(result.warnings)) {
    return result.warnings;
  }
  if (kind === 'ps1' && Array.isArray(result.failed)) {
    return result.failed.map((f) => `${f.input} failed: ${f.reason}`);
  }
  return [];
}

function doneBadge(kind, warnings) {
  if (!warnings.length) return 'Done';
  return `Done with ${plural(warnings.length, kind === 'ps1' ? 'failure' : 'warning')}`;
}

// "1 copied, 1 already there" from a transfer's outcomes; null when no game was skipped, as
// then every game was written.
export function transferCounts(outcomes) {
  if (!Array.isArray(outcomes) || !outcomes.some((o) => o.outcome === 'skipped')) return null;
  const count = (what) => outcomes.filter((o) => o.outcome === what).length;
  const parts = [];
  if (count('copied')) parts.push(`${count('copied')} copied`);
  if (count('compressed')) parts.push(`${count('compressed')} compressed`);
  parts.push(`${count('skipped')} already there`);
  return parts.join(', ') + '.';
}

// One line per game when any copy was read back: what became of it, and "verified".
function outcomeList(result) {
  const outcomes = result?.outcomes;
  if (!Array.isArray(outcomes) || !outcomes.some((o) => o.verified)) return null;
  const words = {copied: 'copied', compressed: 'compressed', skipped: 'already there'};
  return el('ul', {class: 'job-games', 'aria-label': 'Games'}, outcomes.map((o) =>
    el('li', {}, el('span', {class: 'name', text: o.name}),
       el('span', {class: o.verified ? 'verified' : 'hint',
                   text: [words[o.outcome] || o.outcome, o.verified ? 'verified' : ''].filter(Boolean).join(', ')}))));
}

function summarise(kind, result) {
  if (!result || typeof result !== 'object') return 'Finished.';
  switch (kind) {
    case 'transfer':
      return transferCounts(result.outcomes) ?? `${plural(result.files ?? 0, 'game')} on the card.`;
    case 'provision':
      return `${plural(result.count ?? 0, 'file')} of firmware copied (${formatBytes(result.bytes)}).`;
    case 'recipe':
      return `Card built: ${plural(result.games ?? 0, 'game')}, ${plural(result.cfw_files ?? 0, 'firmware file')}.`;
    case 'ingest':
      return `${plural((result.moved || []).length, 'game')} moved into the library.`;
    case 'clone-capture':
      return `Image “${result.name}” saved: ${plural(result.files ?? 0, 'file')}, ${formatBytes(result.bytes)}.`;
    case 'clone-apply':
      return `${plural(result.files ?? 0, 'file')} written (${formatBytes(result.bytes)}).`;
    case 'ps1': {
      const failed = (result.failed || []).length;
      return `${plural((result.converted || []).length, 'game')} converted` +
             (failed ? `, ${failed} failed.` : '.');
    }
    case 'card check':
      return result.message || 'Checked.';
    case 'recompress':
      return `${plural(result.images ?? 0, 'image')} re-compressed: ${formatBytes(result.before)} ` +
             `before, ${formatBytes(result.after)} now.`;
    case 'saves backup': {
      const parts = [];
      if (result.stored) parts.push(`${plural(result.stored, 'save')} backed up`);
      if (result.unchanged) parts.push(`${result.unchanged} unchanged since the last backup`);
      return parts.length ? parts.join(', ') + '.' : 'No saves on the card.';
    }
    case 'saves restore': {
      const restored = result.restored || [];
      return `${plural(restored.length, 'save')} restored` +
             (restored.some((r) => r.kept) ? '; what the card held before is kept as a backup.' : '.');
    }
    case 'verify library':
      return `${result.verified ?? 0} verified, ${result.bad ?? 0} bad, ${result.unknown ?? 0} unknown.`;
    default:
      return 'Finished.';
  }
}

// Starts a job through `start` (a promise of {job_id}) and tracks it. Failures of the start
// request itself are thrown to the caller, which shows them next to its own button.
// Resolves with the job's last record once it has ended.
export async function runJob({title, card, start, onUpdate}) {
  const answer = await start();
  remember(answer.job_id, {title, card: card || null});
  return follow(answer.job_id, title, card, {onUpdate});
}

// Shows job `id` in the panel and polls it until it ends; resolves with its last record.
async function follow(id, title, card, {onUpdate, append = false} = {}) {
  const view = jobView(title, card);
  view.started(id);
  if (append) list.append(view.node);
  else list.prepend(view.node);
  running++;
  progress.set(id, 0);
  updateCounter();
  if (card) jobStarted(card, title);
  let last;
  try {
    last = await followJob(id, (job) => {
      last = job;
      view.update(job);
      if (job.status === 'running') {
        progress.set(id, job.grand_total ? (Number(job.overall_done) / Number(job.grand_total)) * 100 : 0);
        updateToggle();
      }
      onUpdate?.(job);
    });
  } catch (err) {
    view.lost(err.message);
    err.said = true;
    throw err;
  } finally {
    running--;
    progress.delete(id);
    updateCounter();
    if (card) jobEnded(card, title);
    // The card's free space has changed.
    if (card) loadVolumes().catch(() => {});
  }
  return last;
}

// What a running job is doing, as it is said: its phase and its item, never its percentage,
// so that it is said again only when the work moves on to another step.
function stepText(job) {
  const bits = [job.phase === 'Verifying' ? 'verifying' : job.phase, job.current_name].filter(Boolean);
  if (!bits.length) return '';
  let text = bits.join(' ');
  if (job.files_total) {
    const noun = ITEM_NOUN[job.kind] || 'item';
    text += `, ${noun} ${Math.min(job.files_done + 1, job.files_total)} of ${job.files_total}`;
  }
  return text;
}

// One job in the panel. With `speak`, a screen reader hears each step of the job as it
// begins and how it ended (a failure at once); the view's own lines stay quiet.
function jobView(title, cardPath, {speak = true} = {}) {
  const kindNode = el('span', {class: 'job-kind'});
  const badge = el('span', {class: 'badge', text: 'Starting'});
  // Focusable from the script: the focus lands here when a button of the job goes away.
  const heading = el('h3', {class: 'job-title', text: title, tabindex: '-1'});
  const meta = el('p', {class: 'job-meta hint'});
  const current = el('p', {class: 'job-current'});
  const overall = progressBar(`${title}: whole job`);
  const item = progressBar(`${title}: current item`);
  const figures = el('p', {class: 'job-figures'});
  const logList = el('ol', {class: 'log'});
  const logBox = el('details', {class: 'job-log'}, el('summary', {text: 'Log'}), logList);
  const end = el('div', {class: 'job-end'});
  const stopStatus = statusLine();
  const stopBtn = el('button', {type: 'button', class: 'small', text: 'Cancel'});
  stopBtn.hidden = true;  // until the job's id is known
  const stopRow = el('div', {class: 'job-stop'}, stopBtn, stopStatus);
  const node = el('li', {class: 'job running'},
                  el('div', {class: 'job-head'}, el('div', {}, kindNode, heading), badge),
                  meta, current,
                  el('div', {class: 'bar-label'}, el('span', {text: 'Overall'})), overall,
                  el('div', {class: 'bar-label item-label'}, el('span', {text: 'Current item'})), item,
                  figures, stopRow, end, logBox);
  if (cardPath) meta.textContent = 'Card: ' + cardLabel(cardFromPath(cardPath));
  let jobId = null;
  let ended = false;

  stopBtn.addEventListener('click', async () => {
    const label = (KIND_LABELS[kind] || 'job').toLowerCase();
    const sure = await ask({title: `Stop this ${label}?`,
                            lines: STOP_KEEPS[kind] || ['What is finished stays as it is.'],
                            confirm: 'Stop', danger: true, cancel: 'Keep running'});
    if (!sure || ended) return;
    stopBtn.disabled = true;
    setStatus(stopStatus, 'busy', 'Stopping…');
    try {
      await api.post(`/api/job/${encodeURIComponent(jobId)}/cancel`);
    } catch (err) {
      // 409: it ended meanwhile, and the next poll shows how.
      if (err.status !== 409) {
        setStatus(stopStatus, 'error', err.message);
        stopBtn.disabled = false;
      }
    }
  });
  const samples = [];
  let shownLog = 0;
  let kind = '';
  let saidStep = '';

  const say = (text, assertive = false) => {
    if (speak) announce(text, {assertive});
  };
  // The job's end takes away the Cancel button: the focus that was on it goes to what the
  // end offers (Clear, Eject), else to the job's heading.
  const endTakesFocus = () => stopRow.contains(focusOwner());
  const focusEnd = () => focusInto(tabStops(end)[0] ?? heading);

  function figuresText(job) {
    const items = COUNTS_ITEMS.has(job.kind);
    const parts = [];
    if (job.files_total) {
      parts.push(`${job.files_done} of ${plural(job.files_total, ITEM_NOUN[job.kind] || 'item')}`);
    }
    if (!items && job.grand_total) {
      parts.push(`${formatBytes(job.overall_done)} of ${formatBytes(job.grand_total)}`);
    }
    // While a copy is read back the bytes stand still: no speed or time left then.
    if (job.status === 'running' && job.phase !== 'Verifying') {
      const now = performance.now() / 1000;
      samples.push([now, Number(job.overall_done) || 0]);
      while (samples.length > 2 && now - samples[0][0] > 6) samples.shift();
      const [t0, d0] = samples[0];
      const rate = now - t0 > 0.4 ? (samples[samples.length - 1][1] - d0) / (now - t0) : 0;
      if (rate > 0) {
        parts.push(items ? `${(rate * 60).toFixed(1)} per min` : `${formatBytes(rate)}/s`);
        const left = (Number(job.grand_total) - Number(job.overall_done)) / rate;
        if (job.grand_total) parts.push(`about ${formatDuration(left)} left`);
      }
    }
    return parts.join(' · ');
  }

  function update(job) {
    if (job.kind !== kind) {
      kind = job.kind;
      kindNode.textContent = KIND_LABELS[kind] || kind;
    }
    const pct = job.grand_total ? (Number(job.overall_done) / Number(job.grand_total)) * 100
                                : (job.status === 'done' ? 100 : 0);
    overall.set(pct);
    item.set(job.current_pct);
    const bits = [];
    if (job.phase) bits.push(job.phase === 'Verifying' ? 'Verifying…' : job.phase);
    if (job.current_name) bits.push(job.current_name);
    current.textContent = bits.join(' — ');
    current.hidden = !bits.length;
    figures.textContent = figuresText(job);
    for (; shownLog < job.log.length; shownLog++) {
      const line = job.log[shownLog];
      logList.append(el('li', {class: line.startsWith('ERROR:') ? 'log-error' : '', text: line}));
    }
    // The server keeps the last 400 lines: start afresh when it dropped some.
    if (job.log.length < shownLog) {
      logList.replaceChildren(...job.log.map((l) => el('li', {text: l})));
      shownLog = job.log.length;
    }
    if (job.status === 'running') {
      // A source that grows while it is copied can take the bytes past the total.
      badge.textContent = `${Math.min(100, Math.floor(pct))}%`;
      const step = stepText(job);
      if (step && step !== saidStep) say(`${title}: ${step}.`);
      saidStep = step || saidStep;
      return;
    }
    ended = true;
    const refocus = endTakesFocus();
    stopRow.remove();
    node.classList.remove('running');
    node.classList.add(job.status);
    item.hidden = true;
    node.querySelector('.item-label').hidden = true;
    if (job.status === 'done') {
      const warnings = resultWarnings(job.kind, job.result);
      badge.textContent = doneBadge(job.kind, warnings);
      node.classList.toggle('warn', warnings.length > 0);
      overall.set(100);
      const status = statusLine();
      const summary = summarise(job.kind, job.result);
      setQuietStatus(status, warnings.length ? 'warn' : 'ok', summary);
      say(`${title}: ${badge.textContent.toLowerCase()}. ${summary}`);
      end.append(status);
      if (warnings.length) {
        end.append(el('ul', {class: 'warn-list result-warnings'}, warnings.map((w) => el('li', {text: w}))));
      }
      const games = outcomeList(job.result);
      if (games) end.append(games);
      if (EJECT_AFTER.has(job.kind) && cardPath) end.append(ejectOffer(cardPath));
    } else if (job.status === 'cancelled') {
      badge.textContent = 'Cancelled';
      const status = statusLine();
      setQuietStatus(status, 'ok', 'Cancelled. ' + keptText(job.kind, job.result));
      say(`${title}: cancelled. ${keptText(job.kind, job.result)}`);
      const clear = el('button', {type: 'button', class: 'link small', text: 'Clear'});
      clear.addEventListener('click', () => {
        removeView(node);
        updateCounter();
      });
      end.append(status, clear);
    } else {
      badge.textContent = 'Failed';
      const status = statusLine();
      setQuietStatus(status, 'error', job.error || 'The job failed.');
      say(`${title} failed: ${job.error || 'The job failed.'}`, true);
      end.append(status);
      logBox.open = true;
    }
    if (refocus) focusEnd();
  }

  function started(id) {
    jobId = id;
    node.dataset.job = id;
    stopBtn.hidden = false;
  }

  function lost(message) {
    ended = true;
    const refocus = endTakesFocus();
    stopRow.remove();
    node.classList.remove('running');
    node.classList.add('error');
    badge.textContent = 'Lost';
    const status = statusLine();
    setQuietStatus(status, 'error', 'Lost track of this job: ' + message);
    say(`Lost track of ${title}: ${message}`, true);
    end.append(status);
    if (refocus) focusEnd();
  }

  return {node, update, lost, started};
}

function ejectOffer(cardPath) {
  const status = statusLine();
  const btn = el('button', {type: 'button', class: 'small',
                            text: `Eject ${cardLabel(cardFromPath(cardPath))}`});
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    setStatus(status, 'busy', 'Ejecting…');
    try {
      const res = await api.post('/api/eject', {card: cardPath});
      setStatus(status, 'ok', res.message || 'Ejected.');
      const refocus = focusOwner() === btn;
      btn.remove();
      if (refocus) focusInto(status.closest('.job')?.querySelector('.job-title'));
      loadVolumes().catch(() => {});
    } catch (err) {
      setStatus(status, 'error', err.message);
      btn.disabled = false;
    }
  });
  return el('div', {class: 'eject-offer'}, btn, status);
}

// Starts a job from a screen: `status` (the line beside the button that started it) tells
// that it started, then how it ended; the details are in the jobs panel. Returns
// {finished}, a promise of the job's last record (null when it could not start).
export async function launch(status, {title, card, start, doneText, onUpdate}) {
  if (card && !(await confirmBusyCard(card))) {
    setStatus(status, 'info', `Not started: ${title}.`);
    return {finished: Promise.resolve(null)};
  }
  setStatus(status, 'busy', `Starting: ${title}…`);
  const finished = runJob({title, card, start, onUpdate}).then((job) => {
    // The jobs panel says how the job ended: this line only shows it.
    if (job.status === 'done') {
      const warnings = resultWarnings(job.kind, job.result);
      const text = doneText ? doneText(job) : summarise(job.kind, job.result);
      setQuietStatus(status, warnings.length ? 'warn' : 'ok', [text, ...warnings].join(' · '));
    } else if (job.status === 'cancelled') {
      setQuietStatus(status, 'ok', `${title}: cancelled. ${keptText(job.kind, job.result)}`);
    } else {
      setQuietStatus(status, 'error', `${title} failed: ${job.error}`);
    }
    return job;
  }, (err) => {
    // A job lost on the way was said by the panel; a start refused is said here.
    (err.said ? setQuietStatus : setStatus)(status, 'error', err.message);
    return null;
  });
  await Promise.race([finished, new Promise((r) => setTimeout(r, 400))]);
  if (status.classList.contains('status-busy')) {
    setStatus(status, 'busy', `${title}: running. Follow it under Jobs.`);
  }
  return {finished};
}
