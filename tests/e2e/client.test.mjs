// The web client in a real browser against the real server: every screen used the way a
// person would, with the results checked on disk. Screenshots of the main screens go to
// <build>/e2e-screens.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, callApi, fakeTools, fullShot, goTo, launchBrowser, makeCso, makeIso, makeWorld, png,
  SHOTS, startServer, writeScript} from './support.mjs';


let world;
let server;
let browser;
let page;
const pageErrors = [];

const api = (route, body) => callApi(server, route, body);

// The settings as saved: a choice shows on the page at once and is saved after, so this
// polls until `ready` holds for them (or the deadline passes) and returns the last seen.
async function savedConfig(ready) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const {config} = await api('/api/config');
    if (ready(config) || Date.now() > deadline) return config;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const shot = (name) => fullShot(page, name);

const go = (screen) => goTo(page, screen);

// The visible screen, so that locators do not meet the hidden ones.
const screen = (name) => page.locator(`#screen-${name}`);

async function waitJobDone(title) {
  const job = page.locator('.job', {has: page.locator('.job-title', {hasText: title})}).first();
  await job.locator('.badge', {hasText: /^(Done|Failed)/}).waitFor({timeout: 120000});
  return job;
}

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  const pops = fakeTools(world.bin);
  world.pops = pops;
  // The folder chooser answers what the test put in chooser-answer (osascript on macOS,
  // zenity on Linux, where a display must be set for the server to offer it).
  writeScript(path.join(world.bin, 'osascript'), `cat "${world.root}/chooser-answer"\n`);
  writeScript(path.join(world.bin, 'zenity'), `cat "${world.root}/chooser-answer"\n`);

  makeIso(path.join(world.library, 'rr.iso'),
          {title: 'Ridge Racer', gameId: 'UCES00001', icon: png([214, 48, 49], [48, 51, 107]), padding: 3_000_000});
  makeCso(makeIso(path.join(world.root, 'wo.iso'), {title: 'Wipeout Pure', gameId: 'UCUS98612',
                                                    icon: png([9, 132, 227], [0, 206, 201])}),
          path.join(world.library, 'wipeout.cso'));
  makeIso(path.join(world.library, 'Lumines [ULUS10046].iso'), {title: 'Lumines', gameId: 'ULUS10046'});
  makeIso(path.join(world.dumps, 'DUMP0001.ISO'),
          {title: 'Patapon', gameId: 'UCES00995', icon: png([253, 203, 110], [225, 112, 85])});

  fs.mkdirSync(path.join(world.cfw, 'SEPLUGINS'), {recursive: true});
  fs.writeFileSync(path.join(world.cfw, 'SEPLUGINS', 'game.txt'), 'ms0:/seplugins/cheat.prx 1\n');
  fs.mkdirSync(path.join(world.cfw, 'PSP', 'GAME', 'UPDATE'), {recursive: true});
  fs.writeFileSync(path.join(world.cfw, 'PSP', 'GAME', 'UPDATE', 'EBOOT.PBP'), Buffer.alloc(200_000, 1));

  for (const name of ['Crash Bandicoot (SCUS94900).cue', 'Crash Bandicoot (SCUS94900).bin', 'broken disc.bin']) {
    fs.writeFileSync(path.join(world.ps1, name), 'PS1 data');
  }

  server = await startServer(BUILD, {home: world.home, bin: world.bin, env: {DISPLAY: ':99'}});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(server.url);
});

after(async () => {
  await browser?.close();
  server?.stop();
  world?.cleanup();
});

describe('web client', () => {
  test('first-run guide sets the folders and tools, then stays away', async () => {
    const guide = page.getByRole('dialog');
    await guide.getByRole('heading', {name: 'Your game library'}).waitFor();
    await shot('01-first-run-guide');
    await guide.getByRole('button', {name: 'Next'}).click();
    await guide.getByRole('alert').getByText('Choose your library folder').waitFor();

    fs.writeFileSync(path.join(world.root, 'chooser-answer'), world.library + '/\n');
    await guide.getByRole('button', {name: /Browse for library folder/}).click();
    await page.waitForFunction(() => document.querySelector('dialog input')?.value !== '');
    assert.equal(await guide.getByLabel('Library folder', {exact: true}).inputValue(), world.library);
    await guide.getByRole('button', {name: 'Next'}).click();

    await guide.getByRole('heading', {name: 'Custom firmware'}).waitFor();
    await guide.getByLabel('CFW master folder', {exact: true}).fill(world.cfw);
    await guide.getByRole('button', {name: 'Next'}).click();

    await guide.getByRole('heading', {name: 'Optional tools'}).waitFor();
    await guide.getByText('built in — ISO images can be compressed with nothing to install.').waitFor();
    await guide.getByLabel('PS1 converter', {exact: true}).fill(world.pops);
    await guide.getByRole('button', {name: 'Finish'}).click();
    await guide.waitFor({state: 'detached'});

    const {config} = await api('/api/config');
    assert.equal(config.first_run_done, true);
    assert.equal(config.library_dir, world.library);
    assert.equal(config.cfw_dir, world.cfw);
    assert.equal(config.pops_bin, world.pops);
  });

  test('settings are saved and shown again after a reload', async () => {
    await go('settings');
    const s = screen('settings');
    assert.equal(await s.getByLabel('Library folder', {exact: true}).inputValue(), world.library);
    assert.equal(await s.getByLabel('Verify each copy', {exact: true}).isChecked(), true);
    await s.getByLabel('Verify each copy', {exact: true}).uncheck();
    await s.getByLabel('Converter arguments', {exact: true}).fill('{bin} "{input}" "{output}"');
    await s.getByRole('button', {name: 'Save settings'}).click();
    await s.getByText('Settings saved.').waitFor();
    await s.locator('.tool-row', {hasText: 'PS1 converter'}).getByText('set up.', {exact: true}).waitFor();
    await shot('07-settings');

    await page.reload();
    await page.waitForSelector('#screen-settings:not([hidden])');
    assert.equal(await page.getByRole('dialog').count(), 0, 'the guide does not come back');
    assert.equal(await screen('settings').getByLabel('Verify each copy', {exact: true}).isChecked(), false);
    assert.equal(await screen('settings').getByLabel('CFW master folder', {exact: true}).inputValue(), world.cfw);
    assert.equal((await api('/api/config')).config.verify_after_copy, false);
  });

  test('the library shows titles, game ids and icons', async () => {
    await go('library');
    const lib = screen('library');
    for (const t of ['Ridge Racer', 'Wipeout Pure', 'Lumines']) await lib.getByText(t, {exact: true}).waitFor();
    await lib.getByText('UCUS98612').waitFor();
    const icon = lib.locator('.game', {hasText: 'Ridge Racer'}).locator('img');
    await icon.waitFor();
    await page.waitForFunction((img) => img.complete && img.naturalWidth === 144, await icon.elementHandle());
    // Lumines has no icon: a placeholder stands in.
    await lib.locator('.game', {hasText: 'Lumines'}).locator('.art.placeholder').waitFor();
    await lib.getByLabel('Filter games', {exact: true}).fill('wipe');
    assert.equal(await lib.locator('.game').count(), 1);
    await lib.getByLabel('Filter games', {exact: true}).fill('');
    await shot('02-library');
  });

  test('cards show capacity, the file-system warning, the PSP mark and the eject answer', async () => {
    const volumes = [
      {name: 'PSP_CARD', path: '/Volumes/PSP_CARD', fs: 'MS-DOS FAT32', total: 32e9, free: 20.5e9,
       is_psp_card: true, warn_fs: false},
      {name: 'Backup', path: '/Volumes/Backup', fs: 'APFS', total: 500e9, free: 120e9,
       is_psp_card: false, warn_fs: true},
    ];
    // This machine mounts no cards under /Volumes: the listing and eject are answered here.
    await page.route('**/api/volumes', (r) => r.fulfill({json: {volumes}}));
    await page.route('**/api/eject', (r) => r.fulfill(
        {status: 400, json: {ok: false, message: 'Volume PSP_CARD is in use by Finder'}}));
    try {
      await go('cards');
      const cards = screen('cards');
      const psp = cards.locator('article', {hasText: 'PSP_CARD'});
      await psp.getByText('PSP layout').waitFor();
      await psp.getByText('11.5 GB used').waitFor();
      assert.equal(await psp.getByRole('progressbar').getAttribute('aria-valuenow'), '36');
      const backup = cards.locator('article', {hasText: 'Backup'});
      await backup.getByText('APFS is not FAT32 or exFAT. The PSP reads only FAT32 and exFAT cards').waitFor();
      assert.equal(await psp.getByText('is not FAT32').count(), 0);

      await psp.getByRole('button', {name: 'Use this card'}).click();
      await page.locator('#card-chip-name', {hasText: 'PSP_CARD'}).waitFor();
      assert.equal((await savedConfig((c) => c.last_card === '/Volumes/PSP_CARD')).last_card,
                   '/Volumes/PSP_CARD');
      await psp.getByRole('button', {name: 'Eject'}).click();
      await psp.getByRole('alert').getByText('Volume PSP_CARD is in use by Finder').waitFor();
      await shot('03-cards');
    } finally {
      await page.unroute('**/api/volumes');
      await page.unroute('**/api/eject');
    }
  });

  test('an error is shown next to the action: a card path that is gone', async () => {
    // The folder is there when it is chosen (a missing one is refused then), and gone after.
    const missing = path.join(world.root, 'no-such-card');
    fs.mkdirSync(missing);
    await go('cards');
    await screen('cards').getByLabel('Card folder', {exact: true}).fill(missing);
    await screen('cards').getByRole('button', {name: 'Use this folder'}).click();
    await page.locator('#card-chip-name', {hasText: 'no-such-card'}).waitFor();
    fs.rmdirSync(missing);
    await go('tools');
    await screen('tools').getByRole('button', {name: 'Prepare folders'}).click();
    const alert = screen('tools').getByRole('region', {name: 'PSP folder layout'}).getByRole('alert');
    await alert.waitFor();
    assert.equal((await alert.textContent()).includes(`Card path not found: ${missing}`), true);
    assert.equal(fs.existsSync(missing), false);
    await shot('08-error-shown');
  });

  test('games are sent to the card and the job reaches done', async () => {
    await go('cards');
    await screen('cards').getByLabel('Card folder', {exact: true}).fill(world.card);
    await screen('cards').getByRole('button', {name: 'Use this folder'}).click();
    await page.locator('#card-chip-name', {hasText: 'card'}).waitFor();
    assert.equal((await savedConfig((c) => c.last_card === world.card)).last_card, world.card);

    await go('library');
    const lib = screen('library');
    await lib.locator('.game', {hasText: 'Ridge Racer'}).locator('label').click();
    await lib.locator('.game', {hasText: 'Wipeout Pure'}).locator('label').click();
    await lib.getByText('2 games selected').waitFor();
    await lib.getByRole('button', {name: 'Send to card'}).click();
    const job = await waitJobDone('Send 2 games');
    assert.equal(await job.locator('.badge').textContent(), 'Done');
    await job.getByText('2 games on the card.').waitFor();
    await job.getByRole('button', {name: /Eject/}).waitFor();
    await lib.getByText('Transfer finished: 2 games').waitFor();
    assert.equal(fs.statSync(path.join(world.card, 'ISO', 'rr.iso')).size,
                 fs.statSync(path.join(world.library, 'rr.iso')).size);
    assert.ok(fs.existsSync(path.join(world.card, 'ISO', 'wipeout.cso')));
    await job.locator('summary').click();
    await job.getByText('copied rr.iso').waitFor();
    await shot('04-transfer-done');

    // Again with compression: the built-in compressor writes the CSO where the ISO would go.
    await lib.getByRole('button', {name: 'Clear selection'}).click();
    await lib.locator('.game', {hasText: 'Lumines'}).locator('label').click();
    await lib.getByLabel('Compress ISO images', {exact: true}).check();
    await lib.getByRole('button', {name: 'Send to card'}).click();
    const cso = await waitJobDone('Send 1 game');
    await cso.getByText('1 game on the card.').waitFor();
    assert.ok(fs.existsSync(path.join(world.card, 'ISO', 'Lumines [ULUS10046].cso')));
    assert.equal(fs.existsSync(path.join(world.card, 'ISO', 'Lumines [ULUS10046].iso')), false);
    await lib.getByLabel('Compress ISO images', {exact: true}).uncheck();
  });

  test('the card tools prepare the layout and copy the firmware', async () => {
    await go('tools');
    const tools = screen('tools');
    await tools.getByRole('button', {name: 'Prepare folders'}).click();
    await tools.getByText(/Created \d+ folders? on card/).waitFor();
    assert.ok(fs.statSync(path.join(world.card, 'PSP', 'SAVEDATA')).isDirectory());
    await tools.getByRole('button', {name: 'Copy CFW to card'}).click();
    const job = await waitJobDone('Copy CFW');
    await job.getByText('2 files of firmware copied').waitFor();
    assert.ok(fs.existsSync(path.join(world.card, 'SEPLUGINS', 'game.txt')));
  });

  test('a golden image is captured, written to another card and deleted', async () => {
    await go('tools');
    const tools = screen('tools');
    await tools.getByLabel('Image name', {exact: true}).fill('Base build');
    await tools.getByRole('button', {name: 'Capture card'}).click();
    await waitJobDone('Capture “Base build”');
    const row = tools.locator('tr', {hasText: 'Base build'});
    await row.waitFor();
    await shot('05-card-tools');

    await row.getByRole('button', {name: 'Write to cards…'}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Another card folder', {exact: true}).fill(world.card2);
    await dialog.getByRole('button', {name: 'Add'}).click();
    await dialog.getByRole('checkbox', {name: /card2/}).waitFor();
    await dialog.getByRole('button', {name: 'Write image'}).click();
    await waitJobDone('Write “Base build”');
    await tools.locator('.image-lines').getByText(/“Base build” written to card2/).waitFor();
    assert.deepEqual(fs.readFileSync(path.join(world.card2, 'ISO', 'rr.iso')),
                     fs.readFileSync(path.join(world.card, 'ISO', 'rr.iso')));

    await row.getByRole('button', {name: 'Delete image Base build'}).click();
    await page.getByRole('dialog').getByRole('button', {name: 'Delete image'}).click();
    await row.waitFor({state: 'detached'});
    await tools.getByText('No golden images yet').waitFor();
    assert.deepEqual((await api('/api/clone/list')).images, []);
  });

  test('a recipe is created, shows its model, and runs on the card', async () => {
    await go('recipes');
    const rec = screen('recipes');
    await rec.getByRole('button', {name: 'New recipe'}).click();
    await rec.getByLabel('Name', {exact: true}).fill('Slim starter');
    await rec.getByLabel('PSP model', {exact: true}).selectOption('go');
    await rec.getByText('16 GB internal + Memory Stick Micro (M2)').waitFor();
    await rec.getByRole('checkbox', {name: /Lumines/}).check();
    await shot('06-recipe-editor');
    await rec.getByRole('button', {name: 'Save recipe'}).click();
    await rec.getByText('Saved the recipe “Slim starter”.').waitFor();
    const card = rec.locator('article', {hasText: 'Slim starter'});
    await card.getByText('PSP Go (N1000) (Go)').waitFor();
    const [saved] = (await api('/api/recipes')).recipes;
    assert.equal(saved.model, 'go');
    assert.deepEqual(saved.game_paths, [path.join(world.library, 'Lumines [ULUS10046].iso')]);
    await shot('06-recipes');

    await card.getByRole('button', {name: 'Run on card'}).click();
    await page.getByRole('dialog').getByRole('button', {name: 'Build card'}).click();
    const job = await waitJobDone('Build “Slim starter”');
    await job.getByText(/Card built: 1 game, 2 firmware files/).waitFor();
    assert.ok(fs.existsSync(path.join(world.card, 'ISO', 'Lumines [ULUS10046].iso')));
  });

  test('organize previews renames, leaves unticked ones, and applies the rest', async () => {
    await go('organize');
    const org = screen('organize');
    await org.getByRole('button', {name: 'Preview renames'}).click();
    const plan = org.locator('table').first();
    await plan.getByText('Ridge Racer [UCES00001].iso').waitFor();
    await plan.getByText('Wipeout Pure [UCUS98612].cso').waitFor();
    await plan.getByRole('checkbox', {name: 'Include wipeout.cso'}).uncheck();
    await shot('09-organize');
    await org.getByRole('button', {name: 'Rename ticked files'}).click();
    await org.getByText('Renamed 1 file').waitFor();
    await org.locator('.result-block.ok').getByText('Ridge Racer [UCES00001].iso').waitFor();
    assert.ok(fs.existsSync(path.join(world.library, 'Ridge Racer [UCES00001].iso')));
    assert.ok(fs.existsSync(path.join(world.library, 'wipeout.cso')), 'the unticked file keeps its name');
  });

  test('ingest previews the dumps and moves them into the library', async () => {
    const org = screen('organize');
    await org.getByLabel('Dump folder', {exact: true}).fill(world.dumps);
    await org.getByRole('button', {name: 'Preview ingest'}).click();
    const plan = org.locator('table', {hasText: 'Patapon'});
    await plan.getByText('Patapon [UCES00995].ISO').waitFor();
    await plan.getByText('UCES00995', {exact: true}).waitFor();
    await org.getByRole('button', {name: 'Move ticked games into the library'}).click();
    await waitJobDone('Ingest 1 game');
    await org.locator('.result-block.ok').getByText('Patapon [UCES00995].ISO').waitFor();
    assert.ok(fs.existsSync(path.join(world.library, 'Patapon [UCES00995].ISO')));
    assert.equal(fs.existsSync(path.join(world.dumps, 'DUMP0001.ISO')), false);
  });

  test('PS1 images are listed, titled and converted with each outcome shown', async () => {
    await go('ps1');
    const ps1 = screen('ps1');
    await ps1.getByLabel('PS1 folder', {exact: true}).fill(world.ps1);
    await ps1.getByRole('button', {name: 'List images'}).click();
    await ps1.getByText('Crash Bandicoot (SCUS94900).cue').waitFor();
    assert.equal(await ps1.getByText('Crash Bandicoot (SCUS94900).bin').count(), 0, 'the cue stands for its bin');
    await ps1.getByLabel('Title for Crash Bandicoot (SCUS94900).cue', {exact: true}).fill('Crash');
    await ps1.getByRole('button', {name: 'Convert to card'}).click();
    await waitJobDone('Convert 2 PS1 games');
    await ps1.getByText('Converted 1 game of 2').waitFor();
    await ps1.locator('.outcome li.ok', {hasText: 'SCUS94900/EBOOT.PBP'}).waitFor();
    await ps1.locator('.outcome li.bad', {hasText: 'unsupported disc format'}).waitFor();
    assert.equal(fs.readFileSync(path.join(world.card, 'PSP', 'GAME', 'SCUS94900', 'EBOOT.PBP'), 'utf8'), 'PBP');
    await shot('10-ps1');
  });

  test('writing warns about the file system, free space and 4 GiB files on FAT32', async () => {
    const warnings = await page.evaluate(async () => {
      const {writeWarnings} = await import('/state.js');
      const fat = {name: 'PSPCARD', path: '/Volumes/PSPCARD', fs: 'MS-DOS FAT32', total: 8e9, free: 1e9, warn_fs: false};
      const ntfs = {name: 'WIN', path: '/Volumes/WIN', fs: 'NTFS', total: 8e9, free: 7e9, warn_fs: true};
      const ex = {...fat, fs: 'ExFAT', free: 9e9};
      const big = [{name: 'Big.iso', size: 4 * 1024 ** 3}];
      return {fat: writeWarnings(fat, big), ntfs: writeWarnings(ntfs, [{name: 'a.iso', size: 10}]),
              ex: writeWarnings(ex, big), small: writeWarnings(fat, [{name: 'a.iso', size: 4 * 1024 ** 3 - 1}])};
    });
    assert.equal(warnings.fat.length, 2);
    assert.match(warnings.fat[0], /only 1\.0 GB free/);
    assert.match(warnings.fat[1], /FAT32 cannot hold files of 4 GiB or more: Big\.iso/);
    assert.equal(warnings.ntfs.length, 1);
    assert.match(warnings.ntfs[0], /NTFS file system\. The PSP reads only FAT32 and exFAT/);
    assert.deepEqual(warnings.ex, []);
    assert.equal(warnings.small.length, 1, 'just under 4 GiB only breaks the free space');
  });

  test('the layout holds at a narrow width and in the dark theme', async () => {
    await page.setViewportSize({width: 390, height: 844});
    await page.emulateMedia({colorScheme: 'dark'});
    await go('library');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px`);
    await shot('11-library-narrow-dark');
    await page.setViewportSize({width: 1440, height: 900});
    await go('cards');
    await shot('12-cards-dark');
    await page.emulateMedia({colorScheme: 'light'});
    assert.deepEqual(pageErrors, []);
  });
});
