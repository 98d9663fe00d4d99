// The card view in a real browser against the real server: the games on a card (a tmpfs
// mounted for the test: clean-up and removal work only on a card), one of them removed, the
// clean-up of leftovers, and the library's marks for games already on the card. Mounting
// needs root; without it the tests skip. Screenshots go to <build>/e2e-screens.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, callApi, fullShot, goTo, launchBrowser, makeCso, makeIso, makeWorld, png, sfo,
  SHOTS, startServer, writeScript} from './support.mjs';


let world;
let server;
let browser;
let page;
let mounted = false;
let whyNot = '';
const pageErrors = [];

// An EBOOT.PBP: the 40-byte header of offsets, then PARAM.SFO, the icon and a program.
function pbp(title, gameId, icon) {
  const parts = [sfo(title, gameId), icon, Buffer.alloc(0), Buffer.alloc(0), Buffer.alloc(0),
                 Buffer.alloc(0), Buffer.from('PSP program'), Buffer.alloc(0)];
  const head = Buffer.alloc(40);
  head.write('\0PBP', 0, 'latin1');
  head.writeUInt32LE(0x00010000, 4);
  let at = 40;
  parts.forEach((p, i) => {
    head.writeUInt32LE(at, 8 + 4 * i);
    at += p.length;
  });
  return Buffer.concat([head, ...parts]);
}

const api = (route, body) => callApi(server, route, body);

const shot = (name) => fullShot(page, name);

const go = (screen) => goTo(page, screen);

const screen = (name) => page.locator(`#screen-${name}`);
const onCard = (p) => path.join(world.card, p);

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  if (process.getuid?.() !== 0) {
    whyNot = 'mounting a card (tmpfs) needs root';
    return;
  }
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m', 'tmpfs', world.card]);
    mounted = true;
  } catch (err) {
    whyNot = 'could not mount a tmpfs: ' + err.message;
    return;
  }
  writeScript(path.join(world.bin, 'xdg-open'), 'exit 0\n');
  writeScript(path.join(world.bin, 'open'), 'exit 0\n');

  makeIso(path.join(world.library, 'rr.iso'),
          {title: 'Ridge Racer', gameId: 'UCES00001', icon: png([214, 48, 49], [48, 51, 107])});
  const wipeoutIso = makeIso(path.join(world.root, 'Wipeout.iso'),
                             {title: 'Wipeout Pure', gameId: 'UCUS98612', icon: png([9, 132, 227], [0, 206, 201])});
  makeCso(wipeoutIso, path.join(world.library, 'wipeout.cso'));
  makeIso(path.join(world.library, 'Lumines [ULUS10046].iso'), {title: 'Lumines', gameId: 'ULUS10046'});

  // The card: an exact copy of a library game, another game's ISO where the library has its
  // CSO, a homebrew game, and leftovers of macOS and of an interrupted copy.
  fs.mkdirSync(onCard('ISO'), {recursive: true});
  fs.copyFileSync(path.join(world.library, 'rr.iso'), onCard('ISO/rr.iso'));
  fs.copyFileSync(wipeoutIso, onCard('ISO/Wipeout.iso'));
  fs.mkdirSync(onCard('PSP/GAME/HOMEBREW'), {recursive: true});
  fs.writeFileSync(onCard('PSP/GAME/HOMEBREW/EBOOT.PBP'),
                   pbp('Homebrew Hero', 'NPUZ00001', png([253, 203, 110], [225, 112, 85])));
  fs.writeFileSync(onCard('._rr.iso'), Buffer.alloc(4096, 1));
  fs.writeFileSync(onCard('.DS_Store'), Buffer.alloc(6148, 2));
  fs.writeFileSync(onCard('ISO/Lumines.iso.tstmp'), Buffer.alloc(1000, 3));

  server = await startServer(BUILD, {home: world.home, bin: world.bin});
  await api('/api/config', {library_dir: world.library, last_card: world.card, first_run_done: true});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(server.url + '#card');
});

after(async () => {
  await browser?.close();
  server?.stop();
  if (mounted) execFileSync('umount', [world.card]);
  world?.cleanup();
});

describe('card view', () => {
  test('shows the games on the card with their icons, and the problems', async (t) => {
    if (!mounted) return t.skip(whyNot);
    const tiles = screen('card').locator('.card-game');
    await tiles.first().waitFor();
    assert.deepEqual(await tiles.locator('.g-title').allTextContents(),
                     ['Homebrew Hero', 'Ridge Racer', 'Wipeout Pure']);
    // Every game's icon came through, the one inside the PBP too.
    await page.waitForFunction(() => [...document.querySelectorAll('#screen-card .card-game img')]
        .filter((img) => img.complete && img.naturalWidth === 144).length === 3);
    const problems = screen('card').locator('.problem');
    const texts = await problems.allTextContents();
    assert.ok(texts.some((t) => t.includes('/._rr.iso')), texts.join('\n'));
    assert.ok(texts.some((t) => t.includes('/.DS_Store')), texts.join('\n'));
    assert.ok(texts.some((t) => t.includes('/ISO/Lumines.iso.tstmp')), texts.join('\n'));
    await screen('card').locator('.space-bar').waitFor();
    await shot('card-01-on-the-card');
  });

  test('removes a game after asking', async (t) => {
    if (!mounted) return t.skip(whyNot);
    const tile = screen('card').locator('.card-game', {hasText: 'Homebrew Hero'});
    await tile.getByRole('button', {name: /Remove Homebrew Hero/}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', {name: 'Remove this game from the card?'}).waitFor();
    await shot('card-02-remove-asks');
    await dialog.getByRole('button', {name: 'Remove'}).click();
    await tile.waitFor({state: 'detached'});
    assert.equal(fs.existsSync(onCard('PSP/GAME/HOMEBREW')), false);
    assert.equal(fs.existsSync(onCard('ISO/rr.iso')), true);
    assert.equal(await screen('card').locator('.card-game').count(), 2);
  });

  test('cleans up the leftovers and keeps the games', async (t) => {
    if (!mounted) return t.skip(whyNot);
    await screen('card').getByRole('button', {name: 'Clean up'}).click();
    await screen('card').getByText(/Cleaned up: 3 items removed/).waitFor();
    for (const p of ['._rr.iso', '.DS_Store', 'ISO/Lumines.iso.tstmp']) {
      assert.equal(fs.existsSync(onCard(p)), false, p);
    }
    assert.equal(fs.existsSync(onCard('ISO/Wipeout.iso')), true);
    const texts = await screen('card').locator('.problem').allTextContents();
    assert.ok(!texts.some((t) => t.includes('._rr.iso') || t.includes('tstmp')), texts.join('\n'));
    await shot('card-03-cleaned');
  });

  test('the library marks the games already on the card and warns before sending them', async (t) => {
    if (!mounted) return t.skip(whyNot);
    await go('library');
    const tile = (title) => screen('library').locator('.game', {hasText: title});
    await tile('Ridge Racer').locator('.on-card', {hasText: 'On the card'}).waitFor();
    await tile('Wipeout Pure').locator('.on-card', {hasText: 'On the card as Wipeout.iso'}).waitFor();
    assert.equal(await tile('Lumines').locator('.on-card').count(), 0);

    await screen('library').getByRole('button', {name: 'Select all shown'}).click();
    await screen('library').locator('.selection-summary .fit').waitFor();
    assert.match(await screen('library').locator('.selection-summary').textContent(), /Fits:/);
    await shot('card-04-library-marks');

    await screen('library').getByRole('button', {name: 'Send to card'}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', {name: 'The card already holds some of these games'}).waitFor();
    const lines = await dialog.locator('li').allTextContents();
    assert.ok(lines.some((l) => l.startsWith('Ridge Racer: rr.iso is on the card')), lines.join('\n'));
    assert.ok(lines.some((l) => l.startsWith('Wipeout Pure: on the card already as Wipeout.iso')),
              lines.join('\n'));
    await dialog.getByRole('button', {name: 'Cancel'}).click();
    await screen('library').getByText('Nothing was sent.').waitFor();
    assert.equal(fs.existsSync(onCard('ISO/Lumines [ULUS10046].iso')), false);
  });

  test('the space bar counts the library selection', async (t) => {
    if (!mounted) return t.skip(whyNot);
    await go('card');
    await screen('card').locator('.space-legend', {hasText: 'the library selection adds'}).waitFor();
    await shot('card-05-space-with-selection');
    assert.deepEqual(pageErrors, []);
  });
});
