// The host's side of the web client on Linux: real cards mounted under the user's mount folder
// on the Cards screen, the question before ejecting a card a job is writing to, and the
// in-browser folder browser behind every Browse button where there is no native chooser.
// Mounting needs root and the file-system tools; without them the card tests skip.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, fakeTools, fullShot, goTo, launchBrowser, makeWorld, SHOTS, startServer}
  from './support.mjs';


let world;
let server;
let browser;
let page;
const mounts = [];  // mount folders to take down, whatever happens
let cardsWhyNot = '';
const pageErrors = [];

function have(tool) {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], {stdio: 'pipe'});
    return true;
  } catch {
    return false;
  }
}

function mountinfoHas(point) {
  return fs.readFileSync('/proc/self/mountinfo', 'utf8').includes(` ${point} `);
}

async function waitFor(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Makes a 64 MB image with `mkfs`, mounts it at /media/<user>/<label> with `mount`, and
// registers the folder for clean-up before mounting.
async function mountCard(label, mkfs, mount) {
  const image = path.join(world.root, label + '.img');
  fs.writeFileSync(image, '');
  fs.truncateSync(image, 64 << 20);
  execFileSync(mkfs[0], [...mkfs.slice(1), image], {stdio: 'pipe'});
  const point = path.join('/media', os.userInfo().username, label);
  fs.mkdirSync(point, {recursive: true});
  mounts.push(point);
  execFileSync(mount[0], [...mount.slice(1), image, point], {stdio: 'pipe'});
  await waitFor(() => mountinfoHas(point), 'the mount of ' + point);
  return point;
}

const shot = (name) => fullShot(page, name);

const go = (screen) => goTo(page, screen);

const screen = (name) => page.locator(`#screen-${name}`);

// Waits until the folder browser shows exactly this folder as where it is.
function showing(dialog, folder) {
  const exact = new RegExp('^' + folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$');
  return dialog.locator('.browser-where .path', {hasText: exact}).waitFor();
}
const label = `PSP${process.pid % 100000}`;
const backup = `BACKUP${process.pid % 100000}`;

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  fakeTools(world.bin);
  fs.mkdirSync(path.join(world.library, 'Racing'), {recursive: true});
  fs.mkdirSync(path.join(world.library, 'Puzzle'), {recursive: true});
  fs.writeFileSync(path.join(world.library, 'Lumines [ULUS10046].iso'), Buffer.alloc(2048));
  fs.mkdirSync(path.join(world.cfw, 'SEPLUGINS'), {recursive: true});
  fs.writeFileSync(path.join(world.cfw, 'SEPLUGINS', 'game.txt'), 'ms0:/seplugins/cheat.prx 1\n');

  if (process.platform !== 'linux') cardsWhyNot = 'mount folders are those of Linux';
  else if (process.getuid?.() !== 0) cardsWhyNot = 'mounting needs root';
  else if (!have('mkfs.ext4')) cardsWhyNot = 'mkfs.ext4 is not installed';
  if (!cardsWhyNot) {
    try {
      const card = await mountCard(backup, ['mkfs.ext4', '-q', '-F', '-L', backup], ['mount', '-o', 'loop']);
      fs.mkdirSync(path.join(card, 'Backups'));
      fs.writeFileSync(path.join(card, 'Backups', 'save.bin'), Buffer.alloc(9 << 20, 7));
      // A FAT32 card the way a PSP wants it, through FUSE where the kernel has no FAT of its own.
      if (fs.existsSync('/dev/fuse') && have('fusefat') && have('mkfs.vfat')) {
        const psp = await mountCard(label, ['mkfs.vfat', '-F', '32', '-n', label], ['fusefat', '-o', 'rw+']);
        for (const dir of ['ISO', 'PSP/GAME']) fs.mkdirSync(path.join(psp, dir), {recursive: true});
      }
    } catch (err) {
      cardsWhyNot = 'could not mount a card: ' + (err.stderr?.toString() || err.message);
    }
  }

  // No display: the server offers no native chooser, and the client its folder browser.
  server = await startServer(BUILD, {home: world.home, bin: world.bin,
                                     env: {DISPLAY: '', WAYLAND_DISPLAY: ''}});
  await fetch(server.url + 'api/config', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                          body: JSON.stringify({first_run_done: true, cfw_dir: world.cfw})});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(server.url);
});

after(async () => {
  await browser?.close();
  server?.stop();
  for (const point of mounts.reverse()) {
    if (mountinfoHas(point)) {
      try {
        execFileSync('umount', ['-l', point], {stdio: 'pipe'});
      } catch {
        // Taken down already.
      }
    }
    try {
      fs.rmdirSync(point);
    } catch {
      // Gone already.
    }
  }
  world?.cleanup();
});

describe('host', () => {
  test('the Cards screen lists the cards mounted on this computer', async (t) => {
    if (cardsWhyNot) return t.skip(cardsWhyNot);
    await go('cards');
    const s = screen('cards');
    await s.getByText('Cards you open in your file manager appear here').waitFor();
    const tile = s.locator('article.vol', {has: page.getByRole('heading', {name: backup, exact: true})});
    await tile.waitFor();
    await tile.getByText(`/media/${os.userInfo().username}/${backup}`).waitFor();
    await tile.locator('.badge', {hasText: /^ext4$/}).waitFor();
    await tile.getByText('ext4 is not FAT32 or exFAT').waitFor();
    assert.match(await tile.locator('.capacity-box').innerText(), /used · .* free of /);
    if (mounts.length > 1) {
      const psp = s.locator('article.vol', {has: page.getByRole('heading', {name: label, exact: true})});
      await psp.locator('.badge', {hasText: /^FAT32$/}).waitFor();
      await psp.locator('.badge', {hasText: 'PSP layout'}).waitFor();
      assert.equal(await psp.locator('.callout-warn').count(), 0);
    }
    // The system's own volume is never offered.
    assert.equal(await s.locator('article.vol .path', {hasText: /^\/$/}).count(), 0);
    await shot('host-01-cards-linux');
  });

  test('Eject asks first while a job is writing to the card', async (t) => {
    if (cardsWhyNot) return t.skip(cardsWhyNot);
    const point = mounts[0];
    await go('cards');
    const tile = screen('cards').locator('article.vol', {has: page.getByRole('heading', {name: backup, exact: true})});
    await tile.getByRole('button', {name: 'Use this card'}).click();
    await tile.getByRole('button', {name: 'Chosen'}).waitFor();
    // The job's status never comes back while the test holds it: the job runs on, as far as
    // the client can tell.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/job/**', async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    await go('tools');
    await screen('tools').getByRole('button', {name: 'Copy CFW to card'}).click();
    // An ext4 card is written to only once the user agrees.
    await page.getByRole('dialog').getByRole('button', {name: 'Write anyway'}).click();
    await page.locator('.job.running').first().waitFor();

    await go('cards');
    await tile.getByRole('button', {name: 'Eject'}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', {name: `Eject ${backup} while a job is writing to it?`}).waitFor();
    await dialog.getByText('Still running on this card: Copy CFW.').waitFor();
    await dialog.getByRole('button', {name: 'Keep the card'}).click();
    await tile.getByText('Not ejected.').waitFor();
    assert.ok(mountinfoHas(point));

    release();
    await page.unroute('**/api/job/**');
    await page.locator('.job .badge', {hasText: /^(Done|Failed)$/}).first().waitFor({timeout: 30000});
    if (have('udisksctl')) return t.skip('udisksctl is installed here: the eject would go through udisks');
    await tile.getByRole('button', {name: 'Eject'}).click();
    // The answer shows until the list is read again, without the card.
    await waitFor(() => !mountinfoHas(point), 'the unmount');
    await tile.waitFor({state: 'detached'});
  });

  test('Browse opens the folder browser, which is used with the keyboard', async () => {
    await go('settings');
    const s = screen('settings');
    await s.getByRole('button', {name: 'Browse for library folder'}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', {name: 'Choose your game library folder'}).waitFor();
    // It starts at home and says so.
    await showing(dialog, world.home);
    await dialog.getByRole('navigation', {name: 'Places'}).getByRole('button', {name: 'Home'}).waitFor();

    const goTo = dialog.getByLabel('Go to folder');
    await goTo.fill(world.root);
    await goTo.press('Enter');
    await showing(dialog, world.root);
    const list = dialog.getByRole('listbox');
    await list.getByRole('option', {name: 'library'}).waitFor();
    // Folders first, by name: bin, card, card2, cfw, dumps, home, library, ps1.
    const names = await list.getByRole('option').locator('.entry-name').allInnerTexts();
    assert.deepEqual(names.slice(0, 3), ['bin', 'card', 'card2']);
    assert.ok(names.includes('library'));

    await list.focus();
    await page.keyboard.press('l');  // jumps to "library"
    assert.equal(await list.getByRole('option', {selected: true}).innerText().then((t) => t.split('\n')[0].trim()), 'library');
    await page.keyboard.press('Enter');  // opens it
    await showing(dialog, world.library);
    await list.getByRole('option', {name: 'Racing'}).waitFor();
    await list.getByRole('option', {name: /Lumines/}).waitFor();
    await shot('host-02-folder-browser');
    await page.keyboard.press('Backspace');  // up again
    await showing(dialog, world.root);
    await page.keyboard.press('l');
    await page.keyboard.press('Enter');
    await showing(dialog, world.library);
    await dialog.getByRole('button', {name: 'Choose this folder'}).click();
    await dialog.waitFor({state: 'detached'});
    assert.equal(await s.getByLabel('Library folder', {exact: true}).inputValue(), world.library);

    // Esc cancels and leaves the field as it was.
    await s.getByRole('button', {name: 'Browse for library folder'}).click();
    await showing(page.getByRole('dialog'), world.library);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({state: 'detached'});
    assert.equal(await s.getByLabel('Library folder', {exact: true}).inputValue(), world.library);
    await s.getByText('No folder chosen. You can also type the path.').waitFor();
  });

  test('file choosers pick a file', async () => {
    const s = screen('settings');
    await s.getByRole('button', {name: 'Browse for ps1 converter'}).click();
    const dialog = page.getByRole('dialog');
    await showing(dialog, world.home);
    const goTo = dialog.getByLabel('Go to folder');
    await goTo.fill(world.bin);
    await goTo.press('Enter');
    const list = dialog.getByRole('listbox');
    await list.getByRole('option', {name: /fake-popstation/}).dblclick();
    await dialog.waitFor({state: 'detached'});
    assert.equal(await s.getByLabel('PS1 converter', {exact: true}).inputValue(),
                 path.join(world.bin, 'fake-popstation'));
    assert.equal(pageErrors.length, 0, pageErrors.join('\n'));
  });
});
