// Stopping a running job from the jobs panel in a real browser: a transfer whose compressor
// never finishes is cancelled after a confirmation that says what stays on the card, and the
// card is left without the tool's partial output and without the tool running.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, fakeTools, goTo, launchBrowser, makeIso, makeWorld, SHOTS, startServer, writeScript}
  from './support.mjs';


let world;
let server;
let browser;
let page;
const pageErrors = [];

const go = (screen) => goTo(page, screen);

const screen = (name) => page.locator(`#screen-${name}`);

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  fakeTools(world.bin);
  // A compressor that reports some progress, starts its output and then hangs.
  writeScript(path.join(world.bin, 'maxcso'),
              `printf 'partial' > "$3"\nprintf '37%%\\r'\necho $$ > "${world.root}/maxcso.pid"\n` +
              'exec sleep 1000\n');
  makeIso(path.join(world.library, 'rr.iso'), {title: 'Ridge Racer', gameId: 'UCES00001'});
  server = await startServer(BUILD, {home: world.home, bin: world.bin});
  // Past the first-run guide, with the library set and the outside compressor chosen.
  await fetch(server.url + 'api/config', {
    method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({first_run_done: true, library_dir: world.library, compressor: 'maxcso'})});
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

describe('cancelling a job', () => {
  test('a running transfer is stopped from the jobs panel', async () => {
    await go('cards');
    await screen('cards').getByLabel('Card folder', {exact: true}).fill(world.card);
    await screen('cards').getByRole('button', {name: 'Use this folder'}).click();
    await page.locator('#card-chip-name', {hasText: 'card'}).waitFor();

    await go('library');
    const lib = screen('library');
    await lib.locator('.game', {hasText: 'Ridge Racer'}).locator('label').click();
    await lib.getByLabel('Compress ISO images', {exact: true}).check();
    await lib.getByRole('button', {name: 'Send to card'}).click();

    const job = page.locator('.job', {has: page.locator('.job-title', {hasText: 'Send 1 game'})}).first();
    // Running, with the tool's percentage shown.
    await job.locator('.badge', {hasText: '37%'}).waitFor({timeout: 30000});
    const pid = Number(fs.readFileSync(path.join(world.root, 'maxcso.pid'), 'utf8'));
    assert.ok(alive(pid));

    // Asking first, with what stays on the card; keeping it running changes nothing.
    await job.getByRole('button', {name: 'Cancel'}).click();
    const dialog = page.locator('dialog.modal');
    await dialog.getByText('Games already copied stay on the card.').waitFor();
    await page.screenshot({path: path.join(SHOTS, 'cancel-confirm.png')});
    await dialog.getByRole('button', {name: 'Keep running'}).click();
    await job.locator('.badge', {hasText: '37%'}).waitFor();

    await job.getByRole('button', {name: 'Cancel'}).click();
    await dialog.getByRole('button', {name: 'Stop'}).click();
    await job.locator('.badge', {hasText: 'Cancelled'}).waitFor({timeout: 30000});
    await job.getByText('Cancelled. Nothing was finished.').waitFor();
    assert.equal(await job.getByRole('button', {name: 'Cancel'}).count(), 0);
    await job.locator('summary').click();
    await job.locator('.log li', {hasText: /^Cancelled$/}).waitFor();
    await lib.getByText(/cancelled/).waitFor();
    await page.screenshot({path: path.join(SHOTS, 'cancel-done.png')});

    // The tool is gone and nothing of it is left on the card.
    assert.equal(alive(pid), false);
    assert.deepEqual(fs.readdirSync(path.join(world.card, 'ISO')), []);

    await job.getByRole('button', {name: 'Clear'}).click();
    assert.equal(await job.count(), 0);
    assert.deepEqual(pageErrors, []);
  });
});
