// The Saves section in a real browser against the real server: the card's saves with their
// icons and titles, a backup of them all, a restore over a save that moved on (the save it
// replaces kept as a backup), the deletion of a backup, and the word given before a recipe
// build that the card's saves are not touched. Screenshots go to <build>/e2e-screens.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, callApi, fullShot, goTo, launchBrowser, makeIso, makeSave, makeWorld, png, SHOTS,
  startServer, writeScript} from './support.mjs';

let world;
let server;
let browser;
let page;
const pageErrors = [];

const RR = 'ULUS10041DATA00';
const api = (route, body) => callApi(server, route, body);
const screen = () => page.locator('#screen-saves');
const onCard = (...p) => path.join(world.card, 'PSP/SAVEDATA', ...p);
const inStore = (...p) => path.join(world.home, 'Saves', ...p);

const savedRow = (folder) => screen().locator(`.save-row[data-folder="${folder}"]`);
const storedEntry = (folder) => screen().locator(`.stored-save[data-folder="${folder}"]`);

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  writeScript(path.join(world.bin, 'xdg-open'), 'exit 0\n');
  writeScript(path.join(world.bin, 'open'), 'exit 0\n');

  // Ridge Racer itself is on the card; Lumines is not, nor in the library.
  fs.mkdirSync(path.join(world.card, 'ISO'), {recursive: true});
  makeIso(path.join(world.card, 'ISO/rr.iso'), {title: 'Ridge Racer', gameId: 'ULUS10041'});
  makeSave(world.card, RR, {title: 'Ridge Racer', saveTitle: 'World Tour',
                            detail: 'Lap record 1:12.40\nCars: 24', data: 'first progress',
                            icon: png([214, 48, 49], [48, 51, 107])});
  makeSave(world.card, 'ULES00151SAVE', {title: 'Lumines', saveTitle: 'Puzzle mode', detail: 'Stage 9',
                                         data: 'lumines progress', icon: png([9, 132, 227], [0, 206, 201])});
  makeSave(world.card, 'HOMEBREW', {data: 'no PARAM.SFO here'});

  server = await startServer(BUILD, {home: world.home, bin: world.bin});
  await api('/api/config', {library_dir: world.library, last_card: world.card, first_run_done: true});
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(server.url + '#saves');
});

after(async () => {
  await browser?.close();
  server?.stop();
  world?.cleanup();
});

describe('saves', () => {
  test('lists the card’s saves with their icons and titles', async () => {
    const rows = screen().locator('.save-row');
    await rows.first().waitFor();
    assert.deepEqual(await rows.locator('.save-title').allTextContents(),
                     ['Lumines', 'Ridge Racer', 'HOMEBREW']);
    assert.equal(await savedRow(RR).locator('.save-detail').textContent(),
                 'World Tour\nLap record 1:12.40\nCars: 24');
    await page.waitForFunction(() => [...document.querySelectorAll('#screen-saves .save-row img')]
        .filter((img) => img.complete && img.naturalWidth === 144).length === 2);
    assert.equal(await savedRow('HOMEBREW').locator('img').count(), 0);
    assert.deepEqual(await rows.locator('.badge').allTextContents(),
                     ['Not backed up', 'Not backed up', 'Not backed up']);
  });

  test('backs up every save', async () => {
    await screen().getByRole('button', {name: 'Back up all'}).click();
    await screen().locator('.saves-card > .status').getByText('3 saves backed up.').waitFor();
    await storedEntry(RR).waitFor();
    assert.equal(await screen().locator('.stored-save').count(), 3);
    const [id] = fs.readdirSync(inStore(RR)).filter((n) => !n.endsWith('.json'));
    assert.equal(fs.readFileSync(inStore(RR, id, 'DATA.BIN'), 'utf8'), 'first progress');
    await page.waitForFunction(() => [...document.querySelectorAll('#screen-saves .save-row .badge')]
        .every((b) => b.textContent === 'Backed up'));
    await page.waitForFunction(() => [...document.querySelectorAll('#screen-saves .stored-save img')]
        .filter((img) => img.complete && img.naturalWidth === 144).length === 2);
    await fullShot(page, 'saves-01-backed-up');
  });

  test('restores a backup over a save that moved on, keeping that save', async () => {
    fs.writeFileSync(onCard(RR, 'DATA.BIN'), 'second progress');
    await screen().getByRole('button', {name: 'Refresh'}).click();
    await savedRow(RR).getByText('Changed since the last backup').waitFor();

    await storedEntry(RR).getByRole('button', {name: /^Restore to card: Ridge Racer,/}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', {name: /^Restore Ridge Racer to /}).waitFor();
    assert.match(await dialog.textContent(), /first kept here as a backup/);
    assert.match(await dialog.textContent(), /changed after this backup was taken/);
    await fullShot(page, 'saves-02-restore-asks');
    await dialog.getByRole('button', {name: 'Restore to card'}).click();
    await screen().locator('.saves-store > .status').getByText(/Ridge Racer restored to /).waitFor();

    assert.equal(fs.readFileSync(onCard(RR, 'DATA.BIN'), 'utf8'), 'first progress');
    assert.deepEqual(fs.readdirSync(path.join(world.card, 'PSP/SAVEDATA')).sort(),
                     ['HOMEBREW', 'ULES00151SAVE', RR]);
    await storedEntry(RR).locator('tbody tr').nth(1).waitFor();
    const kept = fs.readdirSync(inStore(RR)).filter((n) => !n.endsWith('.json'))
        .map((id) => fs.readFileSync(inStore(RR, id, 'DATA.BIN'), 'utf8')).sort();
    assert.deepEqual(kept, ['first progress', 'second progress']);
    // The restored save is the older backup's, and the card says which copy is newer.
    await savedRow(RR).getByText('Backup is newer').waitFor();
    await fullShot(page, 'saves-03-restored');
  });

  test('deletes a backup after asking', async () => {
    const rows = storedEntry(RR).locator('tbody tr');
    await rows.first().getByRole('button', {name: /^Delete backup of Ridge Racer/}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', {name: 'Delete this backup of Ridge Racer?'}).waitFor();
    await dialog.getByRole('button', {name: 'Delete backup'}).click();
    await screen().locator('.saves-store > .status').getByText('Backup deleted.').waitFor();
    await storedEntry(RR).locator('tbody tr').nth(1).waitFor({state: 'detached'});
    assert.equal(await storedEntry(RR).locator('tbody tr').count(), 1);
    assert.equal(fs.readdirSync(inStore(RR)).length, 2);  // one snapshot and its manifest
  });

  test('a recipe build says that it leaves the saves alone', async () => {
    await api('/api/recipes/save', {name: 'Base', model: '', cfw_dir: '', game_paths: []});
    await goTo(page, 'recipes');
    await page.locator('#screen-recipes').getByRole('button', {name: 'Run on card'}).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('The card’s saves (PSP/SAVEDATA) are not touched', {exact: false}).waitFor();
    await dialog.getByRole('button', {name: 'Cancel'}).click();
    await dialog.waitFor({state: 'detached'});
  });

  test('no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
