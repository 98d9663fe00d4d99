// Results say what happened: a recipe build that left something out, a transfer that skipped
// games, a PS1 batch with a failed disc and a verified copy each tell so on the job card and
// beside the button, in the warning style where part of the work did not happen. Real
// server, real disc images, the fake converter. Screenshots go to <build>/e2e-screens.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, callApi, fakeTools, goTo, launchBrowser, makeIso, makeWorld, SHOTS, startServer}
  from './support.mjs';

const WIDTHS = [1440, 1024, 390];

let world;
let server;
let browser;
let page;
const pageErrors = [];

const api = (route, body) => callApi(server, route, body);

// The page at each width, whole, with the sticky top bar pinned so it shows once; and a check
// that nothing makes the page scroll sideways.
async function shots(name) {
  for (const width of WIDTHS) {
    await page.setViewportSize({width, height: 900});
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name} at ${width}px scrolls sideways by ${overflow}px`);
    await page.addStyleTag({content: '.topbar { position: static !important; }'});
    await page.screenshot({path: path.join(SHOTS, `results-${name}-${width}.png`), fullPage: true});
    await page.evaluate(() => document.querySelector('style:last-of-type')?.remove());
  }
  await page.setViewportSize({width: 1440, height: 900});
}

const go = (screen) => goTo(page, screen);

const screen = (name) => page.locator(`#screen-${name}`);

// The newest job card of that title, once it has ended.
async function endedJob(title) {
  const job = page.locator('.job', {has: page.locator('.job-title', {hasText: title})}).first();
  await job.locator('.badge', {hasText: /^(Done|Failed|Cancelled)/}).waitFor({timeout: 120000});
  return job;
}

async function clearFinishedJobs() {
  const clear = page.getByRole('button', {name: 'Clear finished'});
  if (await clear.isVisible()) await clear.click();
}

// The files below `dir`, relative, sorted.
function tree(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, {recursive: true}).map(String).sort();
}

async function useCard(dir) {
  await go('cards');
  await screen('cards').getByLabel('Card folder', {exact: true}).fill(dir);
  await screen('cards').getByRole('button', {name: 'Use this folder'}).click();
  await page.locator('#card-chip-name', {hasText: path.basename(dir)}).waitFor();
}

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  world.pops = fakeTools(world.bin);
  makeIso(path.join(world.library, 'Ridge Racer [UCES00001].iso'), {title: 'Ridge Racer', gameId: 'UCES00001'});
  makeIso(path.join(world.library, 'Lumines [ULUS10046].iso'), {title: 'Lumines', gameId: 'ULUS10046'});
  makeIso(path.join(world.library, 'Patapon [UCES00995].iso'), {title: 'Patapon', gameId: 'UCES00995'});
  fs.mkdirSync(path.join(world.cfw, 'SEPLUGINS'), {recursive: true});
  fs.writeFileSync(path.join(world.cfw, 'SEPLUGINS', 'game.txt'), 'ms0:/seplugins/cheat.prx 1\n');

  server = await startServer(BUILD, {home: world.home, bin: world.bin, env: {DISPLAY: ':99'}});
  // A user past the first-run guide, with the library, firmware and converter set.
  await api('/api/config', {first_run_done: true, library_dir: world.library, cfw_dir: world.cfw,
                            pops_bin: world.pops, pops_args: '', verify_after_copy: false});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(server.url);
  await useCard(world.card);
});

after(async () => {
  await browser?.close();
  server?.stop();
  world?.cleanup();
});

describe('results say what happened', () => {
  test('a recipe build asks first, then says what it left out as a warning', async () => {
    const lib = (name) => path.join(world.library, name);
    // Renamed after the recipe was saved: the recipe still names the old file.
    makeIso(lib('Gone [ULUS99999].iso'), {title: 'Gone', gameId: 'ULUS99999'});
    const missingCfw = path.join(world.root, 'cfw-moved');
    const cases = [
      {name: 'Complete build', cfw_dir: '', games: ['Lumines [ULUS10046].iso'],
       badge: 'Done', kind: 'ok', warnings: [], firmware: 'The custom firmware in ' + world.cfw,
       onCard: ['ISO/Lumines [ULUS10046].iso', 'SEPLUGINS/game.txt']},
      {name: 'Gappy build', cfw_dir: missingCfw, games: ['Ridge Racer [UCES00001].iso', 'Gone [ULUS99999].iso'],
       badge: 'Done with 2 warnings', kind: 'warn', firmware: 'The custom firmware in ' + missingCfw,
       warnings: [`CFW folder not found: ${missingCfw}`, '1 game missing: Gone [ULUS99999].iso'],
       onCard: ['ISO/Ridge Racer [UCES00001].iso']},
    ];
    for (const c of cases) {
      await api('/api/recipes/save', {name: c.name, model: '', cfw_dir: c.cfw_dir,
                                      game_paths: c.games.map(lib), compress: false});
    }
    fs.renameSync(lib('Gone [ULUS99999].iso'), lib('Gone (renamed) [ULUS99999].iso'));

    await go('recipes');
    const rec = screen('recipes');
    for (const c of cases) {
      fs.rmSync(world.card, {recursive: true, force: true});
      fs.mkdirSync(world.card);
      const card = rec.locator('article', {hasText: c.name});
      await card.getByRole('button', {name: 'Run on card'}).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('heading', {name: `Build “${c.name}” on card?`}).waitFor();
      await dialog.getByText(c.firmware).waitFor();
      await dialog.getByText(`${c.games.length === 1 ? '1 game' : `${c.games.length} games`}: ${c.games.join(', ')}`).waitFor();
      if (c.kind === 'warn') {
        await shots('recipe-ask');
        // Asked and declined: nothing starts and nothing is written.
        await dialog.getByRole('button', {name: 'Cancel'}).click();
        await dialog.waitFor({state: 'detached'});
        assert.deepEqual(tree(world.card), []);
        assert.equal(await page.locator('.job', {hasText: `Build “${c.name}”`}).count(), 0);
        await card.getByRole('button', {name: 'Run on card'}).click();
      }
      await dialog.getByRole('button', {name: 'Build card'}).click();

      const job = await endedJob(`Build “${c.name}”`);
      assert.equal(await job.locator('.badge').textContent(), c.badge);
      assert.equal(await job.evaluate((n) => n.classList.contains('warn')), c.kind === 'warn');
      await job.locator(`.status-${c.kind}`).waitFor();
      assert.deepEqual(await job.locator('.result-warnings li').allTextContents(), c.warnings);
      // The line beside the button says it as well, in the same style.
      const beside = card.locator(`.status-${c.kind}`);
      await beside.getByText(/^Built card:/).waitFor();
      for (const w of c.warnings) assert.ok((await beside.textContent()).includes(w), w);
      for (const f of c.onCard) assert.ok(fs.existsSync(path.join(world.card, f)), f);
      if (c.kind === 'warn') await shots('recipe-warning');
    }
    assert.deepEqual(pageErrors, []);
  });

  test('a transfer that skips games says how many were copied and how many were there', async () => {
    const ridge = path.join(world.library, 'Ridge Racer [UCES00001].iso');
    const patapon = path.join(world.library, 'Patapon [UCES00995].iso');
    const cases = [
      {there: [ridge], summary: '1 copied, 1 already there.', copied: [patapon],
       beside: 'Transfer finished: 1 copied, 1 already there.'},
      {there: [ridge, patapon], summary: '2 already there.', copied: [],
       beside: 'Transfer finished: 2 already there.'},
      {there: [], summary: '2 games on the card.', copied: [ridge, patapon],
       beside: 'Transfer finished: 2 games on card.'},
    ];
    await go('library');
    const lib = screen('library');
    await lib.getByLabel('Verify each copy (SHA-256)', {exact: true}).uncheck();
    await lib.getByLabel('Skip games already on the card', {exact: true}).check();
    for (const c of cases) {
      await clearFinishedJobs();
      fs.rmSync(path.join(world.card, 'ISO'), {recursive: true, force: true});
      fs.mkdirSync(path.join(world.card, 'ISO'));
      for (const g of c.there) fs.copyFileSync(g, path.join(world.card, 'ISO', path.basename(g)));
      const before = new Map(c.there.map((g) => [g, fs.statSync(path.join(world.card, 'ISO', path.basename(g))).mtimeMs]));
      // Chosen again, so the client reads what the card holds now.
      await useCard(world.card);
      await go('library');
      if (!(await lib.getByText('2 games selected').isVisible())) {
        for (const t of ['Ridge Racer', 'Patapon']) await lib.locator('.game', {hasText: t}).locator('label').click();
        await lib.getByText('2 games selected').waitFor();
      }
      await lib.getByRole('button', {name: 'Send to card'}).click();
      if (c.there.length) {
        const dialog = page.getByRole('dialog');
        await dialog.getByRole('heading', {name: 'The card already holds some of these games'}).waitFor();
        await dialog.getByRole('button', {name: 'Send anyway'}).click();
      }
      const job = await endedJob('Send 2 games');
      assert.equal(await job.locator('.badge').textContent(), 'Done');
      await job.locator('.status-ok').getByText(c.summary, {exact: true}).waitFor();
      await lib.getByText(c.beside, {exact: true}).waitFor();
      for (const g of c.copied) {
        assert.equal(fs.statSync(path.join(world.card, 'ISO', path.basename(g))).size, fs.statSync(g).size);
      }
      for (const [g, mtime] of before) {
        assert.equal(fs.statSync(path.join(world.card, 'ISO', path.basename(g))).mtimeMs, mtime, 'left alone');
      }
    }
  });

  test('with Verify on, the job shows Verifying… while the copy is read back, then verified per game', async () => {
    // The game's file is swapped for a pipe once the library has listed it, so the copy and
    // its reading back each wait for the test to feed them: the job is caught while it
    // verifies.
    const lumines = path.join(world.library, 'Lumines [ULUS10046].iso');
    const ridge = path.join(world.library, 'Ridge Racer [UCES00001].iso');
    const bytes = fs.readFileSync(lumines);
    fs.rmSync(path.join(world.card, 'ISO'), {recursive: true, force: true});
    await clearFinishedJobs();
    await useCard(world.card);
    await go('library');
    const lib = screen('library');
    const clear = lib.getByRole('button', {name: 'Clear selection'});
    if (await clear.isVisible()) await clear.click();
    await lib.locator('.game', {hasText: 'Ridge Racer'}).locator('label').click();
    await lib.locator('.game', {hasText: 'Lumines'}).locator('label').click();
    await lib.getByText('2 games selected').waitFor();
    await lib.getByLabel('Verify each copy (SHA-256)', {exact: true}).check();
    fs.rmSync(lumines);
    execFileSync('mkfifo', [lumines]);
    // Puts the game back. Whoever still waits at the pipe is let go first: a writer of this
    // test after a run that failed on the way, or a reader such as the icon request of a tile
    // drawn again.
    const putBack = () => {
      if (!fs.lstatSync(lumines, {throwIfNoEntry: false})?.isFIFO()) return;
      for (const mode of [fs.constants.O_RDONLY, fs.constants.O_WRONLY]) {
        try {
          fs.closeSync(fs.openSync(lumines, mode | fs.constants.O_NONBLOCK));
        } catch {}
      }
      fs.rmSync(lumines, {force: true});
      fs.writeFileSync(lumines, bytes);
    };
    try {
      const copied = fs.promises.writeFile(lumines, bytes);  // waits for the copy to open it
      await lib.getByRole('button', {name: 'Send to card'}).click();
      const job = page.locator('.job', {has: page.locator('.job-title', {hasText: 'Send 2 games'})}).first();
      await copied;
      await job.locator('.job-current', {hasText: 'Verifying… — Lumines [ULUS10046].iso'}).waitFor();
      await shots('jobs-verifying');
      await fs.promises.writeFile(lumines, bytes);  // the second reading, for the verification
      await endedJob('Send 2 games');
      assert.equal(await job.locator('.badge').textContent(), 'Done');
      const rows = job.getByRole('list', {name: 'Games'}).locator('li');
      // In the library's order, which the selection keeps.
      assert.deepEqual(await rows.allTextContents(), [
        'Lumines [ULUS10046].isocopied, verified', 'Ridge Racer [UCES00001].isocopied, verified']);
      putBack();
      await lib.getByRole('button', {name: 'Refresh'}).click();
      await lib.locator('.game', {hasText: 'Lumines'}).locator('.art.placeholder').waitFor();
      await shots('jobs-verified');
      assert.deepEqual(fs.readFileSync(path.join(world.card, 'ISO', 'Lumines [ULUS10046].iso')), bytes);
      assert.deepEqual(fs.readFileSync(path.join(world.card, 'ISO', path.basename(ridge))), fs.readFileSync(ridge));
    } finally {
      putBack();
    }
  });

  test('a PS1 batch with a failed disc ends in the warning style, names it, and leaves no empty game folder', async () => {
    fs.rmSync(world.card, {recursive: true, force: true});
    fs.mkdirSync(world.card);
    for (const name of ['Crash (SCUS94900).bin', 'Spyro (SCUS94228).bin', 'broken (SLUS00001).bin']) {
      fs.writeFileSync(path.join(world.ps1, name), 'PS1 data');
    }
    await clearFinishedJobs();
    await go('ps1');
    const ps1 = screen('ps1');
    await ps1.getByLabel('PS1 folder', {exact: true}).fill(world.ps1);
    await ps1.getByRole('button', {name: 'List images'}).click();
    await ps1.getByText('broken (SLUS00001).bin').waitFor();
    await ps1.getByRole('button', {name: 'Convert to card'}).click();
    const job = await endedJob('Convert 3 PS1 games');
    assert.equal(await job.locator('.badge').textContent(), 'Done with 1 failure');
    await job.locator('.status-warn').getByText('2 games converted, 1 failed.').waitFor();
    assert.deepEqual(await job.locator('.result-warnings li').allTextContents(),
                     ['broken (SLUS00001).bin failed: unsupported disc format']);
    const beside = ps1.locator('.status-warn', {hasText: 'Converted 2 games of 3'});
    await beside.getByText(/broken \(SLUS00001\)\.bin failed: unsupported disc format/).waitFor();
    await ps1.locator('.outcome li.bad', {hasText: 'broken (SLUS00001).bin'}).waitFor();
    assert.deepEqual(tree(path.join(world.card, 'PSP', 'GAME')),
                     ['SCUS94228', 'SCUS94228/EBOOT.PBP', 'SCUS94900', 'SCUS94900/EBOOT.PBP']);
    await page.locator('#jobs-title').scrollIntoViewIfNeeded();
    await shots('ps1-failure');
    for (const name of fs.readdirSync(world.ps1)) fs.rmSync(path.join(world.ps1, name));
  });

  test('the PS1 list tells when titles are not used, and sizes a cue sheet by its disc', async () => {
    const disc = Buffer.alloc(123_456, 7);
    fs.writeFileSync(path.join(world.ps1, 'Crash (SCUS94900).bin'), disc);
    fs.writeFileSync(path.join(world.ps1, 'Crash (SCUS94900).cue'),
                     'FILE "Crash (SCUS94900).bin" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n');
    fs.writeFileSync(path.join(world.ps1, 'Orphan.cue'), 'FILE "Orphan.bin" BINARY\n  TRACK 01 MODE2/2352\n');
    const cases = [
      {args: '', noteShown: true},
      {args: '{bin} "{input}" "{output}" "{title}"', noteShown: false},
      {args: '{bin} "{input}" "{output}" "{{title}}"', noteShown: true},  // a literal brace pair
    ];
    for (const c of cases) {
      await go('settings');
      await screen('settings').getByLabel('Converter arguments', {exact: true}).fill(c.args);
      await screen('settings').getByRole('button', {name: 'Save settings'}).click();
      await screen('settings').getByText('Settings saved.').waitFor();
      await go('ps1');
      const ps1 = screen('ps1');
      await ps1.getByLabel('PS1 folder', {exact: true}).fill(world.ps1);
      await ps1.getByRole('button', {name: 'List images'}).click();
      const crash = ps1.locator('tr', {hasText: 'Crash (SCUS94900).cue'});
      await crash.waitFor();
      assert.equal(await crash.locator('td.num').textContent(), '123 KB');
      assert.equal(await ps1.locator('tr', {hasText: 'Orphan.cue'}).locator('td.num').textContent(), 'cue sheet');
      const note = ps1.getByText('These titles are not used');
      assert.equal(await note.isVisible(), c.noteShown, c.args);
      if (c.noteShown && !c.args) await shots('ps1-titles');
    }
    assert.deepEqual(pageErrors, []);
  });
});
