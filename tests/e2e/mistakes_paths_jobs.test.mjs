// The mistakes people make, caught before they cost anything: typed paths checked when they are
// chosen, jobs that outlive a reload of the page, a second job on a busy card, messages that
// outlive their cause, running jobs on narrow screens, and the guide closed with Escape. The
// real server with real images; a PS1 converter that works only when the test lets it, so a
// job runs for as long as a test needs. Screenshots go to <build>/e2e-screens.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, callApi, fakeTools, fullShot, goTo, launchBrowser, makeIso, makeWorld, png, SHOTS,
  startServer, writeScript} from './support.mjs';

const WIDTHS = [1440, 1024, 390];

let world;
let server;
let browser;
let page;
let mounted = null;  // a card mounted under /media for the test, when this machine allows it
let mountWhyNot = '';
const pageErrors = [];

const api = (route, body) => callApi(server, route, body);

async function until(fn, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const savedConfig = async () => (await api('/api/config')).config;

const shot = (name) => fullShot(page, name);

// The same view at each width, then back to the widest.
async function shots(name, {full = true} = {}) {
  for (const width of WIDTHS) {
    await page.setViewportSize({width, height: 900});
    if (full) await shot(`${name}-${width}`);
    else await page.screenshot({path: path.join(SHOTS, `${name}-${width}.png`)});
  }
  await page.setViewportSize({width: 1440, height: 900});
}

const go = (screen) => goTo(page, screen);

const screen = (name) => page.locator(`#screen-${name}`);
const jobCard = (title) => page.locator('#jobs .job', {has: page.locator('.job-title', {hasText: title})});

// Uses a typed folder as the card from the Cards screen.
async function useFolder(folder) {
  await go('cards');
  await screen('cards').getByLabel('Card folder', {exact: true}).fill(folder);
  await screen('cards').getByRole('button', {name: 'Use this folder'}).click();
}

// Lists the PS1 folder and converts the images named, leaving the others unticked.
async function convert(names) {
  await go('ps1');
  const s = screen('ps1');
  await s.getByLabel('PS1 folder', {exact: true}).fill(world.ps1);
  await s.getByRole('button', {name: 'List images'}).click();
  // Both images listed before any is ticked.
  for (const image of fs.readdirSync(world.ps1).filter((n) => n.endsWith('.bin'))) {
    await s.getByRole('checkbox', {name: `Convert ${image}`}).waitFor();
  }
  for (const box of await s.getByRole('checkbox', {name: /^Convert /}).all()) {
    const name = (await box.getAttribute('aria-label')).slice('Convert '.length);
    await box.setChecked(names.includes(name));
  }
  await s.getByRole('button', {name: 'Convert to card'}).click();
}

// The converter waits for "<image>.go" before it writes anything.
const release = (image) => fs.writeFileSync(path.join(world.ps1, image + '.go'), '');

// A 64 MB ext4 card mounted at /media/<user>/<label>, as a file manager would mount it.
function mountCard(label) {
  const image = path.join(world.root, label + '.img');
  fs.writeFileSync(image, '');
  fs.truncateSync(image, 64 << 20);
  execFileSync('mkfs.ext4', ['-q', '-F', '-L', label, image], {stdio: 'pipe'});
  const point = path.join('/media', os.userInfo().username, label);
  fs.mkdirSync(point, {recursive: true});
  mounted = point;
  execFileSync('mount', ['-o', 'loop', image, point], {stdio: 'pipe'});
  return point;
}

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  fakeTools(world.bin);
  world.converter = writeScript(path.join(world.bin, 'slow-popstation'),
      'while [ ! -e "$1.go" ]; do sleep 0.05; done\nprintf "PBP" > "$2"\n');
  world.notes = path.join(world.root, 'notes.txt');
  fs.writeFileSync(world.notes, 'popstation: remember to set the converter\n');
  world.other = path.join(world.root, 'other-library');
  fs.mkdirSync(world.other);

  makeIso(path.join(world.library, 'Ridge Racer [UCES00001].iso'),
          {title: 'Ridge Racer', gameId: 'UCES00001', icon: png([214, 48, 49], [48, 51, 107])});
  makeIso(path.join(world.library, 'Lumines [ULUS10046].iso'), {title: 'Lumines', gameId: 'ULUS10046'});
  makeIso(path.join(world.other, 'Patapon [UCES00995].iso'),
          {title: 'Patapon', gameId: 'UCES00995', icon: png([253, 203, 110], [225, 112, 85])});
  fs.writeFileSync(path.join(world.ps1, 'Crash Bandicoot [SCUS94900].bin'), Buffer.alloc(300_000, 1));
  fs.writeFileSync(path.join(world.ps1, 'Spyro [SCUS94228].bin'), Buffer.alloc(200_000, 2));
  fs.mkdirSync(path.join(world.cfw, 'SEPLUGINS'), {recursive: true});
  fs.writeFileSync(path.join(world.cfw, 'SEPLUGINS', 'game.txt'), 'ms0:/seplugins/cheat.prx 1\n');

  if (process.platform !== 'linux') mountWhyNot = 'mount folders are those of Linux';
  else if (process.getuid?.() !== 0) mountWhyNot = 'mounting needs root';
  else {
    try {
      mountCard(`TESSPATH${process.pid % 100000}`);
    } catch (err) {
      mountWhyNot = 'could not mount a card: ' + (err.stderr?.toString() || err.message);
    }
  }

  // No display: the client offers its own folder browser behind Browse.
  server = await startServer(BUILD, {home: world.home, bin: world.bin,
                                     env: {DISPLAY: '', WAYLAND_DISPLAY: ''}});
  await api('/api/config', {first_run_done: true, library_dir: world.library, cfw_dir: world.cfw,
                            pops_bin: world.converter});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(server.url + '#cards');
});

after(async () => {
  // A converter still waiting would hold its job (and the server) up: let it go.
  for (const image of fs.existsSync(world?.ps1 ?? '') ? fs.readdirSync(world.ps1) : []) {
    if (image.endsWith('.bin')) release(image);
  }
  await browser?.close();
  server?.stop();
  if (mounted) {
    try {
      execFileSync('umount', ['-l', mounted], {stdio: 'pipe'});
    } catch {
      // Never mounted, or taken down already.
    }
    fs.rmSync(mounted, {recursive: true, force: true});
  }
  world?.cleanup();
});

describe('mistakes caught before they cost anything', () => {
  test('paths are checked when they are chosen', async (t) => {
    const missing = path.join(world.root, 'no-such-card');
    const chip = page.locator('#card-chip-name');
    const cardStatus = screen('cards').getByRole('region', {name: 'Use a folder as the card'})
        .locator('.actions-row + .status');

    // The Cards screen: a path that names no folder is refused with the reason, and the card
    // stays as it was; a folder is taken, and says whether it is on a card.
    const cards = [
      {typed: missing, refused: `There is no folder at ${missing}.`},
      {typed: world.notes, refused: `${world.notes} is a file, not a folder: a card is a folder.`},
      {typed: world.card2 + '/', path: world.card2,
       said: `Using ${world.card2} as the card: a folder on this computer.`, kind: 'a folder on this computer'},
    ];
    if (mounted) {
      fs.mkdirSync(path.join(mounted, 'PSP'), {recursive: true});
      cards.push({typed: path.join(mounted, 'PSP'), path: path.join(mounted, 'PSP'),
                  said: `Using ${path.join(mounted, 'PSP')} as the card (on ${path.basename(mounted)}).`,
                  kind: `on ${path.basename(mounted)}`});
    }
    for (const c of cards) {
      const before = await savedConfig();
      const chipBefore = await chip.textContent();
      await useFolder(c.typed);
      if (c.refused) {
        await cardStatus.filter({hasText: c.refused}).waitFor();
        assert.equal(await cardStatus.getAttribute('role'), 'alert', c.typed);
        assert.equal(await chip.textContent(), chipBefore, c.typed);
        assert.equal((await savedConfig()).last_card, before.last_card, c.typed);
        if (c.typed === missing) {
          await shots('paths-01-card-refused');
          assert.equal(fs.existsSync(missing), false);
        }
      } else {
        await cardStatus.filter({hasText: c.said}).waitFor();
        await chip.filter({hasText: path.basename(c.path)}).waitFor();
        await screen('cards').locator('.current-card', {hasText: c.kind}).waitFor();
        await until(async () => (await savedConfig()).last_card === c.path, 'the chosen card saved');
      }
    }
    await shots('paths-02-card-folder');
    if (!mounted) t.diagnostic('no mounted card, so no folder on one was tried: ' + mountWhyNot);

    // Settings: each path is checked when it is saved; the problem shows under its field and
    // nothing is saved until the user insists.
    await go('settings');
    const s = screen('settings');
    const saveStatus = s.locator('.sticky-actions + .status');
    const fieldOf = (label) => s.locator('.field', {has: page.getByLabel(label, {exact: true})});
    const good = {'Library folder': world.library, 'CFW master folder': world.cfw, 'PS1 converter': world.converter};
    const settings = [
      {label: 'Library folder', value: world.notes, problem: `${world.notes} is a file, not a folder.`},
      {label: 'Library folder', value: missing,
       problem: `Nothing is at ${missing}. Check the spelling, or plug in the disk it is on.`},
      {label: 'CFW master folder', value: world.notes, problem: `${world.notes} is a file, not a folder.`},
      {label: 'PS1 converter', value: world.notes,
       problem: `${world.notes} is not a program this computer can run (it is not marked as executable).`},
      {label: 'PS1 converter', value: world.root, problem: `${world.root} is a folder, not a program.`},
      {label: 'PS1 converter', value: missing + '/popstation',
       problem: `Nothing is at ${missing}/popstation. Check the spelling, or plug in the disk it is on.`},
    ];
    for (const c of settings) {
      const field = fieldOf(c.label);
      await field.getByRole('textbox').fill(c.value);
      await s.getByRole('button', {name: 'Save settings'}).click();
      await field.locator('.status-warn', {hasText: c.problem}).waitFor();
      await saveStatus.filter({hasText: 'Not saved yet: check the paths marked above.'}).waitFor();
      assert.equal((await savedConfig())[{'Library folder': 'library_dir', 'CFW master folder': 'cfw_dir',
                                          'PS1 converter': 'pops_bin'}[c.label]], good[c.label], c.label);
      if (c.label === 'PS1 converter' && c.value === world.notes) await shots('paths-03-settings-problem');
      // Putting the right path back takes the problem away at once.
      await field.getByRole('textbox').fill(good[c.label]);
      await field.locator('.status-warn').waitFor({state: 'detached'});
      assert.equal(await saveStatus.isVisible(), false);
    }
    // The user insists: the disk with the library is unplugged for now.
    await fieldOf('Library folder').getByRole('textbox').fill(missing);
    await s.getByRole('button', {name: 'Save settings'}).click();
    await saveStatus.getByRole('button', {name: 'Save anyway'}).click();
    await saveStatus.filter({hasText: 'Settings saved.'}).waitFor();
    assert.equal((await savedConfig()).library_dir, missing);
    // Good paths save at once.
    await fieldOf('Library folder').getByRole('textbox').fill(world.library);
    await s.getByRole('button', {name: 'Save settings'}).click();
    await until(async () => (await savedConfig()).library_dir === world.library, 'the library saved');
    await saveStatus.filter({hasText: 'Settings saved.'}).waitFor();
    assert.equal(await s.locator('.field .status-warn').count(), 0);

    // The first-run guide checks each step's path, and goes on when asked to.
    await s.getByRole('button', {name: 'Open the first-run guide'}).click();
    const guide = page.getByRole('dialog');
    await guide.getByRole('heading', {name: 'Your game library'}).waitFor();
    await guide.getByLabel('Library folder', {exact: true}).fill(world.notes);
    await guide.getByRole('button', {name: 'Next'}).click();
    await guide.getByText(`${world.notes} is a file, not a folder.`).waitFor();
    await guide.getByRole('button', {name: 'Use it anyway'}).waitFor();
    await shots('paths-04-guide-problem', {full: false});
    await guide.getByLabel('Library folder', {exact: true}).fill(world.library);
    await guide.getByRole('button', {name: 'Next'}).click();
    await guide.getByRole('heading', {name: 'Custom firmware'}).waitFor();
    await guide.getByRole('button', {name: 'Next'}).click();
    await guide.getByRole('heading', {name: 'Optional tools'}).waitFor();
    await guide.getByLabel('PS1 converter', {exact: true}).fill(world.notes);
    await guide.getByRole('button', {name: 'Finish'}).click();
    await guide.getByText(`${world.notes} is not a program this computer can run`).waitFor();
    assert.equal((await savedConfig()).pops_bin, world.converter);
    await guide.getByRole('button', {name: 'Use it anyway'}).click();
    await guide.waitFor({state: 'detached'});
    assert.equal((await savedConfig()).pops_bin, world.notes);
    // Saved as asked, the converter is not called "set up".
    await s.locator('.tool-row', {hasText: 'PS1 converter'})
        .getByText(`set, but it cannot be used: ${world.notes} is not a program`).waitFor();
    await api('/api/config', {pops_bin: world.converter});
    assert.equal(pageErrors.length, 0, pageErrors.join('\n'));
  });

  test('jobs survive a reload, and a second job on a busy card asks first', async () => {
    await page.reload();
    await useFolder(world.card);
    await page.locator('#card-chip-name', {hasText: /^card$/}).waitFor();
    await until(async () => (await savedConfig()).last_card === world.card, 'the card saved');

    // One job that ends at once, and one that runs until the test lets it go.
    await go('tools');
    await screen('tools').getByRole('button', {name: 'Copy CFW to card'}).click();
    await jobCard('Copy CFW').locator('.badge', {hasText: 'Done'}).waitFor();
    await convert(['Crash Bandicoot [SCUS94900].bin']);
    await page.locator('#jobs .job.running', {hasText: 'Convert 1 PS1 game'}).waitFor();

    await page.reload();
    await page.waitForSelector('#screen-ps1:not([hidden])');
    // The panel is back as it was: newest first, the running job still followed, the finished
    // one as it ended, each with its card.
    const running = page.locator('#jobs .job.running', {hasText: 'Convert 1 PS1 game'});
    await running.waitFor();
    await running.getByText('Card: card').waitFor();
    await running.getByRole('button', {name: 'Cancel'}).waitFor();
    const done = jobCard('Copy CFW');
    await done.locator('.badge', {hasText: 'Done'}).waitFor();
    await done.getByText(/1 file of firmware copied/).waitFor();
    assert.deepEqual(await page.locator('#jobs .job-title').allTextContents(), ['Convert 1 PS1 game', 'Copy CFW']);
    await page.locator('#jobs .count', {hasText: '1 running'}).waitFor();
    const listed = (await api('/api/jobs')).jobs;
    assert.deepEqual(listed.map((j) => [j.kind, j.status]), [['ps1', 'running'], ['provision', 'done']]);
    await shots('jobs-01-restored');

    // A second write to that card asks first, naming the card and the running job.
    const second = [
      {answer: 'Do not start', started: false},
      {answer: 'Start anyway', started: true},
    ];
    for (const c of second) {
      await go('tools');
      await screen('tools').getByRole('button', {name: 'Copy CFW to card'}).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('heading', {name: 'Start while another job works on card?'}).waitFor();
      await dialog.getByText('Still running on card: Convert 1 PS1 game.').waitFor();
      if (!c.started) await shots('jobs-02-busy-card-asks', {full: false});
      await dialog.getByRole('button', {name: c.answer}).click();
      await dialog.waitFor({state: 'detached'});
      if (c.started) {
        await until(async () => (await api('/api/jobs')).jobs.length === 3, 'the second job');
        await page.locator('#jobs .job-title', {hasText: 'Copy CFW'}).nth(1).waitFor();
      } else {
        await screen('tools').getByText('Not started: Copy CFW.').waitFor();
        assert.equal((await api('/api/jobs')).jobs.length, 2);
      }
    }

    // Cleared jobs stay cleared after a reload; the running one ends where it is followed.
    await page.locator('#jobs .job.done').nth(1).waitFor();
    await page.getByRole('button', {name: 'Clear finished'}).click();
    assert.equal(await page.locator('#jobs .job').count(), 1);
    await page.reload();
    await running.waitFor();
    assert.equal(await page.locator('#jobs .job').count(), 1);
    release('Crash Bandicoot [SCUS94900].bin');
    await jobCard('Convert 1 PS1 game').locator('.badge', {hasText: 'Done'}).waitFor();
    assert.ok(fs.existsSync(path.join(world.card, 'PSP/GAME/SCUS94900/EBOOT.PBP')));
    assert.equal(await page.locator('#jobs .count').isVisible(), false);
    assert.equal(pageErrors.length, 0, pageErrors.join('\n'));
  });

  test('stale messages go with their cause; narrow screens keep jobs in sight; Escape closes the guide', async () => {
    await page.reload();
    const lib = screen('library');
    const broken = path.join(world.root, 'card3');
    fs.mkdirSync(broken);
    // A card whose ISO "folder" is a file: a transfer to it fails.
    fs.writeFileSync(path.join(broken, 'ISO'), 'not a folder');
    const stale = [
      {name: 'the library error, once the folder is there',
       cause: async () => {
         await api('/api/config', {library_dir: path.join(world.root, 'later')});
         await go('library');
         await lib.getByRole('button', {name: 'Refresh'}).click();
         return lib.locator('.filter-row + .status[role="alert"]');
       },
       mend: async () => {
         fs.mkdirSync(path.join(world.root, 'later'));
         await lib.getByRole('button', {name: 'Refresh'}).click();
       }},
      {name: 'a failed send, once the selection is cleared',
       cause: async () => {
         await api('/api/config', {library_dir: world.library});
         await useFolder(broken);
         await page.locator('#card-chip-name', {hasText: /^card3$/}).waitFor();
         await go('library');
         await lib.getByRole('button', {name: 'Refresh'}).click();
         await lib.locator('.game', {hasText: 'Lumines'}).locator('label').click();
         await lib.getByRole('button', {name: 'Send to card'}).click();
         return lib.locator('.send-bar .status', {hasText: 'Send 1 game failed'});
       },
       mend: () => lib.getByRole('button', {name: 'Clear selection'}).click()},
      {name: '"No folder chosen", once a folder is used',
       cause: async () => {
         await go('cards');
         await screen('cards').getByRole('button', {name: 'Browse for card folder'}).click();
         await page.getByRole('dialog').waitFor();
         await page.keyboard.press('Escape');
         return screen('cards').getByText('No folder chosen. You can also type the path.');
       },
       mend: async () => {
         await useFolder(world.card);
         await screen('cards').getByText(`Using ${world.card} as the card: a folder on this computer.`).waitFor();
       }},
      {name: 'a filter that matches nothing, once the library is another',
       cause: async () => {
         await go('library');
         await lib.getByLabel('Filter games', {exact: true}).fill('Zelda');
         return lib.getByText('No game matches the filter');
       },
       mend: async () => {
         await go('settings');
         await screen('settings').getByLabel('Library folder', {exact: true}).fill(world.other);
         await screen('settings').getByRole('button', {name: 'Save settings'}).click();
         await screen('settings').getByText('Settings saved.').waitFor();
         await go('library');
         await lib.locator('.game', {hasText: 'Patapon'}).waitFor();
         assert.equal(await lib.getByLabel('Filter games', {exact: true}).inputValue(), '');
       }},
    ];
    for (const c of stale) {
      const message = await c.cause();
      await message.waitFor();
      await c.mend();
      await message.waitFor({state: 'hidden'});
      assert.equal(await message.isVisible(), false, c.name);
    }

    // Narrow screens: the running job stays in sight in the top bar and opens the panel.
    await convert(['Spyro [SCUS94228].bin']);
    await page.locator('#jobs .job.running', {hasText: 'Convert 1 PS1 game'}).waitFor();
    const toggle = page.locator('.jobs-toggle');
    const panel = page.locator('#jobs');
    const inView = async (locator) => {
      const box = await locator.boundingBox();
      const {height} = page.viewportSize();
      return !!box && box.y >= 0 && box.y + Math.min(box.height, 40) <= height;
    };
    for (const width of [820, 390]) {
      await page.setViewportSize({width, height: 700});
      await page.evaluate(() => window.scrollTo(0, 0));
      await toggle.filter({hasText: '1 running'}).waitFor();
      assert.match(await toggle.textContent(), /^Jobs1 running(\d+%)?$/);
      assert.equal(await inView(panel.locator('.job.running')), false, `${width}: the panel is below the content`);
      await toggle.click();
      await until(() => inView(panel.locator('.job.running')), `${width}: the panel open over the page`);
      assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
      await page.screenshot({path: path.join(SHOTS, `jobs-03-narrow-open-${width}.png`)});
      await page.keyboard.press('Escape');
      await until(async () => !(await inView(panel.locator('.job.running'))), `${width}: the panel closed`);
    }
    await page.setViewportSize({width: 1440, height: 900});
    assert.equal(await toggle.isVisible(), false, 'wide screens show the panel beside the content');
    assert.ok(await inView(panel.locator('.job.running')));
    await page.setViewportSize({width: 1024, height: 900});
    await page.screenshot({path: path.join(SHOTS, 'jobs-03-narrow-closed-1024.png')});
    await page.setViewportSize({width: 1440, height: 900});
    release('Spyro [SCUS94228].bin');
    await page.locator('#jobs .job.done', {hasText: 'Convert 1 PS1 game'}).first().waitFor();
    await page.setViewportSize({width: 1024, height: 900});
    await until(async () => (await toggle.textContent()).trim() === 'Jobs',
                'with nothing running the button says only "Jobs"');
    await page.setViewportSize({width: 1440, height: 900});

    // Escape closes the first-run guide, and it keeps what was saved.
    await go('settings');
    await screen('settings').getByRole('button', {name: 'Open the first-run guide'}).click();
    await page.getByRole('dialog').getByRole('heading', {name: 'Your game library'}).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({state: 'detached'});
    assert.equal((await savedConfig()).first_run_done, true);
    assert.equal(pageErrors.length, 0, pageErrors.join('\n'));
  });
});
