// The client checked by axe-core on every screen and dialog, in the light and the dark theme, at
// a desktop and a phone width, with cards, games, images, recipes, plans and jobs of every
// ending on the page. No violation of impact "serious" or "critical" may be left, nor a
// "moderate" one that is not listed below with its reason. The counts per view go to
// <build>/e2e-screens/axe-report.json and to the test's output.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {axeViolations, BUILD, callApi, fakeTools, goTo, launchBrowser, makeCso, makeIso, makeSave,
  makeWorld, png, SHOTS, startServer, writeScript} from './support.mjs';

// "moderate" violations that are known and kept, by rule id, with the reason. Empty: every
// one found was fixed.
const KEPT_MODERATE = {};

let world;
let running;  // the id of the job that runs throughout
let server;
let browser;
let page;
const pageErrors = [];

const api = (route, body) => callApi(server, route, body);
const go = (name) => goTo(page, name);
const screen = (name) => page.locator(`#screen-${name}`);
const dialog = () => page.locator('dialog[open]');
const RR_SAVE = 'ULUS10041DATA00';

// The Saves screen once its last reading of the card and the store is drawn, and the
// `action` button of the newest backup of Ridge Racer's save there.
async function savesDrawn() {
  await page.locator('#screen-saves:not([aria-busy="true"]) ' +
                     `.stored-save[data-folder="${RR_SAVE}"] tbody tr:nth-child(2)`).waitFor();
}
const newestBackup = (action) => screen('saves').locator(`.stored-save[data-folder="${RR_SAVE}"] tbody tr`)
    .first().locator('button', {hasText: action});

// Waits for a job of the server to reach `status`.
async function jobReaches(id, status) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const job = await api('/api/job/' + id);
    if (job.status === status) return job;
    if (Date.now() > deadline) throw new Error(`job ${id} is ${job.status}, not ${status}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Every view: how to bring it up and, for a dialog, how to put it away. `narrow` views exist
// only where the jobs panel folds under the content.
const VIEWS = [
  {name: 'Cards', open: async () => {
    await go('cards');
    await screen('cards').locator('article.vol').nth(1).waitFor();
  }},
  {name: 'On the card', open: async () => {
    await go('card');
    await screen('card').locator('.card-game').first().waitFor();
    await screen('card').locator('.problem').first().waitFor();
  }},
  {name: 'Saves', open: async () => {
    await go('saves');
    await savesDrawn();
  }},
  {name: 'Library', open: async () => {
    await go('library');
    await screen('library').locator('.game.selected').nth(1).waitFor();
  }},
  {name: 'Card tools', open: async () => {
    await go('tools');
    await screen('tools').locator('table.images tbody tr', {hasText: 'Base build'}).waitFor();
  }},
  {name: 'Recipes', open: async () => {
    await go('recipes');
    await screen('recipes').locator('article.recipe').first().waitFor();
  }},
  {name: 'Recipe editor', open: async () => {
    await go('recipes');
    await screen('recipes').getByRole('button', {name: 'New recipe'}).click();
    await screen('recipes').locator('.editor form').waitFor();
  }, close: async () => {
    await screen('recipes').locator('.editor').getByRole('button', {name: 'Cancel'}).click();
  }},
  {name: 'Organize', open: async () => {
    await go('organize');
    await screen('organize').locator('table').nth(1).waitFor();
  }},
  {name: 'PS1', open: async () => {
    await go('ps1');
    await screen('ps1').locator('table').waitFor();
  }},
  {name: 'Settings', open: async () => {
    await go('settings');
    await screen('settings').locator('.tool-row').first().waitFor();
  }},
  {name: 'Send confirmation', open: async () => {
    await go('library');
    await screen('library').getByRole('button', {name: 'Send to card'}).click();
    await dialog().getByText('The card already holds some of these games').waitFor();
  }, close: () => page.keyboard.press('Escape')},
  {name: 'Restore confirmation', open: async () => {
    await go('saves');
    await savesDrawn();
    await newestBackup('Restore').click();
    await dialog().getByText('changed after this backup was taken').waitFor();
  }, close: () => page.keyboard.press('Escape')},
  {name: 'Delete confirmation', open: async () => {
    await go('saves');
    await savesDrawn();
    await newestBackup('Delete').click();
    await dialog().getByText('is removed from this computer').waitFor();
  }, close: () => page.keyboard.press('Escape')},
  {name: 'Stop confirmation', open: async () => {
    await go('cards');
    await page.locator('.job.running').getByRole('button', {name: 'Cancel'}).click();
    await dialog().getByText(/^Stop this/).waitFor();
  }, close: () => page.keyboard.press('Escape')},
  {name: 'Folder browser', open: async () => {
    await go('settings');
    await screen('settings').getByRole('button', {name: 'Browse for library folder'}).click();
    await dialog().getByRole('option', {name: 'Racing'}).waitFor();
  }, close: () => page.keyboard.press('Escape')},
  {name: 'Write image dialog', open: async () => {
    await go('tools');
    await screen('tools').getByRole('button', {name: 'Write to cards…'}).click();
    await dialog().getByText('Another card folder').waitFor();
  }, close: () => page.keyboard.press('Escape')},
  {name: 'First-run guide', open: async () => {
    await go('settings');
    await screen('settings').getByRole('button', {name: 'Open the first-run guide'}).click();
    await dialog().getByText('Step 1 of 3').waitFor();
  }, close: () => page.keyboard.press('Escape')},
  {name: 'Jobs panel over the page', narrow: true, open: async () => {
    await go('cards');
    await page.locator('.jobs-toggle').click();
    await page.locator('#jobs.open').waitFor();
  }, close: () => page.keyboard.press('Escape')},
];

const MODES = [
  {label: 'light 1280', scheme: 'light', width: 1280, height: 900},
  {label: 'dark 1280', scheme: 'dark', width: 1280, height: 900},
  {label: 'light 390', scheme: 'light', width: 390, height: 844},
  {label: 'dark 390', scheme: 'dark', width: 390, height: 844},
];
const IMPACTS = ['critical', 'serious', 'moderate', 'minor'];

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  const pops = fakeTools(world.bin);
  // A compressor that hangs on any image named "slow…": a job that stays running.
  writeScript(path.join(world.bin, 'maxcso'),
              'case "$1" in *slow*) printf partial > "$3"; printf "37%%\\r"; exec sleep 1000;; esac\n' +
              'printf "12.5%%\\r50%%\\r100%%\\n"\nhead -c 4096 "$1" > "$3"\n');

  makeIso(path.join(world.library, 'rr.iso'),
          {title: 'Ridge Racer', gameId: 'UCES00001', icon: png([214, 48, 49], [48, 51, 107])});
  makeCso(makeIso(path.join(world.root, 'wo.iso'), {title: 'Wipeout Pure', gameId: 'UCUS98612',
                                                    icon: png([9, 132, 227], [0, 206, 201])}),
          path.join(world.library, 'wipeout.cso'));
  makeIso(path.join(world.library, 'Lumines [ULUS10046].iso'), {title: 'Lumines', gameId: 'ULUS10046'});
  makeIso(path.join(world.library, 'slow.iso'), {title: 'Slow Game', gameId: 'ULES00002'});
  makeIso(path.join(world.library, 'slow2.iso'), {title: 'Slow Again', gameId: 'ULES00003'});
  fs.mkdirSync(path.join(world.library, 'Racing'));
  makeIso(path.join(world.dumps, 'DUMP0001.ISO'), {title: 'Patapon', gameId: 'UCES00995'});
  fs.mkdirSync(path.join(world.cfw, 'SEPLUGINS'), {recursive: true});
  fs.writeFileSync(path.join(world.cfw, 'SEPLUGINS', 'game.txt'), 'ms0:/seplugins/cheat.prx 1\n');
  for (const name of ['Crash Bandicoot (SCUS94900).cue', 'Crash Bandicoot (SCUS94900).bin']) {
    fs.writeFileSync(path.join(world.ps1, name), 'PS1 data');
  }
  // A leftover of macOS on the card: a problem the card view lists.
  fs.writeFileSync(path.join(world.card, '._rr.iso'), Buffer.alloc(4096, 1));

  // No display: the folder browser stands in for the native chooser.
  server = await startServer(BUILD, {home: world.home, bin: world.bin,
                                     env: {DISPLAY: '', WAYLAND_DISPLAY: ''}});
  // The outside compressor is chosen, so that the "slow…" images hang.
  await api('/api/config', {first_run_done: true, library_dir: world.library, cfw_dir: world.cfw,
                            pops_bin: pops, last_card: world.card, compressor: 'maxcso'});
  // Saves on the card, and backups of them: Ridge Racer's twice and changed since, Lumines'
  // as it is, Patapon's no longer on the card, the homebrew one never.
  const save = (folder, what) => makeSave(world.card, folder, what);
  save(RR_SAVE, {title: 'Ridge Racer', saveTitle: 'World Tour', detail: 'Lap record 1:12.40',
                 data: 'first', icon: png([214, 48, 49], [48, 51, 107])});
  save('ULES00151SAVE', {title: 'Lumines', saveTitle: 'Puzzle mode', detail: 'Stage 9', data: 'stage 9',
                         icon: png([9, 132, 227], [0, 206, 201])});
  save('UCES00995SAVE', {title: 'Patapon', saveTitle: 'Chapter 2', detail: 'Mission 14', data: 'drums'});
  const backUp = async (folders) => {
    const {job_id: id} = await api('/api/saves/backup', {card: world.card, folders});
    await jobReaches(id, 'done');
  };
  await backUp([]);
  save(RR_SAVE, {title: 'Ridge Racer', saveTitle: 'World Tour', detail: 'Lap record 1:11.02',
                 data: 'second lap', icon: png([214, 48, 49], [48, 51, 107]), time: new Date('2024-03-02')});
  await backUp([RR_SAVE]);
  save(RR_SAVE, {title: 'Ridge Racer', saveTitle: 'World Tour', detail: 'Lap record 1:10.55',
                 data: 'third lap, not backed up', icon: png([214, 48, 49], [48, 51, 107]),
                 time: new Date(Date.now() + 60000)});  // after the backups, whatever the clock's grain
  save('HOMEBREW', {data: 'no PARAM.SFO here'});
  fs.rmSync(path.join(world.card, 'PSP/SAVEDATA/UCES00995SAVE'), {recursive: true});

  // Jobs of every ending before the page loads, which lists them: one failed, one cancelled,
  // one running; and a golden image captured.
  const lib = (name) => path.join(world.library, name);
  const failed = await api('/api/transfer', {card: world.card, paths: [lib('gone.iso')]});
  await jobReaches(failed.job_id, 'error');
  const stopped = await api('/api/transfer', {card: world.card2, paths: [lib('slow2.iso')], compress: true});
  await api(`/api/job/${stopped.job_id}/cancel`, {});
  await jobReaches(stopped.job_id, 'cancelled');
  const image = await api('/api/clone/capture', {card: world.cfw, name: 'Base build'});
  await jobReaches(image.job_id, 'done');
  running = (await api('/api/transfer', {card: world.card2, paths: [lib('slow.iso')], compress: true})).job_id;
  await api('/api/recipes/save', {name: 'Slim starter', model: 'go', cfw_dir: '', compress: false,
                                  game_paths: [lib('Lumines [ULUS10046].iso')]});

  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  // Two cards, one of them in a file system the PSP cannot read: this machine mounts none
  // where the server looks, so the listing is answered here.
  const volumes = [
    {name: 'PSP_CARD', path: world.card, fs: 'FAT32', total: 32e9, free: 20.5e9, is_psp_card: true, warn_fs: false},
    {name: 'BACKUP', path: world.card2, fs: 'NTFS', total: 500e9, free: 120e9, is_psp_card: false, warn_fs: true},
  ];
  await page.route('**/api/volumes', (r) => r.fulfill({json: {volumes}}));
  await page.goto(server.url);
  await page.locator('.job.running').waitFor();

  // A transfer that ends well, started from the library, with the two games it sent still
  // selected (so that sending again asks first).
  await go('library');
  const games = screen('library');
  await games.locator('.game', {hasText: 'Ridge Racer'}).locator('label').click();
  await games.locator('.game', {hasText: 'Wipeout Pure'}).locator('label').click();
  await games.getByRole('button', {name: 'Send to card'}).click();
  await page.locator('.job.done', {hasText: 'Send 2 games'}).waitFor();
  await games.locator('.on-card-exact').nth(1).waitFor();
  // The plans and the PS1 listing stay on their screens.
  await go('organize');
  await screen('organize').getByRole('button', {name: 'Preview renames'}).click();
  await screen('organize').getByLabel('Dump folder', {exact: true}).fill(world.dumps);
  await screen('organize').getByRole('button', {name: 'Preview ingest'}).click();
  await screen('organize').locator('table').nth(1).waitFor();
  await go('ps1');
  await screen('ps1').getByLabel('PS1 folder', {exact: true}).fill(world.ps1);
  await screen('ps1').getByRole('button', {name: 'List images'}).click();
  await screen('ps1').locator('table').waitFor();
});

after(async () => {
  // The hanging compressor goes with its job.
  if (running) await api(`/api/job/${running}/cancel`, {});
  await browser?.close();
  server?.stop();
  world?.cleanup();
});

// One line per view: the failing elements per impact in each mode ("critical/serious/moderate/
// minor"), then the rules that failed.
function table(report) {
  const lines = [`| view | ${MODES.map((m) => m.label).join(' | ')} | rules |`,
                 `| --- | ${MODES.map(() => '---').join(' | ')} | --- |`];
  for (const view of VIEWS) {
    const cells = MODES.map((m) => {
      const found = report[view.name]?.[m.label];
      if (!found) return '–';
      return IMPACTS.map((i) => found.filter((v) => v.impact === i)
                                     .reduce((n, v) => n + v.nodes.length, 0)).join('/');
    });
    const rules = new Set(MODES.flatMap((m) => (report[view.name]?.[m.label] || [])
                                            .map((v) => `${v.id} (${v.impact})`)));
    lines.push(`| ${view.name} | ${cells.join(' | ')} | ${[...rules].join(', ')} |`);
  }
  return lines.join('\n');
}

// The contrast between two CSS colours ("rgb(…)"/"rgba(…)"), as WCAG defines it.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Each visible text field, search box and list box of the page: its border and the focus
// ring's colour, with the opaque background behind it.
function controlColours() {
  return page.evaluate(() => {
    const behind = (n) => {
      for (let x = n.parentElement; x; x = x.parentElement) {
        const bg = getComputedStyle(x).backgroundColor;
        if (!/rgba\(.*, 0\)$/.test(bg) && bg !== 'transparent') return bg;
      }
      return getComputedStyle(document.body).backgroundColor;
    };
    const ring = getComputedStyle(document.documentElement).getPropertyValue('--focus').trim();
    const probe = document.createElement('span');
    probe.style.color = ring;
    document.body.append(probe);
    const ringColour = getComputedStyle(probe).color;
    probe.remove();
    return [...document.querySelectorAll('input[type="text"], input[type="search"], select')]
        .filter((n) => n.getClientRects().length)
        .map((n) => ({what: n.id || n.getAttribute('aria-label') || n.name, border: getComputedStyle(n).borderTopColor,
                      background: behind(n), own: getComputedStyle(n).backgroundColor, ring: ringColour}));
  });
}

describe('accessibility', () => {
  test('axe-core finds nothing serious on any screen or dialog, in either theme, at either width',
       async () => {
    const report = {};
    for (const mode of MODES) {
      await page.setViewportSize({width: mode.width, height: mode.height});
      await page.emulateMedia({colorScheme: mode.scheme});
      for (const view of VIEWS) {
        if (view.narrow && mode.width > 1180) continue;
        await view.open();
        (report[view.name] ??= {})[mode.label] = await axeViolations(page);
        await view.close?.();
        await page.waitForFunction(() => !document.querySelector('dialog[open], #jobs.open'));
      }
    }
    fs.writeFileSync(path.join(SHOTS, 'axe-report.json'), JSON.stringify(report, null, 2));
    console.log(table(report));

    const bad = [];
    for (const [view, modes] of Object.entries(report)) {
      for (const [mode, violations] of Object.entries(modes)) {
        for (const v of violations) {
          const kept = v.impact === 'moderate' && KEPT_MODERATE[v.id];
          if (v.impact === 'minor' || kept) continue;
          bad.push(`${view}, ${mode}: ${v.id} (${v.impact}) ${v.help}: ` +
                   v.nodes.map((n) => n.target).slice(0, 4).join(' ; '));
        }
      }
    }
    assert.deepEqual(bad, []);
    assert.deepEqual(pageErrors, []);
  });
});

describe('keyboard and screen reader', () => {
  // Each dialog: the control that opens it and what shows once it is open.
  const DIALOGS = [
    {name: 'the send confirmation', screen: 'library',
     opener: () => screen('library').getByRole('button', {name: 'Send to card'}),
     shows: () => dialog().getByText('The card already holds some of these games')},
    {name: 'the stop confirmation', screen: 'cards',
     opener: () => page.locator('.job.running').getByRole('button', {name: 'Cancel'}),
     shows: () => dialog().getByText(/^Stop this/)},
    {name: 'the folder browser', screen: 'settings',
     opener: () => screen('settings').getByRole('button', {name: 'Browse for library folder'}),
     shows: () => dialog().getByRole('option', {name: 'Racing'})},
    {name: 'the card picker of an image', screen: 'tools',
     opener: () => screen('tools').getByRole('button', {name: 'Write to cards…'}),
     shows: () => dialog().getByText('Another card folder')},
    {name: 'the first-run guide', screen: 'settings',
     opener: () => screen('settings').getByRole('button', {name: 'Open the first-run guide'}),
     shows: () => dialog().getByText('Step 1 of 3')},
    {name: 'a removal from the card', screen: 'card',
     opener: () => screen('card').getByRole('button', {name: 'Remove Ridge Racer from the card'}),
     shows: () => dialog().getByText('Remove this game from the card?')},
    {name: 'the restore of a save', screen: 'saves', ready: savesDrawn,
     opener: () => newestBackup('Restore'),
     shows: () => dialog().getByText('changed after this backup was taken')},
    {name: 'the deletion of a backup', screen: 'saves', ready: savesDrawn,
     opener: () => newestBackup('Delete'),
     shows: () => dialog().getByText('is removed from this computer')},
  ];
  const inDialog = () => page.evaluate(() => !!document.activeElement?.closest('dialog[open]'));

  test('dialogs take the focus, keep it, close with Escape and give it back', async () => {
    await page.setViewportSize({width: 1280, height: 900});
    await page.emulateMedia({colorScheme: 'light'});
    for (const d of DIALOGS) {
      await go(d.screen);
      await d.ready?.();
      const opener = d.opener();
      await opener.focus();
      await page.keyboard.press('Enter');
      await d.shows().waitFor();
      assert.ok(await inDialog(), `${d.name} takes the focus`);
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < 14; i++) {
          await page.keyboard.press(key);
          assert.ok(await inDialog(), `${key} stays in ${d.name}`);
        }
      }
      await page.keyboard.press('Escape');
      await dialog().waitFor({state: 'detached'});
      await page.waitForFunction((n) => n === document.activeElement, await opener.elementHandle());
    }
  });

  test('the jobs panel over a narrow page is a dialog of its own', async () => {
    await page.setViewportSize({width: 390, height: 844});
    await go('library');
    // Named "Jobs" even where the word does not show.
    const toggle = page.getByRole('button', {name: /^Jobs\s*1 running/});
    await toggle.focus();
    await page.keyboard.press('Enter');
    const panel = page.getByRole('dialog', {name: /^Jobs/});
    await panel.waitFor();
    assert.ok(await panel.evaluate((p) => p === document.activeElement));
    assert.equal(await page.locator('main').evaluate((m) => m.inert), true, 'the page under it is inert');
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await panel.evaluate((p) => p.contains(document.activeElement)), 'Tab stays in the panel');
    }
    await page.keyboard.press('Escape');
    await page.locator('#jobs.open').waitFor({state: 'detached'});
    assert.ok(await toggle.evaluate((b) => b === document.activeElement));
    assert.equal(await page.locator('main').evaluate((m) => m.inert), false);
    await page.setViewportSize({width: 1280, height: 900});
  });

  test('a mistake is said at once and tied to its field', async () => {
    // `right` is typed afterwards: the field is no longer marked once it is used again.
    const cases = [
      {screen: 'cards', field: 'Card folder', button: 'Use this folder', value: '',
       says: 'Type or choose a folder first.', right: world.card},
      {screen: 'ps1', field: 'PS1 folder', button: 'List images', value: '',
       says: 'Type or choose a folder first.', right: world.ps1},
      {screen: 'ps1', field: 'PS1 folder', button: 'List images', value: path.join(world.root, 'nowhere'),
       says: /nowhere/, right: world.ps1},
      {screen: 'settings', field: 'CFW master folder', button: 'Save settings', value: path.join(world.root, 'gone'),
       says: /Nothing is at .*gone/, right: world.cfw},
      {screen: 'settings', field: 'Save backups folder', button: 'Save settings', value: 'Backups',
       says: 'Not a full path: Backups', right: ''},
      {screen: 'settings', field: 'Save backups folder', button: 'Save settings',
       value: path.join(world.library, 'rr.iso'), says: /rr\.iso is a file, not a folder/, right: ''},
    ];
    for (const c of cases) {
      await go(c.screen);
      const input = screen(c.screen).getByLabel(c.field, {exact: true});
      await input.fill(c.value);
      await screen(c.screen).getByRole('button', {name: c.button}).click();
      const line = page.locator(`#screen-${c.screen} [role="alert"]`, {hasText: c.says});
      await line.waitFor();
      const id = await line.getAttribute('id');
      assert.equal(await line.getAttribute('aria-live'), 'assertive');
      assert.equal(await input.getAttribute('aria-invalid'), 'true', c.field);
      assert.ok((await input.getAttribute('aria-describedby')).split(' ').includes(id), c.field);
      await input.fill(c.right);
      await screen(c.screen).getByRole('button', {name: c.button}).click();
      await page.waitForFunction((n) => !n.hasAttribute('aria-invalid'), await input.elementHandle());
    }
    await screen('settings').getByText('Settings saved.').waitFor();
  });

  test('text fields and the focus ring stand out in both themes', async () => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({colorScheme: scheme});
      for (const name of ['cards', 'library', 'tools', 'settings']) {
        await go(name);
        for (const c of await controlColours()) {
          assert.ok(contrast(c.border, c.background) >= 3 || contrast(c.border, c.own) >= 3,
                    `${scheme}, ${name}: the border of ${c.what} (${c.border} on ${c.background})`);
          assert.ok(contrast(c.ring, c.background) >= 3, `${scheme}, ${name}: the focus ring on ${c.background}`);
        }
      }
    }
    await page.emulateMedia({colorScheme: 'light'});
  });

  test('nothing moves under reduced motion', async () => {
    // A running job makes the jobs button pulse where the panel folds under the page.
    await page.setViewportSize({width: 390, height: 844});
    await go('cards');
    await page.locator('.jobs-toggle.busy').waitFor();
    const moving = () => page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);
    assert.ok(await moving() > 0, 'the pulse runs when motion is fine');
    await page.emulateMedia({reducedMotion: 'reduce'});
    assert.equal(await moving(), 0);
    await page.emulateMedia({reducedMotion: 'no-preference'});
    await page.setViewportSize({width: 1280, height: 900});
  });

  test('the saves keep the focus when a restore or a deletion draws them again', async () => {
    const said = (text) => page.waitForFunction(
        (t) => document.querySelector('body > .live-polite').textContent.includes(t), text);
    await go('saves');
    await savesDrawn();
    // Restored with the keyboard: once the job is over and the lists are drawn anew, the focus
    // is on the same backup's button in the new drawing.
    const restore = newestBackup('Restore');
    const name = await restore.getAttribute('aria-label');
    const old = await restore.elementHandle();
    await restore.focus();
    await page.keyboard.press('Enter');
    await dialog().getByText('changed after this backup was taken').waitFor();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await said('Restore Ridge Racer: done');
    await page.waitForFunction(([o, label]) => {
      const n = document.activeElement;
      return n !== o && n.isConnected && n.getAttribute('aria-label') === label;
    }, [old, name]);
    // The card's save it replaced is kept as a third backup.
    await screen('saves').locator(`.stored-save[data-folder="${RR_SAVE}"] tbody tr`).nth(2).waitFor();
    await page.screenshot({path: path.join(SHOTS, 'a11y-saves-focus.png')});

    // Patapon's only backup deleted: its save is gone from the list, and the focus goes to
    // the list's heading.
    const patapon = screen('saves').locator('.stored-save[data-folder="UCES00995SAVE"]');
    await patapon.getByRole('button', {name: /^Delete backup of Patapon/}).focus();
    await page.keyboard.press('Enter');
    await dialog().getByText('is removed from this computer').waitFor();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await said('Backup deleted.');
    await patapon.waitFor({state: 'detached'});
    await page.waitForFunction(() => document.activeElement?.id === 'saves-store-title');
  });
});
