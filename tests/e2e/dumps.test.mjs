// The dump check in a real browser against the real server: a DAT made here from images made
// here is added under Settings, the library's dumps are checked from the library view, and
// each game shows its verdict as a badge that the verdict filter narrows to.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, fullShot, goTo, launchBrowser, makeCso, makeIso, makeWorld, png, SHOTS, startServer}
  from './support.mjs';

let world;
let server;
let browser;
let page;
const pageErrors = [];

const sha1 = (bytes) => crypto.createHash('sha1').update(bytes).digest('hex');

// A <game> of the DAT for the image bytes.
function datGame(name, bytes) {
  return `  <game name="${name}">\n    <rom name="${name}.iso" size="${bytes.length}" crc="00000000" ` +
         `sha1="${sha1(bytes)}"/>\n  </game>\n`;
}

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  const lib = (name) => path.join(world.library, name);
  const rr = fs.readFileSync(makeIso(lib('Ridge Racer [UCES00001].iso'),
                                     {title: 'Ridge Racer', gameId: 'UCES00001', icon: png([214, 48, 49], [48, 51, 107])}));
  const wo = fs.readFileSync(makeIso(path.join(world.root, 'wo.iso'),
                                     {title: 'Wipeout Pure', gameId: 'UCUS98612', icon: png([9, 132, 227], [0, 206, 201])}));
  makeCso(path.join(world.root, 'wo.iso'), lib('Wipeout Pure [UCUS98612].cso'));
  const lu = fs.readFileSync(makeIso(lib('Lumines [ULUS10046].iso'),
                                     {title: 'Lumines', gameId: 'ULUS10046', icon: png([253, 203, 110], [225, 112, 85])}));
  makeIso(lib('Patapon [UCES00995].iso'), {title: 'Patapon', gameId: 'UCES00995'});
  // Lumines as the DAT knows it; the copy in the library has one byte changed near its end.
  const damaged = Buffer.from(lu);
  damaged[damaged.length - 100] ^= 1;
  fs.writeFileSync(lib('Lumines [ULUS10046].iso'), damaged);
  fs.writeFileSync(path.join(world.root, 'psp.dat'),
                   '<?xml version="1.0"?>\n<datafile>\n  <header><name>PSP test discs</name>' +
                   '<version>2024-06-01</version></header>\n' +
                   datGame('Ridge Racer (Europe)', rr) + datGame('WipEout Pure (USA)', wo) +
                   datGame('Lumines - Puzzle Fusion (USA) [ULUS-10046]', lu) + '</datafile>\n');
  fs.writeFileSync(path.join(world.root, 'notes.dat'), '<html><body>not a DAT</body></html>\n');

  server = await startServer(BUILD, {home: world.home, bin: world.bin});
  await fetch(server.url + 'api/config', {
    method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({library_dir: world.library, first_run_done: true})});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(server.url + '#settings');
});

after(async () => {
  await browser?.close();
  server?.stop();
  world?.cleanup();
});

describe('dump check', () => {
  test('a DAT is added under Settings; a file that is not one is refused with the reason', async () => {
    const panel = page.locator('section[aria-labelledby="set-dats"]');
    await panel.getByText('No DAT file yet').waitFor();
    const input = panel.getByLabel('DAT file', {exact: true});
    await input.fill(path.join(world.root, 'notes.dat'));
    await panel.getByRole('button', {name: 'Add DAT'}).click();
    await panel.locator('.status-error').getByText(/is not a DAT file: the root element is <html>/).waitFor();

    await input.fill(path.join(world.root, 'psp.dat'));
    await panel.getByRole('button', {name: 'Add DAT'}).click();
    await panel.locator('.status-ok').getByText('PSP test discs (2024-06-01): 3 games.').waitFor();
    await panel.locator('.dat-list').getByText('PSP test discs · 2024-06-01 · 3 games').waitFor();
    await fullShot(page, 'dumps-00-settings-dat');
  });

  test('checking the dumps shows each verdict as a badge, and the filter narrows to one', async () => {
    await goTo(page, 'library');
    const screen = page.locator('#screen-library');
    await screen.locator('.game').nth(3).waitFor();
    await screen.getByRole('button', {name: 'Check dumps'}).click();
    await screen.locator('.dump-tools .status-ok').getByText('2 verified, 1 bad, 1 unknown (4 read, 0 unchanged).')
        .waitFor({timeout: 120000});

    const badge = (title) => screen.locator('.game', {hasText: title}).locator('.dump-badge');
    await badge('Ridge Racer').getByText('Verified').waitFor();
    assert.equal(await badge('Wipeout Pure').textContent(), 'Verified');
    assert.equal(await badge('Lumines').textContent(), 'Bad dump');
    assert.equal(await badge('Patapon').textContent(), 'Unknown');
    assert.match(await badge('Lumines').getAttribute('title'), /Lumines - Puzzle Fusion \(USA\) \[ULUS-10046\]/);
    await fullShot(page, 'dumps-01-badges');

    const filter = screen.getByLabel('Filter by dump check');
    await filter.selectOption('bad');
    await screen.locator('.game').first().waitFor();
    assert.deepEqual(await screen.locator('.game .g-title').allTextContents(), ['Lumines']);
    await fullShot(page, 'dumps-02-filter-bad');
    await filter.selectOption('verified');
    await screen.locator('.game', {hasText: 'Ridge Racer'}).waitFor();
    assert.deepEqual((await screen.locator('.game .g-title').allTextContents()).sort(),
                     ['Ridge Racer', 'Wipeout Pure']);
    await filter.selectOption('');
    await screen.locator('.game').nth(3).waitFor();
    assert.deepEqual(pageErrors, []);
  });
});
