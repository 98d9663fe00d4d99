// Compression on a computer without maxcso, in a real browser: Settings asks for nothing to be
// installed, an ISO goes to the card as a CSO that reads back whole, and a CSO of the library
// that some consoles cannot read is marked and written again in the console's form.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {BUILD, fullShot, goTo, launchBrowser, makeCso, makeIso, makeWorld, readCso, SHOTS,
  startServer, writeScript} from './support.mjs';


let world;
let server;
let browser;
let page;
const pageErrors = [];

const go = (screen) => goTo(page, screen);

const screen = (name) => page.locator(`#screen-${name}`);

async function waitJobDone(title) {
  const job = page.locator('.job', {has: page.locator('.job-title', {hasText: title})}).first();
  await job.locator('.badge', {hasText: /^(Done|Failed)/}).waitFor({timeout: 120000});
  return job;
}

// The server's search path: the test's own folder and the system's, none of which holds maxcso.
let searchPath;

before(async () => {
  world = makeWorld();
  fs.mkdirSync(SHOTS, {recursive: true});
  writeScript(path.join(world.bin, 'xdg-open'), 'exit 0\n');
  writeScript(path.join(world.bin, 'open'), 'exit 0\n');
  searchPath = [world.bin, '/usr/bin', '/bin'].join(':');
  makeIso(path.join(world.library, 'Lumines [ULUS10046].iso'),
          {title: 'Lumines', gameId: 'ULUS10046', padding: 2_000_000});
  makeCso(makeIso(path.join(world.root, 'wide.iso'), {title: 'Wide Blocks', gameId: 'ULES00001'}),
          path.join(world.library, 'Wide Blocks [ULES00001].cso'), {block: 16384});
  server = await startServer(BUILD, {home: world.home, bin: world.bin, env: {PATH: searchPath}});
  await fetch(server.url + 'api/config', {
    method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({first_run_done: true, library_dir: world.library})});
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

describe('compression without maxcso', () => {
  test('the machine under test has no maxcso', (t) => {
    const found = searchPath.split(':').filter((dir) => fs.existsSync(path.join(dir, 'maxcso')));
    assert.deepEqual(found, [], 'maxcso must not be on the server\'s search path');
  });

  test('Settings shows the built-in compressor and asks for nothing to install', async () => {
    await go('settings');
    const settings = screen('settings');
    await settings.getByText('built in — ISO images can be compressed with nothing to install.').waitFor();
    assert.equal(await settings.getByLabel('Compressor', {exact: true}).inputValue(), 'built-in');
    assert.equal(await settings.getByLabel('Made for', {exact: true}).inputValue(), 'console');
    assert.equal(await settings.getByText(/install maxcso/).count(), 0);
    await fullShot(page, 'compress-settings');
  });

  test('an ISO is sent to the card compressed and reads back whole', async () => {
    await go('cards');
    await screen('cards').getByLabel('Card folder', {exact: true}).fill(world.card);
    await screen('cards').getByRole('button', {name: 'Use this folder'}).click();
    await page.locator('#card-chip-name', {hasText: 'card'}).waitFor();

    await go('library');
    const lib = screen('library');
    await lib.locator('.game', {hasText: 'Lumines'}).locator('label').click();
    const compress = lib.getByLabel('Compress ISO images', {exact: true});
    assert.equal(await compress.isDisabled(), false);
    await compress.check();
    await lib.getByRole('button', {name: 'Send to card'}).click();
    const job = await waitJobDone('Send 1 game');
    assert.equal(await job.locator('.badge').textContent(), 'Done');
    await lib.getByText('Transfer finished: 1 game on card.').waitFor();
    await job.locator('summary').click();
    await job.getByText(/^CSO Lumines \[ULUS10046\]\.cso {2}\(-\d+% space\)$/).waitFor();

    const cso = path.join(world.card, 'ISO', 'Lumines [ULUS10046].cso');
    const iso = fs.readFileSync(path.join(world.library, 'Lumines [ULUS10046].iso'));
    const back = readCso(cso);
    assert.equal(back.block, 2048);
    assert.ok(back.data.equals(iso), 'the CSO on the card does not hold the ISO');
    assert.ok(fs.statSync(cso).size < iso.length / 2);
    assert.equal(fs.existsSync(cso + '.tstmp'), false);
  });

  test('a CSO that some consoles cannot read is marked and re-compressed', async () => {
    await go('library');
    const lib = screen('library');
    const wide = path.join(world.library, 'Wide Blocks [ULES00001].cso');
    const before = readCso(wide).data;
    const tile = lib.locator('.game', {hasText: 'Wide Blocks'});
    const mark = tile.locator('.cso-problem');
    await mark.waitFor();
    assert.match(await mark.getAttribute('title'), /Blocks of 16384 bytes/);
    await fullShot(page, 'compress-library-marked');

    await lib.getByRole('button', {name: 'Re-compress it'}).click();
    await page.locator('dialog.modal').getByRole('button', {name: 'Re-compress'}).click();
    const job = await waitJobDone('Re-compress 1 image');
    assert.equal(await job.locator('.badge').textContent(), 'Done');
    await mark.waitFor({state: 'detached'});
    const after = readCso(wide);
    assert.equal(after.block, 2048);
    assert.ok(after.data.equals(before), 'the re-compressed CSO does not hold the same image');
    assert.deepEqual(pageErrors, []);
  });
});
